// Pieces of bytes laid one after another in one metadata unit, read back as input streams: the
// children parts, item records and tables that readers are handed as slices.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/archive/block/input_streams.h"
#include "plugin/archive/block/testing/unit_blocks.h"
#include "plugin/file/model/testing/fake_file.h"

namespace archive_testing {

struct MetadataSlices {
  explicit MetadataSlices(const std::vector<std::string>& pieces) {
    std::string content;
    for (const std::string& piece : pieces) {
      windows.emplace_back(static_cast<uint32_t>(content.size()),
                           static_cast<uint32_t>(piece.size()));
      content += piece;
    }
    file = std::make_unique<file_testing::FakeFile>(
        MakeUnitBlock({.type = 0x80, .content = content, .check_header = true}));
    manager = std::make_unique<ArchiveApi::InputStreamManager>(
        *file, true, ArchiveApi::kMetadataUnitCacheBytes, nullptr);
  }
  // A stream over piece `i`.
  std::unique_ptr<ArchiveApi::InputStream> operator[](size_t i) const {
    return std::make_unique<ArchiveApi::InputStream>(*manager, 0, windows[i].first,
                                                     windows[i].second);
  }

  std::vector<std::pair<uint32_t, uint32_t>> windows;  // {start, size} in the unit's content
  std::unique_ptr<file_testing::FakeFile> file;
  std::unique_ptr<ArchiveApi::InputStreamManager> manager;
};

}  // namespace archive_testing
