// `OutputArchive`: the archive while one session of it is written. It continues an input archive
// (an empty one for a new archive), owns the two output stream managers, the session's
// `MetadataManager`, the items handed out (used) and those with metadata still to write
// (changed), the link helper, the invalidation support, the store of deduplicated resident values
// and, with deduplication on, the hash cache. Items are handed out as `ItemHandle`s. One thread at
// a time; the stream writer's threads work behind the managers, and their errors reach the archive
// as the managers' stored errors, thrown by the flush that finds them (by `Save` only after the
// finish record). Wrong calls are 0x1703E9; a continued archive it cannot append to is 0x1703E8.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugin/archive/block/archive_options.h"
#include "plugin/archive/block/archive_stream.h"
#include "plugin/archive/block/output_stream_manager.h"
#include "plugin/archive/internal/model/input_archive.h"
#include "plugin/archive/internal/read/invalidation.h"
#include "plugin/archive/internal/write/output_item.h"
#include "plugin/foundation/text/guid.h"

class rio_file;

namespace ArchiveApi {

class MetadataManager;

// Where the metadata record of each item of this session went: (block offset, offset in the block)
// by tiny id (the id less the base), the first offset within a block and the lowest block kept;
// the block still being written is filed under all ones. An entry is kept for every item written,
// so they lie in one flat list, each committed block's share sorted by tiny id at its commit.
class OutputLinkHelper : public LinkHelper {
 public:
  explicit OutputLinkHelper(uint64_t base_id) : base_id_(base_id) {}
  bool IsNewItem(uint64_t item_id) override { return item_id >= base_id_; }
  // Unknown (all ones) for an item of an earlier session; 0x1703E8 past 32 bits of tiny id.
  TinyPosition ToTiny(uint64_t item_id) override;
  // The first offset of an item stays. 0x1703E9 for an earlier session's item.
  void AddPendingLinkage(uint64_t item_id, uint32_t offset);
  void CommitBlockLinkage(uint64_t block_offset);

 private:
  struct Entry {
    uint32_t tiny;
    uint32_t offset;
    uint64_t order;  // the order added, while pending
    bool operator<(const Entry& other) const {
      return tiny != other.tiny ? tiny < other.tiny : order < other.order;
    }
  };
  // The first entry of `tiny` among [begin, end), sorted.
  static const Entry* Find(const Entry* begin, const Entry* end, uint32_t tiny);
  void SortPending();
  uint32_t TinyId(uint64_t item_id) const;

  uint64_t base_id_;
  std::vector<Entry> pending_;
  bool pending_sorted_ = true;
  std::vector<Entry> committed_;
  // Block offset -> its share [begin, end) of `committed_`.
  std::map<uint64_t, std::pair<size_t, size_t>> blocks_;
};

// What the session invalidates: item ids, and attributes cut back to fewer parts.
class OutputInvalidateSuppImpl : public InvalidateItemsSupp {
 public:
  using AttributeCounts = std::map<uint64_t, std::map<uint32_t, uint32_t>>;
  void InvalidateItem(uint64_t id) override;
  uint8_t IsItemInvalidated(uint64_t id) override { return invalidated_.count(id) ? 1 : 0; }
  bool MayHaveInvalidatedItems() override { return !invalidated_.empty(); }
  void SetAttributesCount(uint64_t id, uint32_t index, uint32_t count) override;
  bool GetAttributesCount(uint64_t id, uint32_t index, uint32_t* count) override;
  bool IsModified() const { return modified_; }
  const std::set<uint64_t>& GetInvalidated() const { return invalidated_; }
  void ClearInvalidated() { invalidated_.clear(); }
  const AttributeCounts& GetAttributesCounts() const { return counts_; }
  void ClearAttributesCounts() { counts_.clear(); }

 private:
  bool modified_ = false;
  std::set<uint64_t> invalidated_;
  AttributeCounts counts_;
};

// What a session start records that tests pin: the clock, the time-zone bias and the GUID.
struct OutputArchiveEnvironment {
  std::function<uint64_t()> now_milliseconds;
  std::function<int64_t()> time_zone_bias_milliseconds;  // minus the offset from UTC
  std::function<bool(Common::Guid&)> generate_guid;
};
OutputArchiveEnvironment DefaultOutputArchiveEnvironment();

// Returns the data freed by invalidated items to the file system at `Save`; given by the
// archive's creator.
class BlockSparser {
 public:
  virtual ~BlockSparser() = default;
  struct Result {
    uint64_t sizes[kDataKindCount];
    bool freed;
  };
  virtual Result Sparse(OutputArchive& archive, InputArchive& input) = 0;
};

// A user's hold on an item. The last hold (the archive keeps one more) closes the item and hands
// it back to the archive.
class ItemHandle {
 public:
  ItemHandle() = default;
  ItemHandle(OutputArchive& archive, std::shared_ptr<OutputItem> item)
      : archive_(&archive), item_(std::move(item)) {}
  // Errors of the release are traced.
  ~ItemHandle();
  ItemHandle(ItemHandle&& other) noexcept = default;
  ItemHandle& operator=(ItemHandle&& other) noexcept;
  ItemHandle(const ItemHandle&) = delete;
  ItemHandle& operator=(const ItemHandle&) = delete;

  OutputItem* operator->() const { return item_.get(); }
  OutputItem& operator*() const { return *item_; }
  OutputItem* get() const { return item_.get(); }
  explicit operator bool() const { return item_ != nullptr; }
  // Lets go now; errors are thrown.
  void Release();
  // One more hold on the same item.
  ItemHandle Share() const { return item_ ? ItemHandle(*archive_, item_) : ItemHandle(); }

 private:
  OutputArchive* archive_ = nullptr;
  std::shared_ptr<OutputItem> item_;
};

class OutputArchive : public ArchiveOptionsDelegateHolder {
 public:
  // Pending metadata that forces an intermediate flush.
  static constexpr uint64_t kIntermediateFlushThreshold = 0x100000;
  static constexpr uint32_t kMetadataPaddingUnit = 128;

  // Continues `input` over a read-write metadata file (brought to the input's readable end
  // first) and a data file, written at its current size or at `data_start`.
  OutputArchive(std::shared_ptr<ArchiveOptions> options, InputArchive& input, rio_file& metadata,
                uint32_t metadata_level, rio_file& data, uint32_t data_level,
                std::optional<uint64_t> data_start = std::nullopt,
                OutputArchiveEnvironment environment = DefaultOutputArchiveEnvironment(),
                BlockSparser* sparser = nullptr);
  // Over two archive streams, each at its stream's compression level: a stream's read-write file
  // at its current size (the metadata file brought to the input's readable end first when
  // `prepare_metadata`), else its output file at the position the stream reports. A stream with
  // neither file is 0x1703E9.
  OutputArchive(std::shared_ptr<ArchiveOptions> options, InputArchive& input, NewStream& metadata,
                NewStream& data, bool prepare_metadata,
                OutputArchiveEnvironment environment = DefaultOutputArchiveEnvironment(),
                BlockSparser* sparser = nullptr);
  ~OutputArchive() override;
  OutputArchive(const OutputArchive&) = delete;
  OutputArchive& operator=(const OutputArchive&) = delete;

  // The used size is the archive's own data of kind 0.
  uint64_t GetUsedSize() override { return GetDataSize(0); }
  // Kind 3: this session's alone; kinds 0 and 1 with what the archive held before.
  uint64_t GetDataSize(uint32_t kind);

  // Item bookkeeping.
  bool IsUsed(uint64_t id) const { return used_.count(id) != 0; }
  bool IsChanged(uint64_t id) const { return changed_.count(id) != 0 || IsUsed(id); }
  OutputItem* FindUsedItem(uint64_t id) const;
  OutputItem* FindItem(uint64_t id) const;
  // The changed item of an id nobody uses; 0x1703E9 otherwise.
  OutputItem& GetLockedItem(uint64_t id);
  std::shared_ptr<OutputItem> GetItemForUse(uint64_t id);
  std::shared_ptr<OutputItem> GetOrCreateItem(uint64_t id, uint64_t parent_id);
  std::shared_ptr<OutputItem> CreateItemFromInput(uint64_t id, uint64_t parent_id,
                                                  bool with_children);
  // The archive's root (id 0), continuing the input's root.
  ItemHandle GetRootItem(bool with_children = false);
  // A new id: last id + 1. 0x1703E9 once the ids are spent, never a wrap to the root.
  uint64_t AllocateItemId();
  uint64_t GetLastItemId() const { return last_item_id_; }
  void MarkItemAsFree(OutputItem& item);
  // An empty child list with room for `count` ids: a written item's list when one is kept.
  SubitemIds MakeChildList(size_t count);
  // Keeps a long list for a later item; others go.
  void KeepChildList(SubitemIds&& list);
  void MemorizeItem(uint64_t id);
  TinyPosition GetMemorizedPosition(uint64_t id) const;
  // For the item handles.
  void ReleaseItemHandle(std::shared_ptr<OutputItem>& item);

  bool HasQuota() { return GetQuota() != kNoQuota; }
  uint64_t GetPendingMetadataSize();
  void UpdateMetadataEstimate(OutputItem* item);

  OutputStreamManager& GetMetadataStreamManager() { return *metadata_manager_; }
  OutputStreamManager& GetDataStreamManager() { return *data_manager_; }
  OutputLinkHelper& GetLinkHelper() { return *link_helper_; }
  InputArchive& GetUsedInputArchive() { return input_; }
  OutputInvalidateSuppImpl& GetInvalidateSupp() { return invalidation_; }
  // The id range of the slice a copy works on.
  Bounds& GetBounds() { return bounds_; }
  SerializableOptimizedKeyValueStorage& GetKeyValueStorage() { return *deduplication_storage_; }
  MetadataManager* GetMetadataManager() { return metadata_writer_.get(); }
  const OutputArchiveEnvironment& GetEnvironment() const { return environment_; }
  // Ranges [begin, begin + size) below the continued archive's data end that items written in this
  // session point at (derived or reused parts); recorded only when a sparse pass may run.
  const std::vector<std::pair<uint64_t, uint64_t>>& GetOldDataInUse() const {
    return old_data_in_use_;
  }

  // Flush and session control.
  void SetCurrentItem(OutputItem& item);
  void MaybeIntermediateFlush();
  void IntermediateFlush(bool flush_files);
  void FlushTree();
  void StartSession();
  // Finishes the session (with `commit`, the items' data and tree first); a data write error
  // found on the way is thrown after the finish record. A commit while a caller still holds the
  // root is 0x1703E9, before anything is written; a root nobody holds is handed back first.
  void Save(bool commit);

  // The last 22 items in use, highest id first, with their common-name and uid texts: traced when
  // pending metadata grows past 7,000,000 bytes.
  std::string DumpUsedItems() const;

  // Hooks of the metadata writer.
  void OnItemMetadataWritten(uint64_t id, uint64_t offset);
  void CommitPendingLinkage(uint64_t block_offset);

 private:
  friend class OutputArchiveConsolidation;

  struct Sizes {
    bool known = false;
    uint64_t by_kind[kDataKindCount] = {};
  };

  void HandBackRoot();

  // The fields every form sets alike; the streams come from `Open`.
  OutputArchive(std::shared_ptr<ArchiveOptions> options, InputArchive& input,
                OutputArchiveEnvironment environment, BlockSparser* sparser);
  // Where one file is written: at its current size, or at an explicit start.
  struct Placement {
    rio_file* file;
    std::optional<uint64_t> start;
    uint32_t level;
  };
  static Placement PlaceStream(NewStream& stream, bool use_read_write);
  void Open(Placement metadata, bool prepare_metadata, Placement data);
  void PrepareMetadataToActualSize(rio_file& metadata);
  void IncreaseFileSize(rio_file& file, uint64_t size);
  void InitLinksAndHashCache();
  void LoadItemHashes(InputItem& top);
  void AddItemHashes(InputItem& item);
  void LoadItemsFromInput(OutputItem& item);
  void FlushItemData(OutputItem* root);
  void FlushUpdatedHashes(OutputItem& root);
  void WriteUpdatedHashes(OutputItem& item, OutputStream& stream);
  OutputItem* FindFlushRoot() const;
  void WriteIntermediateTree(OutputItem& root, bool flush_files);
  std::optional<BlockSparser::Result> Sparse();
  void KeepOldDataInUse(OutputItem& item);
  void TraceStatistics(const char* when);

  InputArchive& input_;
  OutputArchiveEnvironment environment_;
  BlockSparser* sparser_;
  bool metadata_only_ = false;
  uint32_t tree_size_estimate_ = 0;
  uint32_t input_tail_state_ = 0;
  std::unique_ptr<OutputStreamManager> metadata_manager_;
  std::unique_ptr<OutputStreamManager> data_manager_;
  std::unique_ptr<MetadataManager> metadata_writer_;
  std::unique_ptr<OutputLinkHelper> link_helper_;
  OutputItem* current_item_ = nullptr;
  uint64_t last_item_id_;
  Sizes sparse_sizes_;
  std::vector<std::pair<uint64_t, uint32_t>> pending_memorized_;
  std::map<uint64_t, TinyPosition> memorized_;
  // Child lists of written items, for folders yet to come: a folder's list is a large request,
  // and each large request makes the heap consolidate the small chunks written items left free.
  // Declared before the item sets, so it outlives the items.
  std::vector<SubitemIds> spare_child_lists_;
  std::map<uint64_t, std::shared_ptr<OutputItem>> changed_;
  std::map<uint64_t, std::shared_ptr<OutputItem>> used_;
  OutputInvalidateSuppImpl invalidation_;
  OutputItem* root_ = nullptr;
  Bounds bounds_;
  std::shared_ptr<SerializableOptimizedKeyValueStorage> deduplication_storage_;
  std::shared_ptr<HashCache> hash_cache_;
  std::vector<std::pair<uint64_t, uint64_t>> old_data_in_use_;
};

}  // namespace ArchiveApi
