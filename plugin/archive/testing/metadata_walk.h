// The metadata records of a written archive as the block walker lists them, for tests that check
// what a writer wrote from the record tables alone. Header-only: it reports through GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/archive/block/testing/archive_testing.h"

namespace archive_testing {

struct WalkedRecord {
  uint64_t offset;
  uint16_t tag;
  uint32_t length;
  friend bool operator==(const WalkedRecord&, const WalkedRecord&) = default;
};

// The walker's lines for `arguments` over `bytes`; fails the test when the walker fails.
inline std::vector<std::string> WalkLines(const std::string& bytes, const std::string& arguments) {
  const BlockWalk walk = RunBlockWalk(bytes, arguments);
  EXPECT_EQ(walk.exit_code, 0) << walk.output;
  std::vector<std::string> lines;
  std::istringstream text(walk.output);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// The records of a metadata stream (padding 128), in stream order.
inline std::vector<WalkedRecord> MetadataRecords(const std::string& metadata) {
  std::vector<WalkedRecord> records;
  for (const std::string& line : WalkLines(metadata, "--padding 128 --sessions")) {
    unsigned long long offset = 0;
    unsigned tag = 0, length = 0;
    if (std::sscanf(line.c_str(), "record offset=%llu tag=%u length=%u", &offset, &tag, &length) ==
        3) {
      records.push_back({offset, static_cast<uint16_t>(tag), length});
    }
  }
  return records;
}

inline std::vector<uint16_t> MetadataTags(const std::string& metadata) {
  std::vector<uint16_t> tags;
  for (const WalkedRecord& record : MetadataRecords(metadata)) tags.push_back(record.tag);
  return tags;
}

}  // namespace archive_testing
