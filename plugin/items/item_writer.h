// The write side of the item layer: `AppBackup::DataWriter` (an item's properties and blobs) and
// `AppBackup::ItemWriter` (an item of a storage's tree, with its children), the records they
// take, and the defaults that express `WriteBlob` and `AddChild` through the other operations.
//
// Ownership: writers and blob outputs that an operation makes are returned owned. Failures are
// thrown `Common::Error`s. Writers add no locking of their own.
//
//   // A storage's root (item_storage.h), one child with its properties and a blob:
//   std::unique_ptr<ItemWriter> root = storage_writer->OpenRoot(root_properties, resolver);
//   std::unique_ptr<ItemWriter> site = root->CreateChild(1, ItemUid{u"site", 2, backup_time});
//   site->WriteProperties(0, std::make_shared<PropertyMap>(PropertyMap{{"size", size}}));
//   std::unique_ptr<OutputStream> blob = site->CreateBlob(BlobRecord{BlockInfo{7, 0}, nullptr});
//   blob->Write(data);
//   blob->Close();
//   site->Close();  // a child closes before its parent
//   root->Close();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "plugin/foundation/errors/optional.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/items/item_reader.h"
#include "plugin/streams/output_stream.h"
#include "plugin/values/item_uid.h"
#include "plugin/values/property_map.h"

namespace AppBackup {

class PathBuilder;

// A whole blob: its identity (`CreateBlob` reads only that) and its bytes.
struct BlobRecord {
  BlockInfo identity{};
  std::shared_ptr<Buffer> data{};  // may be null for an empty blob
};

// A whole child item for `AddChild`.
struct ItemRecord {
  std::uint32_t rank = 0;
  ItemUid uid{};
  std::map<std::uint32_t, PropertyMapHolder> properties{};  // by rank
  Core::Optional<BlobRecord> blob{};
};

class DataWriter {
 public:
  virtual void WriteProperties(std::uint32_t rank, PropertyMapHolder properties) = 0;
  // The stream that receives the blob named by `blob.identity`; never null.
  virtual std::unique_ptr<OutputStream> CreateBlob(const BlobRecord& blob) = 0;
  // Writes a whole blob and may take its buffer. Default: WriteBlobThroughCreateBlob.
  virtual void WriteBlob(BlobRecord& blob);
  virtual ~DataWriter() = default;
};

class ItemWriter : public virtual DataWriter {
 public:
  // Writers that do not know their path raise 0x15d0016.
  virtual std::shared_ptr<PathBuilder> GetPath() const = 0;
  virtual std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) = 0;
  // A child referring to the existing item at `path`, named after its last component.
  virtual void AddChildReference(const std::u16string& path) = 0;
  // Like CreateChild, for a child that other items may refer to.
  virtual std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                            const ItemUid& uid) = 0;
  virtual void RemoveChild(const std::u16string& name) = 0;
  // Adds a whole child and may take its blob's buffer. Default: AddChildThroughCreateChild.
  virtual void AddChild(ItemRecord& item);
  virtual void Close() = 0;
};

// CreateBlob, then the record's buffer (taken out of it) written whole and the stream closed. The
// output is destroyed on every exit.
void WriteBlobThroughCreateBlob(DataWriter& writer, BlobRecord& blob);
// CreateChild, its properties in ascending rank, its blob if any, then Close. The child writer is
// destroyed on every exit; Close runs only when everything before it succeeded.
void AddChildThroughCreateChild(ItemWriter& writer, ItemRecord& item);

}  // namespace AppBackup
