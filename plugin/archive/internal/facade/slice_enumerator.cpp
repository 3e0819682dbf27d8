/*
 * Steps through the slice items of a sub-item enumerator and turns the current one into a
 * self-contained `Slice`. `MoveNext` fetches the item that `GetCurrentItem` clones and
 * `GetCurrent` describes. `GetCurrent` builds the special-item views afresh on each call, then
 * joins them with the session sizes found under the item's id.
 */
#include "plugin/archive/internal/facade/slice_enumerator.h"

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/input_item_facade.h"
#include "plugin/archive/internal/facade/special_items.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/errors/trace.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x5D3A91C70E2B846F;
constexpr int32_t kWarningLevel = 3;

// States of a backup still being written, which no finished slice records: one read back is
// damage, and the slice is not usable.
bool IsUnfinishedBackupState(uint32_t backup_state) {
  return backup_state == 1 || backup_state == 4 || backup_state == 5;
}

}  // namespace

bool SliceEnumeratorImpl::MoveNext() {
  current_ = items_->Next();
  // Only items actually yielded are counted, so one the source leaves out makes no gap in the
  // numbering.
  if (current_) ++index_;
  return current_ != nullptr;
}

std::unique_ptr<Item> SliceEnumeratorImpl::GetCurrentItem() {
  return current_ ? current_->Clone() : nullptr;
}

uint32_t SliceStateOf(uint32_t backup_state) {
  switch (backup_state) {
    case 0:
      return 2;
    case 2:
      return 1;
    case 3:
      return 0;
    default:
      // Left without a state by the format; 0 (not usable) is the safe answer.
      return 0;
  }
}

std::unique_ptr<Slice> SliceEnumeratorImpl::GetCurrent() {
  if (!current_) return nullptr;
  auto* facade = dynamic_cast<InputItemFacade*>(current_.get());
  // The root's sub-items of an archive are always items read back.
  if (facade == nullptr) RefuseReadOnly("GetCurrent");
  const SliceItem slice_item = CreateSliceItem(*facade);
  const TimeZoneItem zone = CreateTimeZoneItem(*facade);
  const BackupStateItem backup = CreateBackupStateItem(*facade);
  // The trace does not end the call: states 1, 4 and 5 go on to `SliceStateOf`, which gives 0, and
  // the slice is still returned.
  if (IsUnfinishedBackupState(backup.state)) {
    TraceError(kWarningLevel,
               MakeMetadataCorruptedErrorForItem(TARVO_ERROR_SITE(kSiteConstant), slice_item.id));
  }
  const StatisticItem statistic = CreateStatisticItem(*facade);
  const std::array<uint64_t, 3> sizes = input_.FindSessionSizes(slice_item.id);

  // The views are read before this point, so a value that fails to read throws and no half-filled
  // slice comes out.
  auto slice = std::make_unique<Slice>();
  slice->guid = slice_item.guid;
  slice->index = index_;
  slice->record_value = slice_item.record_value;
  slice->time_zone = zone.time_zone;
  slice->extra_value = slice_item.extra_value;
  slice->kind = slice_item.kind_three ? 3 : 1;
  slice->second_text = slice_item.text;
  slice->item_id = slice_item.id;
  slice->state = SliceStateOf(backup.state);
  slice->archive_data_size = sizes[0];
  slice->added_data_size = sizes[1];
  slice->added_total_size = sizes[2];
  if (statistic.valid) {
    slice->child_count = statistic.child_counts;
    slice->directory_count = statistic.directories_counts;
    // Derived, not stored: 10 children with 4 directories leave 6.
    slice->non_directory_count = slice->child_count - slice->directory_count;
  } else {
    // All ones keeps unknown counts apart from a slice that really has 0 children.
    slice->child_count = slice->directory_count = slice->non_directory_count = ~uint64_t{0};
  }
  return slice;
}

std::unique_ptr<ItemEnumerator> MakeSliceEnumerator(std::unique_ptr<ItemEnumerator> subitems,
                                                    RiFilesInputArchive& input) {
  return std::make_unique<SliceEnumeratorImpl>(std::move(subitems), input);
}

}  // namespace ArchiveApi
