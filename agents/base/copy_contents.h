#pragma once
// Copying the bytes of one open file into another, for callers that open both ends themselves
// (a replacement file, a file checked for its owner). Neither file is synced or closed here.

#include "agents/base/error.h"
#include "agents/base/file_system.h"

namespace agent::base {

// Copies what is left of `from` to `to`; the first failed read or write fails the call.
[[nodiscard]] Error CopyContents(File& from, File& to);

}  // namespace agent::base
