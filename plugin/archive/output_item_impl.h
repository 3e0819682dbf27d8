// `OutputItemImpl`: the public `Item` face of an item being written. It holds the item and its
// parent (so the parent stays in use while a child is open) and lets go of both when destroyed.
// Attribute kinds carry bit 23 for values stored once by key: it moves into the attribute id the
// output item sees. What an item being written cannot answer (its links, sub-items and attributes
// read back, its break state) is refused with 0x1703E9.
#pragma once

#include "plugin/archive/archive_item.h"
#include "plugin/archive/output_archive.h"

namespace ArchiveApi {

class OutputItemImpl : public Item {
 public:
  OutputItemImpl(ItemHandle item, ItemHandle parent);

  uint64_t GetId() override { return item_->GetId(); }
  std::unique_ptr<Item> CreateSubitem() override;
  std::unique_ptr<Item> CreateLinkedSubitem(uint64_t linked_item_id, uint16_t policy) override;
  std::unique_ptr<Item> GetLinkedItem(uint16_t policy) override;
  std::unique_ptr<Item> GetRootLinkedItem() override;
  std::unique_ptr<Item> FindSubitem(uint64_t id) override;
  std::unique_ptr<ItemEnumerator> EnumLinkedFromItems(uint16_t policy,
                                                      bool skip_invalidated) override;
  std::unique_ptr<ItemEnumerator> EnumLinkedToItems(uint16_t policy,
                                                    bool skip_invalidated) override;
  void WriteAttribute(uint32_t id, uint32_t kind, const void* data, uint32_t length) override;
  void DeriveNonresidentAttributes(Item& source) override;
  void ResetAttribute(uint32_t id, uint32_t kind) override;
  void AppendAttribute(uint32_t id, uint32_t kind) override;
  void SetKeyPoint(uint64_t position) override { item_->SetKeyPoint(position); }
  std::unique_ptr<ItemEnumerator> EnumSubitems() override;
  std::unique_ptr<AttributeEnumerator> EnumAttributes() override;
  // Recorded in the archive's invalidation support.
  void InvalidateItem() override;
  bool IsItemInvalidated() override;
  bool IsItemPartiallyBroken() override;
  void Close() override { item_->Close(); }
  // Another face on the same item and parent.
  std::unique_ptr<Item> Clone() override;

 private:
  std::unique_ptr<Item> Wrap(ItemHandle child);

  // The parent is declared first so that the item lets go before it.
  ItemHandle parent_;
  ItemHandle item_;
};

}  // namespace ArchiveApi
