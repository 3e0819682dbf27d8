#pragma once
// The core thread pool: every thread of the plug-in runs its work here. Finished threads are kept
// (at most 16 idle) and handed the next function, so short jobs do not create threads. Pool
// threads start with every signal blocked. The returned accessor is owned by the caller;
// destroying it does not stop the job, and the thread returns to the pool once both the job and
// the accessor are done. An exception escaping a job is traced; the exit code then stays -1.
// Throws Common::Error code 7 when no thread can be provided.

#include <cstdint>
#include <memory>

#include "plugin/foundation/threads/thread_accessor.h"

namespace Common {

std::unique_ptr<ThreadAccessor> CreateThread(ThreadFunction function, void* argument,
                                             std::int32_t priority);
// The same; the job framework carries the caller's operational context itself.
std::unique_ptr<ThreadAccessor> CreateImpersonatedThread(ThreadFunction function, void* argument,
                                                         std::int32_t priority);

// Makes the process-wide pool now: what is made after it (and arranges its clean-up at exit) is
// cleaned up before the pool goes.
void EnsureCoreThreadPool();

}  // namespace Common
