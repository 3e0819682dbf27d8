/*
 * Answers for the storage by asking the accessor for the archive on each call, keeping nothing
 * between calls but the archive version. ReachArchive turns an absent archive into null, and both
 * the chain lookup and OpenRoot build on that. OpenRoot is where the version is learnt, so
 * GetArchiveVersion opens and drops a root when no earlier call has done so. The version fields
 * have their own lock; the storage mutex is passed on to the root reader.
 */
#include "plugin/storage/archive2/storage_reader.h"

#include <mutex>
#include <utility>

#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/threads/spin_lock.h"
#include "plugin/storage/archive2/root_reader.h"

namespace AppBackup::Archive2 {
namespace {

constexpr std::uint64_t kSiteConstant = 0x08E3B65DC12F7A94;
constexpr std::uint64_t kOnlyChain = 1;

class Archive2ItemStorageReader final : public BaseItemStorageReader {
 public:
  Archive2ItemStorageReader(std::shared_ptr<ArchiveAccessor> accessor,
                            std::shared_ptr<Mutex> storage_mutex)
      : storage_mutex_(std::move(storage_mutex)), accessor_(std::move(accessor)) {}

  bool ContainsChain(std::uint64_t) const override { return false; }

  // The versions are not looked up in the archive: {1000, 2000} comes back as {1: {1000, 2000}} as
  // soon as the archive can be reached.
  ChainMap GetChainsOfVersions(const std::set<std::uint64_t>& versions) const override {
    if (ReachArchive() == nullptr) return {};
    return {{kOnlyChain, versions}};
  }

  ChainMap GetVersionsOfChains(const ChainMap& chains) const override { return chains; }

  std::unique_ptr<ItemReader> OpenRootReader(std::shared_ptr<LinkResolver> resolver) override {
    return OpenRoot(std::move(resolver));
  }

  Core::Optional<std::uint32_t> GetArchiveVersion(
      std::shared_ptr<LinkResolver> resolver) const override {
    {
      // This scope must end before OpenRoot runs, because OpenRoot takes the same lock. A known
      // "no archive" is answered from here too, as an empty version.
      std::lock_guard lock(version_lock_);
      if (version_known_) return version_;
    }
    OpenRoot(std::move(resolver));
    std::lock_guard lock(version_lock_);
    return version_;
  }

  void CheckItems(const ChainMap&, ItemCheckControl&) override {
    ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
  }
  bool Check(ItemCheckControl&) override {
    ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
  }
  void ReplicateItems(const ChainMap&, ItemStorageWriter&, ItemCheckControl&) override {
    ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant));
  }
  void Cancel() override {}

 private:
  // Null when the place holds no archive at all.
  std::shared_ptr<ArchiveApi::Archive> ReachArchive() const {
    try {
      return accessor_->GetArchive(true);
    } catch (const Common::Error& error) {
      // A missing metadata stream can carry the file-not-found code in its chain as well, so the
      // second test keeps a damaged pair of files from passing for an empty storage.
      if (ErrorChainHasCode(error, kFileNotFoundErrorCode) &&
          !ErrorChainHasCode(error, kMetadataStreamMissingErrorCode)) {
        return nullptr;
      }
      throw;
    }
  }

  // The version is learnt outside the lock, so two threads may both learn it; "no archive" never
  // overwrites a version already known.
  std::unique_ptr<ItemReader> OpenRoot(std::shared_ptr<LinkResolver> resolver) const {
    std::shared_ptr<ArchiveApi::Archive> archive = ReachArchive();
    if (archive == nullptr) {
      std::lock_guard lock(version_lock_);
      version_known_ = true;
      return nullptr;
    }
    std::uint32_t version = 0;
    std::unique_ptr<ItemReader> root =
        CreateArchive2RootReader(std::move(archive), std::move(resolver), storage_mutex_, version);
    // Taken only for the two assignments, so no thread spins while the root is being read. If
    // creating the root throws, the version stays unknown and the next call tries again.
    std::lock_guard lock(version_lock_);
    version_known_ = true;
    version_ = version;
    return root;
  }

  const std::shared_ptr<Mutex> storage_mutex_;
  const std::shared_ptr<ArchiveAccessor> accessor_;
  mutable SpinLock version_lock_;
  // Tells "not asked yet" from "asked, no archive", as version_ is empty in both cases.
  mutable bool version_known_ = false;             // guarded by version_lock_
  mutable Core::Optional<std::uint32_t> version_;  // guarded by version_lock_; empty: no archive
};

}  // namespace

std::unique_ptr<ItemStorageReader> CreateArchive2ItemStorageReader(
    std::shared_ptr<ArchiveAccessor> accessor, std::shared_ptr<Mutex> storage_mutex) {
  return std::make_unique<Archive2ItemStorageReader>(std::move(accessor), std::move(storage_mutex));
}

}  // namespace AppBackup::Archive2
