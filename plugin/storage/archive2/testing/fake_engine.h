// A small archive engine in memory for the archive2 tests that the real engine cannot easily
// serve: attributes in a chosen order, partially broken items, a write that fails at a chosen
// call. Items are nodes shared by every face handed out for them; attributes keep their write
// order, resident ones first when enumerated. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/archive/archive_item.h"
#include "plugin/values/item_uid.h"
#include "plugin/values/property_value.h"

namespace archive2_testing {

struct FakeAttribute {
  std::uint32_t id = 0;
  std::uint32_t kind = 0;  // 0 resident, else nonresident
  std::string value;
};

struct FakeNode {
  std::uint64_t id = 0;
  std::vector<FakeAttribute> attributes;
  std::vector<std::shared_ptr<FakeNode>> children;
  bool broken = false;
  bool invalidated = false;
  bool closed = false;
  // Sub-items handed out by enumerations of this node's children.
  int children_handed_out = 0;
  // Counts down on every attribute write of the whole tree; the write that finds it at 0 fails
  // with 0x1703E9. Negative: never.
  std::shared_ptr<int> writes_before_failure = std::make_shared<int>(-1);
  std::shared_ptr<std::uint64_t> next_id = std::make_shared<std::uint64_t>(1);

  std::shared_ptr<FakeNode> AddChild();
  const FakeAttribute* Find(std::uint32_t id, bool resident) const;
};

std::unique_ptr<ArchiveApi::Item> MakeFakeItem(std::shared_ptr<FakeNode> node);

// A new child of `parent` with the item header of `uid` at `rank`.
std::shared_ptr<FakeNode> AddItem(FakeNode& parent, const AppBackup::ItemUid& uid,
                                  std::uint32_t rank);
// A resident attribute holding `record`.
void AddAttribute(FakeNode& node, std::uint32_t id, const std::vector<std::uint8_t>& record);
// A whole property value (kind 0xC4) of name id `name_id` at `rank`.
void AddProperty(FakeNode& node, std::uint32_t rank, std::uint16_t name_id,
                 const AppBackup::PropertyValueType& value);

// An archive whose root is `root`.
class FakeArchive : public ArchiveApi::Archive {
 public:
  FakeArchive();
  std::shared_ptr<FakeNode> root;

  std::uint64_t GetId() override { return 0; }
  std::unique_ptr<ArchiveApi::Item> CreateSubitem() override;
  std::unique_ptr<ArchiveApi::Item> CreateLinkedSubitem(std::uint64_t, std::uint16_t) override;
  std::unique_ptr<ArchiveApi::Item> GetLinkedItem(std::uint16_t) override;
  std::unique_ptr<ArchiveApi::Item> GetRootLinkedItem() override;
  std::unique_ptr<ArchiveApi::Item> FindSubitem(std::uint64_t id) override;
  std::unique_ptr<ArchiveApi::ItemEnumerator> EnumLinkedFromItems(std::uint16_t, bool) override;
  std::unique_ptr<ArchiveApi::ItemEnumerator> EnumLinkedToItems(std::uint16_t, bool) override;
  void WriteAttribute(std::uint32_t, std::uint32_t, const void*, std::uint32_t) override;
  void DeriveNonresidentAttributes(ArchiveApi::Item&) override;
  void ResetAttribute(std::uint32_t, std::uint32_t) override;
  void AppendAttribute(std::uint32_t, std::uint32_t) override;
  std::uint64_t SetKeyPoint(std::uint64_t) override;
  std::unique_ptr<ArchiveApi::ItemEnumerator> EnumSubitems() override;
  std::unique_ptr<ArchiveApi::AttributeEnumerator> EnumAttributes() override;
  void InvalidateItem() override;
  bool IsItemInvalidated() override { return false; }
  bool IsItemPartiallyBroken() override { return false; }
  void Close() override {}
  std::unique_ptr<ArchiveApi::Item> Clone() override;
  ArchiveApi::ArchiveOptions& GetOptions() override;
  void Save() override {}
  std::unique_ptr<ArchiveApi::Item> GetRootItem() override;
  void MemorizeItem(ArchiveApi::Item&) override;
  std::unique_ptr<ArchiveApi::Item> GetMemorizedItem(std::uint64_t) override;
  std::unique_ptr<ArchiveApi::ItemEnumerator> EnumSlices() override;
  std::recursive_mutex* GetMutex() override { return nullptr; }

 private:
  std::unique_ptr<ArchiveApi::Item> face_;
};

}  // namespace archive2_testing
