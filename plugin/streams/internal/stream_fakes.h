// Test streams: an input stream that hands out scripted pieces and an output stream that keeps
// what it is given, each failing on cue.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "plugin/foundation/errors/error.h"
#include "plugin/streams/input_stream.h"
#include "plugin/streams/output_stream.h"

namespace stream_testing {

inline Common::Error TestError(uint32_t code) {
  return InitError(Common::LineTag{1, "test", "test", 1}, code);
}

inline std::unique_ptr<AppBackup::Buffer> BufferOf(const std::string& text) {
  auto buffer = CreateUninitializedBuffer(text.size());
  if (!text.empty()) std::memcpy(buffer->GetData(), text.data(), text.size());
  return buffer;
}

inline std::string TextOf(const AppBackup::Buffer& buffer) {
  return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetDataSize());
}

// Each Read returns the next piece, cut to the size asked; then empty buffers.
class ScriptedInputStream : public AppBackup::InputStream {
 public:
  explicit ScriptedInputStream(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::unique_ptr<AppBackup::Buffer> Read(std::uint64_t size) override {
    ++reads;
    asked.push_back(size);
    if (fail_code != 0) throw TestError(fail_code);
    if (pieces_.empty()) return BufferOf("");
    std::string piece = pieces_.front();
    pieces_.pop_front();
    if (piece.size() > size) {
      pieces_.push_front(piece.substr(size));
      piece.resize(size);
    }
    return BufferOf(piece);
  }
  int reads = 0;
  std::deque<std::uint64_t> asked;
  uint32_t fail_code = 0;

 private:
  std::deque<std::string> pieces_;
};

class RecordingOutputStream : public AppBackup::OutputStream {
 public:
  void Write(std::unique_ptr<AppBackup::Buffer> data) override {
    if (fail_code != 0) throw TestError(fail_code);
    writes.push_back(TextOf(*data));
  }
  void Close() override {
    if (fail_code != 0) throw TestError(fail_code);
    ++closes;
  }
  std::deque<std::string> writes;
  int closes = 0;
  uint32_t fail_code = 0;
};

}  // namespace stream_testing
