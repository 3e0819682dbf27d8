// The public faces of archive items and archives, shared by every item and archive of the engine
// (items being written, items read back, the archive objects). The virtual order below is fixed:
// faces of other modules call through it, so new operations go behind the last one, in the
// implementing class. Items and enumerators returned are owned by the caller. One thread at a
// time per archive; refused operations throw 0x1703E9.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "plugin/archive/block/archive_options.h"

namespace ArchiveApi {

class Item;

// Yields items until it answers null.
class ItemEnumerator {
 public:
  virtual ~ItemEnumerator() = default;
  virtual std::unique_ptr<Item> Next() = 0;
};

// Yields an item's attributes until it answers false.
class AttributeEnumerator {
 public:
  virtual ~AttributeEnumerator() = default;
  // The attribute's id and kind (0 resident, 1 nonresident; bit 23 for a deduplicated value).
  virtual bool Next(uint32_t& id, uint32_t& kind) = 0;
};

class Item {
 public:
  virtual ~Item() = default;

  virtual uint64_t GetId() = 0;
  virtual std::unique_ptr<Item> CreateSubitem() = 0;
  virtual std::unique_ptr<Item> CreateLinkedSubitem(uint64_t linked_item_id, uint16_t policy) = 0;
  // Empty when the item has no link of that policy.
  virtual std::unique_ptr<Item> GetLinkedItem(uint16_t policy) = 0;
  // The end of the chain of policy-1 links that starts at this item.
  virtual std::unique_ptr<Item> GetRootLinkedItem() = 0;
  virtual std::unique_ptr<Item> FindSubitem(uint64_t id) = 0;
  virtual std::unique_ptr<ItemEnumerator> EnumLinkedFromItems(uint16_t policy,
                                                              bool skip_invalidated) = 0;
  virtual std::unique_ptr<ItemEnumerator> EnumLinkedToItems(uint16_t policy,
                                                            bool skip_invalidated) = 0;
  // `kind` without bit 23 non-zero: nonresident data; bit 23: a value stored once by its key.
  virtual void WriteAttribute(uint32_t id, uint32_t kind, const void* data, uint32_t length) = 0;
  virtual void DeriveNonresidentAttributes(Item& source) = 0;
  virtual void ResetAttribute(uint32_t id, uint32_t kind) = 0;
  virtual void AppendAttribute(uint32_t id, uint32_t kind) = 0;
  // The key point recorded.
  virtual uint64_t SetKeyPoint(uint64_t position) = 0;
  virtual std::unique_ptr<ItemEnumerator> EnumSubitems() = 0;
  virtual std::unique_ptr<AttributeEnumerator> EnumAttributes() = 0;
  virtual void InvalidateItem() = 0;
  virtual bool IsItemInvalidated() = 0;
  virtual bool IsItemPartiallyBroken() = 0;
  virtual void Close() = 0;
  virtual std::unique_ptr<Item> Clone() = 0;
};

class Archive : public Item {
 public:
  virtual ArchiveOptions& GetOptions() = 0;
  virtual void Save() = 0;
  virtual std::unique_ptr<Item> GetRootItem() = 0;
  virtual void MemorizeItem(Item& item) = 0;
  // Empty when nobody memorized the id.
  virtual std::unique_ptr<Item> GetMemorizedItem(uint64_t id) = 0;
  virtual std::unique_ptr<ItemEnumerator> EnumSlices() = 0;
  virtual std::recursive_mutex* GetMutex() = 0;
};

// The end of the item's policy-1 link chain.
inline std::unique_ptr<Item> GetRootLinkedItemOf(Item& item) { return item.GetRootLinkedItem(); }

}  // namespace ArchiveApi
