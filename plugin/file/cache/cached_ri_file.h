// A read-only `ri_file` that reads a source in the block cache's fixed-length blocks through a
// shared `AppBackup::BlockCache`, so repeated reads of a region are served from memory. The cached
// files of one session share one cache; each registers as its own client and its blocks leave the
// cache when it is destroyed. Size and block length are fixed at creation (later growth of the
// source is not seen). A local source is read at offsets (pread), its own position untouched; the
// whole blocks a read takes that the cache lacks are read from it together, a large run split in
// two halves read side by side when the process may use a second core (the file then keeps a
// thread of its own, from its first such read until it is destroyed). One thread at a time per
// cached file; different cached files may be read from different threads (their sources then must
// allow it).
#pragma once

#include <memory>

#include "plugin/file/cache/block_cache.h"
#include "plugin/file/model/file_object.h"

// Throws 0x15d0012 with the source's error as cause when the source cannot tell its size.
std::unique_ptr<ri_file> CreateCachedRiFile(std::shared_ptr<ri_file> source,
                                            std::shared_ptr<AppBackup::BlockCache> cache);
