// A new archive written to two in-memory files under a fixed clock, time-zone bias and GUID, so
// what it writes can be compared byte for byte; and the readings tests make of what was written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/archive/archive_item.h"
#include "plugin/archive/block/archive_options.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/internal/write/output_archive.h"
#include "plugin/archive/testing/empty_input_archive.h"
#include "plugin/file/model/testing/fake_file.h"

namespace archive_testing {

inline constexpr uint64_t kFixedClock = 1700000000123;
inline constexpr int64_t kFixedBiasMilliseconds = -7200000;  // two hours east of UTC

ArchiveApi::OutputArchiveEnvironment FixedEnvironment();
// The fixed GUID's bytes in the order the session identifier stores them.
std::string FixedGuidBytes();

// Without `continued`, a new archive continues the reading archive of two empty files, as a new
// archive opened through the engine does.
struct NewArchive {
  explicit NewArchive(std::shared_ptr<ArchiveApi::ArchiveOptionsImpl> archive_options =
                          std::make_shared<ArchiveApi::ArchiveOptionsImpl>(),
                      ArchiveApi::InputArchive* continued = nullptr);
  ArchiveApi::OutputArchive& operator*() { return *archive; }
  ArchiveApi::OutputArchive* operator->() { return archive.get(); }

  std::shared_ptr<ArchiveApi::ArchiveOptionsImpl> options;
  file_testing::FakeFile empty_metadata;
  file_testing::FakeFile empty_data;
  std::unique_ptr<ArchiveApi::RiFilesInputArchive> empty;
  file_testing::FakeFile metadata;
  file_testing::FakeFile data;
  std::unique_ptr<ArchiveApi::OutputArchive> archive;
};

// A new item under the archive's root, as the slices above this layer make them: the root
// continues the input's root and creates nothing itself.
ArchiveApi::ItemHandle NewSlice(ArchiveApi::OutputArchive& archive, ArchiveApi::OutputItem& root);

// Lets go of the root as its owner above this layer does: an item continued from the input is
// handed back explicitly, so the next tree flush writes below it.
void ReleaseRoot(ArchiveApi::OutputArchive& archive, ArchiveApi::ItemHandle& root);

// Writes `value` as resident attribute `id`, or `bytes` as nonresident attribute `id`.
void PutResident(ArchiveApi::OutputItem& item, uint32_t id, const std::string& value);
void PutData(ArchiveApi::OutputItem& item, uint32_t id, const std::string& bytes);

// Writes and saves the tree the round-trip tests read back: slices 1 and 3 under the root; item 2
// (under 1) with resident values, a deduplicated one and a nonresident attribute 2 of `data`
// (more than 262,144 bytes) in two parts with a key point between them; item 4 (under 3) linked
// to 2 with a resident and a small nonresident value; item 5 (under 3) empty. Item 1 is flushed
// before slice 3 is made, so the link has a position. `with_empty_value` adds an empty resident
// attribute 9 to item 2.
void WriteSampleTree(NewArchive& archive, const std::string& data, bool with_empty_value);

// The ids of the items `items` yields, in order.
std::vector<uint64_t> ItemIds(ArchiveApi::ItemEnumerator& items);

}  // namespace archive_testing
