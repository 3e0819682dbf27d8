// `OutputItemImpl`: the public `Item` face of an item being written. It holds the item and its
// parent (so the parent stays in use while a child is open) and lets go of both when destroyed.
// Attribute kinds carry bit 23 for values stored once by key: it moves into the attribute id the
// output item sees; kind 0 is resident, every other kind nonresident data (a reset or append of a
// kind other than 1 concerns the resident value). Its sub-items come back as
// `RestrictedOutputItem`s, its resident values through an attribute enumerator, its link target
// from the archive it continues. What an item being written cannot answer (linked walks, other
// kinds of attributes, its break state) is refused with 0x1703E9 under the operation's name.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/archive/archive_item.h"
#include "plugin/archive/input_item_facade.h"
#include "plugin/archive/internal/write/output_archive.h"

namespace ArchiveApi {

// The kind proper of an attribute kind word, without the deduplication bit.
inline uint32_t StripResidentFlag(uint32_t kind) { return kind & ~kDeduplicatedResident; }
// The attribute id an output item expects: the kind word's deduplication bit moved into it.
inline uint32_t MergeResidentFlag(uint32_t kind, uint32_t id) {
  return id | (kind & kDeduplicatedResident);
}

class OutputItemImpl : public Item {
 public:
  OutputItemImpl(ItemHandle item, ItemHandle parent);

  uint64_t GetId() override { return item_->GetId(); }
  std::unique_ptr<Item> CreateSubitem() override;
  // A link to the root is reported, then refused by the item.
  std::unique_ptr<Item> CreateLinkedSubitem(uint64_t linked_item_id, uint16_t policy) override;
  // The stored item the link of `policy` names in the archive being continued; none without such
  // a link, or when the target is not an item of that archive (a new archive has none).
  std::unique_ptr<Item> GetLinkedItem(uint16_t policy) override;
  // Not asked of an item being written: reported, then none.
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
  // Answers `position`.
  uint64_t SetKeyPoint(uint64_t position) override;
  // The sub-items created through this item, in creation order, as `RestrictedOutputItem`s.
  std::unique_ptr<ItemEnumerator> EnumSubitems() override;
  // The resident values.
  std::unique_ptr<AttributeEnumerator> EnumAttributes() override { return EnumAttributes(0); }
  // Kind 0 (bit 0x800000 ignored): the resident values; any other kind is 0x1703E9.
  std::unique_ptr<InputAttributeEnumerator> EnumAttributes(uint32_t kind);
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

// The face of a sub-item reached through `OutputItemImpl::EnumSubitems`: its id, its link target
// and another such face; everything else, `Close` included, is 0x1703E9. It does not hold the
// item: valid while the archive keeps it (changed or in use).
class RestrictedOutputItem : public Item {
 public:
  explicit RestrictedOutputItem(OutputItem& item) : item_(item) {}

  uint64_t GetId() override { return item_.GetId(); }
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
  uint64_t SetKeyPoint(uint64_t position) override;
  std::unique_ptr<ItemEnumerator> EnumSubitems() override;
  std::unique_ptr<AttributeEnumerator> EnumAttributes() override;
  void InvalidateItem() override;
  bool IsItemInvalidated() override;
  bool IsItemPartiallyBroken() override;
  void Close() override;
  std::unique_ptr<Item> Clone() override;

 private:
  OutputItem& item_;
};

}  // namespace ArchiveApi
