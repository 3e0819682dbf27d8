// The archive2 item readers: `Archive2ItemReaderBase` reads the archive root (children only) and
// `Archive2ItemReader` any item below it, presenting an engine item through the item layer's
// reader: header uid and rank, the ranks that hold properties, properties of a rank (whole
// values, values in parts, the earlier one-map layout), blobs, and children, of which reference
// items read as the item they name (through the link resolver). All readers of one archive share
// an `Archive2Reader` and take its storage mutex around every engine call (none: no locking);
// child enumerators may be shared between threads. `HasAttributes` of a bare reader is false for
// every rank: decorators that cache the rank list answer it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/file/paths/path_builder.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/items/item_delegates.h"
#include "plugin/items/link_resolver.h"
#include "plugin/serialize/property_name_encoder.h"

namespace ArchiveApi {
class Item;
class ItemEnumerator;
}  // namespace ArchiveApi

namespace AppBackup::Archive2 {

class AttributeCursor;
class StorageLock;

// What every reader of one opened archive shares; only made shared.
struct Archive2Reader {
  std::shared_ptr<LinkResolver> links;  // may be empty: reference items then cannot be read
  std::shared_ptr<PropertyNameEncoder> encoder;
  std::shared_ptr<Mutex> storage_mutex;  // may be empty
};

struct ItemHeader {
  ItemUid uid;
  std::uint32_t rank = 0;
};

struct ChildEntry {
  ItemUid uid;
  std::uint32_t rank = 0;
  std::uint64_t item_id = 0;
};

class Archive2ItemReaderBase : public ItemReaderDelegate {
 public:
  Archive2ItemReaderBase(std::shared_ptr<ArchiveApi::Item> item,
                         std::shared_ptr<Archive2Reader> state, std::shared_ptr<PathBuilder> path,
                         std::uint32_t depth);
  // Lets go of the engine item under the storage mutex.
  ~Archive2ItemReaderBase() override;

  // Keys of backup time 0 match by name alone (the newest such child under the root).
  ItemReaderPtr FindChild(const ItemUid& uid) const override;
  // Sub-items read 32 at a time; partially broken ones left out.
  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override;

  // The backup time children inherit; 0 for the root.
  virtual std::int64_t GetItemBackupTime() const { return 0; }
  const std::shared_ptr<ArchiveApi::Item>& GetArchiveItem() const { return item_; }

 protected:
  // Under the storage mutex; none when the item has no children to show.
  virtual std::unique_ptr<ArchiveApi::ItemEnumerator> EnumerateSubitems() const;
  Mutex* StorageMutex() const { return state_->storage_mutex.get(); }

  std::shared_ptr<ArchiveApi::Item> item_;
  std::shared_ptr<Archive2Reader> state_;
  std::shared_ptr<PathBuilder> path_;
  std::uint32_t depth_;

 private:
  void LoadChildTable() const;

  // Loaded under the storage mutex, searched without it once loaded; emptied again when loading
  // fails, so the next look-up loads it anew.
  mutable std::deque<ChildEntry> children_;
};

class Archive2ItemReader final : public Archive2ItemReaderBase {
 public:
  Archive2ItemReader(std::shared_ptr<ArchiveApi::Item> item, ItemHeader header,
                     std::shared_ptr<Archive2Reader> state, const PathBuilder& parent_path,
                     std::uint32_t depth);

  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override;
  void GetBlobInfos(std::vector<BlockInfo>& infos) const override;
  // Adds the properties of `rank` to the map (made when null). At the item's own rank an unknown
  // name id or a value cut short leaves "ItemDirtyState" out, so the item reads dirty.
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override;
  // The first nonresident attribute of that tag, whatever its rank; 0x15d001a when none.
  std::unique_ptr<InputStream> ReadBlob(std::uint8_t tag) const override;
  std::uint32_t GetRank() const override { return header_.rank; }
  ItemUid GetUid() const override { return header_.uid; }
  std::int64_t GetItemBackupTime() const override { return header_.uid.backup_time; }

 protected:
  std::unique_ptr<ArchiveApi::ItemEnumerator> EnumerateSubitems() const override;

 private:
  const ItemHeader header_;
  // Written under the storage mutex by every read of the own rank.
  mutable bool directory_state_unknown_ = true;
  mutable bool is_directory_ = false;
};

// The first 0xC1 attribute's uid and rank; 0x15d001a for an item without one.
ItemHeader ReadArchive2ItemHeader(ArchiveApi::Item& item);
// Replaces `map` with the map a 0xC2 attribute the cursor stands on holds.
void ReadPropertyMapAttribute(AttributeCursor& cursor, PropertyMap& map);

// The reader of a sub-item made for its parent: the item it references, else an
// `Archive2ItemReader` dated `parent_time` (when not 0). May release `lock` while resolving.
ItemReaderPtr MakeChildReader(const std::shared_ptr<Archive2Reader>& state,
                              std::unique_ptr<ArchiveApi::Item> item,
                              const PathBuilder& parent_path, std::int64_t parent_time,
                              std::uint32_t depth, StorageLock& lock,
                              const ChildEntry* entry = nullptr);

// The engine item behind a reader or the decorators around one; the expression failure
// "archive2Reader" for anything else, the root reader included.
std::shared_ptr<ArchiveApi::Item> GetArchive2Item(const ItemReaderPtr& reader);
// Empty where GetArchive2Item fails.
std::shared_ptr<ArchiveApi::Item> FindArchive2Item(const ItemReaderPtr& reader);

}  // namespace AppBackup::Archive2
