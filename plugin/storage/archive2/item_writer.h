// The archive2 item writers: `CreateArchive2RootItemWriter` makes the writer of one backup over
// an engine archive; its CreateChild makes a top-level item (version record, the name
// dictionary, header) and every item writer below writes properties, blobs (nonresident
// attributes), sub-items and child references (hard links or reference items). All writers of a
// backup share one state and the caller's recursive storage mutex, which every operation and
// every blob stream call takes; the name dictionary reaches live top-level items through
// `PropertyNameEncodingSaver`, which takes the mutex itself. Writers and streams returned are
// owned by the caller. What a writer does not support raises 0x15d0016; a closed writer raises
// the expression failure "Writer".
//
//   auto root = CreateArchive2RootItemWriter(archive, links, false, mutex);
//   auto item = root->CreateChild(0, {u"site", 1, backup_time});
//   item->WriteProperties(0, properties);
//   item->Close();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "plugin/file/operations/copy_stream.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/items/item_delegates.h"
#include "plugin/items/link_resolver.h"
#include "plugin/serialize/property_name_encoder.h"

namespace ArchiveApi {
class Archive;
class Item;
}  // namespace ArchiveApi

namespace AppBackup::Archive2 {

// What the writers of one backup share. Its optional ids and map change only under the mutex.
struct Archive2Writer : std::enable_shared_from_this<Archive2Writer> {
  std::shared_ptr<Mutex> storage_mutex;
  std::shared_ptr<LinkResolver> links;
  bool expand_references = false;
  CopyStreamOptions copy_settings;
  // The archive written, whose stored top-level items date linked directories.
  std::shared_ptr<ArchiveApi::Archive> archive;
  std::optional<std::uint16_t> backup_time_name_id;
  std::optional<std::uint16_t> dirty_state_name_id;
  // Stored top-level item id -> its backup time; filled at the first linked directory.
  std::map<std::uint64_t, std::uint64_t> top_level_backup_times;

  PropertyNameEncoder& Encoder() const { return *links->GetPropertyNameEncoder(); }
};

class Archive2ItemWriterBase : public ItemWriterDelegate {
 public:
  Archive2ItemWriterBase(std::shared_ptr<ArchiveApi::Item> item,
                         std::shared_ptr<Archive2Writer> writer);
  // Releases the item under the storage mutex; neither closes it nor marks it clean.
  ~Archive2ItemWriterBase() override;

  void WriteBlob(BlobRecord& blob) override;
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                    const ItemUid& uid) override;
  void RemoveChild(const std::u16string& name) override;
  void AddChild(ItemRecord& item) override;

 protected:
  Mutex* StorageMutex() const { return writer_->storage_mutex.get(); }

  std::shared_ptr<ArchiveApi::Item> item_;
  std::shared_ptr<Archive2Writer> writer_;
};

class Archive2RootItemWriter final : public Archive2ItemWriterBase {
 public:
  using Archive2ItemWriterBase::Archive2ItemWriterBase;

  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override;
  // Lets go of the archive; saving it is the storage's.
  void Close() override;
};

class Archive2ItemWriter final : public Archive2ItemWriterBase {
 public:
  Archive2ItemWriter(std::shared_ptr<ArchiveApi::Item> item, std::shared_ptr<Archive2Writer> writer,
                     std::uint32_t rank, std::int64_t backup_time);

  // A rank above 255 raises 0x15d001b; a null map is refused.
  void WriteProperties(std::uint32_t rank, PropertyMapHolder properties) override;
  // An append-only stream of the nonresident attribute rank << 8 | tag, emptied first.
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord& blob) override;
  // The uid's backup time must be the writer's.
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override;
  // `path` names a stored item: a hard link to it when it is an archive2 item, else a reference
  // item; a path no storage holds becomes a reference item resolved when the backup is read.
  void AddChildReference(const std::u16string& path) override;
  // Marks the item clean ("ItemDirtyState" false) and closes it.
  void Close() override;

  std::uint32_t Rank() const { return rank_; }
  std::int64_t BackupTime() const { return backup_time_; }
  // Under the storage mutex: "IsArchive2DirectoryItem" once.
  void MarkDirectoryItem();
  ArchiveApi::Item& GetItem() const;

 private:
  std::uint32_t rank_;
  std::int64_t backup_time_;
  bool directory_marked_ = false;
};

std::unique_ptr<ItemWriter> CreateArchive2RootItemWriter(
    std::shared_ptr<ArchiveApi::Archive> archive, std::shared_ptr<LinkResolver> links,
    bool expand_references, std::shared_ptr<Mutex> storage_mutex);

// Writes the item's header, then hands out its writer. Runs under the storage mutex.
std::unique_ptr<Archive2ItemWriter> CreateArchive2ItemWriter(
    std::shared_ptr<ArchiveApi::Item> item, std::uint32_t rank, const ItemUid& uid,
    std::shared_ptr<Archive2Writer> writer);

}  // namespace AppBackup::Archive2
