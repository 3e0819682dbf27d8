/*
 * Gives fixed answers for an archive that holds nothing but a root, and provides an item whose
 * children and resident attributes are handed in by the caller. Lookups of other ids give null and
 * enumerations have no ids to offer. Children are walked with a position: reset it, move it, and
 * read the id only while the move returned true. Adding children later or opening one throws an
 * invalid usage error.
 */
#include "plugin/archive/testing/empty_input_archive.h"

#include "plugin/archive/block/archive_errors.h"
#include "plugin/foundation/errors/error.h"

namespace archive_testing {
namespace {

using namespace ArchiveApi;

constexpr uint64_t kSiteConstant = 0x7A1E53C9B20D4F86;

class NoIds : public ItemIdEnumerator {
 public:
  // The end marker comes from the first call on, so there is no id to visit.
  uint64_t NextId() override { return kNoItemId; }
};

class NoLinks : public LinkHelper {
 public:
  bool IsNewItem(uint64_t) override { return false; }
  TinyPosition ToTiny(uint64_t) override { return {}; }
};

class NothingInvalidated : public InvalidateItemsSupp {
 public:
  // The request is dropped: `IsItemInvalidated` still answers 0 for that id afterwards.
  void InvalidateItem(uint64_t) override {}
  uint8_t IsItemInvalidated(uint64_t) override { return 0; }
  void SetAttributesCount(uint64_t, uint32_t, uint32_t) override {}
  // The output pointer is left untouched, so a caller has to go by the returned false.
  bool GetAttributesCount(uint64_t, uint32_t, uint32_t*) override { return false; }
  bool MayHaveInvalidatedItems() override { return false; }
};

}  // namespace

EmptyInputArchive::EmptyInputArchive()
    : storage_(std::make_shared<SerializableOptimizedKeyValueStorage>()),
      root_(std::make_shared<ListedInputItem>(kItemIdRoot, kNoItemId)),
      links_(std::make_unique<NoLinks>()),
      invalidation_(std::make_unique<NothingInvalidated>()) {}

LinkHelper& EmptyInputArchive::GetLinkSupport() { return *links_; }

InvalidateItemsSupp& EmptyInputArchive::GetInvalidateSupp() { return *invalidation_; }

// The root is made once, so this and `FindLoadedItem` hand out the same object. The parent id is
// ignored.
std::shared_ptr<InputItem> EmptyInputArchive::GetItem(uint64_t item_id, uint64_t) {
  return item_id == kItemIdRoot ? root_ : nullptr;
}

std::shared_ptr<InputItem> EmptyInputArchive::FindLoadedItem(uint64_t item_id) {
  return item_id == kItemIdRoot ? root_ : nullptr;
}

std::shared_ptr<InputItem> EmptyInputArchive::OpenChild(InputItem&, const ChildPosition&) {
  throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
}

std::unique_ptr<ItemIdEnumerator> EmptyInputArchive::CreateItemIdSetEnumerator(uint64_t) {
  return std::make_unique<NoIds>();
}

std::unique_ptr<ItemIdEnumerator> EmptyInputArchive::EnumLinkedFromItems(uint64_t, uint16_t, bool) {
  return std::make_unique<NoIds>();
}

ListedInputItem::ListedInputItem(uint64_t id, uint64_t parent_id, std::vector<uint64_t> children,
                                 std::vector<ResidentRecord> resident)
    : id_(id),
      parent_id_(parent_id),
      children_(std::move(children)),
      resident_(std::move(resident)) {}

void ListedInputItem::AddChildren(std::unique_ptr<InputChildren>) {
  throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
}

void ListedInputItem::AddChild(uint64_t, InputStream*) {
  throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
}

// The cursor counts children from 0; none before the first move.
bool ListedInputItem::MoveNextChild(ChildPosition& position) {
  // An unset cursor becomes 0, a set one goes up by one. With two children the moves give 0 and 1
  // with true, then 2 with false, and the cursor stays past the end.
  position.stream_cursor = position.stream_cursor ? *position.stream_cursor + 1 : 0;
  return *position.stream_cursor < children_.size();
}

bool ListedInputItem::HasChildAt(const ChildPosition& position) {
  // The cursor is tested for a value first, since before the first move there is none to compare.
  return position.stream_cursor && *position.stream_cursor < children_.size();
}

uint64_t ListedInputItem::GetChildId(const ChildPosition& position) {
  // Guards the index below, both before the first move and after the last child.
  if (!HasChildAt(position)) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return children_[*position.stream_cursor];
}

bool ListedInputItem::GetNonresidentHashLocation(uint64_t& position, uint32_t& raw_size) {
  // Both outputs are set although the answer is false, so the caller's variables hold no old
  // values.
  position = ~uint64_t{0};
  raw_size = 0;
  return false;
}

}  // namespace archive_testing
