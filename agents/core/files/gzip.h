#pragma once
// gzip (RFC 1952) streams over zlib: a writer (the default level unless told) with an empty
// header, and a reader that takes concatenated members as one stream. Not thread-safe.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>

#include "agents/base/error.h"
#include "agents/exec/stream.h"

namespace agent::core {

class GzipWriter final : public exec::Writer {
 public:
  // `out` is not owned and must outlive the writer. `level`: zlib's, 0 (stored) to 9. `plain`,
  // when given (not owned either), takes the text of each write before it is compressed: a
  // reader of the stream while it is written. A failure of either ends the writer.
  explicit GzipWriter(exec::Writer& out, int level = Z_DEFAULT_COMPRESSION,
                      exec::Writer* plain = nullptr);
  ~GzipWriter() override;
  base::Result<std::size_t> Write(std::string_view data) override;
  // Flushes and writes the trailer; does not close `out`. Idempotent.
  base::Error Close();

 private:
  base::Error Pump(int flush);
  base::Error WriteHeader();
  base::Error WriteTrailer();

  exec::Writer& out_;
  exec::Writer* plain_;
  char extra_flags_;  // of the header
  z_stream zs_{};
  bool initialised_ = false;
  bool header_written_ = false;
  bool closed_ = false;
  base::Error err_;
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
  std::array<char, 64 * 1024> buf_;
};

class GzipReader final : public exec::Reader {
 public:
  // Reads the first header at once; a source that is not gzip data fails here.
  static base::Result<std::unique_ptr<GzipReader>> Open(exec::Reader& in);
  ~GzipReader() override;
  base::Result<std::size_t> Read(std::span<char> buf) override;
  base::Error Close();

 private:
  explicit GzipReader(exec::Reader& in) : in_(in) {}
  base::Error Fill();

  exec::Reader& in_;
  z_stream zs_{};
  bool initialised_ = false;
  bool eof_ = false;
  std::array<char, 64 * 1024> in_buf_;
};

}  // namespace agent::core
