#include "plugin/archive/internal/append/output_consolidation.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/item_tree_walk.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/internal/write/metadata_manager.h"
#include "plugin/archive/internal/write/output_archive.h"
#include "plugin/file/operations/sparse_map.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x2E94C07A51B8F36D;

}  // namespace

class OutputArchiveConsolidation {
 public:
  OutputArchiveConsolidation(OutputArchive& archive, RiFilesInputArchive& input)
      : archive_(archive), input_(input) {}

  Common::Error Run();

 private:
  ItemHandle InitConsolidation(bool with_children);
  void PropagateSliceInvalidation();
  void PropagateInvalidation(uint64_t slice_id, uint64_t limit);
  bool IsLinkedFromBelow(uint64_t child_id, uint64_t limit);
  // `loaded`: the old item, when it is open already.
  OutputItemFromInput& CreateRenumberedItem(uint64_t new_parent_id, uint64_t old_id,
                                            uint64_t old_parent_id,
                                            std::shared_ptr<InputItem> loaded = nullptr);
  void ConsolidateRoot(ItemHandle root);
  void ConsolidateChildren(OutputItemFromInput& top, uint64_t top_old_id);
  std::vector<uint64_t> TakeChildIds(OutputItemFromInput& item);
  std::shared_ptr<InputItem> LoadOldChild(InputItem& parent, size_t depth, bool& listed,
                                          uint64_t id);
  void WriteClosingRecords();

  struct ChildSlot {
    uint64_t id;
    size_t order;  // in the parent's list
    ChildPosition position;
  };

  OutputArchive& archive_;
  RiFilesInputArchive& input_;
  // By depth, the places of old children, kept with their room from one folder to the next (see
  // `OutputArchive::MakeChildList`).
  std::vector<std::vector<ChildSlot>> places_;
};

Common::Error Consolidate(OutputArchive& output, RiFilesInputArchive& input) {
  if (&output.GetUsedInputArchive() != &input) {
    SafeAssertFailed("&Output.GetUsedInputArchive() == &Input", __FILE__, __LINE__);
    return MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  return OutputArchiveConsolidation(output, input).Run();
}

Common::Error OutputArchiveConsolidation::Run() {
  try {
    input_.Reload();
  } catch (const Common::Error& error) {
    return error;
  }
  if (input_.GetPreloadSessionResult() == SessionLoad::kNoSession) return {};
  archive_.last_item_id_ = 0;
  try {
    ConsolidateRoot(InitConsolidation(true));
    archive_.FlushTree();
    WriteClosingRecords();
    archive_.metadata_writer_->DoFinish(archive_.last_item_id_, true);
    archive_.metadata_writer_.reset();
    return {};
  } catch (const Common::Error& error) {
    // The session stays without its finish record.
    if (archive_.metadata_writer_) {
      try {
        archive_.metadata_writer_->DoFinish(archive_.last_item_id_, false);
      } catch (const Common::Error& finish_error) {
        TraceError(3, finish_error);
      }
      archive_.metadata_writer_.reset();
    }
    return error;
  }
}

ItemHandle OutputArchiveConsolidation::InitConsolidation(bool with_children) {
  archive_.metadata_only_ = true;
  archive_.link_helper_ = std::make_unique<OutputLinkHelper>(0);
  archive_.deduplication_storage_ = std::make_shared<SerializableOptimizedKeyValueStorage>();
  archive_.metadata_writer_ = std::make_unique<MetadataManager>(
      archive_, *archive_.metadata_manager_, *archive_.data_manager_);
  const OutputArchiveEnvironment& environment = archive_.GetEnvironment();
  archive_.metadata_writer_->DoStart(
      environment.now_milliseconds(),
      GetTimeZoneBiasMinutes(environment.time_zone_bias_milliseconds()),
      SparseMap::IsSparseQuerySupported());
  PropagateSliceInvalidation();
  return archive_.GetRootItem(with_children);
}

// Each slice's subtree is checked up to the slice after the next valid one: links from there on
// belong to versions that consolidation keeps anyway.
void OutputArchiveConsolidation::PropagateSliceInvalidation() {
  InvalidateItemsSupp& invalidation = input_.GetInvalidateSupp();
  // Only an invalidated item passes invalidation on: without one the walk would change nothing.
  if (!invalidation.MayHaveInvalidatedItems()) return;
  std::vector<uint64_t> valid_slices;
  for (uint64_t slice = input_.GetNextSliceId(kItemIdRoot); slice != kNoItemId;
       slice = input_.GetNextSliceId(slice)) {
    if (invalidation.IsItemInvalidated(slice) == 0) valid_slices.push_back(slice);
  }
  valid_slices.push_back(kNoItemId);

  std::shared_ptr<InputItem> root = input_.GetItem(kItemIdRoot, kNoItemId);
  if (!root) return;
  ChildPosition position;
  root->ResetChildPosition(position);
  while (root->MoveNextChild(position)) {
    const uint64_t slice = root->GetChildId(position);
    const auto next = std::upper_bound(valid_slices.begin(), valid_slices.end(), slice);
    // No valid slice follows: propagation ends here, the copy still runs.
    if (next == valid_slices.end() || *next == kNoItemId) return;
    PropagateInvalidation(slice, *std::next(next));
  }
}

// Depth first below one slice, without recursion: trees come from the archive file.
void OutputArchiveConsolidation::PropagateInvalidation(uint64_t slice_id, uint64_t limit) {
  std::shared_ptr<InputItem> root = input_.GetItem(kItemIdRoot, kNoItemId);
  ChildPosition at;
  root->ResetChildPosition(at);
  while (root->MoveNextChild(at) && root->GetChildId(at) != slice_id) {
  }
  std::shared_ptr<InputItem> slice = input_.OpenChild(*root, at);
  if (!slice) return;
  struct Propagation {
    struct Frame {
      std::shared_ptr<InputItem> item;
      uint64_t parent_id;
      ChildPosition position;
    };
    using Step = ItemTreeStep<Frame>;
    OutputArchiveConsolidation& consolidation;
    InvalidateItemsSupp& invalidation;
    uint64_t limit;

    static Frame Open(std::shared_ptr<InputItem> item, uint64_t parent_id) {
      Frame frame{std::move(item), parent_id, {}};
      frame.item->ResetChildPosition(frame.position);
      return frame;
    }
    Step Next(Frame& frame, size_t) {
      if (!frame.item->MoveNextChild(frame.position)) return Step::Leave();
      const uint64_t child_id = frame.item->GetChildId(frame.position);
      if (frame.parent_id != kItemIdRoot &&
          invalidation.IsItemInvalidated(frame.item->GetId()) != 0 &&
          invalidation.IsItemInvalidated(child_id) == 0 &&
          consolidation.IsLinkedFromBelow(child_id, limit)) {
        consolidation.input_.InvalidateItemInSession(child_id);
      }
      std::shared_ptr<InputItem> child =
          consolidation.input_.OpenChild(*frame.item, frame.position);
      if (!child) return Step::Skip();
      return Step::Enter(Open(std::move(child), frame.item->GetId()));
    }
  } propagation{*this, input_.GetInvalidateSupp(), limit};
  WalkItemTree(Propagation::Open(std::move(slice), kItemIdRoot), propagation);
}

// The walk ends each level at the first id above `limit`, so any item it yields links from below.
bool OutputArchiveConsolidation::IsLinkedFromBelow(uint64_t child_id, uint64_t limit) {
  return input_.EnumLinkedFromItems(child_id, 1, limit, false)->NextId() != kNoItemId;
}

OutputItemFromInput& OutputArchiveConsolidation::CreateRenumberedItem(
    uint64_t new_parent_id, uint64_t old_id, uint64_t old_parent_id,
    std::shared_ptr<InputItem> loaded) {
  auto item = std::make_shared<OutputItemFromInput>(archive_, old_id, new_parent_id);
  item->PreloadFromItem(old_parent_id, true, std::move(loaded));
  const uint64_t new_id = archive_.AllocateItemId();
  Bounds& bounds = archive_.GetBounds();
  uint64_t known = 0;
  if (!bounds.FindRenumbered(old_id, known)) bounds.AddRenumbered(old_id, new_id);
  item->SetId(new_id);
  if (old_parent_id != kItemIdRoot) {
    item->AddLinksAndChildren(bounds);
  } else {
    item->ComputeSliceBounds(bounds);
    item->AddChildrenOfPreviousVersions(bounds);
  }
  OutputItemFromInput& raw = *item;
  archive_.used_.emplace(new_id, std::move(item));
  return raw;
}

std::vector<uint64_t> OutputArchiveConsolidation::TakeChildIds(OutputItemFromInput& item) {
  std::vector<uint64_t> ids = std::move(item.Children());
  // Each old child comes back under a new id.
  item.Children() = archive_.MakeChildList(ids.size());
  return ids;
}

void OutputArchiveConsolidation::ConsolidateRoot(ItemHandle root_handle) {
  auto& root = static_cast<OutputItemFromInput&>(*root_handle);
  const uint64_t root_id = root.GetId();
  const bool link_slices = archive_.GetSchemaNumber() == 0;
  bool has_previous = false;
  uint64_t previous = 0;
  for (const uint64_t old_id : TakeChildIds(root)) {
    OutputItemFromInput& slice = CreateRenumberedItem(root_id, old_id, kItemIdRoot);
    root.AddChild(slice.GetId());
    // Slices chain up, each linked to the one before it.
    if (link_slices && has_previous) slice.LinkToPrevious(previous);
    has_previous = true;
    previous = slice.GetId();
    ConsolidateChildren(slice, old_id);
    archive_.IntermediateFlush(true);
  }
  root_handle.Release();
  archive_.MarkItemAsFree(root);
  archive_.MaybeIntermediateFlush();
}

// Depth first without recursion; each item is handed back once its subtree is copied, so only
// finished subtrees wait for the next flush.
void OutputArchiveConsolidation::ConsolidateChildren(OutputItemFromInput& top,
                                                     uint64_t top_old_id) {
  struct Copy {
    struct Frame {
      OutputItemFromInput* item;
      uint64_t old_id;
      std::vector<uint64_t> old_children;
      size_t next = 0;
      bool listed = false;  // the places of the old children, listed at the first
    };
    using Step = ItemTreeStep<Frame>;
    OutputArchiveConsolidation& consolidation;

    Step Next(Frame& frame, size_t depth) {
      if (frame.next == frame.old_children.size()) return Step::Leave();
      const uint64_t old_id = frame.old_children[frame.next++];
      OutputItemFromInput& child = consolidation.CreateRenumberedItem(
          frame.item->GetId(), old_id, frame.old_id,
          consolidation.LoadOldChild(*frame.item->GetInputItem(), depth, frame.listed, old_id));
      frame.item->AddChild(child.GetId());
      std::vector<uint64_t> grandchildren = consolidation.TakeChildIds(child);
      return Step::Enter({&child, old_id, std::move(grandchildren)});
    }
    void Leave(Frame& frame, size_t) {
      OutputArchive& archive = consolidation.archive_;
      archive.MarkItemAsFree(*frame.item);
      archive.MaybeIntermediateFlush();
      archive.KeepChildList(std::move(frame.old_children));
    }
  } copy{*this};
  WalkItemTree(Copy::Frame{&top, top_old_id, TakeChildIds(top)}, copy);
}

// A copy left alone looks its input item up among all of the parent's children, which makes a
// parent's copy quadratic in its child count; one pass over the list serves every child instead.
// A child the list does not hold (an earlier version's) is left to the copy.
std::shared_ptr<InputItem> OutputArchiveConsolidation::LoadOldChild(InputItem& parent, size_t depth,
                                                                    bool& listed, uint64_t id) {
  if (places_.size() <= depth) places_.resize(depth + 1);
  std::vector<ChildSlot>& places = places_[depth];
  // An id listed twice is found at its first place. Sorted in place: a buffer as large as a
  // folder's list would be a large request (see `OutputArchive::MakeChildList`).
  const auto by_place = [](const ChildSlot& a, const ChildSlot& b) {
    return a.id != b.id ? a.id < b.id : a.order < b.order;
  };
  if (!listed) {
    places.clear();
    ChildPosition position;
    parent.ResetChildPosition(position);
    while (parent.MoveNextChild(position)) {
      places.push_back({parent.GetChildId(position), places.size(), position});
    }
    if (!std::is_sorted(places.begin(), places.end(), by_place)) {
      std::sort(places.begin(), places.end(), by_place);
    }
    listed = true;
  }
  const auto found = std::lower_bound(places.begin(), places.end(), ChildSlot{id, 0, {}}, by_place);
  if (found == places.end() || found->id != id) return nullptr;
  return input_.OpenChild(parent, found->position);
}

void OutputArchiveConsolidation::WriteClosingRecords() {
  MetadataManager& writer = *archive_.metadata_writer_;
  writer.DoLinks();
  writer.DoKeyValueStorage();
  if (InputStreamManager* data = input_.GetInputDataStreamManager()) {
    std::unique_ptr<RawUnitInfoIterator> units = data->CreateRawUnitInfoIterator();
    writer.DoUnitsInfoRecords(*units);
  }
  if (archive_.GetSaveMode() != 1) {
    writer.DoStreamSizes();
    return;
  }
  const std::optional<BlockSparser::Result> result = archive_.Sparse();
  archive_.sparse_sizes_.known = result.has_value();
  if (result) {
    std::copy(std::begin(result->sizes), std::end(result->sizes), archive_.sparse_sizes_.by_kind);
  }
  writer.DoStreamSizes();
  if (result && result->freed) writer.DoEndMetadataBlock();
}

}  // namespace ArchiveApi
