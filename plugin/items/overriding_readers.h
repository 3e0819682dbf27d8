// Two item reader decorators that change what a reader reports without touching the storage.
//
// `AttributesOverridingItemReader` lays a property map over one rank of an item: the item has
// attributes there, and its properties there are the wrapped reader's with the map's entries
// added or replaced (links get "ActualUid" and "IsReference" at rank 0x10000 this way). Children
// are the wrapped reader's, unchanged.
// `VersionPropagator` makes an item and every descendant reached through it report one backup
// time in their uids; everything else is the wrapped reader's.
//
// Both are immutable and share the wrapped reader; errors of the wrapped reader pass through.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/items/item_delegates.h"

namespace AppBackup {

class AttributesOverridingItemReader : public ItemReaderDelegate {
 public:
  AttributesOverridingItemReader(ItemReaderPtr wrapped, std::uint32_t rank,
                                 PropertyMapHolder properties);

  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override;
  // The caller always receives a map of its own: neither the overriding map nor one the wrapped
  // reader shares (a cached one) is ever handed out to be changed.
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override;
  bool HasAttributes(std::uint32_t rank) const override;

 private:
  const std::uint32_t rank_;
  const PropertyMapHolder properties_;
};

class VersionPropagator : public ItemReaderDelegate {
 public:
  // Wraps each child the enumeration yields.
  class Version {
   public:
    explicit Version(std::int64_t version) : version_(version) {}
    ItemReaderPtr operator()(const ItemReaderPtr& child) const;

   private:
    std::int64_t version_;
  };

  VersionPropagator(ItemReaderPtr wrapped, std::int64_t version);

  ItemReaderPtr FindChild(const ItemUid& uid) const override;
  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override;
  ItemUid GetUid() const override;

 private:
  const std::int64_t version_;
};

// Takes over the caller's map holder (left empty).
std::unique_ptr<ItemReader> CreateAttributesOverridingItemReader(ItemReaderPtr reader,
                                                                 std::uint32_t rank,
                                                                 PropertyMapHolder&& properties);
std::unique_ptr<ItemReader> CreateVersionPropagator(ItemReaderPtr reader, std::int64_t backup_time);

}  // namespace AppBackup
