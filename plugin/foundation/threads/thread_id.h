#pragma once
// Identity of the calling operating-system thread. Ids are the full 64-bit POSIX thread handle;
// 0 never names a live thread.

#include <cstdint>

namespace Common {

using ThreadId = std::uint64_t;

ThreadId GetCurrentThreadId();

}  // namespace Common
