#include "plugin/streams/compressing_stream.h"

#include <lz4frame.h>
#include <zlib.h>

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/scratch/memory_file.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/streams/fast_zip.h"
#include "plugin/streams/inner_file.h"
#include "plugin/streams/stream_errors.h"

namespace Backup::Streams::Compression {

namespace {

using Backup::Streams::FlushTarget;
using Backup::Streams::TakeInnerError;
using Backup::Streams::WriteAll;

constexpr uint64_t kCompressingSite = 0x51B7E3A02C9D4F80;
constexpr uint32_t kDeflateOutputBytes = 65536;
constexpr uint32_t kLz4ChunkBytes = 65535;   // LZ4_UNCOMPRESSED_SIZE_MAX
constexpr uint32_t kLz4OutputBytes = 65548;  // LZ4_COMPRESSED_SIZE_MAX
constexpr int kDeflateMemoryLevel = 9;

// The compressing files' own level table (the block compressors keep a different one): 0 and 1
// store, 2 to 10 are zlib levels 1 to 9, 11 and 12 are level 1.
int StreamZlibLevel(uint32_t level) {
  if (level <= 1) return 0;
  if (level <= 10) return static_cast<int>(level) - 1;
  if (level > 12) SafeAssertFailed("false", "core/include/backup/compression_level", 56);
  return 1;
}

// State shared by the three kinds: the target, the options, and finishing.
class CompressingFile : public o_file {
 public:
  CompressingFile(std::shared_ptr<o_file> target, bool write_checksum, bool restartable)
      : target_(std::move(target)), write_checksum_(write_checksum), restartable_(restartable) {}

  void IOCTL(void* request) override {
    if (HasError()) return;
    if (finished_ && refuses_requests_when_finished() && !restartable_) {
      SetFinishedError();
      return;
    }
    target_->IOCTL(request);
    TakeInnerError(*this, *target_);
  }

 protected:
  virtual bool refuses_requests_when_finished() const { return true; }
  void SetFinishedError() {
    error_ = MakeStreamError(TARVO_ERROR_SITE(kCompressingSite), kStreamFinishedError);
  }
  // Marker, CRC and the target's flush that end a deflate unit; finished on success.
  void FinishUnit(uint32_t crc) {
    uint8_t trailer[8];
    PutLittleEndian(trailer, write_checksum_ ? 1 : 0, 4);
    PutLittleEndian(trailer + 4, crc, 4);
    if (!WriteAll(*this, *target_, trailer, 4)) return;
    if (write_checksum_ && !WriteAll(*this, *target_, trailer + 4, 4)) return;
    finished_ = FlushTarget(*this, *target_);
  }

  std::shared_ptr<o_file> target_;
  const bool write_checksum_;
  const bool restartable_;
  bool finished_ = false;
};

class CompressingStream final : public CompressingFile {
 public:
  CompressingStream(std::shared_ptr<o_file> target, int level, bool write_checksum,
                    bool restartable)
      : CompressingFile(std::move(target), write_checksum, restartable),
        output_(kDeflateOutputBytes) {
    TARVO_SAFE_ASSERT(target_ && !target_->HasError());
    if (deflateInit2(&stream_, level, Z_DEFLATED, GetZlibWindowSize(0), kDeflateMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      error_ = MakeStreamError(TARVO_ERROR_SITE(kCompressingSite), kStreamFileError);
    } else {
      stream_ready_ = true;
    }
  }
  ~CompressingStream() override {
    if (!HasError() && !finished_) Flush();
    if (stream_ready_) deflateEnd(&stream_);
  }

  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (HasError() || size == 0) return;
    if (finished_) {
      if (!restartable_) return SetFinishedError();
      if (deflateReset(&stream_) < 0) {
        error_ = MakeStreamError(TARVO_ERROR_SITE(kCompressingSite), kStreamFileError);
        return;
      }
      crc_ = 0;
      finished_ = false;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (write_checksum_) crc_ = static_cast<uint32_t>(crc32(crc_, bytes, size));
    DeflateLoop(bytes, size, Z_NO_FLUSH);
    *done = size;  // taken even when compressing failed: the slot tells
  }

  void Flush() override {
    if (HasError()) return;
    if (finished_) {
      if (!restartable_) return SetFinishedError();
      FlushTarget(*this, *target_);
      return;
    }
    if (!DeflateLoop(nullptr, 0, Z_FINISH)) return;
    FinishUnit(crc_);
  }

 private:
  bool DeflateLoop(const uint8_t* input, uint32_t size, int flush) {
    stream_.next_in = const_cast<uint8_t*>(input);
    stream_.avail_in = size;
    do {
      stream_.next_out = output_.data();
      stream_.avail_out = kDeflateOutputBytes;
      if (deflate(&stream_, flush) < 0) {
        error_ = MakeStreamError(TARVO_ERROR_SITE(kCompressingSite), kStreamCompressError);
        return false;
      }
      const uint32_t produced = kDeflateOutputBytes - stream_.avail_out;
      if (produced > 0 && !WriteAll(*this, *target_, output_.data(), produced)) return false;
    } while (stream_.avail_out == 0);
    return true;
  }

  z_stream stream_{};
  bool stream_ready_ = false;
  std::vector<uint8_t> output_;
  uint32_t crc_ = 0;
};

// Collects the whole unit in a memory file and encodes it at once: the fast encoder wants all of
// it. The memory file's 1 GiB limit caps a unit: a `Write` past it fails, as the memory file
// fails a size above its limit, rather than dropping the rest of the data unnoticed.
class FastZipCompressingStream final : public CompressingFile {
 public:
  FastZipCompressingStream(std::shared_ptr<o_file> target, bool write_checksum)
      : CompressingFile(std::move(target), write_checksum, false), unit_(CreateMemoryFile()) {}
  ~FastZipCompressingStream() override {
    if (!HasError() && !finished_) Flush();
  }

  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (HasError()) return;
    if (finished_) return SetFinishedError();
    unit_->Write(buffer, size, done);
    if (TakeInnerError(*this, *unit_)) return;
    if (*done < size) error_ = MakeFileError(TARVO_ERROR_SITE(kCompressingSite), kFileWriteError);
  }

  void Flush() override {
    if (HasError()) return;
    if (finished_) return SetFinishedError();
    const auto size = static_cast<uint32_t>(unit_->GetSize());
    uint32_t crc = 0;
    if (size == 0) {
      constexpr uint8_t kEmptyBlock[2] = {0x03, 0x00};
      if (!WriteAll(*this, *target_, kEmptyBlock, sizeof(kEmptyBlock))) return;
    } else {
      std::vector<uint8_t> encoded;
      try {
        encoded.resize(GetFastZipDeflateBound(size));
      } catch (const std::bad_alloc&) {
        error_ = MakeFileError(TARVO_ERROR_SITE(kCompressingSite), kFileNoMemory);
        return;
      }
      const uint8_t* data = unit_->GetData();
      encoded.resize(FastZipDeflate(data, size, encoded.data()));
      if (!WriteRetrying(encoded.data(), static_cast<uint32_t>(encoded.size()))) return;
      crc = static_cast<uint32_t>(crc32(0, data, size));
      unit_->Truncate(0);
      unit_->Seek(0);
      if (TakeInnerError(*this, *unit_)) return;
    }
    FinishUnit(crc);
  }

 private:
  bool refuses_requests_when_finished() const override { return false; }

  // A partial write goes on with the rest. A target that takes nothing and reports nothing
  // would keep this loop going for ever: that is a full disk.
  bool WriteRetrying(const uint8_t* data, uint32_t size) {
    while (size > 0) {
      uint32_t written = 0;
      target_->Write(data, size, &written);
      if (TakeInnerError(*this, *target_)) return false;
      if (written == 0) {
        error_ = MakeShortWriteError();
        return false;
      }
      data += written;
      size -= written;
    }
    return true;
  }

  std::unique_ptr<Common::MemoryFile> unit_;
};

// An LZ4 frame context and the buffer its blocks are compressed into. A new context costs an
// allocation and a full reset of its 16 KiB state, and the frame's start allocates its 192 KiB
// block buffers: on a file of a block or two that is as much as the compressing. So the contexts
// of frames that ended cleanly wait here for the next file.
struct Lz4ContextFree {
  void operator()(LZ4F_cctx* context) const { LZ4F_freeCompressionContext(context); }
};
struct Lz4Workspace {
  std::unique_ptr<LZ4F_cctx, Lz4ContextFree> context;
  std::unique_ptr<uint8_t[]> output;  // kLz4OutputBytes, left uninitialised
};

class Lz4WorkspacePool {
 public:
  // A workspace of its own for one frame; throws std::bad_alloc.
  Lz4Workspace Take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        Lz4Workspace taken = std::move(free_.back());
        free_.pop_back();
        return taken;
      }
    }
    Lz4Workspace made;
    made.output.reset(new uint8_t[kLz4OutputBytes]);
    LZ4F_cctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createCompressionContext(&context, LZ4F_VERSION))) throw std::bad_alloc();
    made.context.reset(context);
    return made;
  }

  // Takes back a workspace whose frame ended; a context left mid-frame is freed instead, as the
  // library promises nothing of one.
  void Give(Lz4Workspace workspace, bool frame_ended) {
    if (!frame_ended) return;
    std::lock_guard lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(workspace));
  }

 private:
  // As many as files usually compress at once; each holds about 280 KiB.
  static constexpr std::size_t kKept = 4;

  std::mutex mutex_;
  std::vector<Lz4Workspace> free_;
};

Lz4WorkspacePool lz4_workspaces;

class LZ4CompressingStream final : public CompressingFile {
 public:
  LZ4CompressingStream(std::shared_ptr<o_file> target, bool write_checksum)
      : CompressingFile(std::move(target), write_checksum, false),
        workspace_(lz4_workspaces.Take()),
        context_(workspace_.context.get()),
        output_(workspace_.output.get()) {
    preferences_.frameInfo.blockSizeID = LZ4F_max64KB;
    preferences_.frameInfo.blockMode = LZ4F_blockLinked;
    preferences_.frameInfo.contentChecksumFlag =
        write_checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
    TARVO_SAFE_ASSERT(LZ4F_compressBound(kLz4ChunkBytes, &preferences_) <= kLz4OutputBytes);
    TARVO_SAFE_ASSERT(target_ && !target_->HasError());
    const size_t header = LZ4F_compressBegin(context_, output_, kLz4OutputBytes, &preferences_);
    Emit(header);
  }
  ~LZ4CompressingStream() override {
    if (!HasError() && !finished_) Flush();
    lz4_workspaces.Give(std::move(workspace_), frame_ended_);
  }

  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (HasError() || size == 0) return;
    if (finished_) return SetFinishedError();
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
      const uint32_t chunk = size < kLz4ChunkBytes ? size : kLz4ChunkBytes;
      if (!Emit(LZ4F_compressUpdate(context_, output_, kLz4OutputBytes, bytes, chunk, nullptr))) {
        return;
      }
      *done += chunk;
      bytes += chunk;
      size -= chunk;
    }
  }

  void Flush() override {
    if (HasError()) return;
    if (finished_) return SetFinishedError();
    const size_t end = LZ4F_compressEnd(context_, output_, kLz4OutputBytes, nullptr);
    frame_ended_ = !LZ4F_isError(end);
    if (!Emit(end)) return;
    finished_ = FlushTarget(*this, *target_);
  }

 private:
  // Writes what an LZ4 frame call produced; false after an LZ4 or a target error.
  bool Emit(size_t produced) {
    if (LZ4F_isError(produced)) {
      error_ = MakeStreamError(TARVO_ERROR_SITE(kCompressingSite), kStreamCompressError);
      return false;
    }
    return produced == 0 || WriteAll(*this, *target_, output_, static_cast<uint32_t>(produced));
  }

  Lz4Workspace workspace_;
  LZ4F_cctx* const context_;
  uint8_t* const output_;
  LZ4F_preferences_t preferences_{};
  bool frame_ended_ = false;  // the context may start another frame
};

// Stands in for a kind asked to restart, which it cannot do soundly (its frames would never end
// or its data never be encoded): it holds 0x4001f from the start and never touches the target.
class RefusedCompressingFile final : public o_file {
 public:
  RefusedCompressingFile() {
    error_ = MakeFileError(TARVO_ERROR_SITE(kCompressingSite), kFileInvalidUsage);
  }
  void Write(const void*, uint32_t, uint32_t* done) override { *done = 0; }
};

}  // namespace

std::unique_ptr<o_file> CreateCompressingStream(std::shared_ptr<o_file> target, uint32_t level,
                                                bool write_checksum, bool restartable,
                                                uint32_t algorithm) {
  const bool fast_zip = level == 2 || level == 3 || level == 12;
  if (restartable && (algorithm == kLz4Algorithm || fast_zip))
    return std::make_unique<RefusedCompressingFile>();
  if (algorithm == kLz4Algorithm)
    return std::make_unique<LZ4CompressingStream>(std::move(target), write_checksum);
  if (fast_zip)
    return std::make_unique<FastZipCompressingStream>(std::move(target), write_checksum);
  return std::make_unique<CompressingStream>(std::move(target), StreamZlibLevel(level),
                                             write_checksum, restartable);
}

int GetZlibWindowSize(uint32_t mode) {
  constexpr int kWindowBits[] = {-MAX_WBITS, MAX_WBITS, MAX_WBITS + 16};
  if (mode > 2) RaiseError(TARVO_ERROR_SITE(kCompressingSite), kStreamFormatError);
  return kWindowBits[mode];
}

}  // namespace Backup::Streams::Compression
