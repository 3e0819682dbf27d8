#include "plugin/file/cache/cached_ri_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "plugin/file/cache/internal/paired_runner.h"
#include "plugin/file/local/posix_file.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/file/wrappers/delegating_ri_file.h"
#include "plugin/foundation/errors/error.h"

namespace {

constexpr uint64_t kSiteConstant = 0x0E5C8A3F71B2D490;
// A run of missing blocks of a local source is read in rounds of at most this many blocks, each
// round in two halves on two threads when there is a second core: every byte is copied twice
// (page cache -> caller, caller -> cache), and the halves' copies run side by side. A round's
// blocks are saved in order after both halves, so the cache ends as if one thread had read them.
constexpr uint32_t kRoundBlocks = 8;
// A miss of one block of a local source reads it in two halves on two threads when the block is
// at least this long and each miss in flight could have two processors: the copy out of the page
// cache is most of a miss, and two halves on idle cores take about half as long. Busier, the
// second thread would only take turns from other readers.
constexpr uint32_t kSplitBlockBytes = 131072;

// Counts the one-block misses of local sources being read in this process.
class MissesInFlight {
 public:
  MissesInFlight() : count_(Count().fetch_add(1, std::memory_order_relaxed) + 1) {}
  ~MissesInFlight() { Count().fetch_sub(1, std::memory_order_relaxed); }
  MissesInFlight(const MissesInFlight&) = delete;
  MissesInFlight& operator=(const MissesInFlight&) = delete;

  bool MaySplit() const {
    static const int cores = AppBackup::PairedRunner::UsableCores();
    return 2 * count_ <= cores;
  }

 private:
  static std::atomic<int>& Count() {
    static std::atomic<int> count{0};
    return count;
  }

  const int count_;
};

// A failed positional read of the source, reported as a failed read through it would be.
Common::Error SourceReadError(const Common::LineTag& site, const Common::Error& cause) {
  Common::Error error = MakeFileError(site, kFileOperationError);
  return SetErrorCause(error, cause);
}

// One client registration; unregistering drops the client's blocks.
class BlockCacheClientRegistrator {
 public:
  explicit BlockCacheClientRegistrator(std::shared_ptr<AppBackup::BlockCache> cache)
      : cache_(std::move(cache)), client_(cache_->RegisterClient()) {}
  ~BlockCacheClientRegistrator() { cache_->UnregisterClient(client_); }
  BlockCacheClientRegistrator(const BlockCacheClientRegistrator&) = delete;
  BlockCacheClientRegistrator& operator=(const BlockCacheClientRegistrator&) = delete;

  uint32_t client() const { return client_; }

 private:
  std::shared_ptr<AppBackup::BlockCache> cache_;
  uint32_t client_;
};

class CachedRiFile final : public AppBackup::RIFileDelegate {
 public:
  CachedRiFile(std::shared_ptr<ri_file> source, std::shared_ptr<AppBackup::BlockCache> cache,
               int64_t size)
      : RIFileDelegate(AppBackup::PointerVariant<ri_file>::Shared(std::move(source))),
        cache_(std::move(cache)),
        registrator_(std::make_shared<BlockCacheClientRegistrator>(cache_)),
        block_length_(cache_->GetBlockLength()),
        size_(size),
        positional_(LocalPositionalReader(wrapped())) {}
  ~CachedRiFile() override {
    // The second thread reads the source into the cache's memory: it ends first. The registration
    // goes before the cache reference and the source, as the blocks it drops belong to this file.
    runner_.reset();
    registrator_.reset();
    cache_.reset();
  }

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  uint64_t Seek(uint64_t position) override {
    position_ = static_cast<int64_t>(position);
    return position;
  }
  uint64_t SeekRel(int64_t distance) override {
    position_ = static_cast<int64_t>(static_cast<uint64_t>(position_) + distance);
    return static_cast<uint64_t>(position_);
  }
  uint64_t SeekEnd(int64_t distance) override {
    position_ = static_cast<int64_t>(static_cast<uint64_t>(size_) + distance);
    return static_cast<uint64_t>(position_);
  }
  uint64_t GetSize() override { return static_cast<uint64_t>(size_); }
  void Rewind() override { position_ = 0; }

 private:
  // Reads block `block` (starting at `start`) whole from the source, copies `chunk` bytes from
  // `offset` of it to `destination` and hands it to the cache; false with the slot set on failure.
  bool ReadFromSource(uint32_t block, uint64_t start, uint8_t* destination, uint32_t offset,
                      uint32_t chunk);
  // From a local source: the whole block `block` (starting at `start`) and the whole blocks after
  // it that the cache lacks, up to `wanted` bytes, read at offsets into `destination`, then into
  // the cache. Returns the bytes of the complete blocks delivered; the slot set when fewer arrived
  // than asked.
  uint32_t ReadRunFromSource(uint32_t block, uint64_t start, uint8_t* destination, uint32_t wanted);
  // Part of a round: `length` bytes of the source from `start`, read into `destination` and the
  // complete blocks among them copied into the cache's memory.
  struct RunPart {
    RunPart(uint8_t* to, uint64_t from, uint32_t bytes)
        : destination(to), start(from), length(bytes) {}

    uint8_t* destination;
    uint64_t start;
    uint32_t length;
    uint32_t arrived = 0;
    uint32_t copied = 0;  // bytes of the complete blocks copied
    Common::Error cause;
    std::array<AppBackup::BlockBuffer, kRoundBlocks> copies;
  };
  void Fill(RunPart& part);
  // Saves the part's copies as the blocks from `block` on; the slot set when the part fell short.
  void SaveRunPart(uint32_t block, RunPart& part);
  // The second thread, made for the first run of two or more blocks; null without a second core.
  AppBackup::PairedRunner* Runner();
  // Hands a copy of the `length` bytes at `bytes` to the cache as block `block`.
  void SaveCopy(uint32_t block, const uint8_t* bytes, uint32_t length);
  // The positional read of a block's `length` bytes from `start` into `target`, in two halves side
  // by side when the misses in flight let it; `arrived` counts the bytes in one piece from
  // `target` on.
  Common::Error PreadBlock(uint8_t* target, uint64_t start, uint32_t length, uint32_t* arrived);

  std::shared_ptr<AppBackup::BlockCache> cache_;
  std::shared_ptr<BlockCacheClientRegistrator> registrator_;
  const uint32_t block_length_;
  const int64_t size_;
  // A local source reads at offsets: no seek before every read, one read for a run of blocks.
  pread_file* const positional_;
  int64_t position_ = 0;
  std::unique_ptr<AppBackup::PairedRunner> runner_;
  bool single_ = false;  // no second thread to be had: runs are read on this one
};

void CachedRiFile::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (size == 0 || HasError() || position_ < 0) return;
  auto* destination = static_cast<uint8_t*>(buffer);
  uint32_t wanted = size;
  while (wanted != 0 && position_ < size_) {
    const uint64_t position = static_cast<uint64_t>(position_);
    const uint32_t block = static_cast<uint32_t>(position / block_length_);
    const uint64_t start = uint64_t{block} * block_length_;
    const uint64_t end = std::min<uint64_t>(start + block_length_, static_cast<uint64_t>(size_));
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(end - position, wanted));
    const uint32_t offset = static_cast<uint32_t>(position - start);
    uint32_t got = chunk;
    if (!cache_->ReadBlock(registrator_->client(), block, destination, offset, chunk)) {
      if (positional_ != nullptr && offset == 0 && start + chunk == end) {
        got = ReadRunFromSource(block, start, destination, wanted);
      } else if (!ReadFromSource(block, start, destination, offset, chunk)) {
        return;
      }
    }
    destination += got;
    position_ += got;
    *done += got;
    wanted -= got;
    if (HasError()) return;
  }
}

uint32_t CachedRiFile::ReadRunFromSource(uint32_t block, uint64_t start, uint8_t* destination,
                                         uint32_t wanted) {
  const uint64_t file_end = static_cast<uint64_t>(size_);
  // The whole blocks from `block` on that the caller takes and the cache lacks; a block found
  // cached ends the run (its bytes, copied already, are copied again by the caller's next step).
  uint64_t run_end = std::min<uint64_t>(start + block_length_, file_end);
  for (uint32_t next = block + 1; run_end < file_end; ++next) {
    const uint64_t next_end = std::min<uint64_t>(run_end + block_length_, file_end);
    if (next_end - start > wanted ||
        cache_->ReadBlock(registrator_->client(), next, destination + (run_end - start), 0,
                          static_cast<uint32_t>(next_end - run_end))) {
      break;
    }
    run_end = next_end;
  }
  const uint32_t length = static_cast<uint32_t>(run_end - start);
  uint32_t delivered = 0;
  while (delivered < length) {
    const uint32_t round = static_cast<uint32_t>(
        std::min<uint64_t>(length - delivered, uint64_t{kRoundBlocks} * block_length_));
    const uint32_t blocks = (round + block_length_ - 1) / block_length_;
    // The first half whole blocks; the second may end in the file's tail.
    const uint32_t first = blocks >= 2 && Runner() != nullptr ? blocks / 2 * block_length_ : round;
    RunPart parts[2] = {
        {destination + delivered, start + delivered, first},
        {destination + delivered + first, start + delivered + first, round - first}};
    if (parts[1].length == 0) {
      Fill(parts[0]);
    } else {
      runner_->Run([&] { Fill(parts[0]); }, [&] { Fill(parts[1]); });
    }
    for (RunPart& part : parts) {
      if (part.length == 0) continue;
      SaveRunPart(block + delivered / block_length_, part);
      delivered += part.copied;
      if (HasError()) return delivered;
    }
  }
  return delivered;
}

void CachedRiFile::Fill(RunPart& part) {
  part.cause = positional_->Pread(part.destination, part.start, part.length, &part.arrived);
  for (size_t copy = 0; part.copied < part.arrived; ++copy) {
    const uint32_t piece = std::min(block_length_, part.length - part.copied);
    if (part.arrived - part.copied < piece) break;
    part.copies[copy] = cache_->TakeBlockBuffer();
    std::memcpy(part.copies[copy].data(), part.destination + part.copied, piece);
    part.copied += piece;
  }
}

void CachedRiFile::SaveRunPart(uint32_t block, RunPart& part) {
  for (uint32_t saved = 0, copy = 0; saved < part.copied; ++copy) {
    const uint32_t piece = std::min(block_length_, part.copied - saved);
    cache_->SaveFilledBlock(registrator_->client(), block + copy, part.copies[copy], piece);
    saved += piece;
  }
  const Common::LineTag site = TARVO_ERROR_SITE_AT(kSiteConstant, "Read", 90);
  if (part.cause.HasError()) {
    error_ = SourceReadError(site, part.cause);
  } else if (part.copied < part.length) {
    error_ = MakeFileError(site, kFileReadError);
  }
}

AppBackup::PairedRunner* CachedRiFile::Runner() {
  if (runner_ == nullptr && !single_) {
    single_ = !AppBackup::PairedRunner::HasSpareCore();
    try {
      if (!single_) runner_ = std::make_unique<AppBackup::PairedRunner>();
    } catch (const Common::Error&) {
      single_ = true;
    }
  }
  return runner_.get();
}

void CachedRiFile::SaveCopy(uint32_t block, const uint8_t* bytes, uint32_t length) {
  AppBackup::BlockBuffer data = cache_->TakeBlockBuffer();
  std::memcpy(data.data(), bytes, length);
  cache_->SaveFilledBlock(registrator_->client(), block, data, length);
}

Common::Error CachedRiFile::PreadBlock(uint8_t* target, uint64_t start, uint32_t length,
                                       uint32_t* arrived) {
  const MissesInFlight misses;
  if (length < kSplitBlockBytes || !misses.MaySplit() || Runner() == nullptr) {
    return positional_->Pread(target, start, length, arrived);
  }
  const uint32_t first = length / 2 / 4096 * 4096;
  uint32_t got[2] = {0, 0};
  Common::Error causes[2];
  runner_->Run([&] { causes[0] = positional_->Pread(target, start, first, &got[0]); },
               [&] {
                 causes[1] =
                     positional_->Pread(target + first, start + first, length - first, &got[1]);
               });
  // Bytes past a short first half are not the ones that follow it.
  *arrived = got[0] < first ? got[0] : first + got[1];
  return causes[0].HasError() ? causes[0] : causes[1];
}

bool CachedRiFile::ReadFromSource(uint32_t block, uint64_t start, uint8_t* destination,
                                  uint32_t offset, uint32_t chunk) {
  const Common::LineTag site = TARVO_ERROR_SITE_AT(kSiteConstant, "Read", 90);
  if (positional_ == nullptr && !CheckedSeek(site, wrapped(), start, error_)) return false;
  const uint32_t length = static_cast<uint32_t>(
      std::min<uint64_t>(block_length_, static_cast<uint64_t>(size_) - start));
  // A whole block is read into the caller's buffer and copied to the cache from there, while it is
  // still in the processor's caches; a part of one goes through the cache's memory.
  const bool whole = offset == 0 && chunk == length;
  AppBackup::BlockBuffer data;
  if (!whole) data = cache_->TakeBlockBuffer();
  uint8_t* const target = whole ? destination : data.data();
  uint32_t arrived = 0;
  if (positional_ != nullptr) {
    const Common::Error cause = PreadBlock(target, start, length, &arrived);
    if (cause.HasError()) {
      error_ = SourceReadError(site, cause);
      return false;
    }
  } else if (!CheckedReadUpTo(site, wrapped(), target, length, arrived, error_)) {
    return false;
  }
  if (arrived < length) {
    error_ = MakeFileError(site, kFileReadError);
    return false;
  }
  if (whole) {
    SaveCopy(block, destination, length);
  } else {
    std::memcpy(destination, data.data() + offset, chunk);
    cache_->SaveFilledBlock(registrator_->client(), block, data, length);
  }
  return true;
}

}  // namespace

std::unique_ptr<ri_file> CreateCachedRiFile(std::shared_ptr<ri_file> source,
                                            std::shared_ptr<AppBackup::BlockCache> cache) {
  // A source that cannot tell its size must not pass for an empty file.
  const uint64_t size = source->GetSize();
  if (source->HasError()) {
    Common::Error error = MakeFileError(
        TARVO_ERROR_SITE_AT(kSiteConstant, "CreateCachedRiFile", 30), kFileOperationError);
    throw SetErrorCause(error, TakeFileObjectError(*source));
  }
  return std::make_unique<CachedRiFile>(std::move(source), std::move(cache),
                                        static_cast<int64_t>(size));
}
