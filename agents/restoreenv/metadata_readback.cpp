#include "agents/restoreenv/metadata_readback.h"

#include <array>
#include <future>
#include <istream>
#include <memory>
#include <streambuf>
#include <thread>

#include "agents/base/json_decode.h"
#include "agents/base/log.h"
#include "agents/base/memory_pipe.h"
#include "agents/base/scope_exit.h"
#include "agents/core/files/file_helpers.h"
#include "agents/core/metadata/metadata_archive.h"
#include "agents/restoreenv/restore_run.h"

namespace agent::restoreenv {

using base::Error;

namespace {

constexpr std::size_t kReadChunkBytes = 256 * 1024;
constexpr unsigned char kGzipMagic[2] = {0x1f, 0x8b};

// A std::streambuf over an exec::Reader, so the JSON parser pulls bytes as it needs them.
class ReaderStreamBuf final : public std::streambuf {
 public:
  explicit ReaderStreamBuf(exec::Reader& source) : source_(source) {}

  const Error& error() const { return error_; }
  // Whether anything but white space came before the end.
  bool saw_content() const { return saw_content_; }

  // Reads the rest of the source; a read error is kept.
  void Drain() {
    while (underflow() != traits_type::eof()) setg(buf_.data(), egptr(), egptr());
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (error_ || eof_) return traits_type::eof();
    auto n = source_.Read(buf_);
    if (!n) {
      error_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) {
      eof_ = true;
      return traits_type::eof();
    }
    if (!saw_content_) {
      for (std::size_t i = 0; i < *n && !saw_content_; ++i) {
        const char c = buf_[i];
        saw_content_ = c != ' ' && c != '\t' && c != '\n' && c != '\r';
      }
    }
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  exec::Reader& source_;
  std::array<char, kReadChunkBytes> buf_{};
  Error error_;
  bool eof_ = false;
  bool saw_content_ = false;
};

// The two ends of a MemoryPipe as the stream interfaces the archive reader takes.
class PipeSource final : public exec::Reader {
 public:
  explicit PipeSource(base::MemoryPipe& pipe) : pipe_(pipe) {}
  base::Result<std::size_t> Read(std::span<char> buf) override { return pipe_.Read(buf); }

 private:
  base::MemoryPipe& pipe_;
};

class PipeSink final : public exec::Writer {
 public:
  explicit PipeSink(base::MemoryPipe& pipe) : pipe_(pipe) {}
  base::Result<std::size_t> Write(std::string_view data) override { return pipe_.Write(data); }

 private:
  base::MemoryPipe& pipe_;
};

}  // namespace

Error DecodeJsonStream(exec::Reader& source, const JsonDecoder& decode) {
  ReaderStreamBuf buf(source);
  std::istream in(&buf);
  // Stops after the first value. A key named twice is refused, as in a request: one of the two
  // would be dropped unseen, and which one the freeze meant cannot be told.
  auto doc = base::ReadJson(in, base::DuplicateKeys::kRefused);
  if (!doc) {
    if (buf.error()) return buf.error();
    // A number out of range is no syntax error: say which it is, wherever the input ends.
    if (base::As<base::JsonSyntaxError>(doc.error()) == nullptr) return doc.error();
    if (!buf.saw_content()) return base::NewError("EOF");
    if (in.eof() || buf.sgetc() == std::streambuf::traits_type::eof()) {
      return base::NewError("unexpected EOF");
    }
    return doc.error();
  }
  buf.Drain();
  if (buf.error()) return buf.error();
  return decode(*doc);
}

Error ReadFileFromArchiveWithPipe(exec::Reader& source, const std::string& member,
                                  const JsonDecoder& decode) {
  base::MemoryPipe pipe;
  std::promise<Error> fed;
  std::future<Error> feed_result = fed.get_future();
  std::thread feeder([&] {
    PipeSink sink(pipe);
    Error err = core::ReadFileFromArchive(source, member, sink);
    pipe.CloseWrite();
    fed.set_value(std::move(err));
  });

  PipeSource reader(pipe);
  Error decode_err = DecodeJsonStream(reader, decode);
  // A decoder that gave up early stops reading; closing our end frees a blocked feeder.
  pipe.CloseRead();
  Error feed_err = feed_result.get();
  feeder.join();
  if (decode_err && base::Is(feed_err, base::kClosedPipe)) feed_err = {};

  std::vector<Error> errors;
  if (decode_err) errors.push_back(base::Wrap(decode_err, "metadata decoding failed"));
  if (feed_err) errors.push_back(base::Wrap(feed_err, "archive reading failed"));
  return base::Join(std::move(errors));
}

Error LoadMetaFileFromArchive(base::FileSystem& fs, const std::string& member,
                              const std::string& path, const JsonDecoder& decode) {
  auto file = fs.Open(path);
  if (!file) return file.error();
  base::ScopeExit close_file([f = file->get()] { core::CloseFile(f); });

  std::array<std::byte, 2> magic{};
  auto n = (*file)->Read(magic);
  if (!n) return n.error();
  if (*n == 0) return base::NewError("EOF");
  if (auto pos = (*file)->Seek(0, SEEK_SET); !pos) return pos.error();

  exec::FileStream stream(**file);
  if (*n == 2 && magic[0] == std::byte{kGzipMagic[0]} && magic[1] == std::byte{kGzipMagic[1]}) {
    return ReadFileFromArchiveWithPipe(stream, member, decode);
  }
  return DecodeJsonStream(stream, decode);
}

Error ReadBackupMetadata(ovra::EventLogger& events, std::int64_t code, base::FileSystem& fs,
                         const std::string& member, const std::string& path,
                         const JsonDecoder& decode) {
  base::LogDebug("meta read started");
  Error err = events.Wrap(kRestoreCategory, "read_metadata", code,
                          [&] { return LoadMetaFileFromArchive(fs, member, path, decode); });
  if (err) {
    return base::WrapWithText(err,
                              "loadMetaFileFromArchive(" + path + ") failed with " + err.Message());
  }
  base::LogDebug("meta read complete");
  return {};
}

}  // namespace agent::restoreenv
