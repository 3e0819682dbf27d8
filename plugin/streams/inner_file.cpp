/*
 * Carries failures of a wrapped file out to the file that wraps it.
 */
#include "plugin/streams/inner_file.h"

#include "plugin/file/model/file_errors.h"

namespace Backup::Streams {

bool TakeInnerError(file_object& outer, file_object& inner) {
  if (!inner.HasError()) return false;
  SetFileObjectError(outer, TakeFileObjectError(inner));
  return true;
}

bool WriteAll(file_object& outer, o_file& target, const void* data, uint32_t size) {
  uint32_t written = 0;
  target.Write(data, size, &written);
  // Recorded in `target` first, so that the single transfer below handles both failures: taking 3
  // of 5 bytes fails like a reported error.
  if (!target.HasError() && written < size) SetFileObjectError(target, MakeShortWriteError());
  return !TakeInnerError(outer, target);
}

bool FlushTarget(file_object& outer, o_file& target) {
  target.Flush();
  return !TakeInnerError(outer, target);
}

}  // namespace Backup::Streams
