// A place decorator that reads files opened with `kPlaceOpenCached` through the session's block
// cache; every other open, and every other operation, reaches the wrapped place unchanged.
#pragma once

#include <memory>

#include "plugin/file/cache/block_cache.h"
#include "plugin/places/archive_place.h"

namespace AppBackup {

std::unique_ptr<ArchivePlace> CreateArchivePlaceWithCacheSupport(
    std::shared_ptr<ArchivePlace> place, std::shared_ptr<BlockCache> cache);

}  // namespace AppBackup
