/*
 * Applies the rules on unfinished items while a tree is read. CommonRootItemReader passes each
 * root child through IsShownRootChild and then WrapRootChild, for lookup by uid and for listing
 * alike, so both paths agree on what exists. The filtering and always-clean wrappers wrap the
 * children they hand out in turn, so the choice made at the root follows the caller down the tree.
 * IsItemDirty judges the stored properties, and its answer is carried along as a plain flag.
 */
#include "plugin/items/dirty_state_readers.h"

#include <utility>

#include "plugin/foundation/errors/trace.h"
#include "plugin/items/filter_enumerator.h"
#include "plugin/items/internal/writable_properties.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/session_item_wrappers.h"
#include "plugin/items/session_items.h"
#include "plugin/items/transforming_enumerators.h"
#include "plugin/values/property_value_conversions.h"

namespace AppBackup {
namespace {

bool IsNamedSession(const ItemUid& uid) {
  return uid.item_type == kSessionItemType && uid.name == kSessionItemName;
}

// An absent mask gives false here, as if no bit were set. Where absent has to mean "show
// everything", the caller tests IsEmpty first, as IsShownRootChild does.
bool Has(const Core::Optional<std::uint32_t>& mask, std::uint32_t bit) {
  return mask.HasValue() && (mask.Get() & bit) != 0;
}

template <class Function>
std::unique_ptr<ItemReaderEnumerator> Transformed(std::unique_ptr<ItemReaderEnumerator> source,
                                                  Function function) {
  using Transforming =
      Detail::UnaryTransformingDataEnumerator<ItemReaderPtr, ItemReaderPtr, Function>;
  return std::make_unique<Transforming>(
      Detail::EnumeratorHolder<ItemReaderPtr>::Owned(std::move(source)), std::move(function));
}

template <class Predicate>
std::unique_ptr<ItemReaderEnumerator> Filtered(std::unique_ptr<ItemReaderEnumerator> source,
                                               Predicate predicate) {
  using Filtering = Detail::FilteringDataEnumerator<ItemReaderPtr, Predicate>;
  return std::make_unique<Filtering>(
      Detail::EnumeratorHolder<ItemReaderPtr>::Owned(std::move(source)), std::move(predicate));
}

struct WrapClean {
  ItemReaderPtr operator()(const ItemReaderPtr& child) const {
    // A lookup that finds nothing passes through as null instead of becoming a wrapper around
    // null.
    if (child == nullptr) return nullptr;
    return std::make_shared<AlwaysCleanItemReader>(child);
  }
};

// Below an item whose dirtiness is `parent_dirty`: the child as shown, or null when hidden.
struct WrapFiltering {
  ItemReaderPtr operator()(const ItemReaderPtr& child) const {
    // Must come before IsItemDirty, which dereferences the item.
    if (child == nullptr) return nullptr;
    const bool dirty = IsItemDirty(child);
    // The child's own state becomes parent_dirty one level down. Below a dirty item a clean child
    // is shown, yet it hides its own dirty children again.
    if (dirty && !parent_dirty) return nullptr;
    return std::make_shared<DirtyChildrenFilteringItemReader>(child, dirty);
  }
  bool parent_dirty;
};

}  // namespace

bool IsItemDirty(const ItemReaderPtr& item) {
  const std::uint32_t rank = item->GetRank();
  if (!item->HasAttributes(rank)) return true;
  PropertyMapHolder properties;
  item->ReadProperties(rank, properties);
  const auto state = properties->find(kItemDirtyStateProperty);
  // A stored state outranks the size: false without a size is clean, true with a size is dirty.
  // Only when no state is stored does the size decide.
  if (state != properties->end()) {
    bool dirty = false;
    ExtractPropertyValue(state->second, dirty);
    return dirty;
  }
  return !properties->contains(kTotalSizeProperty);
}

bool IsIncompleteSession(const ItemReaderPtr& item) {
  return IsNamedSession(item->GetUid()) && !IsSessionItem(*item);
}

bool IsShownRootChild(const ItemReaderPtr& child, const Core::Optional<std::uint32_t>& mask) {
  // Absent differs from 0: absent shows every child, while 0 hides both dirty items and incomplete
  // sessions.
  if (mask.IsEmpty()) return true;
  // Both conditions must hold, so a dirty incomplete session needs mask 3. With mask 1 it passes
  // the first test but fails the second, as 1 & 2 is 0. A set bit also skips the matching check
  // and its reads.
  return (Has(mask, kShowDirtyItems) || !IsItemDirty(child)) &&
         (Has(mask, kShowIncompleteSessions) || !IsIncompleteSession(child));
}

// The child must not be null. Wrappers go on from the inside out: session, dirty state, blob
// conversion, so each later one sees what the earlier ones report.
ItemReaderPtr WrapRootChild(const ItemReaderPtr& child, const RootReaderSettings& settings) {
  ItemReaderPtr result = child;
  bool converts_blob_meta = false;
  // An incomplete session let in by bit 2 has no session information to read; trying would only
  // trace a warning for an expected state.
  if (IsNamedSession(child->GetUid()) &&
      !(Has(settings.ReaderMask, kShowIncompleteSessions) && IsIncompleteSession(child))) {
    try {
      // Reading comes before wrapping: if it throws, result is still the stored child and the flag
      // is still false, so neither the session wrapper nor the conversion is applied. Errors of
      // other types than Common::Error pass to the caller.
      converts_blob_meta = ReadSessionInfo(*child, false).Flag;
      result = std::make_shared<CommonSessionItemReader>(child);
    } catch (const Common::Error& error) {
      // One damaged session must not hide the other backups: show it as it is stored.
      TraceErrorAsWarning(error);
    }
  }
  // With bit 1 set neither branch applies, so dirty descendants stay visible as stored.
  if (settings.ReaderMask.IsEmpty()) {
    result = std::make_shared<AlwaysCleanItemReader>(std::move(result));
  } else if (!Has(settings.ReaderMask, kShowDirtyItems)) {
    result =
        std::make_shared<DirtyChildrenFilteringItemReader>(std::move(result), IsItemDirty(child));
  }
  // Needs an old client and a newer storage: client 2 with storage 3 converts, client 3 or storage
  // 2 does not. A storage version of 0, meaning none reported, never converts.
  if (converts_blob_meta && settings.ClientArchiveVersion <= 2 &&
      settings.StorageArchiveVersion > 2) {
    result = std::make_shared<ConvertingBlobMetaRankItemReader>(std::move(result));
  }
  return result;
}

CommonRootItemReader::CommonRootItemReader(ItemReaderPtr root, const RootReaderSettings& settings)
    : ItemReaderDelegate(std::move(root)), settings_(settings) {}

ItemReaderPtr CommonRootItemReader::FindChild(const ItemUid& uid) const {
  ItemReaderPtr child = Target().FindChild(uid);
  // A hidden child looks the same to the caller as a missing one.
  if (child == nullptr || !IsShownRootChild(child, settings_.ReaderMask)) return nullptr;
  return WrapRootChild(child, settings_);
}

std::unique_ptr<ItemReaderEnumerator> CommonRootItemReader::GetChildren() const {
  // The lambdas capture copies rather than this, so they stay valid if the enumerator outlives the
  // reader.
  const RootReaderSettings settings = settings_;
  // Filtering runs before wrapping, so visibility is judged on the stored child and hidden
  // children are never wrapped.
  auto shown =
      Filtered(Target().GetChildren(), [mask = settings.ReaderMask](const ItemReaderPtr& child) {
        return IsShownRootChild(child, mask);
      });
  return Transformed(std::move(shown), [settings](const ItemReaderPtr& child) {
    return WrapRootChild(child, settings);
  });
}

DirtyChildrenFilteringItemReader::DirtyChildrenFilteringItemReader(ItemReaderPtr item, bool dirty)
    : ItemReaderDelegate(std::move(item)), dirty_(dirty) {}

void DirtyChildrenFilteringItemReader::ReadProperties(std::uint32_t rank,
                                                      PropertyMapHolder& holder) const {
  Target().ReadProperties(rank, holder);
  // Only a clean item is marked, and only at its own rank; other ranks pass through unchanged.
  if (rank != Target().GetRank() || dirty_) return;
  // An item that stores its state is left as it is. The mark goes to items found clean by their
  // size alone: one with just a total size gains it, one with a stored state of false does not.
  if (holder != nullptr && holder->contains(kItemDirtyStateProperty)) return;
  Detail::MakeWritable(holder)[kItemRecoveredProperty] = true;
}

ItemReaderPtr DirtyChildrenFilteringItemReader::FindChild(const ItemUid& uid) const {
  return WrapFiltering{dirty_}(Target().FindChild(uid));
}

std::unique_ptr<ItemReaderEnumerator> DirtyChildrenFilteringItemReader::GetChildren() const {
  // The order is the reverse of the root reader's: WrapFiltering reports a hidden child as null,
  // so the nulls can be dropped only after it has run.
  return Filtered(Transformed(Target().GetChildren(), WrapFiltering{dirty_}),
                  [](const ItemReaderPtr& child) { return child != nullptr; });
}

void AlwaysCleanItemReader::ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const {
  Target().ReadProperties(rank, holder);
  // Written after the target's read, so it replaces a stored state of true.
  if (rank == Target().GetRank()) Detail::MakeWritable(holder)[kItemDirtyStateProperty] = false;
}

ItemReaderPtr AlwaysCleanItemReader::FindChild(const ItemUid& uid) const {
  return WrapClean()(Target().FindChild(uid));
}

std::unique_ptr<ItemReaderEnumerator> AlwaysCleanItemReader::GetChildren() const {
  return Transformed(Target().GetChildren(), WrapClean());
}

}  // namespace AppBackup
