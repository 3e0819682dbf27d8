#include "plugin/places/internal/entry_switch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "plugin/places/internal/content_digest.h"

namespace {

using AppBackup::Detail::DecodeSwitchRecord;
using AppBackup::Detail::EncodeSwitchRecord;
using AppBackup::Detail::SwitchedEntry;

const std::vector<SwitchedEntry> kEntries = {
    {"metadata.sqlite", 40960, 3, 0x01020304, 0xA0B0C0D0},
    {"bunch_1_rank_1_meta.sqlite", 1ull << 33, AppBackup::Detail::kNoHdchValue, 7, 0xFFFFFFFF},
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
      EXPECT_EQ((*decoded)[i].head_digest, entries[i].head_digest);
      EXPECT_EQ((*decoded)[i].digest, entries[i].digest);
      EXPECT_TRUE((*decoded)[i].digested);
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

// What earlier versions wrote: no digests. It decodes, so that the entries are named when it is
// refused, rather than being taken for no record.
TEST(SwitchRecord, AnEarlierVersionsRecordDecodesWithoutDigests) {
  std::string record("TVSWITCH\x01\0\0\0\x01\0\0\0\x0f\0\0\0metadata.sqlite", 35);
  for (const char byte : {12, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}) record.push_back(byte);
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(record.data()), static_cast<uInt>(record.size())));
  for (int shift = 0; shift < 32; shift += 8) record.push_back(static_cast<char>(crc >> shift));
  const auto decoded = DecodeSwitchRecord(record);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0].name, "metadata.sqlite");
  EXPECT_EQ((*decoded)[0].size, 12u);
  EXPECT_EQ((*decoded)[0].hdch_value, 3u);
  EXPECT_FALSE((*decoded)[0].digested);
}

// CRC-32C, whatever the chunks the content comes in; the head is the first 64 KiB alone.
TEST(ContentDigest, IsCrc32cOfTheWholeAndOfTheHeadInAnyChunks) {
  EXPECT_EQ(AppBackup::Detail::Crc32c(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(AppBackup::Detail::Crc32c(0, "", 0), 0u);
  std::string content(200 * 1024 + 5, '\0');
  std::mt19937 random(7);
  for (char& byte : content) byte = static_cast<char>(random());
  AppBackup::Detail::ContentDigest whole;
  whole.Update(content.data(), content.size());
  EXPECT_EQ(whole.whole(), AppBackup::Detail::Crc32c(0, content.data(), content.size()));
  EXPECT_EQ(whole.head(), AppBackup::Detail::Crc32c(0, content.data(), 64 * 1024));
  EXPECT_EQ(whole.bytes(), content.size());
  for (const std::size_t chunk : {1u, 7u, 4096u, 65535u, 65536u, 65537u}) {
    SCOPED_TRACE(chunk);
    AppBackup::Detail::ContentDigest pieces;
    for (std::size_t at = 0; at < content.size(); at += chunk) {
      pieces.Update(content.data() + at, std::min(chunk, content.size() - at));
    }
    EXPECT_EQ(pieces.whole(), whole.whole());
    EXPECT_EQ(pieces.head(), whole.head());
  }
  AppBackup::Detail::ContentDigest short_content;
  short_content.Update("abc", 3);
  EXPECT_EQ(short_content.head(), short_content.whole());
}

// CRC-32C bit by bit, as the polynomial defines it: what the stored digests are.
std::uint32_t BitwiseCrc32c(const unsigned char* bytes, std::size_t size) {
  std::uint32_t crc = ~0u;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
  }
  return ~crc;
}

// The content goes through in runs of three blocks at once (8 KiB and 256 bytes) joined after:
// lengths on each side of a run's end, at any alignment, give the polynomial's CRC.
TEST(ContentDigest, Crc32cIsThePolynomialsAcrossRunsAndAlignments) {
  std::vector<unsigned char> content(3 * 8192 * 3 + 3 * 256 + 64);
  std::mt19937 random(11);
  for (unsigned char& byte : content) byte = static_cast<unsigned char>(random());
  for (const std::size_t size :
       {0u, 1u, 7u, 8u, 9u, 767u, 768u, 769u, 1536u, 24575u, 24576u, 24577u, 25344u, 25345u, 49152u,
        49152u + 768u + 13u, 3u * 8192u * 3u + 3u * 256u}) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(std::to_string(size) + " bytes at offset " + std::to_string(offset));
      EXPECT_EQ(AppBackup::Detail::Crc32c(0, content.data() + offset, size),
                BitwiseCrc32c(content.data() + offset, size));
    }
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
  EXPECT_TRUE(AppBackup::Detail::IsBlobEntryName("bunch_12_rank_3_blob"));
  EXPECT_EQ(AppBackup::Detail::RankDatabaseSibling("bunch_12_rank_3_meta.sqlite", 1),
            "bunch_12_rank_1_meta.sqlite");
  EXPECT_EQ(AppBackup::Detail::RankDatabaseName(12, 3), "bunch_12_rank_3_meta.sqlite");
  EXPECT_TRUE(AppBackup::Detail::IsSwitchedEntryName(AppBackup::Detail::RankDatabaseName(1, 1)));
  for (const char* name :
       {"metadata.sqlite", "bunch_12_rank_3_blob", "bunch_1_rank__meta.sqlite"}) {
    EXPECT_EQ(AppBackup::Detail::RankDatabaseSibling(name, 1), "") << name;
  }
  for (const char* name : {"bunch_1_rank_1_meta.sqlite", "bunch_01_rank_1_blob",
                           "bunch_1_rank_1_blob.tarvo-new", "bunch_1_rank__blob", "rank_1_blob"}) {
    EXPECT_FALSE(AppBackup::Detail::IsBlobEntryName(name)) << name;
  }
}

}  // namespace
