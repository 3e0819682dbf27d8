/*
 * Opens the files of a chain lazily and serves item headers from its meta stream, decrypting where
 * needed. A request goes from the cache to the chain's bunch, which reads the footer once and
 * builds a meta reader around it. That reader uses the footer's encrypted ranges to decide whether
 * a position is read through a fresh plain handle or through a shared decrypting file. The cache,
 * each bunch and each encrypted window have separate locks, so a slow open in one bunch does not
 * hold up lookups of others.
 */
#include "plugin/storage/incremental/bunch.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "plugin/file/operations/checked_operations.h"
#include "plugin/file/wrappers/limited_ri_file.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/places/archive_place.h"
#include "plugin/streams/crypt/crypt_stream.h"

namespace AppBackup::Incremental {
namespace {

constexpr std::uint64_t kSiteConstant = 0x92F4C61A0B7E3D58;
constexpr std::uint32_t kOpenFlags = 1;

std::unique_ptr<ri_file> TakeHandle(RiFileCloneGenerator& files) {
  std::unique_ptr<ri_file> handle;
  files.GetValue(handle);
  return handle;
}

// One encrypted window, decrypted through one file kept for the reader's life: opening a
// decrypting file recovers the block's key from the password (a costly derivation), so items of
// one window share it. Reads of the window take turns on its lock.
struct DecryptedWindow {
  std::mutex lock;
  std::unique_ptr<ri_file> file;  // null until first use and after a failure
};

class BunchMetaReaderImpl final : public BunchMetaReader {
 public:
  // `windows_` is sized from the member `footer_`, not the moved-from parameter, so `footer_` must
  // stay declared before it. The windows hold mutexes and cannot be moved, so the vector keeps
  // this size for life.
  BunchMetaReaderImpl(std::shared_ptr<RiFileCloneGenerator> meta_file, std::u16string password,
                      BunchFooter footer)
      : meta_file_(std::move(meta_file)),
        password_(std::move(password)),
        footer_(std::move(footer)),
        windows_(footer_.encrypted_ranges.size()) {}

  IncrementalItemHeader ReadRawItem(const std::int64_t& position) const override {
    const auto& ranges = footer_.encrypted_ranges;
    const auto wanted = static_cast<std::uint64_t>(position);
    // Finds the first range ending after the position, which requires ranges sorted by end and not
    // overlapping. Ends are exclusive: with [100, 200) and [300, 400), position 350 selects the
    // second, while 200 and 250 also land on the second but lie before its begin and are read as
    // plain data.
    const auto range =
        std::upper_bound(ranges.begin(), ranges.end(), wanted,
                         [](std::uint64_t at, const EncryptedRange& r) { return at < r.end; });
    if (range == ranges.end() || wanted < range->begin) {
      const std::unique_ptr<ri_file> handle = TakeHandle(*meta_file_);
      CheckedSeek(TARVO_ERROR_SITE(kSiteConstant), *handle, wanted);
      return ReadItemHeader(*handle);
    }
    return ReadFromEncryptedBunch(static_cast<std::size_t>(range - ranges.begin()), wanted);
  }

  void ReadMeta(BunchMeta& meta) const override {
    const std::unique_ptr<ri_file> handle = TakeHandle(*meta_file_);
    CheckedSeek(TARVO_ERROR_SITE(kSiteConstant), *handle, footer_.meta_position);
    ReadBunchMeta(*handle, meta);
  }

 private:
  IncrementalItemHeader ReadFromEncryptedBunch(std::size_t index, std::uint64_t position) const {
    // Checked before the lock and the open, so a missing password fails without touching the file.
    if (password_.empty()) {
      throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kPasswordRequiredErrorCode,
                                 GetMessageText(kMsgProtectedArchivePasswordRequired));
    }
    const EncryptedRange& range = footer_.encrypted_ranges[index];
    DecryptedWindow& window = windows_[index];
    // Held across both seek and read, because all readers of this window share one file position.
    std::lock_guard guard(window.lock);
    try {
      if (window.file == nullptr) {
        std::shared_ptr<ri_file> handle = TakeHandle(*meta_file_);
        // The limited file covers just this window, with its offset 0 at `range.begin`.
        std::shared_ptr<ri_file> limited =
            CreateLimitedRiFile(std::move(handle), range.begin, range.end - range.begin);
        window.file =
            Backup::Streams::Crypto::CreateDecryptingRIFile(std::move(limited), password_);
      }
      // Positions count from the start of the meta stream, so they are shifted into the window:
      // 350 in [300, 400) becomes 50.
      CheckedSeek(TARVO_ERROR_SITE(kSiteConstant), *window.file, position - range.begin);
      return ReadItemHeader(*window.file);
    } catch (...) {
      // A file that failed may hold a pending error; the next read starts afresh.
      window.file.reset();
      throw;
    }
  }

  const std::shared_ptr<RiFileCloneGenerator> meta_file_;
  const std::u16string password_;
  const BunchFooter footer_;
  mutable std::vector<DecryptedWindow> windows_;
};

class CachingBunch final : public Bunch {
 public:
  CachingBunch(std::shared_ptr<ArchivePlace> place, std::uint64_t chain, std::u16string password)
      : place_(std::move(place)), chain_(chain), password_(std::move(password)) {}

  std::uint64_t GetId() const override { return chain_; }

  std::uint64_t GetSize() override {
    std::lock_guard guard(lock_);
    // Zero doubles as "not computed yet"; any other size is kept for the bunch's life, even if the
    // files change later.
    if (size_ != 0) return size_;
    std::uint64_t size = 0;
    const std::u16string meta = GetMetaStreamName(chain_);
    if (place_->DoesExist(meta)) {
      size = place_->GetSize(meta);
      const std::u16string blob = GetBlobFileName(chain_);
      if (place_->DoesExist(blob)) size += place_->GetSize(blob);
    }
    size_ = size;
    return size;
  }

  std::shared_ptr<BunchMetaReader> GetMetaReader() override {
    std::lock_guard guard(lock_);
    if (meta_reader_ != nullptr) return meta_reader_;
    std::shared_ptr<RiFileCloneGenerator> files =
        CreateRiFileCloneGenerator(place_->OpenForRead(GetMetaStreamName(chain_), kOpenFlags));
    BunchFooter footer;
    // The temporary handle is gone after this statement; the generator itself then moves into the
    // reader, which takes new handles from it.
    ReadBunchFooter(*TakeHandle(*files), footer);
    // Assigned last, so a throw from the open or the footer read leaves the field null.
    meta_reader_ =
        std::make_shared<BunchMetaReaderImpl>(std::move(files), password_, std::move(footer));
    return meta_reader_;
  }

  std::shared_ptr<RiFileCloneGenerator> GetBlobFile() override {
    std::lock_guard guard(lock_);
    if (blob_file_ == nullptr) {
      blob_file_ =
          CreateRiFileCloneGenerator(place_->OpenForRead(GetBlobFileName(chain_), kOpenFlags));
    }
    return blob_file_;
  }

 private:
  const std::shared_ptr<ArchivePlace> place_;
  const std::uint64_t chain_;
  const std::u16string password_;
  // Guards the three lazily filled fields below; the const fields above need no lock.
  std::mutex lock_;
  std::uint64_t size_ = 0;
  std::shared_ptr<BunchMetaReader> meta_reader_;
  std::shared_ptr<RiFileCloneGenerator> blob_file_;
};

class DictionaryBasedBunchCache final : public BunchCache {
 public:
  DictionaryBasedBunchCache(std::shared_ptr<ArchivePlace> place, std::u16string password)
      : place_(std::move(place)), password_(std::move(password)) {}

  std::shared_ptr<Bunch> GetValue(const std::uint64_t& chain) override {
    std::lock_guard guard(lock_);
    // `operator[]` inserts a null slot for a new chain, which the next line fills. The reference
    // is used only under the lock, and the caller gets its own shared pointer.
    std::shared_ptr<Bunch>& bunch = bunches_[chain];
    if (bunch == nullptr) bunch = std::make_shared<CachingBunch>(place_, chain, password_);
    return bunch;
  }

  void Remove(std::uint64_t chain) override {
    std::lock_guard guard(lock_);
    // Callers still holding the bunch keep it alive with its open files; the next `GetValue` for
    // this chain builds a new one that queries the place again.
    bunches_.erase(chain);
  }

 private:
  const std::shared_ptr<ArchivePlace> place_;
  const std::u16string password_;
  std::mutex lock_;
  std::map<std::uint64_t, std::shared_ptr<Bunch>> bunches_;
};

}  // namespace

std::shared_ptr<BunchCache> CreateBunchCache(std::shared_ptr<ArchivePlace> place,
                                             std::u16string password) {
  return std::make_shared<DictionaryBasedBunchCache>(std::move(place), std::move(password));
}

std::u16string GetMetaStreamName(std::uint64_t chain) { return GetBunchName(chain, u"incr_meta"); }

std::u16string GetBlobFileName(std::uint64_t chain) { return GetBunchName(chain, u"incr_blob"); }

// Only the meta stream is asked for; a blob file without it does not count.
bool DoesChainMetaExist(ArchivePlace& place, std::uint64_t chain) {
  return place.DoesExist(GetMetaStreamName(chain));
}

}  // namespace AppBackup::Incremental
