#include "agents/core/files/gzip.h"

#include <libdeflate.h>

#include <memory>

namespace agent::core {
namespace {

// zlib's window bits for a gzip wrapper (the reader), and for raw deflate (the writer).
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kRawWindowBits = -15;

base::Error ZlibError(const char* what, int code, const z_stream& zs) {
  return base::NewError(std::string("gzip: ") + what + ": " +
                        (zs.msg != nullptr ? zs.msg : zError(code)));
}

// The header's extra flags as zlib sets them: "best" at level 9, "fastest" below 2 (the default
// level is 6).
char ExtraFlags(int level) {
  if (level == Z_BEST_COMPRESSION) return 2;
  return level != Z_DEFAULT_COMPRESSION && level < 2 ? 4 : 0;
}

void PutLittleEndian32(char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

// The writer frames the member itself around raw deflate, with the header zlib's gzip wrapper
// writes, so that the checksum is libdeflate's: at the stored level, with which a table's dump is
// written as it is loaded, zlib's CRC-32 was three quarters of the writer's time (1.4 GB/s here,
// libdeflate's carry-less multiply 16 GB/s).
GzipWriter::GzipWriter(exec::Writer& out, int level, exec::Writer* plain)
    : out_(out), plain_(plain), extra_flags_(ExtraFlags(level)) {
  const int rc = deflateInit2(&zs_, level, Z_DEFLATED, kRawWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    err_ = ZlibError("init", rc, zs_);
    return;
  }
  initialised_ = true;
}

GzipWriter::~GzipWriter() {
  if (initialised_) deflateEnd(&zs_);
}

base::Error GzipWriter::WriteHeader() {
  if (header_written_) return {};
  header_written_ = true;
  // No name, no time; OS: Unix.
  const char header[10] = {'\x1f', '\x8b', Z_DEFLATED, 0, 0, 0, 0, 0, extra_flags_, 3};
  if (auto n = out_.Write(std::string_view(header, sizeof header)); !n) return n.error();
  return {};
}

base::Error GzipWriter::WriteTrailer() {
  char trailer[8];
  PutLittleEndian32(trailer, crc_);
  PutLittleEndian32(trailer + 4, static_cast<std::uint32_t>(size_));
  if (auto n = out_.Write(std::string_view(trailer, sizeof trailer)); !n) return n.error();
  return {};
}

base::Error GzipWriter::Pump(int flush) {
  if (base::Error err = WriteHeader()) return err;
  for (;;) {
    zs_.next_out = reinterpret_cast<Bytef*>(buf_.data());
    zs_.avail_out = static_cast<uInt>(buf_.size());
    const int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return ZlibError("deflate", rc, zs_);
    const std::size_t produced = buf_.size() - zs_.avail_out;
    if (produced > 0) {
      if (auto n = out_.Write(std::string_view(buf_.data(), produced)); !n) return n.error();
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) {
      return {};
    }
  }
}

base::Result<std::size_t> GzipWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (closed_) return base::NewError("gzip: write after close");
  // libdeflate_crc32 of a null buffer is the initial value, not the running one.
  if (data.empty()) return 0;
  if (plain_ != nullptr) {
    if (auto n = plain_->Write(data); !n) {
      err_ = n.error();
      return err_;
    }
  }
  crc_ = libdeflate_crc32(crc_, data.data(), data.size());
  size_ += data.size();
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(data.size());
  if (base::Error err = Pump(Z_NO_FLUSH)) {
    err_ = err;
    return err;
  }
  return data.size();
}

base::Error GzipWriter::Close() {
  if (closed_) return err_;
  closed_ = true;
  if (err_) return err_;
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  err_ = Pump(Z_FINISH);
  if (!err_) err_ = WriteTrailer();
  return err_;
}

base::Result<std::unique_ptr<GzipReader>> GzipReader::Open(exec::Reader& in) {
  std::unique_ptr<GzipReader> reader(new GzipReader(in));
  const int rc = inflateInit2(&reader->zs_, kGzipWindowBits);
  if (rc != Z_OK) return ZlibError("init", rc, reader->zs_);
  reader->initialised_ = true;
  // Check the magic now, so data that is not gzip fails before anything is read from it.
  if (base::Error err = reader->Fill()) return err;
  if (reader->zs_.avail_in < 2 || reader->zs_.next_in[0] != 0x1f ||
      reader->zs_.next_in[1] != 0x8b) {
    return base::NewError("gzip: invalid header");
  }
  return reader;
}

GzipReader::~GzipReader() {
  if (initialised_) inflateEnd(&zs_);
}

base::Error GzipReader::Fill() {
  if (zs_.avail_in > 0) return {};
  auto n = in_.Read(in_buf_);
  if (!n) return n.error();
  zs_.next_in = reinterpret_cast<Bytef*>(in_buf_.data());
  zs_.avail_in = static_cast<uInt>(*n);
  return {};
}

base::Result<std::size_t> GzipReader::Read(std::span<char> buf) {
  if (eof_ || buf.empty()) return std::size_t{0};
  zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
  zs_.avail_out = static_cast<uInt>(buf.size());
  while (zs_.avail_out == buf.size()) {
    if (base::Error err = Fill()) return err;
    if (zs_.avail_in == 0) return base::NewError("unexpected EOF");
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Another member may follow; the stream ends only at the end of the input.
      if (base::Error err = Fill()) return err;
      if (zs_.avail_in == 0) {
        eof_ = true;
        break;
      }
      if (zs_.next_in[0] != 0x1f) return base::NewError("gzip: invalid header");
      inflateReset(&zs_);
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return ZlibError("inflate", rc, zs_);
  }
  return buf.size() - zs_.avail_out;
}

base::Error GzipReader::Close() { return {}; }

}  // namespace agent::core
