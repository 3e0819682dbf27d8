// The slices of an archive: one per child of the root item (invalidated children left out), each
// described by a `Slice` value assembled from the slice item's special attributes, the session
// sizes the reading engine recorded and the slice statistics. The enumerator is also an
// `ItemEnumerator` of the slice items, which is how archives hand it out. One thread at a time;
// the reading engine outlives the enumerator. Errors of reading the attributes (0x170813) and of
// the engine propagate from `GetCurrent`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/archive/archive_item.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/foundation/text/guid.h"

namespace ArchiveApi {

// A snapshot: it refers to neither the archive nor the item.
struct Slice {
  Common::Guid guid;
  uint32_t index = 0;  // 1 for the first slice enumerated
  uint64_t record_value = 0;
  int32_t time_zone = 0;  // 0x7FFFFFFF when the item stores none
  uint64_t extra_value = 0;
  uint32_t kind = 0;          // 3 when the slice record's flag is set, else 1
  std::u16string first_text;  // always empty
  std::u16string second_text;
  uint64_t item_id = 0;
  uint32_t state = 0;  // 2 usable, 1 partially broken, 0 otherwise
  uint64_t archive_data_size = 0;
  uint64_t added_data_size = 0;
  uint64_t added_total_size = 0;
  // All ones without a valid statistic record.
  uint64_t child_count = 0;
  uint64_t directory_count = 0;
  uint64_t non_directory_count = 0;
};

class SliceEnumerator : public ItemEnumerator {
 public:
  virtual bool MoveNext() = 0;
  // None before the first `MoveNext` and after the last.
  virtual std::unique_ptr<Slice> GetCurrent() = 0;
  virtual std::unique_ptr<Item> GetCurrentItem() = 0;
  // The next slice item.
  std::unique_ptr<Item> Next() override { return MoveNext() ? GetCurrentItem() : nullptr; }
};

class SliceEnumeratorImpl : public SliceEnumerator {
 public:
  SliceEnumeratorImpl(std::unique_ptr<ItemEnumerator> items, RiFilesInputArchive& input)
      : items_(std::move(items)), input_(input) {}

  bool MoveNext() override;
  std::unique_ptr<Slice> GetCurrent() override;
  std::unique_ptr<Item> GetCurrentItem() override;

 private:
  uint32_t index_ = 0;
  std::unique_ptr<ItemEnumerator> items_;
  std::unique_ptr<Item> current_;
  RiFilesInputArchive& input_;
};

// The slice state of a backup state: 0 → 2 (usable), 2 → 1 (partially broken), 3 and every other
// state → 0. `GetCurrent` also traces a slice whose stored state is one of a backup still being
// written (1, 4, 5) as damage, 0x1703EE naming the slice item, at warning level.
uint32_t SliceStateOf(uint32_t backup_state);

// What the archive faces hand their openers: slices over the root's sub-items.
std::unique_ptr<ItemEnumerator> MakeSliceEnumerator(std::unique_ptr<ItemEnumerator> subitems,
                                                    RiFilesInputArchive& input);

}  // namespace ArchiveApi
