/*
 * Pins the numeric layout of attribute ids, the exact bytes of stored records, and what property
 * writes leave on an item. The first tests fix the id builders and their range checks against
 * literal numbers, and the later tests then use those builders to state which ids a write must
 * produce. Writes go through a fake item and are read back from the node behind it, so a change in
 * splitting, rollback or id packing shows up as different attributes. The expected values describe
 * stored data, so altering one means altering the format.
 */
#include "plugin/storage/archive2/attribute_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/storage/archive2/testing/fake_engine.h"

namespace AppBackup::Archive2 {
namespace {

using archive2_testing::FakeNode;
using archive2_testing::MakeFakeItem;
using error_testing::ExpectThrown;
using error_testing::ThrownCode;
using error_testing::WideParameter;
using Bytes = std::vector<std::uint8_t>;

// The kind fills the low byte and the rank the next one. A property's name id is split: its low
// seven bits start at bit 16 and its upper five at bit 24, with the part index in the top three
// bits. For rank 1, name id 0x80 and part 3 this gives 0x60000000 + 0x01000000 + 0x0100 + 0xC5 =
// 0x610001C5.
TEST(Archive2AttributeIds, BuildAndDecodeTheLayout) {
  EXPECT_EQ(GetRankedAttributeId(2) | kItemHeaderKind, 0x000002C1u);
  EXPECT_EQ(MakePropertyAttributeId(0, 5, kWholePropertyKind), 0x000500C4u);
  EXPECT_EQ(MakePropertyAttributeId(1, 0x80, kWholePropertyKind), 0x010001C4u);
  EXPECT_EQ(MakePropertyPartAttributeId(1, 0x80, 3), 0x610001C5u);
  EXPECT_EQ(MakePropertyPartAttributeId(255, 4095, 7), 0xFF7FFFC5u);
  // A name encoding id has no rank, so the name id sits directly above the kind: 5 shifted by
  // eight, plus 0xC3.
  EXPECT_EQ(MakePropertyNameEncodingAttributeId(5), 0x000005C3u);
  // 0x7F and 0x80 lie on either side of the split in the name id, where a wrong shift or mask
  // would first show.
  for (const std::uint16_t name_id : {0, 5, 0x7F, 0x80, 0x555, 4095}) {
    SCOPED_TRACE(name_id);
    const std::uint32_t id = MakePropertyPartAttributeId(200, name_id, 6);
    // Bit 23 lies between the two halves of the name id and must stay clear for every name id
    // tried.
    EXPECT_EQ(id & 0x800000u, 0u);
    EXPECT_EQ(PropertyNameIdOf(id), name_id);
    EXPECT_EQ(AttributeRank(id), 200u);
    EXPECT_EQ(PartIndexOf(id), 6u);
    EXPECT_EQ(AttributeKind(id), kPropertyPartKind);
  }
}

// Each builder is given the first value past its field: rank 256 needs nine bits, name id 4096
// thirteen and part 8 four. Without the refusal the extra bit would spill into a neighbouring
// field and name another attribute.
TEST(Archive2AttributeIds, RefuseWhatTheBitsCannotHold) {
  EXPECT_EQ(ThrownCode([] { GetRankedAttributeId(256); }), kDataTooBigErrorCode);
  EXPECT_EQ(ThrownCode([] { MakePropertyAttributeId(0, 4096, kWholePropertyKind); }),
            kDataTooBigErrorCode);
  EXPECT_EQ(ThrownCode([] { MakePropertyAttributeId(256, 1, kWholePropertyKind); }),
            kDataTooBigErrorCode);
  EXPECT_EQ(ThrownCode([] { MakePropertyPartAttributeId(0, 1, 8); }), kDataTooBigErrorCode);
  EXPECT_EQ(ThrownCode([] { MakePropertyNameEncodingAttributeId(4096); }), kDataTooBigErrorCode);
  // Decoding keeps the same limit: 0x000FFFC3 holds 4095, the largest name id, while 0x001000C3
  // holds 4096 and is refused.
  EXPECT_EQ(ExtractPropertyNameEncodingId(0x000FFFC3), 4095);
  EXPECT_EQ(ExpectThrown([] { ExtractPropertyNameEncodingId(0x001000C3); }).GetCode(),
            kExpressionErrorCode);
  // Here the number above the kind is 0x10000, which no longer fits sixteen bits, and it is
  // refused with a different code from 4096.
  EXPECT_EQ(ThrownCode([] { ExtractPropertyNameEncodingId(0x010000C3); }), 0x15d0034u);
}

TEST(Archive2Records, HaveTheirFixedBytes) {
  EXPECT_EQ(MakeArchiveVersionRecord(8), (Bytes{0x82, 0x08, 0x00, 0x00, 0x00}));
  EXPECT_EQ(MakePropertyNameRecord("abc"), (Bytes{0xAA, 0x03, 0x61, 0x62, 0x63}));
  const Bytes header{0xA5, 0x76, 0xFE, 0xA8, 0x03, 0x01};
  Bytes uid = header;
  uid.insert(uid.end(), {0x01, 0xAA, 0x02, 'a', 'b', 0x02, 0x82, 0x07, 0, 0, 0, 0x03, 0x84});
  uid.insert(uid.end(), {0x0A, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(MakeItemUidRecord({u"ab", 7, 10}), uid);
  // A reference record starts with the same six bytes as an item uid record.
  Bytes reference = header;
  reference.insert(reference.end(), {0x01, 0xAA, 0x03, 'a', '/', 'b'});
  EXPECT_EQ(MakeReferenceRecord(u"a/b"), reference);
  // Both text kinds are stored alike.
  EXPECT_EQ(MakePropertyValueRecord(std::u16string(u"h\u00e9")),
            MakePropertyValueRecord(std::string("h\xc3\xa9")));
  // The accented letter is one UTF-16 unit but two UTF-8 bytes, so the stored text length is 3,
  // counted in bytes and not in characters.
  EXPECT_EQ(MakePropertyValueRecord(std::string("h\xc3\xa9")),
            (Bytes{0x81, 0x05, 0xAA, 0x03, 'h', 0xC3, 0xA9}));
  EXPECT_EQ(MakePropertyValueRecord(true), (Bytes{0x81, 0x01, 0x89, 0x01}));
}

// A byte-vector value whose record is exactly `size` bytes: kind (2), type and length, bytes.
PropertyValueType ValueOfRecordSize(std::size_t size) {
  // The length takes two bytes while the content is under 65536 bytes and four from there on. A
  // record of 65536 bytes therefore holds 65531 content bytes, and one of 70000 holds 69993.
  const std::size_t overhead = size - 5 < 65536 ? 5 : 7;
  return PropertyBytes(size - overhead, 0x5A);
}

// A record of up to 65535 bytes is stored as one whole value. One byte more makes it two parts,
// 65535 and 1, and eight full parts, 524280 bytes, are the most that the three-bit part index can
// number.
TEST(Archive2Properties, SplitIntoPartsOfFullSize) {
  struct Case {
    std::size_t record;
    std::vector<std::size_t> parts;  // empty: one whole value
  };
  const Case cases[] = {
      {65535, {}},
      {65536, {65535, 1}},
      {131070, {65535, 65535}},
      {524280, std::vector<std::size_t>(8, 65535)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto node = std::make_shared<FakeNode>();
    auto item = MakeFakeItem(node);
    const PropertyValueType value = ValueOfRecordSize(c.record);
    // Checks the helper first, since the expected part sizes mean nothing if the record has
    // another length.
    ASSERT_EQ(MakePropertyValueRecord(value).size(), c.record);
    WriteItemProperty(0x81, "big", value, *item, 3);
    if (c.parts.empty()) {
      ASSERT_EQ(node->attributes.size(), 1u);
      EXPECT_EQ(node->attributes[0].id, MakePropertyAttributeId(3, 0x81, kWholePropertyKind));
      EXPECT_EQ(node->attributes[0].value.size(), c.record);
      continue;
    }
    ASSERT_EQ(node->attributes.size(), c.parts.size());
    std::string joined;
    for (std::size_t part = 0; part < c.parts.size(); ++part) {
      EXPECT_EQ(node->attributes[part].id, MakePropertyPartAttributeId(3, 0x81, part));
      // Parts are resident attributes, like whole values.
      EXPECT_EQ(node->attributes[part].kind, 0u);
      EXPECT_EQ(node->attributes[part].value.size(), c.parts[part]);
      joined += node->attributes[part].value;
    }
    // The parts are plain slices of one record: only the first carries the record's leading bytes,
    // so a reader has to join them in index order before decoding.
    const Bytes record = MakePropertyValueRecord(value);
    EXPECT_EQ(joined, std::string(record.begin(), record.end()));
  }
}

// Each size check raises at the function and line its error is known by; logs match them.
TEST(Archive2AttributeIds, SizeChecksRaiseAtTheirKnownSites) {
  auto item = MakeFakeItem(std::make_shared<FakeNode>());
  // The function names and line numbers are part of the expected error, so moving a check must not
  // change the site it reports.
  const struct {
    const char* function;
    std::int32_t line;
    std::function<void()> call;
  } cases[] = {
      {"GetRankedAttributeId", 85, [] { GetRankedAttributeId(256); }},
      {"MakePropertyAttributeId", 95, [] { MakePropertyAttributeId(0, 4096, kWholePropertyKind); }},
      {"MakePropertyPartAttributeId", 119, [] { MakePropertyPartAttributeId(0, 1, 8); }},
      {"MakePropertyNameEncodingAttributeId", 129,
       [] { MakePropertyNameEncodingAttributeId(4096); }},
      {"WritePropertyData", 51,
       [&] { WriteResidentRecord(*item, 0xC4, Bytes(kMaxPropertySize + 1)); }},
      {"WriteLargeItemProperty", 151,
       [&] { WriteItemProperty(1, "Huge", ValueOfRecordSize(524281), *item, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    const Common::Error error = ExpectThrown(c.call);
    EXPECT_EQ(error.GetCode(), kDataTooBigErrorCode);
    // Stops this test when there is no record, because the next two checks dereference it.
    ASSERT_NE(error.GetRecord(), nullptr);
    EXPECT_STREQ(error.GetRecord()->function, c.function);
    EXPECT_EQ(error.GetRecord()->line, c.line);
  }
}

// 524281 is one byte more than eight full parts hold. The two 70000-byte values would need two
// parts, so a bad name id or rank must not leave a first part behind either.
TEST(Archive2Properties, TooLargeOrOutOfRangeWritesNothing) {
  auto node = std::make_shared<FakeNode>();
  auto item = MakeFakeItem(node);
  const Common::Error error =
      ExpectThrown([&] { WriteItemProperty(1, "Huge", ValueOfRecordSize(524281), *item, 0); });
  EXPECT_EQ(error.GetCode(), kDataTooBigErrorCode);
  EXPECT_EQ(WideParameter(error, "PropertySize"), u"524281");
  EXPECT_EQ(WideParameter(error, "PropertyName"), u"Huge");
  EXPECT_EQ(ThrownCode([&] { WriteItemProperty(4096, "n", ValueOfRecordSize(70000), *item, 0); }),
            kDataTooBigErrorCode);
  EXPECT_EQ(ThrownCode([&] { WriteItemProperty(1, "n", ValueOfRecordSize(70000), *item, 256); }),
            kDataTooBigErrorCode);
  EXPECT_EQ(ThrownCode([&] { WriteItemProperty(1, "n", std::uint64_t{1}, *item, 256); }),
            kDataTooBigErrorCode);
  EXPECT_TRUE(node->attributes.empty());
  // The largest name id and rank together are still accepted, and the part bits of the resulting
  // id stay zero.
  WriteItemProperty(4095, "n", std::uint64_t{1}, *item, 255);
  EXPECT_NE(node->Find(0x1F7FFFC4, true), nullptr);
}

// A record of 400000 bytes needs seven parts, so letting 0, 1 or 4 writes through fails at the
// start, after one part and in the middle.
TEST(Archive2Properties, AFailedPartTakesTheEarlierPartsWithIt) {
  for (const int failing_write : {0, 1, 4}) {
    SCOPED_TRACE(failing_write);
    auto node = std::make_shared<FakeNode>();
    // This attribute has rank 1 and name id 0, so it belongs to another property, and the cleanup
    // must remove only the parts it wrote itself.
    node->attributes.push_back({0x000001C4, 0, "kept"});
    auto item = MakeFakeItem(node);
    *node->writes_before_failure = failing_write;
    EXPECT_NE(ThrownCode([&] { WriteItemProperty(1, "big", ValueOfRecordSize(400000), *item, 0); }),
              0u);
    ASSERT_EQ(node->attributes.size(), 1u);
    EXPECT_EQ(node->attributes[0].value, "kept");
  }
}

// A registered name keeps its id, 7 for "b", and the unknown name "a" is given the next one, 8,
// while the properties are being written.
TEST(Archive2Properties, NamesTakeTheEncodersIds) {
  auto node = std::make_shared<FakeNode>();
  auto item = MakeFakeItem(node);
  const auto encoder = CreatePropertyNameEncoder();
  encoder->Register("b", 7);
  WriteItemProperties(*item, 2, {{"b", std::uint64_t{1}}, {"a", std::string("x")}}, *encoder);
  WriteItemHeader(*item, 2, {u"n", 1, 5});
  EXPECT_EQ(encoder->GetPropertyName(8), "a");
  EXPECT_NE(node->Find(MakePropertyAttributeId(2, 7, kWholePropertyKind), true), nullptr);
  EXPECT_NE(node->Find(MakePropertyAttributeId(2, 8, kWholePropertyKind), true), nullptr);
  ASSERT_NE(node->Find(0x2C1, true), nullptr);
  const Bytes uid = MakeItemUidRecord({u"n", 1, 5});
  EXPECT_EQ(node->Find(0x2C1, true)->value, std::string(uid.begin(), uid.end()));
}

}  // namespace
}  // namespace AppBackup::Archive2
