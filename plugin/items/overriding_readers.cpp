/*
 * Implements two decorators that alter what a wrapped reader reports. One merges a fixed property
 * map into a single rank at the time of reading and forwards the other ranks. The other replaces
 * the backup time in uids and wraps each child it hands out in a new decorator of the same kind,
 * which is how the change travels down the tree. Their own state is set at construction and stays
 * constant afterwards.
 */
#include "plugin/items/overriding_readers.h"

#include <algorithm>
#include <utility>

#include "plugin/items/transforming_enumerators.h"

namespace AppBackup {

// A null map is replaced by an empty one, so ReadProperties can dereference properties_ without a
// check.
AttributesOverridingItemReader::AttributesOverridingItemReader(ItemReaderPtr wrapped,
                                                               std::uint32_t rank,
                                                               PropertyMapHolder properties)
    : ItemReaderDelegate(std::move(wrapped)),
      rank_(rank),
      properties_(properties != nullptr ? std::move(properties) : std::make_shared<PropertyMap>()) {
}

void AttributesOverridingItemReader::GetAttributeRanks(std::vector<std::uint32_t>& ranks) const {
  Target().GetAttributeRanks(ranks);
  // The rank is appended only when the wrapped reader does not list it, so it appears once: {2, 7}
  // with rank 7 stays as it is, while {0} with rank 7 becomes {0, 7}.
  if (std::find(ranks.begin(), ranks.end(), rank_) == ranks.end()) ranks.push_back(rank_);
}

void AttributesOverridingItemReader::ReadProperties(std::uint32_t rank,
                                                    PropertyMapHolder& holder) const {
  if (rank != rank_) {
    Target().ReadProperties(rank, holder);
    return;
  }
  // Asks first, because reading a rank that an item lacks can raise an error, as NullItemReader
  // does.
  if (!Target().HasAttributes(rank_)) {
    holder = std::make_shared<PropertyMap>(*properties_);
    return;
  }
  PropertyMapHolder wrapped;
  Target().ReadProperties(rank_, wrapped);
  // Copies before merging, since the wrapped reader may have handed out its own cached map. A null
  // result counts as empty.
  auto merged = wrapped != nullptr ? std::make_shared<PropertyMap>(*wrapped)
                                   : std::make_shared<PropertyMap>();
  // The overriding map comes first and the target second: {b: 3, c: 4} over {a: 1, b: 2} gives {a:
  // 1, b: 3, c: 4}.
  OverrideProperties(*properties_, *merged);
  holder = std::move(merged);
}

bool AttributesOverridingItemReader::HasAttributes(std::uint32_t rank) const {
  return rank == rank_ || Target().HasAttributes(rank);
}

ItemReaderPtr VersionPropagator::Version::operator()(const ItemReaderPtr& child) const {
  // Null means that no such child was found; wrapping it would turn a miss into an apparent hit.
  if (child == nullptr) return nullptr;
  return std::make_shared<VersionPropagator>(child, version_);
}

VersionPropagator::VersionPropagator(ItemReaderPtr wrapped, std::int64_t version)
    : ItemReaderDelegate(std::move(wrapped)), version_(version) {}

ItemReaderPtr VersionPropagator::FindChild(const ItemUid& uid) const {
  // The uid goes to the wrapped reader unchanged, so the lookup itself is not affected by the
  // propagated time.
  return Version(version_)(Target().FindChild(uid));
}

std::unique_ptr<ItemReaderEnumerator> VersionPropagator::GetChildren() const {
  using Propagating =
      Detail::UnaryTransformingDataEnumerator<ItemReaderPtr, ItemReaderPtr, Version>;
  return std::make_unique<Propagating>(
      Detail::EnumeratorHolder<ItemReaderPtr>::Owned(Target().GetChildren()), Version(version_));
}

ItemUid VersionPropagator::GetUid() const {
  ItemUid uid = Target().GetUid();
  uid.backup_time = version_;
  return uid;
}

std::unique_ptr<ItemReader> CreateAttributesOverridingItemReader(ItemReaderPtr reader,
                                                                 std::uint32_t rank,
                                                                 PropertyMapHolder&& properties) {
  return std::make_unique<AttributesOverridingItemReader>(std::move(reader), rank,
                                                          std::exchange(properties, nullptr));
}

std::unique_ptr<ItemReader> CreateVersionPropagator(ItemReaderPtr reader,
                                                    std::int64_t backup_time) {
  return std::make_unique<VersionPropagator>(std::move(reader), backup_time);
}

}  // namespace AppBackup
