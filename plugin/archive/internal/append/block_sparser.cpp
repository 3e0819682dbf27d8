#include "plugin/archive/internal/append/block_sparser.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/item_tree_walk.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x6C21B9E4A3075D10;
constexpr uint64_t kWholeFile = 0x7FFFFFFFFFFFFFFF;
// Partly used allocation units are kept below a 10 % gain; no hole is smaller than 64 KiB.
constexpr uint64_t kKeepPercent = 10;
constexpr uint64_t kSmallestHoleBytes = 0x10000;
constexpr uint64_t kSizeUnknown = ~uint64_t{0};

uint64_t InputDataEnd(InputArchive& input) {
  const InputStreamManager* data = input.GetInputDataStreamManager();
  if (data == nullptr) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return data->GetDataEnd();
}

file_object& OutputDataFile(OutputArchive& output) {
  file_object* file = output.GetDataStreamManager().GetStream();
  if (file == nullptr) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return *file;
}

}  // namespace

DataBlockSparser::DataBlockSparser(OutputArchive& output, InputArchive& input)
    : output_(output),
      input_(input),
      data_end_(InputDataEnd(input)),
      sizes_{data_end_, kSizeUnknown},
      working_(OutputDataFile(output), static_cast<int64_t>(std::min(data_end_, kWholeFile)), 0,
               kKeepPercent, kSmallestHoleBytes),
      measuring_(working_) {}

Common::Error DataBlockSparser::SparseBlocks() {
  try {
    CollectRangesInUse();
  } catch (const Common::Error& error) {
    std::fill(std::begin(sizes_), std::end(sizes_), kSizeUnknown);
    return error;
  }
  try {
    working_.ExecuteSparseAllocation();
  } catch (const Common::Error& error) {
    if (!ErrorChainHasCode(error, kFileNotSupported)) return error;
    Common::Error traced = MakeFileError(TARVO_ERROR_SITE(kSiteConstant), kFileWriteError);
    TraceError(1, SetErrorCause(traced, error));
  }
  return {};
}

bool DataBlockSparser::IsNothingToSparse() {
  return working_.GetAllocatedSizeInRange(0, kWholeFile) == 0;
}

// Depth first from the root, children in record order. What lies below an invalidated item goes
// with it (removing a backup invalidates its slice alone), unless an item links to it: a later
// version reads a linked item's subtree through the link, so a link target keeps everything below
// it.
void DataBlockSparser::CollectRangesInUse() {
  std::fill(std::begin(sizes_), std::end(sizes_), 0);
  struct Ranges {
    struct Frame {
      std::shared_ptr<InputItem> item;
      ChildPosition position;
      uint8_t state;  // the item's own invalidation state, or the one it takes from above
    };
    using Step = ItemTreeStep<Frame>;
    DataBlockSparser& sparser;
    InvalidateItemsSupp& invalidation;

    static Frame Open(std::shared_ptr<InputItem> item, uint8_t state) {
      Frame frame{std::move(item), {}, state};
      frame.item->ResetChildPosition(frame.position);
      return frame;
    }
    Step Next(Frame& frame, size_t) {
      if (!frame.item->MoveNextChild(frame.position)) return Step::Leave();
      const uint8_t above = frame.state;
      std::shared_ptr<InputItem> child = sparser.input_.OpenChild(*frame.item, frame.position);
      if (!child) return Step::Skip();
      uint8_t state = invalidation.IsItemInvalidated(child->GetId());
      if (state == 0 && above != 0 && !sparser.IsLinkTarget(child->GetId())) state = above;
      sparser.HandleItem(*child, state);
      return Step::Enter(Open(std::move(child), state));
    }
  };
  if (std::shared_ptr<InputItem> root = input_.GetItem(kItemIdRoot, kNoItemId)) {
    Ranges::Frame top = Ranges::Open(std::move(root), 0);
    Ranges ranges{*this, input_.GetInvalidateSupp()};
    WalkItemTree(std::move(top), ranges);
  }
  // Items of the session being written may point into the old data too (derived or reused parts).
  for (const auto& [begin, size] : output_.GetOldDataInUse()) ExcludeRange(begin, size);
  sizes_[0] = data_end_ - measuring_.GetAllocatedSizeInRange(0, kWholeFile);
}

// Linked to by a stored item, or by an item of the session being written.
bool DataBlockSparser::IsLinkTarget(uint64_t item_id) {
  constexpr uint16_t kLinkKind = 1;
  if (input_.EnumLinkedFromItems(item_id, kLinkKind, false)->NextId() != kNoItemId) return true;
  return input_.GetLinkSupport().ToTiny(item_id).block_offset != kInvalidBlockOffset;
}

void DataBlockSparser::HandleItem(InputItem& item, uint8_t state) {
  if (state != 0) {
    if (GetTraceLevel() == 1) {
      const std::string line = "Item is sparsed: id=" + std::to_string(item.GetId()) +
                               ", itemState=" + std::to_string(state);
      TraceAnsiText(1, 0x17, 0, line.c_str());
    }
    return;
  }
  uint64_t hash_position = 0;
  uint32_t hash_size = 0;
  if (item.GetNonresidentHashLocation(hash_position, hash_size)) {
    // The record may sit deep in a unit that other items' records share: the whole unit stays.
    uint64_t block = 0;
    uint32_t block_size = 0;
    InputStreamManager& data = *input_.GetInputDataStreamManager();
    if (data.GetUnitExtent(hash_position, &block, &block_size) && block == hash_position) {
      hash_size = std::max(hash_size, block_size);
    }
    ExcludeRange(hash_position, hash_size);
  }
  for (const NonresidentAttribute& attribute : item.GetNonresidentAttributes()) {
    for (const NonresidentPart& part : attribute.parts) {
      ExcludeRange(part.begin->GetUnitOffset(), GetPartSize(part));
    }
  }
}

void DataBlockSparser::ExcludeRange(uint64_t begin, uint64_t size) {
  if (begin >= data_end_ || size == 0) return;
  const auto end = static_cast<int64_t>(size >= data_end_ - begin ? data_end_ : begin + size);
  working_.Exclude(static_cast<int64_t>(begin), end);
  measuring_.Exclude(static_cast<int64_t>(begin), end);
}

BlockSparser::Result FileBlockSparser::Sparse(OutputArchive& output, InputArchive& input) {
  DataBlockSparser sparser(output, input);
  ThrowIfError(sparser.SparseBlocks());
  Result result{};
  std::copy(std::begin(sparser.GetSparserSizes()), std::end(sparser.GetSparserSizes()),
            result.sizes);
  result.freed = !sparser.IsNothingToSparse();
  return result;
}

}  // namespace ArchiveApi
