/*
 * Walks an item tree and records which item stands for each path, as the basis for a repair.
 * `WalkItemTree` drives `ItemTreeScan::Next`, which loads a child, lets `Open` judge it by its
 * resident attributes and, if it is accepted, enters it with the index of its path. Paths are kept
 * as segments that point to a parent entry, so a shared prefix is stored once, and `FullPath`
 * joins them again. The visited ids, paths and parent links live in the caller's `RepairState`, so
 * several scans can add to one state.
 */
#include "plugin/archive/internal/append/item_tree_scan.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/item_tree_walk.h"
#include "plugin/archive/internal/model/input_archive.h"
#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x81EB6D975FC4957B;

// What the walk reads of one item.
struct ScannedItemFacts {
  // Stays true for an item that has neither a name nor an order attribute.
  bool readable = true;
  bool slice = false;
  std::u16string name;
  int64_t order = 0;
};

// A resident value: the bytes after its record's header.
struct ResidentValue {
  const uint8_t* data;
  size_t size;
};

// False for a value that is not the header plus the name it announces.
bool ReadItemName(ResidentValue value, std::u16string& name) {
  if (value.size < kItemNameHeaderBytes) return false;
  const uint32_t length = GetLittleEndian<uint16_t>(value.data);
  // The length counts UTF-16 units, two bytes each: a length of 3 needs the header plus exactly 6
  // bytes.
  if (value.size != kItemNameHeaderBytes + 2 * uint64_t{length}) return false;
  const uint8_t* text = value.data + kItemNameHeaderBytes;
  name.resize(length);
  for (uint32_t i = 0; i < length; ++i) {
    name[i] = static_cast<char16_t>(GetLittleEndian<uint16_t>(text + 2 * i));
  }
  return true;
}

// Unlike a name, a value longer than needed is accepted and only its first eight bytes are read. A
// short value leaves `order` as it was.
bool ReadItemOrder(ResidentValue value, int64_t& order) {
  if (value.size < sizeof order) return false;
  order = GetLittleEndian<int64_t>(value.data);
  return true;
}

// The last value of attribute 16 or 80 decides whether the item is readable.
ScannedItemFacts ReadFacts(InputItemImpl& item) {
  ScannedItemFacts facts;
  for (const ResidentRecord& record : item.GetResidentAttributes()) {
    // The flag bit is masked off so that a deduplicated value reaches the same case as a plain
    // one.
    const uint32_t id = GetLittleEndian<uint32_t>(record.data()) & ~kDeduplicatedResident;
    const ResidentValue value{record.data() + kResidentHeaderBytes,
                              record.size() - kResidentHeaderBytes};
    switch (id) {
      case kItemNameAttribute: {
        std::u16string name;
        facts.readable = ReadItemName(value, name);
        if (facts.readable) facts.name = std::move(name);
        break;
      }
      case kItemOrderAttribute:
        // Replaces the verdict of an earlier name. A malformed name followed by a valid order
        // leaves the item readable but without a name, and `Open` then accepts it only as a slice.
        facts.readable = ReadItemOrder(value, facts.order);
        break;
      case kSliceItemAttribute:
        facts.slice = true;
        break;
      default:
        break;
    }
  }
  return facts;
}

// Records the paths of the items it enters, on the one tree walker (`WalkItemTree`).
class ItemTreeScan {
 public:
  struct Frame {
    // Keeps the object behind `item` alive while its children are walked.
    std::shared_ptr<InputItemImpl> hold;  // none for the walk's first item, which the caller holds
    InputItemImpl* item;
    uint32_t path;  // the index of this item's path, a prefix of every path below it
    ChildPosition position;
  };
  using Step = ItemTreeStep<Frame>;

  ItemTreeScan(RepairState& state, const std::u16string& parent_path) : state_(state) {
    std::u16string base = parent_path;
    // The base always ends in a slash: an empty path becomes "/", "a/b" becomes "a/b/", and "/"
    // stays as it is.
    if (base.empty() || base.back() != u'/') base += u'/';
    base_path_ = FindOrAddPath(RepairPath::kNoParent, std::move(base));
  }

  void Run(InputItemImpl& top) {
    std::optional<Frame> frame = Open(top, base_path_);
    if (frame.has_value()) WalkItemTree(std::move(*frame), *this);
  }

  Step Next(Frame& frame, size_t) {
    if (!frame.item->MoveNextChild(frame.position)) return Step::Leave();
    const uint64_t child_id = frame.item->GetChildId(frame.position);
    // The id is marked before the child is loaded, so a child that is missing or refused is not
    // tried again under another parent. This also ends cycles, as no id is entered twice from
    // here.
    if (!state_.visited_ids.insert(child_id).second) return Step::Skip();
    std::shared_ptr<InputItemImpl> child = frame.item->LoadChild(frame.position);
    if (child == nullptr) return Step::Skip();
    std::optional<Frame> opened = Open(*child, frame.path);
    if (!opened.has_value()) return Step::Skip();
    state_.parent_ids.try_emplace(child->GetId(), frame.item->GetId());
    // Moved last, because the line above still needs `child`. The raw pointer in the frame stays
    // valid, since the object itself does not move.
    opened->hold = std::move(child);
    return Step::Enter(std::move(*opened));
  }

 private:
  uint32_t FindOrAddPath(uint32_t parent, std::u16string segment) {
    // The index stored for a new key is the current size of `paths`, so the entry must be appended
    // below before anything else is added.
    const auto [found, added] = state_.path_index.try_emplace(
        {parent, segment}, static_cast<uint32_t>(state_.paths.size()));
    if (!added) return found->second;
    const uint32_t parent_length =
        parent == RepairPath::kNoParent ? 0 : state_.paths[parent].length;
    // Length of the full path up to and including this segment: "docs/" below "/" gives 1 + 5 = 6.
    // `FullPath` uses it to place the segment.
    const auto length = static_cast<uint32_t>(parent_length + segment.size());
    state_.paths.push_back({parent, std::move(segment), length, kNoItemId, 0, 0});
    return found->second;
  }

  // The frame of `item` when it is walked further; `parent_path` is its parent's path.
  std::optional<Frame> Open(InputItemImpl& item, uint32_t parent_path) {
    uint32_t path = parent_path;
    if (item.GetId() != kItemIdRoot) {
      const ScannedItemFacts facts = ReadFacts(item);
      // Refusing an item leaves out everything below it on this route. A slice may lack a name;
      // other items may not.
      if (!facts.readable || (!facts.slice && facts.name.empty())) return std::nullopt;
      // A slice without a name keeps its parent's path, so it competes for that entry and its
      // children appear directly below the parent.
      if (!facts.name.empty()) path = FindOrAddPath(parent_path, facts.name + u'/');
      Record(item, facts.order, path, state_.paths[parent_path].length);
    }
    Frame frame{nullptr, &item, path, {}};
    item.ResetChildPosition(frame.position);
    return frame;
  }

  void Record(InputItemImpl& item, int64_t order, uint32_t path, uint32_t parent_length) {
    RepairPath& entry = state_.paths[path];
    // The first item to claim a path gets it, even if it is partially broken. A later one replaces
    // it only with a strictly higher order and when not broken itself: against order 5, another 5
    // loses and a 7 wins.
    if (entry.item_id != kNoItemId && (entry.order >= order || item.IsPartiallyBroken())) return;
    entry.item_id = item.GetId();
    entry.parent_path_length = parent_length;
    entry.order = order;
  }

  RepairState& state_;
  uint32_t base_path_ = 0;
};

}  // namespace

// An entry alone is not enough, since the base path is added before any item has claimed it.
bool RepairState::HasRecordedPath() const {
  for (const RepairPath& path : paths) {
    if (path.item_id != kNoItemId) return true;
  }
  return false;
}

// Fills a buffer from the end towards the front. For "/docs/a/" the lengths are 8, 6 and 1, so
// "a/" goes to offset 6, "docs/" to 1 and "/" to 0. An index out of range throws from `at`.
std::u16string RepairState::FullPath(uint32_t index) const {
  std::u16string full(paths.at(index).length, u'\0');
  for (uint32_t at = index; at != RepairPath::kNoParent; at = paths[at].parent) {
    const RepairPath& path = paths[at];
    full.replace(path.length - path.segment.size(), path.segment.size(), path.segment);
  }
  return full;
}

// Returns the ids from the topmost known ancestor down to `item_id`; an id without a parent link
// gives a chain of itself alone.
std::vector<uint64_t> RepairState::IdChain(uint64_t item_id) const {
  std::vector<uint64_t> chain{item_id};
  // Each walked item has one parent link; the bound only guards against a caller's own links.
  for (auto found = parent_ids.find(item_id);
       found != parent_ids.end() && chain.size() <= parent_ids.size();
       found = parent_ids.find(found->second)) {
    chain.push_back(found->second);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

void ScanItemTree(RepairState& state, InputItemImpl& item, const std::u16string& parent_path) {
  ItemTreeScan(state, parent_path).Run(item);
}

Common::Error RepairImpl(RiFilesInputArchive& input) {
  RepairState state;
  try {
    std::shared_ptr<InputItemImpl> root = input.GetItem(kItemIdRoot, kNoItemId, nullptr);
    if (root != nullptr) ScanItemTree(state, *root, {});
  } catch (const Common::Error& error) {
    return error;
  }
  // A missing root records no path, so it ends in the corruption error below, as does a tree in
  // which no item could be placed.
  if (state.HasRecordedPath()) return MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
  return MakeMetadataCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
}

}  // namespace ArchiveApi
