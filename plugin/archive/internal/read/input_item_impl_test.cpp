/*
 * Builds item records byte by byte in memory, has `InputItemImpl` parse them, and checks the
 * values, flags and error codes that come out. Small string builders make the entries, parts and
 * key points, which are joined into a record and served by a fixture holding the archive, its fake
 * files and the part limits. Resident attributes are parsed as the item is made, so a deduplicated
 * value must be in the archive's storage before that. The nonresident list is parsed at the first
 * request, so a part limit must be set before then. The closing test needs no record and checks
 * how block indexes map across hash parts.
 */
#include "plugin/archive/internal/read/input_item_impl.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/testing/metadata_slices.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

using archive_testing::Framed;
using archive_testing::U16;
using archive_testing::U32;
using archive_testing::U64;
using error_testing::ThrownCode;

// As the hash offset, this value ends the hash fields: no unit offset follows it. Another value,
// such as the 1 in the damaged cases, makes the reader expect a unit offset next.
constexpr uint32_t kNoHash = 0xFFFFFFFF;

// Part limits as an appending archive's support would hold them.
class Limits : public InvalidateItemsSupp {
 public:
  void InvalidateItem(uint64_t) override {}
  uint8_t IsItemInvalidated(uint64_t) override { return 0; }
  void SetAttributesCount(uint64_t id, uint32_t index, uint32_t count) override {
    // Keyed by item id and by the attribute's index in the nonresident list, not by the
    // attribute's own id.
    limits[{id, index}] = count;
  }
  bool GetAttributesCount(uint64_t id, uint32_t index, uint32_t* count) override {
    const auto found = limits.find({id, index});
    // False means that no limit is recorded, which differs from a limit of 0: that one leaves the
    // attribute without parts.
    if (found == limits.end()) return false;
    *count = found->second;
    return true;
  }
  std::map<std::pair<uint64_t, uint32_t>, uint32_t> limits;
};

// Item 9's record, read as the archive reads a child's: the stream starts after the length prefix.
struct RecordFixture {
  explicit RecordFixture(const std::string& record) : slices({U32(0), record}) {
    // The archive gets a pointer to the map's owner, so a test can still add limits after the
    // fixture is built.
    archive.SetExternalInvalidateSupp(&limits);
  }
  std::shared_ptr<InputItemImpl> Item() {
    // The stream ends with this call, while nonresident attributes are parsed later, so the item
    // cannot lean on it for them.
    std::unique_ptr<InputStream> stream = slices[1];
    // The item keeps a reference to the archive, so it must be gone before the fixture is.
    return std::make_shared<InputItemImpl>(archive, 9, 1, stream.get());
  }
  file_testing::FakeFile metadata;
  file_testing::FakeFile data;
  RiFilesInputArchive archive{&metadata, &data, std::make_shared<ArchiveOptionsImpl>()};
  Limits limits;
  archive_testing::MetadataSlices slices;
};

std::string Entry(uint32_t id, const std::string& value) {
  // Six header bytes, id and size, precede the value. The size has 16 bits, so a value longer than
  // 65535 bytes would be recorded with a wrapped size.
  return U32(id) + U16(static_cast<uint16_t>(value.size())) + value;
}

std::string Part(uint64_t unit, uint32_t offset, uint32_t size) {
  // Twenty bytes. The last field leads from the part's unit to the unit offset of its end: a part
  // at 4096 ends at 4096 + 4096 = 8192.
  return U64(unit) + U32(offset) + U32(size) + U32(4096);
}

std::string KeyPoint(uint64_t data_offset) { return U64(data_offset) + U64(0) + U32(16); }

// Resident entries, an optional nonresident sub-record, no hash and no children.
std::string Record(const std::vector<std::string>& resident, const std::string& nonresident = {}) {
  std::string record = U32(static_cast<uint32_t>(resident.size()));
  for (const std::string& entry : resident) record += entry;
  // An empty sub-record still takes its length prefix, four zero bytes, so the hash offset is
  // found right behind it.
  return record + Framed(nonresident) + U32(kNoHash);
}

std::vector<std::string> Values(InputItem& item) {
  std::vector<std::string> values;
  for (const ResidentRecord& record : item.GetResidentAttributes()) {
    // A resident record keeps its header in front of the value, so an entry of size 0 comes out as
    // an empty string rather than vanishing.
    values.emplace_back(record.begin() + kResidentHeaderBytes, record.end());
  }
  return values;
}

TEST(InputItemRecord, ResidentEntries) {
  const KeyTypes::Value stored = {'k', 'e', 'p', 't'};
  // The key is computed from the value it stands for; its 16 bytes are what the deduplicated entry
  // carries in place of "kept".
  const KeyTypes::Key key = DigestKey(stored);
  const std::string key_bytes(key.begin(), key.end());
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> values;
    bool broken;
  };
  const Case cases[] = {
      {"none", {}, {}, false},
      {"plain", {Entry(7, "ab"), Entry(8, "c")}, {"ab", "c"}, false},
      // The writer stores an empty value as an entry of size 0.
      {"empty value", {Entry(7, ""), Entry(8, "x")}, {"", "x"}, false},
      {"deduplicated", {Entry(0x800003, key_bytes)}, {"kept"}, false},
      {"deduplicated, missing", {Entry(0x800003, std::string(16, 'z'))}, {}, true},
  };
  for (const Case& c : cases) {
    RecordFixture fixture(Record(c.entries));
    // Must come before `Item()`, because the constructor looks the key up. A key that is not found
    // drops the entry and marks the item partially broken, but does not throw.
    fixture.archive.GetKeyValueStorage()->PutValue(key, stored);
    std::shared_ptr<InputItemImpl> item = fixture.Item();
    EXPECT_EQ(Values(*item), c.values) << c.name;
    EXPECT_EQ(item->IsPartiallyBroken(), c.broken) << c.name;
    // The record starts at byte 4, behind the prefix, and the position reported is that of the
    // prefix: 4 - 4 = 0.
    EXPECT_EQ(item->GetRawPosition(), (StreamPosition{0, 0})) << c.name;
    EXPECT_FALSE(item->IsHashAvailable()) << c.name;
    EXPECT_EQ(item->GetHashMark(), nullptr) << c.name;
    ChildPosition position;
    item->ResetChildPosition(position);
    EXPECT_FALSE(item->MoveNextChild(position)) << c.name;
    EXPECT_EQ(ThrownCode([&] { item->GetChildId(position); }), kInvalidApiUsageError) << c.name;
  }
  // The deduplicated value keeps its flag on the id.
  RecordFixture fixture(Record({Entry(0x800003, key_bytes)}));
  fixture.archive.GetKeyValueStorage()->PutValue(key, stored);
  // The id is stored low byte first, so 0x800003 is 03 00 80 00 and the flag sits in byte 2.
  EXPECT_EQ(fixture.Item()->GetResidentAttributes()[0][2], 0x80);
}

TEST(InputItemRecord, DamagedRecordsAreErrorsWithTheirCodes) {
  // A fixed field cut short is a read error, while a value shorter than its recorded size is
  // corrupted metadata: size 5 with just "ab" left is the latter.
  const std::pair<std::string, uint32_t> cases[] = {
      {"", kReadError},                                            // no count
      {U32(1) + U32(7), kReadError},                               // header cut
      {U32(1) + U32(7) + U16(5) + "ab", kMetadataCorruptedError},  // value short
      {U32(1) + U32(0x800003) + U16(16) + "short", kMetadataCorruptedError},
      // The deduplication bit on anything but a 16-byte key.
      {U32(1) + U32(0x800003) + U16(4) + "abcd" + U32(0), kMetadataCorruptedError},
      {U32(0) + U32(0), kReadError},                    // hash offset missing
      {U32(0) + U32(0) + U32(1) + U32(2), kReadError},  // hash unit offset cut
  };
  for (const auto& [record, code] : cases) {
    RecordFixture fixture(record);
    EXPECT_EQ(ThrownCode([&] { fixture.Item(); }), code) << testing::PrintToString(record);
  }
}

TEST(InputItemRecord, NonresidentPartsAndKeyPoints) {
  // Attribute id 2, then both lists, each with its own length. Several attributes are simply
  // written one after another.
  auto attribute = [](const std::string& parts, const std::string& key_points) {
    return U32(2) + Framed(parts) + Framed(key_points);
  };
  {
    RecordFixture fixture(Record({}, attribute(Part(0, 16, 100) + Part(4096, 16, 50),
                                               KeyPoint(0) + KeyPoint(0) + KeyPoint(70))));
    std::shared_ptr<InputItemImpl> item = fixture.Item();
    const NonresidentAttributes& attributes = item->GetNonresidentAttributes();
    ASSERT_EQ(attributes.size(), 1u);
    ASSERT_EQ(attributes[0].parts.size(), 2u);
    EXPECT_EQ(attributes[0].parts[1].data_size, 50u);
    EXPECT_EQ(attributes[0].parts[1].begin->GetUnitOffset(), 4096u);
    EXPECT_EQ(attributes[0].parts[1].end->GetUnitOffset(), 8192u);
    EXPECT_EQ(attributes[0].key_points.size(), 2u);  // 0 is not compared, and kept once
    EXPECT_FALSE(item->IsPartiallyBroken());
    // A cut to as many parts as there are keeps them all and is still remembered.
    item->TruncateNonresidentParts(0, 2);
    EXPECT_EQ(attributes[0].parts.size(), 2u);
    // The support is told the new count even though no part was dropped, and that alone turns the
    // item partially broken.
    EXPECT_EQ(fixture.limits.limits.at({9, 0}), 2u);
    EXPECT_TRUE(item->IsPartiallyBroken());
  }
  for (uint32_t limit : {0u, 1u}) {
    RecordFixture fixture(Record({}, attribute(Part(0, 16, 100) + Part(4096, 16, 50), "")));
    // Set before the first `GetNonresidentAttributes`, which applies the limit while reading; the
    // list is read once and then kept.
    fixture.limits.limits[{9, 0}] = limit;
    std::shared_ptr<InputItemImpl> item = fixture.Item();
    EXPECT_EQ(item->GetNonresidentAttributes()[0].parts.size(), limit);
    EXPECT_TRUE(item->IsPartiallyBroken());
  }
  // A damaged record fails every time it is asked for, never with half its attributes read or
  // from where the failed read stopped.
  const std::pair<std::string, uint32_t> damaged[] = {
      {attribute("", KeyPoint(10) + KeyPoint(20) + KeyPoint(20)), kMetadataCorruptedError},
      {attribute(Part(0, 16, 100) + U64(4096) + U32(16), ""), kReadError},
      {attribute("", KeyPoint(10) + U64(20)), kReadError},
      {attribute(Part(0, 16, 100), "") + attribute("", KeyPoint(10) + KeyPoint(5)),
       kMetadataCorruptedError},
  };
  // Key point offsets must rise, so 20 after 20 and 5 after 10 are refused. In the last case the
  // first attribute is whole, yet the call still fails.
  for (const auto& [nonresident, code] : damaged) {
    SCOPED_TRACE(testing::PrintToString(nonresident));
    RecordFixture fixture(Record({}, nonresident));
    std::shared_ptr<InputItemImpl> item = fixture.Item();
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(ThrownCode([&] { item->GetNonresidentAttributes(); }), code) << call;
    }
  }
  // A list that ends right after a whole record simply ends.
  RecordFixture fixture(Record({}, attribute(Part(0, 16, 100), "") + U16(1)));
  // Two bytes are too few for another attribute's four-byte id.
  EXPECT_EQ(fixture.Item()->GetNonresidentAttributes().size(), 1u);
}

TEST(InputItemRecord, StreamOverNoPartsEndsAtOnce) {
  RecordFixture fixture(Record({}, U32(2) + Framed("") + Framed("")));
  std::unique_ptr<NonresidentInputStream> stream = fixture.Item()->GetNonresidentStream(0);
  char byte = 0;
  EXPECT_EQ(stream->Read(&byte, 1), 0u);
  // `GetError` returns the error instead of throwing it, so the lambda throws it for `ThrownCode`
  // to read.
  EXPECT_EQ(ThrownCode([&] { throw stream->GetError(); }), kUnexpectedEndOfStreamError);

  RecordFixture without_data(Record({}, U32(2) + Framed("") + Framed("")));
  RiFilesInputArchive metadata_only(&without_data.metadata, nullptr,
                                    std::make_shared<ArchiveOptionsImpl>());
  std::unique_ptr<InputStream> record = without_data.slices[1];
  // Parsing the record needs no data file; the error comes when the stream is asked for. The
  // attribute at index 0 exists, so the index is not the cause.
  InputItemImpl item(metadata_only, 9, 1, record.get());
  EXPECT_EQ(ThrownCode([&] { item.GetNonresidentStream(0); }), kDataCorruptedError);
}

// Blocks of `count` sizes 1000 + index; the digest names the part and the index inside it.
class PartBlocks : public HashDataInfo {
 public:
  PartBlocks(uint8_t part, uint32_t count) : part_(part), count_(count) {}
  uint32_t GetCount() const override { return count_; }
  // Sizes depend on the index inside the part, so a lookup that passed the overall index on would
  // show up as a wrong size.
  uint32_t GetSize(uint32_t index) const override { return 1000 + index; }
  bool IsDigestCorrect(uint32_t, const uint8_t*) const override { return false; }
  void GetHashDigest(uint32_t index, uint8_t* digest) const override {
    digest[0] = part_;
    digest[1] = static_cast<uint8_t>(index);
  }

 private:
  uint8_t part_;
  uint32_t count_;
};

TEST(NonresidentAttributeHash, BlockIndexesRunAcrossParts) {
  NonresidentAttributeHash hash(2);
  EXPECT_EQ(hash.GetCount(), 0u);
  // The part sizes are the sums of their blocks: 1000 + 1001 + 1002 + 1003 = 4006, and 6 * 1000 +
  // 15 = 6015 for the next.
  hash.AddPart(std::make_unique<PartBlocks>(0, 4), {0, 16}, 4006);
  hash.AddPart(std::make_unique<PartBlocks>(1, 6), {4096, 16}, 6015);
  EXPECT_EQ(hash.GetCount(), 10u);
  const std::pair<uint32_t, std::pair<uint8_t, uint8_t>> cases[] = {
      {0, {0, 0}}, {3, {0, 3}}, {4, {1, 0}}, {9, {1, 5}}};
  // The running counts are 4 and 10, so index 4 becomes 4 - 4 = 0 in the second part and 9 becomes
  // 5.
  for (const auto& [index, expected] : cases) {
    uint8_t digest[16] = {};
    hash.GetHashDigest(index, digest);
    EXPECT_EQ(std::pair(digest[0], digest[1]), expected) << index;
    EXPECT_EQ(hash.GetSize(index), 1000u + expected.second) << index;
  }
  // Block 4 opens the second part, so it continues nothing; block 5 follows it within that part.
  EXPECT_FALSE(hash.IsContinuation(4));
  EXPECT_TRUE(hash.IsContinuation(5));
  // With ten blocks the last index is 9, so 10 is the first one refused.
  EXPECT_EQ(ThrownCode([&] { hash.GetSize(10); }), kInvalidApiUsageError);
}

}  // namespace
}  // namespace ArchiveApi
