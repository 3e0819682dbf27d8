#include "plugin/file/cache/cached_ri_file.h"

#include <algorithm>
#include <cstring>

#include "plugin/file/local/posix_file.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/file/wrappers/delegating_ri_file.h"
#include "plugin/foundation/errors/error.h"

namespace {

constexpr uint64_t kSiteConstant = 0x0E5C8A3F71B2D490;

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
    // The registration goes before the cache reference and the source, as the blocks it drops
    // belong to this file.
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
  // it that the cache lacks, up to `wanted` bytes, with one positional read into `destination`,
  // then into the cache. Returns the bytes of the complete blocks delivered; the slot set when
  // fewer arrived than asked.
  uint32_t ReadRunFromSource(uint32_t block, uint64_t start, uint8_t* destination, uint32_t wanted);
  // Hands a copy of the `length` bytes at `bytes` to the cache as block `block`.
  void SaveCopy(uint32_t block, const uint8_t* bytes, uint32_t length);

  std::shared_ptr<AppBackup::BlockCache> cache_;
  std::shared_ptr<BlockCacheClientRegistrator> registrator_;
  const uint32_t block_length_;
  const int64_t size_;
  // A local source reads at offsets: no seek before every read, one read for a run of blocks.
  pread_file* const positional_;
  int64_t position_ = 0;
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
  const Common::LineTag site = TARVO_ERROR_SITE_AT(kSiteConstant, "Read", 90);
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
  uint32_t arrived = 0;
  const Common::Error cause = positional_->Pread(destination, start, length, &arrived);
  // Each whole block that arrived goes to the cache from the caller's buffer.
  uint32_t delivered = 0;
  for (uint32_t at = block; delivered < arrived; ++at) {
    const uint32_t piece =
        static_cast<uint32_t>(std::min<uint64_t>(block_length_, run_end - start - delivered));
    if (arrived - delivered < piece) break;
    SaveCopy(at, destination + delivered, piece);
    delivered += piece;
  }
  if (cause.HasError()) {
    error_ = SourceReadError(site, cause);
  } else if (delivered < length) {
    error_ = MakeFileError(site, kFileReadError);
  }
  return delivered;
}

void CachedRiFile::SaveCopy(uint32_t block, const uint8_t* bytes, uint32_t length) {
  AppBackup::BlockBuffer data = cache_->TakeBlockBuffer();
  std::memcpy(data.data(), bytes, length);
  cache_->SaveFilledBlock(registrator_->client(), block, data, length);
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
    const Common::Error cause = positional_->Pread(target, start, length, &arrived);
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
