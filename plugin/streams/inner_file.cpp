#include "plugin/streams/inner_file.h"

#include "plugin/file/file_errors.h"

namespace Backup::Streams {

bool TakeInnerError(file_object& outer, file_object& inner) {
  if (!inner.HasError()) return false;
  SetFileObjectError(outer, TakeFileObjectError(inner));
  return true;
}

bool WriteAll(file_object& outer, o_file& target, const void* data, uint32_t size) {
  uint32_t written = 0;
  target.Write(data, size, &written);
  if (!target.HasError() && written < size) SetFileObjectError(target, MakeShortWriteError());
  return !TakeInnerError(outer, target);
}

bool FlushTarget(file_object& outer, o_file& target) {
  target.Flush();
  return !TakeInnerError(outer, target);
}

void PutLittleEndian32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLittleEndian32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

}  // namespace Backup::Streams
