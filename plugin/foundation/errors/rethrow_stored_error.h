// Raising a kept error unchanged.
#pragma once

#include "platform/hostcommon/error.h"

// Throws a `Common::Error` that shares the record chain of `error`.
[[noreturn]] void RethrowStoredError(const Common::Error& error);
