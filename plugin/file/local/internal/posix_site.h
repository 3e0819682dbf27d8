// The error site constant shared by the local files, directories and iterators: their sites are
// fixed by function name and line, and one constant keeps the identifiers apart from others.
#pragma once

#include <cstdint>

inline constexpr uint64_t kPosixSite = 0x4E51D2A08C3F6B70;
