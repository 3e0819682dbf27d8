// `ItemDataCopier` copies one item's properties and blobs from an earlier backup into a new
// target item; `CreateBlobAdaptingItemCopier` makes the one that adapts blob data from the source
// session's compression and encryption to the target's.
//
// The blob adapting copier learns each source session's settings once, from the session item of
// that backup found through the link resolver, and keeps the data key of each source key
// information it has recovered. No locks: one thread at a time. Errors: 0xac0001 at creation
// without data-copy settings; 0x165000c for a source session item that cannot be found; the
// session record's read errors; 0x15d001f "info.ArchiveVersion <= TargetVersion" for a source
// newer than the target, before any blob; key recovery errors; reader and writer errors
// unchanged. A failure leaves what was copied so far.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "plugin/items/archive_session_options.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/item_writer.h"
#include "plugin/items/link_resolver.h"
#include "plugin/streams/crypt/data_key.h"
#include "plugin/values/item_uid.h"

namespace AppBackup {

class ItemDataCopier {
 public:
  // `uid` is the source item's; the writer is not closed.
  virtual void CopyItemBlobs(const ItemUid& uid, std::shared_ptr<DataReader> reader,
                             std::shared_ptr<ItemWriter> writer) = 0;
  virtual ~ItemDataCopier() = default;
};

// The wrappers the blob adapting copier puts around a source reader and a target writer. The
// defaults are the client's copy decorators; tests substitute wrappers that tag what they wrap.
struct BlobCopyDecorators {
  std::function<std::shared_ptr<ItemWriter>(std::shared_ptr<ItemWriter>, const Crypto::DataKey&)>
      encrypt;
  std::function<std::shared_ptr<ItemWriter>(std::shared_ptr<ItemWriter>, std::uint32_t level)>
      compress;
  std::function<std::shared_ptr<DataReader>(std::shared_ptr<DataReader>, const Crypto::DataKey&)>
      decrypt;
  std::function<std::shared_ptr<DataReader>(std::shared_ptr<DataReader>)> decompress;
};

BlobCopyDecorators DefaultBlobCopyDecorators();

std::unique_ptr<ItemDataCopier> CreateBlobAdaptingItemCopier(
    std::shared_ptr<LinkResolver> resolver, const ArchiveSessionOptions& options,
    BlobCopyDecorators decorators = DefaultBlobCopyDecorators());

}  // namespace AppBackup
