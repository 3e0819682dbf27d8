// Decorators that run every call of a stream under a caller-supplied recursive mutex, which any
// number of decorators (and their owner) may share: all calls on all of them, and the destruction
// of each wrapped stream, are serialised by it. A thread that already holds the mutex passes
// through. An empty mutex pointer gives a decorator that locks nothing. Results and errors pass
// through unchanged. After destruction has begun, a call raises 0x15d0015 "The object is
// invalid.".
#pragma once

#include <memory>

#include "plugin/foundation/threads/mutex.h"
#include "plugin/streams/output_stream.h"
#include "plugin/streams/random_access_input_stream.h"

namespace AppBackup {

std::unique_ptr<OutputStream> CreateThreadSafeOutputStream(std::unique_ptr<OutputStream> stream,
                                                           std::shared_ptr<Mutex> mutex);

std::unique_ptr<RandomAccessInputStream> CreateThreadSafeRandomAccessInputStream(
    std::unique_ptr<RandomAccessInputStream> stream, std::shared_ptr<Mutex> mutex);

}  // namespace AppBackup
