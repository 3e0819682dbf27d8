// Errors that name the path(s) they concern. The records copy the paths and answer them as
// parameters: narrow "path" (or "path1" and "path2") for the local file layer, UTF-16 "path" for
// the path helpers; every record also answers "$module". Building never fails: without memory the
// shared out-of-memory record takes the place of the record.
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"

// The error for a failed system call: errno (read on entry) picks the code and text where the
// file layer maps it (EACCES, ENOENT, ENOSPC, …), otherwise `code` and `message` stand; the
// paths (either may be null) become parameters and errno the POSIX cause. A lock failure (0x40017)
// keeps its code under EPERM, EACCES and ETXTBSY.
Common::Error MakePosixError(const Common::LineTag& site, uint32_t code, const char16_t* message,
                             const char* path1, const char* path2 = nullptr);
// The record with narrow path parameters and no errno mapping: two paths give "path1" and
// "path2", only `path1` gives "path", none a plain message error.
Common::Error MakeTwoPathError(const Common::LineTag& site, uint32_t code, const char16_t* message,
                               const char* path1, const char* path2);
// A message error with the UTF-16 parameter "path".
Common::Error MakePathError(const Common::LineTag& site, uint32_t code, const char16_t* message,
                            const char16_t* path);
