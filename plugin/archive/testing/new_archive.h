// A new archive written to two in-memory files under a fixed clock, time-zone bias and GUID, so
// what it writes can be compared byte for byte; and the readings tests make of what was written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/archive/archive_options.h"
#include "plugin/archive/output_archive.h"
#include "plugin/archive/testing/empty_input_archive.h"
#include "plugin/file/model/testing/fake_file.h"

namespace archive_testing {

inline constexpr uint64_t kFixedClock = 1700000000123;
inline constexpr int64_t kFixedBiasMilliseconds = -7200000;  // two hours east of UTC

ArchiveApi::OutputArchiveEnvironment FixedEnvironment();
// The fixed GUID's bytes in the order the session identifier stores them.
std::string FixedGuidBytes();

struct NewArchive {
  explicit NewArchive(std::shared_ptr<ArchiveApi::ArchiveOptionsImpl> archive_options =
                          std::make_shared<ArchiveApi::ArchiveOptionsImpl>(),
                      ArchiveApi::InputArchive* continued = nullptr);
  ArchiveApi::OutputArchive& operator*() { return *archive; }
  ArchiveApi::OutputArchive* operator->() { return archive.get(); }

  std::shared_ptr<ArchiveApi::ArchiveOptionsImpl> options;
  EmptyInputArchive empty;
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

}  // namespace archive_testing
