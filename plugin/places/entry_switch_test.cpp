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

// A record cut by a kill, or damaged anywhere, is no record: its save did not commit. A cut one is
// told from one that is damaged where it can be: the damaged one stood for a committed backup.
TEST(SwitchRecord, ACutOrDamagedRecordIsNone) {
  const std::string record = EncodeSwitchRecord(kEntries);
  for (std::size_t size = 0; size < record.size(); ++size) {
    SCOPED_TRACE(size);
    bool damaged = true;
    EXPECT_FALSE(DecodeSwitchRecord(record.substr(0, size), &damaged).has_value());
    EXPECT_FALSE(damaged) << "a cut";
  }
  // Where no length says how far the record goes, damage shows as such.
  std::vector<std::size_t> telling;
  for (std::size_t at = 0; at < 16; ++at) telling.push_back(at);
  for (std::size_t at = record.size() - 4; at < record.size(); ++at) telling.push_back(at);
  for (const std::size_t at : telling) {
    SCOPED_TRACE(at);
    std::string damaged_record = record;
    damaged_record[at] = static_cast<char>(damaged_record[at] ^ 0x01);
    bool damaged = false;
    EXPECT_FALSE(DecodeSwitchRecord(damaged_record, &damaged).has_value());
    EXPECT_TRUE(damaged);
  }
  bool damaged = false;
  EXPECT_FALSE(DecodeSwitchRecord(record + "x", &damaged).has_value());
  EXPECT_TRUE(damaged) << "a byte more";
  EXPECT_TRUE(DecodeSwitchRecord(record, &damaged).has_value());
  EXPECT_FALSE(damaged);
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

TEST(SwitchRecord, OnlyTheStoragesDatabasesAreSwitched) {
  for (const char* name : {"metadata.sqlite", "bunch_1_rank_0_meta.sqlite",
                           "bunch_18446744073709551615_rank_12_meta.sqlite"}) {
    EXPECT_TRUE(AppBackup::Detail::IsSwitchedEntryName(name)) << name;
  }
  for (const char* name :
       {"", "metadata.sqlite.tarvo-new", "../metadata.sqlite", "a/metadata.sqlite", ".", "..",
        "tarvo-writer.lock", "tarvo-switch.record", "bunch_1_rank_1_blob",
        "bunch__rank_1_meta.sqlite", "bunch_01_rank_1_meta.sqlite",
        "bunch_1_rank_1_meta.sqlite.tarvo-new", "bunch_1_rank_/_meta.sqlite",
        "bunch_1_rank_1_x_meta.sqlite", "rank_1_meta.sqlite"}) {
    EXPECT_FALSE(AppBackup::Detail::IsSwitchedEntryName(name)) << name;
  }
}

}  // namespace
