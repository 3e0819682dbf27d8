#include "plugin/places/internal/entry_switch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using AppBackup::Detail::DecodeSwitchRecord;
using AppBackup::Detail::EncodeSwitchRecord;
using AppBackup::Detail::SwitchedEntry;

const std::vector<SwitchedEntry> kEntries = {
    {"metadata.sqlite", 40960, 3},
    {"bunch_1_rank_1_meta.sqlite", 1ull << 33, AppBackup::Detail::kNoHdchValue},
};

TEST(SwitchRecord, RoundTrips) {
  for (const auto& entries : {kEntries, std::vector<SwitchedEntry>{}}) {
    const auto decoded = DecodeSwitchRecord(EncodeSwitchRecord(entries));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ((*decoded)[i].name, entries[i].name);
      EXPECT_EQ((*decoded)[i].size, entries[i].size);
      EXPECT_EQ((*decoded)[i].hdch_value, entries[i].hdch_value);
    }
  }
}

// A record cut by a kill, or damaged anywhere, is no record: its save did not commit.
TEST(SwitchRecord, ACutOrDamagedRecordIsNone) {
  const std::string record = EncodeSwitchRecord(kEntries);
  for (std::size_t size = 0; size < record.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(DecodeSwitchRecord(record.substr(0, size)).has_value());
  }
  for (std::size_t at = 0; at < record.size(); ++at) {
    for (const unsigned char flip : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE(at);
      std::string damaged = record;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      EXPECT_FALSE(DecodeSwitchRecord(damaged).has_value());
    }
  }
  EXPECT_FALSE(DecodeSwitchRecord(record + "x").has_value());
}

// Counts and lengths come from the archive: beyond their bounds the record is refused, even with a
// matching check.
TEST(SwitchRecord, OutOfBoundCountsAndNamesAreRefused) {
  const struct {
    const char* label;
    std::vector<SwitchedEntry> entries;
  } cases[] = {
      {"an empty name", {{"", 1, 3}}},
      {"a name past the bound",
       {{std::string(AppBackup::Detail::kMaxEntryNameBytes + 1, 'n'), 1, 3}}},
      {"a NUL in the name", {{std::string("a\0b", 3), 1, 3}}},
      {"too many entries",
       std::vector<SwitchedEntry>(AppBackup::Detail::kMaxSwitchedEntries + 1, {"a", 1, 3})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(DecodeSwitchRecord(EncodeSwitchRecord(c.entries)).has_value());
  }
}

}  // namespace
