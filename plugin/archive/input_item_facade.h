// The public, read-only face of an item read back from an archive, and its enumerators: children
// (invalidated ones skipped, or all of them), and attributes, which also read the current
// attribute's data. Every writing operation is refused with 0x1703E9. A face and its enumerators
// keep the input item alive; one enumerator is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/archive/archive_item.h"
#include "plugin/archive/internal/read/input_item_impl.h"

namespace ArchiveApi {

inline constexpr uint32_t kDeduplicatedAttributeBit = 0x800000;

// 0x1703E9 with `operation` as the site's function: what a read-only face answers to a change.
[[noreturn]] void RefuseReadOnly(const char* operation);

// One block of the data or hash lists an attribute enumerator fills.
struct BlockLocation {
  uint64_t unit_offset;
  uint64_t offset_in_unit;
  uint64_t unit_size;
  friend bool operator==(const BlockLocation&, const BlockLocation&) = default;
};

// Attributes of one kind. Until the first `MoveNext` answers true, and again after the last one,
// every data operation is 0x1703E9.
class InputAttributeEnumerator : public AttributeEnumerator {
 public:
  // `Next` of the public face: `MoveNext`, then the id and kind of the current attribute.
  bool Next(uint32_t& id, uint32_t& kind) override;
  virtual bool MoveNext() = 0;
  virtual uint32_t GetId() = 0;
  virtual uint32_t GetKind() = 0;
  virtual uint64_t Size() = 0;
  virtual uint32_t Read(void* buffer, uint32_t count) = 0;
  // The new read position (resident values) or the bytes skipped (nonresident data).
  virtual uint64_t Skip(uint64_t count) = 0;
  // Where reading goes on: resident values at min(offset, size); nonresident data at the nearest
  // key point at or before a non-zero offset, else at 0.
  virtual uint64_t SetStreamToKeyPoint(uint64_t offset) = 0;
  virtual void GetDataBlocks(std::vector<BlockLocation>& blocks) = 0;
  virtual void GetHashBlocks(std::vector<BlockLocation>& blocks) = 0;
  // The leading bytes of `buffer`, taken as the data at block start `offset`, that match whole
  // stored blocks; 0 without hashes or off a block start. Resident values: 0x1703E9.
  virtual uint32_t Check(uint64_t offset, const void* buffer, uint32_t length) = 0;
  // At a block start its size; inside a block the distance from its start; 0 without hashes.
  virtual uint32_t GetCheckDataSize(uint64_t offset) = 0;
};

// Kind 0 (bit 0x800000 ignored): the resident values; any other kind: the nonresident data, of
// the kind-2 prototype when the item has one.
std::unique_ptr<InputAttributeEnumerator> CreateInputAttributeEnumerator(
    std::shared_ptr<InputItemImpl> item, uint32_t kind);

class InputItemFacade : public Item {
 public:
  explicit InputItemFacade(std::shared_ptr<InputItemImpl> item) : item_(std::move(item)) {}

  uint64_t GetId() override { return item_->GetId(); }
  std::unique_ptr<Item> CreateSubitem() override;
  std::unique_ptr<Item> CreateLinkedSubitem(uint64_t linked_item_id, uint16_t policy) override;
  std::unique_ptr<Item> GetLinkedItem(uint16_t policy) override;
  std::unique_ptr<Item> GetRootLinkedItem() override;
  std::unique_ptr<Item> FindSubitem(uint64_t id) override;
  // The reading archive's walks of `policy` over this item, as items. An item nobody holds open
  // is opened by id alone: its id, children and state, without its record's values.
  std::unique_ptr<ItemEnumerator> EnumLinkedFromItems(uint16_t policy,
                                                      bool skip_invalidated) override;
  std::unique_ptr<ItemEnumerator> EnumLinkedToItems(uint16_t policy,
                                                    bool skip_invalidated) override;
  void WriteAttribute(uint32_t id, uint32_t kind, const void* data, uint32_t length) override;
  void DeriveNonresidentAttributes(Item& source) override;
  void ResetAttribute(uint32_t id, uint32_t kind) override;
  void AppendAttribute(uint32_t id, uint32_t kind) override;
  uint64_t SetKeyPoint(uint64_t position) override;
  // Children that are not invalidated.
  std::unique_ptr<ItemEnumerator> EnumSubitems() override;
  // The resident values, then the nonresident data.
  std::unique_ptr<AttributeEnumerator> EnumAttributes() override;
  void InvalidateItem() override { item_->InvalidateItem(); }
  bool IsItemInvalidated() override { return item_->IsItemInvalidated(); }
  bool IsItemPartiallyBroken() override { return item_->IsPartiallyBroken(); }
  void Close() override {}
  std::unique_ptr<Item> Clone() override { return std::make_unique<InputItemFacade>(item_); }

  // Every child, invalidated ones included.
  std::unique_ptr<ItemEnumerator> EnumAllSubitems();
  std::unique_ptr<InputAttributeEnumerator> EnumAttributes(uint32_t kind) {
    return CreateInputAttributeEnumerator(item_, kind);
  }
  const std::shared_ptr<InputItemImpl>& GetInputItem() const { return item_; }

 private:
  std::shared_ptr<InputItemImpl> item_;
};

// None for no item.
std::unique_ptr<Item> MakeInputItemFacade(std::shared_ptr<InputItemImpl> item);

// Yields nothing; asking it for more than that is not what it is for.
class EmptyItemEnumerator : public ItemEnumerator {
 public:
  std::unique_ptr<Item> Next() override { return nullptr; }
};

}  // namespace ArchiveApi
