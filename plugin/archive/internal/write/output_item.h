// The items of an archive being written. `OutputItemCommon` is an item of the session being
// written: sub-items, links, resident attributes (values inside its metadata record, shared ones
// stored once by their MD5 key) and nonresident attributes (data written to the data stream in
// hash blocks, reused from the continued archive or from earlier data when the digest matches).
// `OutputItemFromInput` continues an item of the continued archive and refuses every write of
// data. Items belong to their `OutputArchive`, which hands them out through `ItemHandle`s; one
// thread at a time. Wrong calls throw 0x1703E9; write failures 0x1703ED with the data stream's
// error as cause.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "plugin/archive/block/hash_data.h"
#include "plugin/archive/block/key_value_storage.h"
#include "plugin/archive/block/output_streams.h"
#include "plugin/archive/internal/model/input_archive.h"
#include "plugin/archive/internal/model/item_support.h"
#include "plugin/foundation/text/md5.h"

namespace ArchiveApi {

class OutputArchive;
class ItemHandle;
class RandomOutputStream;

inline constexpr uint32_t kMaxResidentValueBytes = 0xFFFF;
inline constexpr uint8_t kNonresidentHeaderKind = 0xC0;
inline constexpr uint8_t kItemHashRecordKind = 0x20;
// Key points closer than this to the last one recorded are dropped.
inline constexpr uint64_t kKeyPointDistance = 0x3FFFF;

// The id range of one slice and its versions while an archive is copied: the first version kept,
// the slice's own id and the next slice's id (all ones: unset), and the new ids of copied items.
class Bounds {
 public:
  uint64_t GetFirst() const { return first_; }
  uint64_t GetOwn() const { return own_; }
  uint64_t GetNext() const { return next_; }
  bool IsFirstDifferent() const { return first_ != own_; }
  void Set(uint64_t first, uint64_t own, uint64_t next) {
    first_ = first;
    own_ = own;
    next_ = next;
  }
  // A second entry of an old id replaces the first.
  void AddRenumbered(uint64_t old_id, uint64_t new_id);
  bool FindRenumbered(uint64_t old_id, uint64_t& new_id) const;

 private:
  // The new id kept for `old_id`, or none; `Self` is `Bounds` or `const Bounds`.
  template <typename Self>
  static auto* FindEntry(Self& bounds, uint64_t old_id);

  uint64_t first_ = ~uint64_t{0};
  uint64_t own_ = ~uint64_t{0};
  uint64_t next_ = ~uint64_t{0};
  // A copy meets old ids in ascending runs (depth first over ids handed out depth first, one run
  // per slice): each run is a vector sorted by old id, and ids past the last run's first
  // `kMaxRuns` go into the map. A map alone spent a node for each copied item.
  static constexpr size_t kMaxRuns = 64;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> runs_;
  std::map<uint64_t, uint64_t> others_;
};

// An item's sub-item ids, in their order.
using SubitemIds = std::vector<uint64_t>;

class OutputItem {
 public:
  OutputItem(OutputArchive& archive, uint64_t id, uint64_t parent_id)
      : archive_(archive), id_(id), parent_id_(parent_id) {}
  virtual ~OutputItem() = default;
  OutputItem(const OutputItem&) = delete;
  OutputItem& operator=(const OutputItem&) = delete;

  uint64_t GetParentId() const { return parent_id_; }
  uint64_t GetId() const { return id_; }
  OutputArchive& GetArchive() { return archive_; }

  virtual ItemHandle CreateSubitem() = 0;
  virtual ItemHandle CreateLinkedSubitem(uint64_t link_id, uint16_t policy) = 0;
  virtual ItemHandle CreateDataDrivenDerivedSubItem(uint64_t source_id, uint16_t policy) = 0;
  // A policy already set, or a link to the root, is 0x1703E9.
  void AddLink(uint64_t link_id, uint16_t policy);
  // Appends to the attribute's value; a value past 65,535 bytes is 0x1703F2.
  virtual void WriteResidentAttribute(uint32_t id, const void* data, uint32_t length) = 0;
  virtual void WriteNonResidentAttribute(uint32_t id, const void* data, uint32_t length) = 0;
  virtual void DeriveNonresidentAttributes(uint64_t source_id) = 0;
  // Kind 1: the nonresident attribute, else the resident one.
  virtual void ResetAttribute(uint32_t id, uint32_t kind) = 0;
  virtual void AppendAttribute(uint32_t id, uint32_t kind) = 0;
  virtual void SetKeyPoint(uint64_t position) = 0;
  // The last user let go: close (errors traced) and hand the item back to the archive.
  virtual void Release() = 0;
  const std::map<uint16_t, uint64_t>& GetLinks() const { return links_; }
  size_t GetChildCount() const { return children_.size(); }
  // The sub-items in the order added; the metadata writer replaces them.
  SubitemIds& Children() { return children_; }
  // The item itself or the root as its child would close a cycle: 0x1703E9 with the id.
  void AddChild(uint64_t id);
  const std::vector<ResidentRecord>& GetResidentAttributes() const { return *records_; }
  virtual const NonresidentAttributes& GetNonresidentAttributes() = 0;
  // The mark of the item's stored hash record, or none.
  virtual Mark* GetHashMark() = 0;
  virtual uint32_t GetHashRawSize() = 0;
  virtual void FlushNonresident() = 0;
  virtual void FlushUpdatedHash(OutputStream& hash_stream) = 0;
  virtual void MarkMemorized() = 0;
  virtual bool IsMemorized() = 0;
  virtual void Close() = 0;

  // Stores the deduplicated values not stored yet and remembers their keys.
  void DeduplicateResidentAttributes();
  // The resident attribute table of the item record, put together in `table` (room the caller
  // keeps from one item to the next).
  void WriteResidentAttributes(RandomOutputStream& stream, std::vector<uint8_t>& table);
  uint32_t ComputeMetadataSizeEstimate();

 protected:
  void ResetResidentAttribute(uint32_t id);

  // Vectors, not deques: a deque allocates even while empty, and most items are leaves.
  SubitemIds children_;
  std::shared_ptr<InputItem> base_input_item_;
  std::map<uint32_t, KeyTypes::Key> deduplicated_references_;
  uint32_t metadata_size_estimate_ = 0;
  OutputArchive& archive_;
  uint64_t id_;
  uint64_t parent_id_;
  std::map<uint16_t, uint64_t> links_;
  std::vector<ResidentRecord> resident_;
  // The records the item writes: its own, or those of the input item it continues and holds.
  const std::vector<ResidentRecord>* records_ = &resident_;

  friend class OutputItemCommon;
};

class OutputItemCommon : public OutputItem {
 public:
  OutputItemCommon(OutputArchive& archive, uint64_t id, uint64_t parent_id,
                   std::weak_ptr<HashCache> hash_cache);
  ~OutputItemCommon() override;

  ItemHandle CreateSubitem() override;
  ItemHandle CreateLinkedSubitem(uint64_t link_id, uint16_t policy) override;
  ItemHandle CreateDataDrivenDerivedSubItem(uint64_t source_id, uint16_t policy) override;
  void WriteResidentAttribute(uint32_t id, const void* data, uint32_t length) override;
  void WriteNonResidentAttribute(uint32_t id, const void* data, uint32_t length) override;
  void DeriveNonresidentAttributes(uint64_t source_id) override;
  void ResetAttribute(uint32_t id, uint32_t kind) override;
  void AppendAttribute(uint32_t id, uint32_t kind) override;
  void SetKeyPoint(uint64_t position) override { next_key_point_ = position; }
  void Release() override;
  const NonresidentAttributes& GetNonresidentAttributes() override { return nonresident_; }
  Mark* GetHashMark() override;
  uint32_t GetHashRawSize() override;
  void FlushNonresident() override;
  void FlushUpdatedHash(OutputStream& hash_stream) override;
  void MarkMemorized() override { memorized_ = true; }
  bool IsMemorized() override { return memorized_; }
  void Close() override;
  // What a new linked item takes: the link, and the target's data to share when the policy is 1.
  void LinkTo(uint64_t link_id, uint16_t policy);

 private:
  // The digests of one part's blocks; the part by its index in the attribute.
  struct HashedPart {
    size_t part_index;
    std::vector<HashDataEntry> entries;
  };
  struct UpdatedHash {
    uint32_t id;
    std::deque<HashedPart> parts;
  };

  // A source left out when partially broken.
  void DeriveFrom(std::shared_ptr<InputItem> source);
  OutputStream& GetItemStream();
  void StartNonresidentAttribute(uint32_t id);
  void AppendNonresidentAttribute(uint32_t id);
  void ResetNonresidentAttribute(uint32_t id);
  void WriteChecked(const uint8_t* data, uint32_t size);
  void RecordPendingKeyPoint();
  void CompleteHashBlock(bool full);
  bool ReuseInputBlock(const Digest& digest);
  bool ReuseCachedBlock(const Digest& digest);
  void StartHashedPart(NonresidentPart part, uint32_t state);
  void AdvanceInputBlock();
  bool ExtendLastPart(uint32_t size);
  void ClosePreviousNonresidentPart();
  bool FinishNonresidentAttribute();
  bool CloseItemStream();
  void ResetBlock();
  UpdatedHash& CurrentUpdatedHash(uint32_t id);
  Common::Error DataStreamError();

  std::unique_ptr<OutputStream> item_stream_;
  std::unique_ptr<OutputSubStream> current_sub_stream_;
  std::unique_ptr<Mark> block_start_mark_;
  std::unique_ptr<Mark> input_block_mark_;
  uint32_t last_data_size_ = 0;
  bool data_written_ = false;
  NonresidentAttributes nonresident_;
  uint32_t open_part_state_ = 0;
  const HashDataInfo* input_attribute_ = nullptr;
  uint32_t input_block_index_ = 0;
  uint32_t current_block_size_ = 0;
  Md5Context digest_{};
  std::deque<UpdatedHash> updated_hash_;
  std::map<uint64_t, std::shared_ptr<Mark>> pending_key_points_;
  std::unique_ptr<Mark> hash_begin_mark_;
  std::unique_ptr<Mark> hash_end_mark_;
  uint64_t previous_key_point_ = 0;
  uint64_t next_key_point_ = kNoItemId;  // none pending
  bool memorized_ = false;
  std::weak_ptr<HashCache> hash_cache_;
  bool closed_ = false;
};

// Continues an item of the continued archive: its data stays where it is.
class OutputItemFromInput : public OutputItem {
 public:
  OutputItemFromInput(OutputArchive& archive, uint64_t id, uint64_t parent_id)
      : OutputItem(archive, id, parent_id) {}

  ItemHandle CreateSubitem() override;
  ItemHandle CreateLinkedSubitem(uint64_t link_id, uint16_t policy) override;
  ItemHandle CreateDataDrivenDerivedSubItem(uint64_t source_id, uint16_t policy) override;
  void WriteResidentAttribute(uint32_t id, const void* data, uint32_t length) override;
  void WriteNonResidentAttribute(uint32_t id, const void* data, uint32_t length) override;
  void DeriveNonresidentAttributes(uint64_t source_id) override;
  void ResetAttribute(uint32_t id, uint32_t kind) override;
  void AppendAttribute(uint32_t id, uint32_t kind) override;
  void SetKeyPoint(uint64_t position) override;
  void Release() override {}
  const NonresidentAttributes& GetNonresidentAttributes() override;
  Mark* GetHashMark() override;
  uint32_t GetHashRawSize() override;
  void FlushNonresident() override {}
  void FlushUpdatedHash(OutputStream& hash_stream) override;
  void MarkMemorized() override {}
  bool IsMemorized() override { return false; }
  void Close() override {}

  // Binds the input item (`loaded`, when the caller holds it open) and takes its resident
  // attributes (and, asked, its children that are not invalidated). 0x1703E8 when the continued
  // archive has no such item.
  void PreloadFromItem(uint64_t parent_id, bool with_children,
                       std::shared_ptr<InputItem> loaded = nullptr);
  void CopyChildren();
  void SetId(uint64_t id) { id_ = id; }
  void LinkToPrevious(uint64_t id) { AddLink(id, 1); }
  InputItem* GetInputItem() { return input_item_.get(); }
  // The slice's own id, the next slice's id, and the first of the invalidated versions before it.
  void ComputeSliceBounds(Bounds& bounds);
  // The children of `versioned` (not invalidated) that no item up to the next slice links to.
  void AddChildrenOutsideBounds(InputItem& versioned, const Bounds& bounds);
  // Those of every earlier version back to the first one kept.
  void AddChildrenOfPreviousVersions(const Bounds& bounds);
  // Links to the copies of the items the input item links to, then the earlier versions' children.
  void AddLinksAndChildren(const Bounds& bounds);

 private:
  std::shared_ptr<InputItem> input_item_;
  std::unique_ptr<Mark> hash_mark_;
};

}  // namespace ArchiveApi
