// `AppBackup::NullItemReader`: an item with no data of its own (no ranks, blobs, properties or
// children; rank 0, a default uid), for decorators that supply what they add themselves.
// `AppBackup::InvalidItemWriter`: a writer that accepts nothing: every operation but Close raises
// 0x15d0016 "The operation is not supported.", so a delegate over it fails on what it does not
// override instead of writing anywhere. Both are stateless: any thread.
#pragma once

#include <memory>

#include "plugin/items/item_reader.h"
#include "plugin/items/item_writer.h"

namespace AppBackup {

class NullItemReader : public ItemReader {
 public:
  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override;
  void GetBlobInfos(std::vector<BlockInfo>& infos) const override;
  // Raises 0x15e001c with the rank; `holder` is left as it was.
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override;
  // Raises 0x15e001d with the tag.
  std::unique_ptr<InputStream> ReadBlob(std::uint8_t tag) const override;
  ItemReaderPtr FindChild(const ItemUid& uid) const override;
  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override;
  std::uint32_t GetRank() const override;
  ItemUid GetUid() const override;
};

class InvalidItemWriter : public ItemWriter {
 public:
  void WriteProperties(std::uint32_t rank, PropertyMapHolder properties) override;
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord& blob) override;
  void WriteBlob(BlobRecord& blob) override;
  std::shared_ptr<PathBuilder> GetPath() const override;
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override;
  void AddChildReference(const std::u16string& path) override;
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                    const ItemUid& uid) override;
  void RemoveChild(const std::u16string& name) override;
  void AddChild(ItemRecord& item) override;
  // Does nothing.
  void Close() override;
};

std::unique_ptr<ItemReader> CreateNullItemReader();
std::unique_ptr<ItemWriter> CreateInvalidItemWriter();

}  // namespace AppBackup
