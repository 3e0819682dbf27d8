/*
 * Walks an item tree depth first and fills a RepairState with the item chosen for each path. Run
 * takes the next child of the frame on top of the stack, loads it and passes it to Enter, which
 * reads its attributes, extends the one shared path string, lets Record settle which item holds
 * that path, and pushes a frame for the child. Before that, Run cuts the path back to the length
 * kept in the current frame. RepairImpl starts the walk at the root and turns its outcome into an
 * error.
 */
#include "plugin/archive/item_tree_scan.h"

#include <memory>
#include <utility>

#include "plugin/archive/archive_errors.h"
#include "plugin/archive/input_item_facade.h"
#include "plugin/archive/input_item_impl.h"
#include "plugin/archive/ri_files_input_archive.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x81EB6D975FC4957B;

// What the walk reads of one item.
struct ScannedItemFacts {
  bool readable = true;
  bool slice = false;
  std::u16string name;
  int64_t order = 0;
};

// False on a short read or a size that is not the header plus the name.
bool ReadItemName(InputAttributeEnumerator& attribute, std::u16string& name) {
  uint8_t header[kItemNameHeaderBytes];
  if (attribute.Read(header, kItemNameHeaderBytes) != kItemNameHeaderBytes) return false;
  const uint32_t length = GetLittleEndian<uint16_t>(header);
  if (attribute.Size() != kItemNameHeaderBytes + 2 * uint64_t{length}) return false;
  std::string bytes(2 * size_t{length}, '\0');
  if (attribute.Read(bytes.data(), 2 * length) != 2 * length) return false;
  name.resize(length);
  for (uint32_t i = 0; i < length; ++i) {
    name[i] = static_cast<char16_t>(GetLittleEndian<uint16_t>(bytes.data() + 2 * i));
  }
  return true;
}

// Takes the first 8 bytes: a longer value passes, and a shorter one leaves `order` as it was.
bool ReadItemOrder(InputAttributeEnumerator& attribute, int64_t& order) {
  uint8_t bytes[8];
  if (attribute.Read(bytes, sizeof bytes) != sizeof bytes) return false;
  order = GetLittleEndian<int64_t>(bytes);
  return true;
}

// The last read of attribute 16 or 80 decides whether the item is readable.
ScannedItemFacts ReadFacts(InputItemImpl& item) {
  ScannedItemFacts facts;
  std::unique_ptr<InputAttributeEnumerator> attributes =
      CreateInputAttributeEnumerator(item.shared_from_this(), 0);
  while (attributes->MoveNext()) {
    switch (attributes->GetId()) {
      case kItemNameAttribute: {
        std::u16string name;
        facts.readable = ReadItemName(*attributes, name);
        if (facts.readable) facts.name = std::move(name);
        break;
      }
      case kItemOrderAttribute:
        facts.readable = ReadItemOrder(*attributes, facts.order);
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

struct ScanFrame {
  std::shared_ptr<InputItemImpl> hold;  // none for the walk's first item, which the caller holds
  InputItemImpl* item;
  size_t path_length;  // of this item's path, a prefix of every path below it
  ChildPosition position;
};

class ItemTreeScan {
 public:
  ItemTreeScan(RepairState& state, const std::u16string& parent_path)
      : state_(state), path_(parent_path) {}

  void Run(InputItemImpl& top) {
    if (!Enter(top)) return;
    while (!stack_.empty()) {
      ScanFrame& frame = stack_.back();
      if (!frame.item->MoveNextChild(frame.position)) {
        stack_.pop_back();
        continue;
      }
      const uint64_t child_id = frame.item->GetChildId(frame.position);
      // The id counts as visited before the child is loaded, so one that cannot be loaded or is
      // turned away by Enter is not tried again.
      if (!state_.visited_ids.insert(child_id).second) continue;
      std::shared_ptr<InputItemImpl> child = frame.item->LoadChild(frame.position);
      // The frame reference may not outlive a push.
      path_.resize(frame.path_length);
      // Enter pushes the frame without an owner. Unless the child is handed over here, the frame's
      // raw pointer could dangle once `child` goes out of scope.
      if (child != nullptr && Enter(*child)) stack_.back().hold = std::move(child);
    }
  }

 private:
  // Pushes a frame for `item` when it is walked further; `path_` holds its parent's path.
  bool Enter(InputItemImpl& item) {
    if (item.GetId() != kItemIdRoot) {
      const ScannedItemFacts facts = ReadFacts(item);
      if (!facts.readable || (!facts.slice && facts.name.empty())) return false;
      // Under "/a/" a child named b gives "/a/b/" with a parent length of 3. A slice without a
      // name adds nothing, so it is recorded under "/a/" itself and competes with a for that
      // entry.
      if (path_.empty() || path_.back() != u'/') path_ += u'/';
      const size_t parent_length = path_.size();
      if (!facts.name.empty()) path_ += facts.name + u'/';
      Record(item, facts.order, parent_length);
    }
    stack_.push_back({nullptr, &item, path_.size(), {}});
    item.ResetChildPosition(stack_.back().position);
    return true;
  }

  // Must run before the frame of `item` is pushed, as the chain is the ids on the stack followed
  // by its own. An equal order keeps the earlier entry: with 5 recorded, another 5 changes nothing
  // and 7 replaces it unless that item is partially broken. The first item at a path is recorded
  // even when broken.
  void Record(InputItemImpl& item, int64_t order, size_t parent_length) {
    auto found = state_.paths.find(path_);
    if (found != state_.paths.end()) {
      if (found->second.order >= order || item.IsPartiallyBroken()) return;
    }
    RepairPathEntry entry{{}, static_cast<uint32_t>(parent_length), order};
    entry.id_chain.reserve(stack_.size() + 1);
    for (const ScanFrame& frame : stack_) entry.id_chain.push_back(frame.item->GetId());
    entry.id_chain.push_back(item.GetId());
    state_.paths.insert_or_assign(path_, std::move(entry));
  }

  RepairState& state_;
  std::u16string path_;
  std::vector<ScanFrame> stack_;
};

}  // namespace

void ScanItemTree(RepairState& state, InputItemImpl& item, const std::u16string& parent_path) {
  ItemTreeScan(state, parent_path).Run(item);
}

// A thrown error discards the paths recorded so far, and a root that comes back null ends as
// corrupted metadata, like a walk that recorded nothing.
Common::Error RepairImpl(RiFilesInputArchive& input) {
  RepairState state;
  try {
    std::shared_ptr<InputItemImpl> root = input.GetItem(kItemIdRoot, kNoItemId, nullptr);
    if (root != nullptr) ScanItemTree(state, *root, {});
  } catch (const Common::Error& error) {
    return error;
  }
  if (!state.paths.empty()) return MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
  return MakeMetadataCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
}

}  // namespace ArchiveApi
