#pragma once
// Byte sinks and sources that a process's standard streams are connected to. A sink or source that
// wraps a descriptor reports it through Fd(), and the child then gets that descriptor directly
// instead of a pipe and a copying thread. Implementations need not be thread-safe: each is
// used by one thread at a time.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "agents/base/error.h"
#include "agents/base/result.h"

namespace agent::exec {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes `data`; returns how much was taken. A short count comes with an error.
  virtual base::Result<std::size_t> Write(std::string_view data) = 0;
  // The descriptor behind the sink, or -1.
  virtual int Fd() const { return -1; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means end of stream.
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
  // The descriptor behind the source, or -1.
  virtual int Fd() const { return -1; }
};

// A sink that keeps everything written to it.
class StringWriter final : public Writer {
 public:
  base::Result<std::size_t> Write(std::string_view data) override {
    text_.append(data);
    return data.size();
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// A source that yields a fixed text.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string text_;
  std::size_t offset_ = 0;
};

// Reads `reader` to its end into `writer`; the first failure of either side is returned.
base::Error Copy(Reader& reader, Writer& writer);

}  // namespace agent::exec

namespace agent::base {
class File;
}

namespace agent::exec {

// A Reader and Writer over an open File (not owned).
class FileStream final : public Reader, public Writer {
 public:
  explicit FileStream(base::File& file) : file_(file) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;
  base::Result<std::size_t> Write(std::string_view data) override;

 private:
  base::File& file_;
};

}  // namespace agent::exec
