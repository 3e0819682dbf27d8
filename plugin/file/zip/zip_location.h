// Finding a zip archive's end record inside a file: first through the ELF section ".zip" (the
// plug-in keeps its resources there), then by scanning the last 64 KiB backwards for the record's
// signature (a plain zip file, or one appended to any file). Malformed ELF headers, tables and
// names end the ELF attempt with an error, never with a read outside what was read.
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/file_object.h"

inline constexpr uint32_t kZipEndRecordSignature = 0x06054B50;
inline constexpr uint32_t kZipEndRecordBytes = 22;

// The position of the end record, with `error` emptied; or 0 with the reason in `error`
// (0x4000d when nothing was found, 0x40001 with the source's error as cause when reading failed).
// Uses the source's position; the source's slot is left empty.
uint64_t SearchCentralDirInElf(ri_file& source, Common::Error& error);
