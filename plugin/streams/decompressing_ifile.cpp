/*
 * Presents a compressed source as a file of plain bytes, choosing between an LZ4 frame and a zlib
 * stream by the first four bytes. Those bytes are consumed by the look, so they are put back in
 * front of the source before a reader gets it. Both readers work alike: fill the input buffer,
 * decode one pass into the output buffer, hand that out, and decode again only when nothing is
 * pending. Errors of the source are taken over into the reader's own slot, and once one is set
 * further reads deliver nothing.
 */
#include "plugin/streams/decompressing_ifile.h"

#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/streams/compressing_stream.h"
#include "plugin/streams/inner_file.h"
#include "plugin/streams/stream_errors.h"

namespace Backup::Streams::Compression {

namespace {

using Backup::Streams::TakeInnerError;

constexpr uint64_t kDecompressingSite = 0x0D93C5B7E14A2F60;
constexpr uint32_t kInflateBufferBytes = 65536;
constexpr uint32_t kLz4InputBytes = 65548;
constexpr uint32_t kLz4DecompressedBytes = 65535;
// Compared after a little-endian load, so the source starts with the bytes 04 22 4D 18.
constexpr uint32_t kLz4Magic = 0x184D2204;
constexpr uint32_t kMagicBytes = 4;

// Reads until `size` bytes came, the source ran dry or failed; the count read.
uint32_t ReadFully(i_file& source, uint8_t* buffer, uint32_t size) {
  uint32_t total = 0;
  while (total < size) {
    uint32_t got = 0;
    source.Read(buffer + total, size - total, &got);
    // Bytes of a read that failed are not counted. The error stays with the source, so a caller
    // has to look there to tell a failure from a plain end.
    if (source.HasError() || got == 0) break;
    total += got;
  }
  return total;
}

// Decoded bytes not yet handed out.
class PendingBytes {
 public:
  bool empty() const { return start_ == end_; }
  // Keeps pointers into the reader's output buffer, not a copy. The next decoding pass overwrites
  // that buffer, so it may run only once `empty()` is true.
  void Set(const uint8_t* start, const uint8_t* end) {
    start_ = start;
    end_ = end;
  }
  // Copies what fits into `out`, adding to `done`.
  void Deliver(void* out, uint32_t size, uint32_t* done) {
    // With `size` 100, 30 bytes done and 50 pending, all 50 are copied and `done` becomes 80.
    // Whatever does not fit stays pending for the next call.
    const uint32_t count = std::min(size - *done, static_cast<uint32_t>(end_ - start_));
    std::memcpy(static_cast<uint8_t*>(out) + *done, start_, count);
    start_ += count;
    *done += count;
  }

 private:
  const uint8_t* start_ = nullptr;
  const uint8_t* end_ = nullptr;
};

// Replays bytes already taken from the source, then reads on from it.
class ReadAheadIFile final : public i_file {
 public:
  ReadAheadIFile(std::shared_ptr<i_file> source, const uint8_t* taken, uint32_t count)
      : source_(std::move(source)), taken_(taken, taken + count) {
    TakeInnerError(*this, *source_);
  }

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (HasError()) return;
    // With 4 bytes taken and 10 asked for, 4 are replayed and 6 come from the source. Once all are
    // replayed this is 0 and reads go straight through.
    const uint32_t replay = std::min(size, static_cast<uint32_t>(taken_.size() - position_));
    std::memcpy(buffer, taken_.data() + position_, replay);
    position_ += replay;
    *done = replay;
    // A request met by the replay alone does not touch the source.
    if (replay == size) return;
    uint32_t got = 0;
    source_->Read(static_cast<uint8_t*>(buffer) + replay, size - replay, &got);
    TakeInnerError(*this, *source_);
    *done += got;
  }
  void IOCTL(void* request) override {
    if (HasError()) return;
    source_->IOCTL(request);
    TakeInnerError(*this, *source_);
  }

 private:
  std::shared_ptr<i_file> source_;
  std::vector<uint8_t> taken_;
  size_t position_ = 0;
};

// Shared by both readers: the source and request forwarding.
class DecompressingFile : public i_file {
 public:
  explicit DecompressingFile(std::shared_ptr<i_file> source) : source_(std::move(source)) {}
  void IOCTL(void* request) override {
    if (HasError()) return;
    source_->IOCTL(request);
    TakeInnerError(*this, *source_);
  }

 protected:
  // The source ended inside a unit.
  void SetTruncated() {
    // The same code that a source may use for its own end, which is why `FillInput` needs
    // `any_input_` to tell an empty source from a cut one.
    error_ = MakeFileError(TARVO_ERROR_SITE(kDecompressingSite), kFileEndReached);
  }

  std::shared_ptr<i_file> source_;
};

class DecompressingIStream final : public DecompressingFile {
 public:
  DecompressingIStream(std::shared_ptr<i_file> source, int window_bits, bool verify)
      : DecompressingFile(std::move(source)),
        input_(kInflateBufferBytes),
        output_(kInflateBufferBytes),
        verify_(verify) {
    // A failure here leaves an error that makes each `Read` return nothing, and `stream_ready_`
    // stays false so that the destructor skips `inflateEnd`.
    if (inflateInit2(&stream_, window_bits) != Z_OK) {
      error_ = MakeStreamError(TARVO_ERROR_SITE(kDecompressingSite), kStreamFileError);
    } else {
      stream_ready_ = true;
    }
  }
  ~DecompressingIStream() override {
    if (stream_ready_) inflateEnd(&stream_);
  }

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (HasError() || size == 0) return;
    while (*done < size) {
      // Pending bytes go out before the end or an error is looked at. When the check sum fails on
      // the last pass, this call can still deliver that pass's bytes along with the error; later
      // calls deliver nothing.
      if (!pending_.empty()) {
        pending_.Deliver(buffer, size, done);
        continue;
      }
      if (ended_ || HasError()) return;
      if (!InflateMore()) return;
    }
  }

 private:
  // One inflate pass; false when the input ended or failed.
  bool InflateMore() {
    // A pass that filled the output may hold more output: drain it before asking for input.
    if (stream_.avail_in == 0 && !output_was_full_ && !FillInput()) return false;
    stream_.next_out = output_.data();
    stream_.avail_out = kInflateBufferBytes;
    const int result = inflate(&stream_, Z_NO_FLUSH);
    const uint32_t produced = kInflateBufferBytes - stream_.avail_out;
    // If a pass yields exactly 65536 bytes and uses up the input, the next one runs without input.
    // When zlib has nothing more to give, it reports `Z_BUF_ERROR` and leaves the output
    // untouched, which clears this flag, and the pass after that reads the source.
    output_was_full_ = stream_.avail_out == 0;
    if (result == Z_BUF_ERROR && stream_.avail_in == 0) return true;  // wants input
    if (result < 0) {
      error_ = MakeStreamError(TARVO_ERROR_SITE(kDecompressingSite), kStreamDecompressError);
      return false;
    }
    pending_.Set(output_.data(), output_.data() + produced);
    // Runs before the end is handled, so the last pass is included by the time `VerifyCheckSum`
    // compares.
    if (verify_) crc_ = static_cast<uint32_t>(crc32(crc_, output_.data(), produced));
    if (result == Z_STREAM_END) {
      // Decoding stops with the first stream; later reads only drain what is pending.
      ended_ = true;
      if (verify_) VerifyCheckSum();
    }
    return true;
  }

  // Called only when zlib has used up its input, so the buffer can be overwritten. False means a
  // failure or, if no input ever came, a clean end: an empty source reads as an empty file. After
  // some input a dry source is a cut stream, because no input is asked for once zlib has reported
  // the end.
  bool FillInput() {
    uint32_t got = 0;
    source_->Read(input_.data(), kInflateBufferBytes, &got);
    if (source_->HasError()) {
      // The end of the data belongs to the source; a unit cut short is this reader's error.
      if (source_->GetError().GetCode() != kFileEndReached) {
        TakeInnerError(*this, *source_);
      } else if (any_input_) {
        SetTruncated();
      }
      return false;
    }
    if (got == 0) {
      if (any_input_) SetTruncated();
      return false;
    }
    any_input_ = true;
    stream_.next_in = input_.data();
    stream_.avail_in = got;
    return true;
  }

  // Takes `size` trailer bytes, first from the input left over, then from the source.
  bool ReadTrailerField(uint8_t* out) {
    // A field is always 4 bytes. zlib may have stopped with the trailer partly in the input
    // buffer: with 1 byte left there, 3 more are read from the source.
    const uint32_t left = std::min<uint32_t>(stream_.avail_in, 4);
    std::memcpy(out, stream_.next_in, left);
    stream_.next_in += left;
    stream_.avail_in -= left;
    const uint32_t got = left + ReadFully(*source_, out + left, 4 - left);
    if (TakeInnerError(*this, *source_)) return false;
    if (got < 4) {
      SetTruncated();
      return false;
    }
    return true;
  }

  // Reads up to two trailer fields. A zero in the first means that no check sum is compared and
  // the second is not read; otherwise the second must equal the CRC-32 of all decoded bytes. A
  // field cut short leaves the error that `ReadTrailerField` set.
  void VerifyCheckSum() {
    uint8_t field[4];
    if (!ReadTrailerField(field) || GetLittleEndian<uint32_t>(field) == 0) return;
    if (!ReadTrailerField(field)) return;
    if (GetLittleEndian<uint32_t>(field) != crc_)
      error_ = MakeStreamError(TARVO_ERROR_SITE(kDecompressingSite), kStreamFormatError);
  }

  z_stream stream_{};
  bool stream_ready_ = false;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  // Points into `output_`, whose size must therefore not change after construction.
  PendingBytes pending_;
  const bool verify_;
  uint32_t crc_ = 0;
  bool ended_ = false;
  bool any_input_ = false;
  bool output_was_full_ = false;
};

class LZ4DecompressingIFile final : public DecompressingFile {
 public:
  explicit LZ4DecompressingIFile(std::shared_ptr<i_file> source)
      : DecompressingFile(std::move(source)),
        input_(kLz4InputBytes),
        output_(kLz4DecompressedBytes) {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context_, LZ4F_VERSION)))
      throw std::bad_alloc();
    TARVO_SAFE_ASSERT(source_ && !source_->HasError());
  }
  ~LZ4DecompressingIFile() override { LZ4F_freeDecompressionContext(context_); }

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (HasError()) return;
    while (*done < size) {
      if (!pending_.empty()) {
        pending_.Deliver(buffer, size, done);
        continue;
      }
      // Looked at only after the pending bytes, so the output of the frame's last pass still goes
      // out.
      if (finished_) return;
      DecompressMoreData();
      if (HasError()) return;
    }
  }

 private:
  void DecompressMoreData() {
    // The source is read only when the decoder has taken all earlier input; a pass may stop early
    // because its output is full.
    if (input_start_ == input_end_) {
      uint32_t got = 0;
      source_->Read(input_.data(), kLz4InputBytes, &got);
      if (source_->HasError() || got == 0) {
        // A frame is complete only when the decoder says so; a source that ends before is cut.
        finished_ = true;
        // A real failure of the source stays as it is. An end reported as an error is cleared and
        // replaced, so it ends in the same truncation error as a read of 0 bytes.
        if (TakeInnerError(*this, *source_) && GetError().GetCode() != kFileEndReached) return;
        error_ = Common::Error();
        SetTruncated();
        return;
      }
      input_start_ = 0;
      input_end_ = got;
    }
    // Both sizes go in as the room available and come back as the amounts used.
    size_t consumed = input_end_ - input_start_;
    size_t produced = kLz4DecompressedBytes;
    const size_t hint = LZ4F_decompress(context_, output_.data(), &produced,
                                        input_.data() + input_start_, &consumed, nullptr);
    if (LZ4F_isError(hint)) {
      error_ = MakeStreamError(TARVO_ERROR_SITE(kDecompressingSite), kStreamDecompressError);
      return;
    }
    // If 60 of 100 input bytes were taken, the next pass goes on with the other 40 without
    // reading. A pass may also produce nothing, and then `Read` simply runs another.
    input_start_ += consumed;
    pending_.Set(output_.data(), output_.data() + produced);
    // Only the first frame is read.
    if (hint == 0) finished_ = true;
  }

  LZ4F_dctx* context_ = nullptr;
  std::vector<uint8_t> input_;
  // The input not yet decoded lies between these two offsets; when they are equal, more has to be
  // read.
  size_t input_start_ = 0;
  size_t input_end_ = 0;
  std::vector<uint8_t> output_;
  PendingBytes pending_;
  bool finished_ = false;
};

}  // namespace

// Uses window mode 0 and has the check sum verified.
std::unique_ptr<i_file> CreateDecompressingIFile(std::shared_ptr<i_file> source) {
  return OpenDecompressingIFile(std::move(source), 0, true);
}

// `source` must not be null, as it is read at once. `window_mode` and `verify` matter to the zlib
// reader only; an LZ4 frame is decoded without either.
std::unique_ptr<i_file> OpenDecompressingIFile(std::shared_ptr<i_file> source, uint32_t window_mode,
                                               bool verify) {
  const int window_bits = GetZlibWindowSize(window_mode);
  // A source that hands out a byte or two per read still shows its whole magic.
  uint8_t magic[kMagicBytes];
  const uint32_t got = ReadFully(*source, magic, kMagicBytes);
  // The decoder needs the stream from its first byte, so the bytes looked at are replayed. If none
  // came there is nothing to replay and the source is passed on as it is.
  if (got > 0) source = std::make_shared<ReadAheadIFile>(std::move(source), magic, got);
  if (got == kMagicBytes && GetLittleEndian<uint32_t>(magic) == kLz4Magic)
    return std::make_unique<LZ4DecompressingIFile>(std::move(source));
  // Whatever lacks the LZ4 magic ends up here, including a source of fewer than four bytes.
  return std::make_unique<DecompressingIStream>(std::move(source), window_bits, verify);
}

}  // namespace Backup::Streams::Compression
