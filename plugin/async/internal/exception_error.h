// Turns whatever is being thrown into a `Common::Error`, so no exception of any type ends a
// thread of the toolkit. Call only inside a catch block.
#pragma once

#include "platform/hostcommon/error.h"

namespace AppBackup::Concurrency::Detail {

// A `Common::Error` as it is; memory exhaustion as the out-of-memory error; a standard exception
// as 0xf90007 naming `operation` and its text; anything else as 0xf90008. Never throws.
Common::Error ErrorFromAnyException(const Common::LineTag& site, const char* operation) noexcept;

}  // namespace AppBackup::Concurrency::Detail
