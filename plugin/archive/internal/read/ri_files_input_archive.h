// `RiFilesInputArchive`: the reading engine of an archive over its metadata file and, when there is
// one, its data file. It loads every session of the metadata stream, merges them into the total
// session and serves items by id (cached weakly, so an item opened twice is one object while it
// lives), the kind-1 links, the slices under the root, the properties and the stored data sizes.
// It writes nothing. Loading and lookups run on one thread at a time; the archive mutex guards the
// item cache against items released on other threads and the lazy loads of the items.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "plugin/archive/block/archive_options.h"
#include "plugin/archive/internal/model/input_archive.h"
#include "plugin/archive/internal/read/session_list.h"
#include "plugin/file/model/file_object.h"

namespace ArchiveApi {

class InputItemImpl;

class RiFilesInputArchive : public InputArchive {
 public:
  // Borrows both files; `data` may be null for an archive read without its data.
  RiFilesInputArchive(ri_file* metadata, ri_file* data, std::shared_ptr<ArchiveOptions> options);
  ~RiFilesInputArchive() override;
  RiFilesInputArchive(const RiFilesInputArchive&) = delete;
  RiFilesInputArchive& operator=(const RiFilesInputArchive&) = delete;

  // Forgets every cached item and loads the files again; an external invalidation support must be
  // set again afterwards.
  void Reload();
  SessionLoad GetPreloadSessionResult() override { return preload_result_; }
  uint64_t GetLastItemId() override;
  uint64_t GetBrokenSessionLastItemId() override;
  uint32_t GetTailState() override;
  uint64_t GetMetadataEnd() override;
  uint64_t GetDataSize(uint32_t data_kind) override;
  std::shared_ptr<SerializableOptimizedKeyValueStorage> GetKeyValueStorage() override;
  InputStreamManager* GetInputMetadataStreamManager() override { return metadata_manager_.get(); }
  InputStreamManager* GetInputDataStreamManager() override { return data_manager_.get(); }
  LinkHelper& GetLinkSupport() override;
  InvalidateItemsSupp& GetInvalidateSupp() override;
  uint8_t IsItemInvalidated(uint64_t item_id) override;
  std::shared_ptr<InputItem> GetItem(uint64_t item_id, uint64_t parent_id) override;
  std::shared_ptr<InputItem> FindLoadedItem(uint64_t item_id) override;
  // Walks the tree from the root when the item was not read; none when no parent lists it.
  std::shared_ptr<InputItem> FindStoredItem(uint64_t item_id) override;
  std::shared_ptr<InputItem> OpenChild(InputItem& parent, const ChildPosition& position) override;
  std::unique_ptr<ItemIdEnumerator> CreateItemIdSetEnumerator(uint64_t item_id) override;
  uint64_t GetNextSliceId(uint64_t slice_id) override;
  uint64_t GetPrevSliceId(uint64_t slice_id) override;
  // `skip_invalidated`: invalidated items are not yielded, the items linked to them are. Kind 1
  // walks every item whose link chain leads to `item_id`, depth first; a cycle ends the walk.
  std::unique_ptr<ItemIdEnumerator> EnumLinkedFromItems(uint64_t item_id, uint16_t policy,
                                                        bool skip_invalidated) override {
    return EnumLinkedFromItems(item_id, policy, kNoItemId, skip_invalidated);
  }
  // Kind 1 only: every level of the walk ends at the first item id above `limit`.
  std::unique_ptr<ItemIdEnumerator> EnumLinkedFromItems(uint64_t item_id, uint16_t policy,
                                                        uint64_t limit, bool skip_invalidated);
  std::recursive_mutex* GetMutex() override { return &mutex_; }

  // The cached item, or a new one read from `record` (borrowed; none: an item without a record).
  std::shared_ptr<InputItemImpl> GetItem(uint64_t item_id, uint64_t parent_id, InputStream* record);
  std::shared_ptr<InputItemImpl> FindLoaded(uint64_t item_id);
  // Opens the item whose record's length prefix lies at `position` of the metadata stream.
  std::shared_ptr<InputItemImpl> OpenItemAt(uint64_t item_id, StreamPosition position);
  // One link step; empty for an item without a known record block or without a link.
  std::shared_ptr<InputItemImpl> GetLinkedItem(uint16_t kind, uint64_t item_id);
  // The end of the kind-1 chain; a cycle in damaged metadata ends the walk where it closes.
  std::shared_ptr<InputItemImpl> GetRootLinkedItem(uint64_t item_id);
  // Drops the cache entry when its item is gone; an entry of a living item stays.
  void ForgetItem(uint64_t item_id);
  // Borrowed; null removes it.
  void SetExternalInvalidateSupp(InvalidateItemsSupp* support);
  void InvalidateItemInSession(uint64_t item_id);
  std::array<uint64_t, 3> FindSessionSizes(uint64_t item_id);
  bool HasLinkedSlices() const { return has_linked_slices_; }
  // Kind 1 only (none otherwise): the items the root links to `item_id`, and on down their chains.
  std::unique_ptr<ItemIdEnumerator> EnumLinkedToItems(uint64_t item_id, uint16_t policy,
                                                      bool skip_invalidated);
  InputSession* GetTotalSession() { return total_.get(); }
  InputSessionList& GetSessionList() { return *sessions_; }
  const std::vector<LinkRecord>& GetLinkTable() const { return link_table_; }

  class InputInvalidateSupp;
  class InputLinkHelper;

 private:
  void Open();
  void Load();
  void Clear();
  void ApplyStoredOptions();
  void CollectSlices();

  ri_file* metadata_file_;
  ri_file* data_file_;
  std::recursive_mutex mutex_;
  std::unique_ptr<InputStreamManager> metadata_manager_;
  std::unique_ptr<InputStreamManager> data_manager_;
  std::unique_ptr<InputSessionList> sessions_;
  std::unique_ptr<InputSession> total_;
  std::unique_ptr<InputLinkHelper> link_helper_;
  std::unique_ptr<InputInvalidateSupp> invalidate_supp_;
  std::shared_ptr<SerializableOptimizedKeyValueStorage> properties_;
  std::map<uint64_t, std::weak_ptr<InputItemImpl>> item_cache_;
  std::vector<LinkRecord> link_table_;         // by (item, linked item)
  std::vector<const LinkRecord*> link_index_;  // by (linked item, item)
  SessionLoad preload_result_ = SessionLoad::kNoSession;
  std::shared_ptr<ArchiveOptions> options_;
  std::deque<uint64_t> slice_ids_;
  bool has_linked_slices_ = false;
};

// The walk over the items one session holds, depth first and pre-order, skipping invalidated
// subtrees (also of an item invalidated after it was handed out); the items it opens stay out of
// the archive's cache. What `PreloadSessions` is given.
class TreeSpecialSessionEnumerator : public ItemIdEnumerator {
 public:
  TreeSpecialSessionEnumerator(RiFilesInputArchive& archive, InputSession& session);
  uint64_t NextId() override;
  // The next item itself; none at the end.
  std::shared_ptr<InputItemImpl> NextItem();

 private:
  struct Entry {
    std::shared_ptr<InputItemImpl> item;
    ChildPosition position;
  };
  RiFilesInputArchive& archive_;
  InputSession& session_;
  std::deque<Entry> path_;
  std::set<uint64_t> open_;
};

std::unique_ptr<ItemIdEnumerator> CreateTreeSpecialSessionEnumerator(RiFilesInputArchive& archive,
                                                                     InputSession& session);

}  // namespace ArchiveApi
