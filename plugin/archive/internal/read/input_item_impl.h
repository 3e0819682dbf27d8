// `InputItemImpl`: one item of an archive being read, parsed from its record in the metadata
// stream. Resident attributes (deduplicated ones looked up in the archive's properties) are read
// when the item is made; the nonresident attributes and the hash record of the data stream on first
// use, each once, under the archive's mutex, so one item shared by readers on two threads is safe.
// Nonresident data reads as one stream across the attribute's parts (`NonresidentInputStream`).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "plugin/archive/block/hash_data.h"
#include "plugin/archive/block/input_streams.h"
#include "plugin/archive/internal/model/input_archive.h"
#include "plugin/archive/internal/read/input_session.h"
#include "plugin/foundation/text/md5.h"

namespace ArchiveApi {

class RiFilesInputArchive;

inline constexpr uint8_t kItemHashRecordMarker = 0x20;

class NonresidentAttributeHash;

// The data of one nonresident attribute as one stream; the item must outlive it. A part that ends
// before its recorded size is 0x1703F0, and a digested block read whole from its first byte whose
// digest differs is 0x1703EF, both naming the item, the attribute and the data offset; the block's
// bytes have been handed out by then, so a caller keeps nothing of a read that failed.
class NonresidentInputStream : public SimpleInputStream {
 public:
  // `hash`: the attribute's block digests, or none.
  NonresidentInputStream(InputStreamManager& manager, const NonresidentAttribute& attribute,
                         uint64_t item_id, const NonresidentAttributeHash* hash);
  uint32_t Read(void* destination, uint32_t count) override;
  uint64_t Skip(uint64_t count) override;
  // 0x1703EA once every part is read.
  Common::Error GetError() override;
  // Reads on from `mark`, the place of the attribute's byte `data_offset`; an offset past the data
  // leaves the stream at its end.
  void SetToKeyPoint(Mark& mark, uint64_t data_offset);
  void Rewind();

 private:
  void OpenNextPart();
  // Takes the digests of the part just opened when they describe it whole.
  void StartDigests(const NonresidentPart& part);
  void CheckDigests(const uint8_t* bytes, uint32_t count);
  // Runs a read of the current part; engine errors come back naming the item.
  template <typename Call>
  uint64_t Guarded(Call&& call);

  InputStreamManager& manager_;
  const std::deque<NonresidentPart>& parts_;
  uint32_t attribute_id_;
  uint64_t item_id_;
  const NonresidentAttributeHash* hash_;
  size_t next_part_ = 0;
  size_t end_;
  std::unique_ptr<SequenceInputStream> current_;
  uint64_t part_left_ = 0;    // bytes of the current part not yet read
  uint64_t data_offset_ = 0;  // attribute offset of the next byte
  // The digests of the current part while it is read in order from its first byte; none else.
  const HashDataInfo* part_hash_ = nullptr;
  uint32_t block_index_ = 0;
  uint32_t block_left_ = 0;
  uint64_t block_start_ = 0;
  Md5Context digest_;
};

// The block hashes of one attribute over all its stored parts; block indexes run across the parts.
class NonresidentAttributeHash : public HashDataInfo {
 public:
  explicit NonresidentAttributeHash(uint32_t attribute_id) : attribute_id_(attribute_id) {}
  void AddPart(std::unique_ptr<HashDataInfo> info, StreamPosition data_start, uint32_t size);
  uint32_t GetCount() const override { return cumulative_.empty() ? 0 : cumulative_.back(); }
  uint32_t GetSize(uint32_t index) const override;
  bool IsDigestCorrect(uint32_t index, const uint8_t* digest) const override;
  bool IsContinuation(uint32_t index) const override;
  void GetHashDigest(uint32_t index, uint8_t* digest) const override;
  // The digests of the part that starts at `data_start`; none when no part does.
  const HashDataInfo* FindPart(StreamPosition data_start) const;
  // Where the block's first byte lies; all ones when the recorded sizes run past the part.
  StreamPosition GetRawPosition(InputStreamManager& manager, uint32_t index) const;
  uint32_t attribute_id() const { return attribute_id_; }

 private:
  struct HashPart {
    std::unique_ptr<HashDataInfo> info;
    StreamPosition data_start;
    uint32_t size;
  };
  // The part holding block `index`, which becomes the index inside it; 0x1703E9 past the last.
  const HashPart& Find(uint32_t& index) const;

  uint32_t attribute_id_;
  std::vector<uint32_t> cumulative_;
  std::vector<HashPart> parts_;
};

class InputItemImpl : public InputItem, public std::enable_shared_from_this<InputItemImpl> {
 public:
  // Reads the record from `record`'s current position; none: an item without a record.
  InputItemImpl(RiFilesInputArchive& archive, uint64_t item_id, uint64_t parent_id,
                InputStream* record);
  ~InputItemImpl() override;

  uint64_t GetId() override { return item_id_; }
  uint64_t GetParentId() override { return parent_id_; }
  RiFilesInputArchive& GetArchive() { return archive_; }
  // Where the record's length prefix lies; 0x1703EF for an item without a record.
  StreamPosition GetRawPosition() const;
  // False for an item made by id alone, whose record was never read.
  bool HasRawPosition() const { return IsValidPosition(raw_position_); }
  uint64_t GetRecordUnitOffset() const { return record_unit_offset_; }

  const std::vector<ResidentRecord>& GetResidentAttributes() override { return resident_; }
  const NonresidentAttributes& GetNonresidentAttributes() override;
  // The attribute at `index` of the nonresident list as one stream, checked against its digests;
  // 0x1703EF without a data file, or when the item's digests are recorded but cannot be read.
  std::unique_ptr<NonresidentInputStream> GetNonresidentStream(size_t index);
  // Keeps the first `count` parts and has the invalidation support remember the cut.
  void TruncateNonresidentParts(size_t index, uint32_t count);

  std::unique_ptr<Mark> GetHashMark() override;
  bool GetNonresidentHashLocation(uint64_t& position, uint32_t& raw_size) override;
  bool IsHashAvailable() override;
  const HashDataInfo* FindAttributeHash(uint32_t attribute_id) override;
  std::unique_ptr<Mark> GetNonresidentMark(uint32_t attribute_id, uint32_t block_index) override;

  // Whether the item's children containers name any child.
  bool HasChildren();
  void AddChildren(std::unique_ptr<InputChildren> children) override;
  void AddChild(uint64_t id, InputStream* record) override;
  void ResetChildPosition(ChildPosition& position) override;
  bool MoveNextChild(ChildPosition& position) override;
  bool HasChildAt(const ChildPosition& position) override;
  // 0x1703E9 without children or off a child.
  uint64_t GetChildId(const ChildPosition& position) override;
  bool IsChildInvalidated(const ChildPosition& position);
  // A child whose id is the root's or this item's, that another item holds as its child, or that
  // lies deeper than `kMaxItemTreeDepth` closes a cycle or a runaway chain: 0x1703EE with its id.
  std::shared_ptr<InputItemImpl> LoadChild(const ChildPosition& position);
  std::shared_ptr<InputItemImpl> LoadLastChild();
  // Searched along the kind-1 link chain when the item itself has no such child.
  std::shared_ptr<InputItemImpl> FindSubitem(uint64_t child_id);
  // The record of this item's own child `child_id`; none when it has no such child.
  std::unique_ptr<InputStream> FindChildRecord(uint64_t child_id);
  // A child outside the archive's cache, given the children `session` recorded for it.
  std::shared_ptr<InputItemImpl> CreateChildItem(InputSession& session,
                                                 const ChildPosition& position);

  std::shared_ptr<InputItem> GetLinkedItem(uint16_t policy) override;
  std::shared_ptr<InputItemImpl> GetRootLinkedItem();
  void InvalidateItem();
  bool IsItemInvalidated();
  bool IsPartiallyBroken() override;

 private:
  void LoadResidentAttributes(InputStream& record);
  void LoadPlainValue(InputStream& record, uint32_t id, uint16_t size);
  void LoadDeduplicatedValue(InputStream& record, uint32_t id, uint16_t size);
  void PreloadNonresidentAttributes();
  void PreloadNonresidentHash();
  void ReleaseLinkedItems();
  std::shared_ptr<InputItemImpl> AdoptChild(std::shared_ptr<InputItemImpl> child);

  RiFilesInputArchive& archive_;
  uint64_t parent_id_;
  uint64_t item_id_;
  std::unique_ptr<InputStream> nonresident_record_;
  // Set, under the archive's mutex, once `nonresident_` is complete.
  std::atomic<bool> nonresident_read_{false};
  // Levels below the item it was first loaded from (the root, or an item opened by id: 0).
  std::atomic<uint32_t> depth_{0};
  std::vector<ResidentRecord> resident_;
  // Made with the first attribute read: an empty deque allocates, and most items have none.
  std::unique_ptr<NonresidentAttributes> nonresident_;
  InputChildren* children_ = nullptr;
  std::unique_ptr<InputChildren> single_children_;
  std::unique_ptr<MulitiInputChildren> multi_children_;
  ContainerInputChildren* added_children_ = nullptr;
  std::shared_ptr<InputItemImpl> linked_item_;
  std::shared_ptr<InputItemImpl> root_linked_item_;
  uint64_t hash_unit_offset_ = kInvalidBlockOffset;
  bool hash_read_ = false;
  // The hash record lies within the data file but did not read: the data cannot be checked.
  bool hash_lost_ = false;
  uint32_t hash_unit_size_ = 0;
  uint32_t hash_offset_in_unit_ = 0;
  std::map<uint32_t, std::unique_ptr<NonresidentAttributeHash>> hashes_;
  StreamPosition raw_position_ = kInvalidPosition;
  uint64_t record_unit_offset_ = kInvalidBlockOffset;
  std::unique_ptr<Mark> hash_mark_;
  bool partially_broken_ = false;
};

}  // namespace ArchiveApi
