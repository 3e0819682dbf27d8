/*
 * Expresses the whole-record calls WriteBlob and AddChild through the stream and child operations
 * that a concrete writer supplies. AddChild hands a blob to the child's own WriteBlob, so a child
 * writer that overrides it keeps its own way of storing blobs; the default goes on to CreateBlob.
 */
#include "plugin/items/item_writer.h"

#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/system/pointer_variant.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x5C2E8A41D7F3096B;

}  // namespace

void DataWriter::WriteBlob(BlobRecord& blob) { WriteBlobThroughCreateBlob(*this, blob); }

void ItemWriter::AddChild(ItemRecord& item) { AddChildThroughCreateChild(*this, item); }

void WriteBlobThroughCreateBlob(DataWriter& writer, BlobRecord& blob) {
  const std::unique_ptr<OutputStream> output = writer.CreateBlob(blob);
  TARVO_CHECK(kSiteConstant, output != nullptr);
  std::shared_ptr<Buffer> data = std::move(blob.data);
  // Taken before the next statement moves the buffer away.
  const std::uint64_t size = data == nullptr ? 0 : data->GetDataSize();
  // A null buffer becomes an empty one, so the output still gets one Write, of size 0.
  auto holder = data == nullptr ? PointerVariant<Buffer>::Owned(std::make_unique<EmptyBuffer>())
                                : PointerVariant<Buffer>::Shared(std::move(data));
  output->Write(CreateBufferRegion(holder, size));
  output->Close();
}

void AddChildThroughCreateChild(ItemWriter& writer, ItemRecord& item) {
  const std::unique_ptr<ItemWriter> child = writer.CreateChild(item.rank, item.uid);
  TARVO_CHECK(kSiteConstant, child != nullptr);
  for (const auto& [rank, properties] : item.properties) child->WriteProperties(rank, properties);
  if (item.blob.HasValue()) child->WriteBlob(item.blob.Get());
  child->Close();
}

}  // namespace AppBackup
