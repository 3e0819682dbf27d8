/*
 * Opens each file through the wrapped place, then puts a caching reader over it when the flags ask
 * for one. The cached files of one place are all given the same block cache.
 */
#include "plugin/places/archive_place_with_cache_support.h"

#include "plugin/file/cache/cached_ri_file.h"

namespace AppBackup {
namespace {

class ArchivePlaceWithCacheSupport final : public ArchivePlaceDelegate {
 public:
  ArchivePlaceWithCacheSupport(std::shared_ptr<ArchivePlace> place,
                               std::shared_ptr<BlockCache> cache)
      : ArchivePlaceDelegate(std::move(place)), cache_(std::move(cache)) {}

  std::unique_ptr<ri_file> OpenForRead(const std::u16string& name, std::uint32_t flags) override {
    // The open comes first and gets the flags whole, so an open that throws does so before the
    // cache is involved.
    std::unique_ptr<ri_file> file = Target().OpenForRead(name, flags);
    if ((flags & kPlaceOpenCached) == 0) return file;
    return CreateCachedRiFile(std::move(file), cache_);
  }

 private:
  std::shared_ptr<BlockCache> cache_;
};

}  // namespace

std::unique_ptr<ArchivePlace> CreateArchivePlaceWithCacheSupport(
    std::shared_ptr<ArchivePlace> place, std::shared_ptr<BlockCache> cache) {
  return std::make_unique<ArchivePlaceWithCacheSupport>(std::move(place), std::move(cache));
}

}  // namespace AppBackup
