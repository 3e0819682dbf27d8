// What a new archive continues: no sessions (preload result 1), last item id 0, empty key-value
// storage, tail state 0, metadata end 0, no stream managers, and a root item (id 0) without
// attributes or children. Every other id is unknown. One thread at a time.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "plugin/archive/internal/model/input_archive.h"
#include "plugin/archive/internal/read/input_session.h"

namespace archive_testing {

// An input item with given children and resident attributes, and no data or links.
class ListedInputItem : public ArchiveApi::InputItem {
 public:
  // With both lists left out this makes a leaf without attributes, which is how the archive builds
  // its root. The lists are taken by value and moved in, so the item owns them.
  ListedInputItem(uint64_t id, uint64_t parent_id, std::vector<uint64_t> children = {},
                  std::vector<ArchiveApi::ResidentRecord> resident = {});
  uint64_t GetId() override { return id_; }
  uint64_t GetParentId() override { return parent_id_; }
  void AddChildren(std::unique_ptr<ArchiveApi::InputChildren>) override;
  void AddChild(uint64_t, ArchiveApi::InputStream*) override;
  void ResetChildPosition(ArchiveApi::ChildPosition& position) override {
    // Unset is not the same as 0: a cursor of 0 stands on the first child, and the next move would
    // skip it.
    position.stream_cursor.reset();
  }
  bool MoveNextChild(ArchiveApi::ChildPosition& position) override;
  bool HasChildAt(const ArchiveApi::ChildPosition& position) override;
  uint64_t GetChildId(const ArchiveApi::ChildPosition& position) override;
  const std::vector<ArchiveApi::ResidentRecord>& GetResidentAttributes() override {
    // Refers to the member, so the result is valid only while the item lives.
    return resident_;
  }
  const ArchiveApi::NonresidentAttributes& GetNonresidentAttributes() override {
    // Nothing in this class fills the member, so the item reports no nonresident data.
    return nonresident_;
  }
  // The hash answers have to agree: no mark, no location, not available and no attribute hash.
  // Changing one alone would describe an item that contradicts itself.
  std::unique_ptr<ArchiveApi::Mark> GetHashMark() override { return nullptr; }
  bool GetNonresidentHashLocation(uint64_t& position, uint32_t& raw_size) override;
  bool IsHashAvailable() override { return false; }
  const ArchiveApi::HashDataInfo* FindAttributeHash(uint32_t) override { return nullptr; }
  std::unique_ptr<ArchiveApi::Mark> GetNonresidentMark(uint32_t, uint32_t) override {
    return nullptr;
  }
  std::shared_ptr<ArchiveApi::InputItem> GetLinkedItem(uint16_t policy) override {
    const auto found = links_.find(policy);
    // A policy that was not set gives null and not an error.
    return found == links_.end() ? nullptr : found->second;
  }
  bool IsPartiallyBroken() override { return false; }
  // Setting a policy again replaces the former item, and setting null looks to `GetLinkedItem`
  // like no link at all. The pointer is shared, so two items linked to each other keep each other
  // alive until one of the links is replaced.
  void SetLinkedItem(uint16_t policy, std::shared_ptr<ArchiveApi::InputItem> item) {
    links_[policy] = std::move(item);
  }

 private:
  std::map<uint16_t, std::shared_ptr<ArchiveApi::InputItem>> links_;
  uint64_t id_;
  uint64_t parent_id_;
  std::vector<uint64_t> children_;
  std::vector<ArchiveApi::ResidentRecord> resident_;
  ArchiveApi::NonresidentAttributes nonresident_;
};

// Holds one storage, one root and one helper of each kind, made in the constructor, and hands out
// the same ones on every call. What a caller puts into the storage is therefore seen by the next
// caller.
class EmptyInputArchive : public ArchiveApi::InputArchive {
 public:
  EmptyInputArchive();

  ArchiveApi::SessionLoad GetPreloadSessionResult() override {
    return ArchiveApi::SessionLoad::kNoSession;
  }
  // Id 0 belongs to the root, so 0 as the last id says that no other item was made.
  uint64_t GetLastItemId() override { return 0; }
  uint64_t GetBrokenSessionLastItemId() override { return 0; }
  uint32_t GetTailState() override { return 0; }
  uint64_t GetMetadataEnd() override { return 0; }
  uint64_t GetDataSize(uint32_t) override { return 0; }
  std::shared_ptr<ArchiveApi::SerializableOptimizedKeyValueStorage> GetKeyValueStorage() override {
    // The caller shares ownership, so the storage can outlive this archive.
    return storage_;
  }
  // Null for want of any stream to manage, so callers have to test the pointer before using it.
  ArchiveApi::InputStreamManager* GetInputMetadataStreamManager() override { return nullptr; }
  ArchiveApi::InputStreamManager* GetInputDataStreamManager() override { return nullptr; }
  ArchiveApi::LinkHelper& GetLinkSupport() override;
  ArchiveApi::InvalidateItemsSupp& GetInvalidateSupp() override;
  // Must match the helper from `GetInvalidateSupp`, which also answers 0 for each id.
  uint8_t IsItemInvalidated(uint64_t) override { return 0; }
  std::shared_ptr<ArchiveApi::InputItem> GetItem(uint64_t item_id, uint64_t parent_id) override;
  std::shared_ptr<ArchiveApi::InputItem> FindLoadedItem(uint64_t item_id) override;
  // The root has no children, so a walk never arrives at a position to open; a call throws.
  std::shared_ptr<ArchiveApi::InputItem> OpenChild(ArchiveApi::InputItem& parent,
                                                   const ArchiveApi::ChildPosition&) override;
  std::unique_ptr<ArchiveApi::ItemIdEnumerator> CreateItemIdSetEnumerator(uint64_t) override;
  // There are no slices in either direction, and 0 is the root's id, not a slice's.
  uint64_t GetNextSliceId(uint64_t) override { return 0; }
  uint64_t GetPrevSliceId(uint64_t) override { return 0; }
  std::unique_ptr<ArchiveApi::ItemIdEnumerator> EnumLinkedFromItems(uint64_t, uint16_t,
                                                                    bool) override;
  // Points at the member, so it must not be used after the archive is gone. Being recursive, it
  // can be locked again by the thread that holds it; the methods of this class do not lock it
  // themselves.
  std::recursive_mutex* GetMutex() override { return &mutex_; }

 private:
  std::shared_ptr<ArchiveApi::SerializableOptimizedKeyValueStorage> storage_;
  std::shared_ptr<ArchiveApi::InputItem> root_;
  std::unique_ptr<ArchiveApi::LinkHelper> links_;
  std::unique_ptr<ArchiveApi::InvalidateItemsSupp> invalidation_;
  std::recursive_mutex mutex_;
};

}  // namespace archive_testing
