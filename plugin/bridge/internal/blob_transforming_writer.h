// The shared body of the item writer decorators that change blob contents and nothing else: whole
// blobs (`WriteBlob`, a child's blob in `AddChild`) are replaced, in the caller's record, by
// `TransformBlob` before they go on; child writers come back wrapped by `WrapChild`. Streamed blobs
// are each decorator's own `CreateBlob`.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "plugin/foundation/text/buffer.h"
#include "plugin/items/item_delegates.h"

namespace AppBackup::Detail {

class BlobTransformingItemWriter : public ItemWriterDelegate {
 public:
  using ItemWriterDelegate::ItemWriterDelegate;

  void WriteBlob(BlobRecord& blob) override {
    blob.data = TransformBlob(blob.data.get(), blob.identity.tag);
    Wrapped().WriteBlob(blob);
  }
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override {
    return WrapChild(Wrapped().CreateChild(rank, uid));
  }
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                    const ItemUid& uid) override {
    return WrapChild(Wrapped().CreateReferencedChild(rank, uid));
  }
  void AddChild(ItemRecord& item) override {
    if (item.blob.HasValue()) {
      BlobRecord& blob = item.blob.Get();
      blob.data = TransformBlob(blob.data.get(), blob.identity.tag);
    }
    Wrapped().AddChild(item);
  }

 protected:
  // The new contents of a whole blob (`data` null: empty).
  virtual std::unique_ptr<Buffer> TransformBlob(const Buffer* data, std::uint8_t tag) = 0;
  // A decorator of the same kind and settings over `child`, which it owns.
  virtual std::unique_ptr<ItemWriter> WrapChild(std::unique_ptr<ItemWriter> child) = 0;
};

}  // namespace AppBackup::Detail
