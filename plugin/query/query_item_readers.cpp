/*
 * Wraps item readers so that callers see fewer properties or fewer items. One wrapper erases names
 * from the maps it reads; the other tests the rank of each child and wraps those it accepts with
 * the same predicate, so the filter follows the caller down the tree. The start item's own rank is
 * tested once, before it is wrapped.
 */
#include "plugin/query/query_item_readers.h"

#include <utility>

#include "plugin/items/filter_enumerator.h"
#include "plugin/items/item_delegates.h"
#include "plugin/items/transforming_enumerators.h"

namespace AppBackup {
namespace {

using RankPredicate = std::shared_ptr<const Predicate<std::uint32_t>>;

class AttributeFilteringItemReader : public ItemReaderDelegate {
 public:
  AttributeFilteringItemReader(ItemReaderPtr reader, std::set<std::string> names)
      : ItemReaderDelegate(std::move(reader)), names_(std::move(names)) {}

  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override {
    Target().ReadProperties(rank, holder);
    // With no names to remove, the wrapped reader's map is passed on as it is, even when shared.
    if (holder == nullptr || names_.empty()) return;
    // The wrapped reader may share its map (a cache); the caller gets one of its own.
    if (holder.use_count() != 1) holder = std::make_shared<PropertyMap>(*holder);
    for (const std::string& name : names_) holder->erase(name);
  }

 private:
  const std::set<std::string> names_;
};

class FilteringByRanksItemReader : public ItemReaderDelegate {
 public:
  FilteringByRanksItemReader(ItemReaderPtr reader, RankPredicate predicate)
      : ItemReaderDelegate(std::move(reader)), predicate_(std::move(predicate)) {}

  ItemReaderPtr FindChild(const ItemUid& uid) const override {
    ItemReaderPtr child = Target().FindChild(uid);
    // A rejected child is never handed out, so its descendants cannot be reached: with ranks {1,
    // 3}, a rank 3 item under a rank 2 parent is lost with that parent.
    if (child == nullptr || !predicate_->Test(child->GetRank())) return nullptr;
    return std::make_shared<FilteringByRanksItemReader>(std::move(child), predicate_);
  }

  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override {
    // The lambdas capture a copy of the shared pointer instead of `this`, so the enumerator stays
    // valid after this reader is gone.
    const RankPredicate& predicate = predicate_;
    auto accept = [predicate](const ItemReaderPtr& child) {
      return predicate->Test(child->GetRank());
    };
    auto wrap = [predicate](const ItemReaderPtr& child) -> ItemReaderPtr {
      return std::make_shared<FilteringByRanksItemReader>(child, predicate);
    };
    using Filter = Detail::FilteringDataEnumerator<ItemReaderPtr, decltype(accept)>;
    // Filtering comes before wrapping, so no wrapper is made for a child that is then dropped.
    auto filtered = std::make_unique<Filter>(
        PointerVariant<ItemReaderEnumerator>::Owned(Target().GetChildren()), std::move(accept));
    return std::make_unique<
        Detail::UnaryTransformingDataEnumerator<ItemReaderPtr, ItemReaderPtr, decltype(wrap)>>(
        PointerVariant<ItemReaderEnumerator>::Owned(std::move(filtered)), std::move(wrap));
  }

 private:
  const RankPredicate predicate_;
};

}  // namespace

std::unique_ptr<Predicate<std::uint32_t>> CreateSetIndicator(const std::set<std::uint32_t>& ranks) {
  return std::make_unique<Detail::SetIndicator<std::uint32_t>>(ranks);
}

std::unique_ptr<ItemReader> CreateAttributeFilteringItemReader(ItemReaderPtr reader,
                                                               std::set<std::string> names) {
  return std::make_unique<AttributeFilteringItemReader>(std::move(reader), std::move(names));
}

bool ApplyRankFilter(ItemReaderPtr& reader, const Core::Optional<std::set<std::uint32_t>>& ranks) {
  if (reader == nullptr) return false;
  if (ranks.IsEmpty() || ranks.Get().empty()) return true;
  RankPredicate predicate = CreateSetIndicator(ranks.Get());
  // The wrapper tests children and never itself, so the start item has to be checked here.
  if (!predicate->Test(reader->GetRank())) {
    reader.reset();
    return false;
  }
  reader = std::make_shared<FilteringByRanksItemReader>(std::move(reader), std::move(predicate));
  return true;
}

}  // namespace AppBackup
