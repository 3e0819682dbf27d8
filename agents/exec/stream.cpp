/*
 * Moves bytes between sources and sinks: Copy passes chunks from one to the other until a read
 * yields zero, and FileStream lets an open file stand on either side.
 */
#include "agents/exec/stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "agents/base/file_system.h"

namespace agent::exec {

base::Result<std::size_t> StringReader::Read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), text_.size() - offset_);
  std::memcpy(buf.data(), text_.data() + offset_, n);
  offset_ += n;
  return n;
}

base::Error Copy(Reader& reader, Writer& writer) {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    auto n = reader.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    // Only the first *n bytes are from this read; the rest may be left from an earlier chunk.
    auto written = writer.Write(std::string_view(buf.data(), *n));
    if (!written) return written.error();
  }
}

base::Result<std::size_t> FileStream::Read(std::span<char> buf) {
  return file_.Read(std::as_writable_bytes(buf));
}

base::Result<std::size_t> FileStream::Write(std::string_view data) {
  if (base::Error err = file_.Write(data)) return err;
  return data.size();
}

}  // namespace agent::exec
