// What a file decorator does with the file it wraps: move the wrapped file's
// error into its own slot after each call, and write whole buffers.
#pragma once

#include <cstdint>

#include "plugin/file/model/file_object.h"

namespace Backup::Streams {

// Moves `inner`'s error (if any) into `outer`'s slot; true when one moved.
bool TakeInnerError(file_object& outer, file_object& inner);

// Writes `size` bytes to `target` with one call. A target error is moved into `outer`'s slot;
// fewer bytes taken without an error put 0x40004 "The disk is full." there first. True when all
// were taken.
bool WriteAll(file_object& outer, o_file& target, const void* data, uint32_t size);

// Flushes `target`, moving its error into `outer`'s slot; true on success.
bool FlushTarget(file_object& outer, o_file& target);

}  // namespace Backup::Streams
