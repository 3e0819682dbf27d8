/*
 * Pins the flat property records down from three sides. Golden byte strings fix what the writers
 * produce, hand-made records check what the readers accept or refuse, and random maps go through
 * both in each listed combination of format version, writer options and reader mode. Record and
 * RecordFields produce the bytes, with and without the header, while Outcome turns a result or a
 * raised error into text that can be compared.
 */
#include "plugin/serialize/property_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "plugin/file/model/file_object.h"
#include "plugin/serialize/internal/flat_testing.h"
#include "plugin/values/property_value_conversions.h"

namespace {

using AppBackup::ItemUid;
using AppBackup::PropertyBytes;
using AppBackup::PropertyMap;
using AppBackup::PropertyValueType;
using flat_testing::Bytes;
using flat_testing::Hex;
using flat_testing::Outcome;

// Reset has to run before the first field is written, and TakeResult ends the record.
std::vector<std::uint8_t> Record(std::uint8_t format_version, std::uint32_t options,
                                 const std::function<void(FlatSerializer&)>& write) {
  FlatSerializer writer(format_version, 1, options);
  writer.Reset();
  write(writer);
  return writer.TakeResult();
}

// The record's fields without its header.
std::string RecordFields(std::uint8_t format_version, std::uint32_t options,
                         const std::function<void(FlatSerializer&)>& write) {
  std::vector<std::uint8_t> bytes = Record(format_version, options, write);
  // An untagged record has no header. A tagged one starts with A5 76 FE A8 and the format version,
  // five bytes in version 1; the later versions add a sixth.
  const std::size_t header = (options & kFlatUntagged) != 0 ? 0 : (format_version == 1 ? 5 : 6);
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header));
  return Hex(bytes);
}

// Sixteen different bytes in memory order, so a swapped or shifted byte shows up in the golden
// string.
Common::Guid CountingGuid() {
  Common::Guid guid;
  auto* raw = reinterpret_cast<unsigned char*>(&guid);
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<unsigned char>(i);
  return guid;
}

TEST(ItemUidRecord, GoldenBytes) {
  const ItemUid uid{u"a", 1, 2};
  const auto write = [&](FlatSerializer& w) { WriteItemUid(w, uid); };
  // After the six header bytes, 01 AA 01 61 is field 1 as UTF-8 text of length 1, 02 82 leads the
  // four bytes of the item type and 03 84 the eight bytes of the time.
  EXPECT_EQ(Hex(Record(3, kFlatUtf8Strings, write)),
            "A5 76 FE A8 03 01 01 AA 01 61 02 82 01 00 00 00 03 84 02 00 00 00 00 00 00 00");
  // Version 1 spends four bytes on a field number and two on a type code: 01 00 00 00 05 00 is
  // field 1 with code 5, then comes the length 2 in four bytes and the UTF-16 unit 61 00.
  EXPECT_EQ(Hex(Record(1, 0, write)),
            "A5 76 FE A8 01 01 00 00 00 05 00 02 00 00 00 61 00 02 00 00 00 02 00 01 00 00 00 03 "
            "00 00 00 04 00 02 00 00 00 00 00 00 00");
}

TEST(ItemUidRecord, ReadersByMode) {
  const std::vector<std::uint8_t> utf8 = Record(3, kFlatUtf8Strings, [](FlatSerializer& w) {
    WriteItemUid(w, {u"a", 1, 2});
  });
  // Both hand-made records store the time 2 under code 3, first in eight bytes and then in one.
  // Their names are UTF-16, which the plain reader accepts, so the refusal comes from the time
  // field.
  const std::vector<std::uint8_t> number_time =
      Bytes("A5 76 FE A8 03 01 01 A5 02 61 00 02 82 01 00 00 00 03 83 02 00 00 00 00 00 00 00");
  const std::vector<std::uint8_t> small_time =
      Bytes("A5 76 FE A8 03 01 01 A5 02 61 00 02 82 01 00 00 00 03 A3 02");
  // The name in ItemUid is UTF-16, so a UTF-8 record needs kFlatConvertStrings; without it the
  // reader refuses the field.
  const struct {
    const char* label;
    const std::vector<std::uint8_t>& bytes;
    std::uint32_t mode;
    const char* expected;
  } cases[] = {
      {"converting reader", utf8, kFlatConvertStrings, "a/1/2"},
      {"probing converting reader", utf8, kFlatReadUntagged | kFlatConvertStrings, "a/1/2"},
      {"plain reader", utf8, 0, "err:15D0838"},
      {"time as code 3", number_time, 0, "err:15D0838"},
      {"time as small code 3", small_time, 0, "err:15D0838"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Outcome([&] {
                FlatDeserializer reader(c.bytes.data(), c.bytes.size(), c.mode);
                ItemUid uid;
                ReadItemUid(reader, uid);
                return std::string(uid.name.begin(), uid.name.end()) + "/" +
                       std::to_string(uid.item_type) + "/" + std::to_string(uid.backup_time);
              }),
              c.expected);
  }
}

TEST(PropertyValueRecord, GoldenBytesOfEachKind) {
  // 01 81 06 is the kind, and 02 A7 10 announces a block of 16 bytes in field 2.
  std::string guid_bytes = "01 81 06 02 A7 10";
  for (int i = 0; i < 16; ++i) guid_bytes += " " + Hex({static_cast<std::uint8_t>(i)});
  // In the version 3 strings the type code has 0x80 added, and 0x20 as well when a one-byte length
  // follows, so code 7 appears as A7. The untagged case drops the field numbers and keeps the
  // codes.
  const struct {
    const char* label;
    std::uint8_t format_version;
    std::uint32_t options;
    PropertyValueType value;
    std::string expected;
  } cases[] = {
      {"number", 3, 0, std::uint64_t{5}, "01 81 02 02 83 05 00 00 00 00 00 00 00"},
      {"number v2", 2, 0, std::uint64_t{5},
       "01 00 00 00 01 00 02 02 00 00 00 03 00 05 00 00 00 00 00 00 00"},
      {"flag untagged", 3, kFlatUntagged | kFlatUtf8Strings, true, "81 01 89 01"},
      {"utf16", 3, 0, std::u16string(u"ab"), "01 81 03 02 A5 04 61 00 62 00"},
      {"utf16 as utf8", 3, kFlatUtf8Strings, std::u16string(u"ab"), "01 81 05 02 AA 02 61 62"},
      {"utf8", 3, 0, std::string("ab"), "01 81 05 02 AA 02 61 62"},
      {"guid", 3, 0, CountingGuid(), guid_bytes},
      {"empty bytes", 3, 0, PropertyBytes{}, "01 81 04 02 A7 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RecordFields(c.format_version, c.options,
                           [&](FlatSerializer& w) { WritePropertyValue(w, c.value); }),
              c.expected);
  }
}

// Puts a version 3 header before the given fields. Success gives the index within the variant,
// which is not the wire kind: kind 4 yields 3 and kind 1 yields 2.
std::string ReadValueOutcome(const std::string& fields) {
  const std::vector<std::uint8_t> bytes = Bytes("A5 76 FE A8 03 01 " + fields);
  return Outcome([&] {
    FlatDeserializer reader(bytes.data(), bytes.size(), 0);
    PropertyValueType value;
    Read(reader, value);
    return std::to_string(value.index());
  });
}

TEST(PropertyValueRecord, ReadRefusesBadKindsAndGuidSizes) {
  // The lengths 0F and 11 match the 15 and 17 bytes that follow, so the block itself reads well
  // and only the GUID size check can refuse it.
  std::string guid15 = "01 81 06 02 A7 0F";
  for (int i = 0; i < 15; ++i) guid15 += " 00";
  std::string guid17 = "01 81 06 02 A7 11";
  for (int i = 0; i < 17; ++i) guid17 += " 00";
  // 7 and 0 are the neighbours of the valid range 1 to 6.
  EXPECT_EQ(ReadValueOutcome("01 81 07 02 89 01"), "err:15D083B");
  EXPECT_EQ(ReadValueOutcome("01 81 00 02 89 01"), "err:15D083B");
  EXPECT_EQ(ReadValueOutcome(guid15), "err:15D001F");
  EXPECT_EQ(ReadValueOutcome(guid17), "err:15D001F");
  EXPECT_EQ(ReadValueOutcome("01 81 04 02 A7 00"), "3");
  EXPECT_EQ(ReadValueOutcome("01 81 01 02 89 02"), "2");  // any non-zero flag byte
}

TEST(PropertyMapRecord, GoldenBytes) {
  const PropertyMap map = {{"k", true}};
  // 01 A3 01 is the count 1 and 00 81 02 a marker for field 2. Then come the key k as 01 AA 01 6B,
  // a second marker and the flag value as 01 81 01 02 89 01.
  const std::string map_fields = "01 A3 01 00 81 02 01 AA 01 6B 00 81 02 01 81 01 02 89 01";
  EXPECT_EQ(RecordFields(3, 0, [&](FlatSerializer& w) { WritePropertyMap(w, map); }), map_fields);
  EXPECT_EQ(RecordFields(3, 0, [&](FlatSerializer& w) { WritePropertyMap(w, {}); }), "01 A3 00");
  const auto shared = std::make_shared<const PropertyMap>(map);
  EXPECT_EQ(RecordFields(3, 0, [&](FlatSerializer& w) { WriteSharedPropertyMap(w, shared); }),
            "01 89 01 00 81 02 " + map_fields);
  // A null map ends after the flag, with neither marker nor count, whereas the empty map above
  // still writes its count.
  EXPECT_EQ(RecordFields(3, 0, [&](FlatSerializer& w) { WriteSharedPropertyMap(w, nullptr); }),
            "01 89 00");

  const std::vector<std::uint8_t> absent = Bytes("A5 76 FE A8 03 01 01 89 00");
  FlatDeserializer reader(absent.data(), absent.size(), 0);
  // Starts as a real map, so the null below proves that the reader replaced it.
  auto read = std::make_shared<PropertyMap>();
  ReadSharedPropertyMap(reader, read);
  EXPECT_EQ(read, nullptr);
}

TEST(PropertyMapRecord, RepeatedKeyKeepsTheLaterValue) {
  const std::vector<std::uint8_t> bytes = Bytes(
      "A5 76 FE A8 03 01 01 A3 02 "
      "00 81 02 01 AA 01 6B 00 81 02 01 81 01 02 89 01 "
      "00 81 02 01 AA 01 6B 00 81 02 01 81 01 02 89 00");
  FlatDeserializer reader(bytes.data(), bytes.size(), 0);
  // The old entry must be gone afterwards, which shows that reading clears the map and does not
  // merge into it.
  PropertyMap map = {{"old", true}};
  ReadPropertyMap(reader, map);
  EXPECT_EQ(map, (PropertyMap{{"k", false}}));
}

TEST(PropertyMapRecord, ImpossibleCountOrLengthFailsAsDeserializerError) {
  // Untagged version 3: a count or a length of 2^32 - 1, then five more bytes.
  const struct {
    const char* label;
    const char* hex;
    std::function<void(FlatDeserializer&)> read;
  } cases[] = {
      {"map count", "E3 FF FF FF FF AA 01 61 81 01",
       [](FlatDeserializer& r) {
         PropertyMap map;
         ReadPropertyMap(r, map);
       }},
      {"vector count", "E3 FF FF FF FF AA 01 61 AA 01",
       [](FlatDeserializer& r) {
         std::vector<std::string> texts;
         ReadContainer(r, texts);
       }},
      {"key length", "A3 01 8A FF FF FF FF 61 62 63",
       [](FlatDeserializer& r) {
         PropertyMap map;
         ReadPropertyMap(r, map);
       }},
  };
  // Two cases claim 2^32 - 1 elements and one a key of that many bytes. Each must end in a
  // deserializer error, not in an attempt to allocate that much.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::uint8_t> bytes = Bytes(c.hex);
    // The file reader below is given the literal length 10, so the hex strings have to keep this
    // size.
    ASSERT_EQ(bytes.size(), 10u);
    EXPECT_EQ(Outcome([&] {
                FlatDeserializer reader(bytes.data(), bytes.size(), kFlatReadUntagged);
                c.read(reader);
                return std::string("ok");
              }),
              "err:40002");
    // The same bytes through a file must fail as well; the expected outcome then names 15D0012
    // besides 40002.
    buf_ifile<char> file(reinterpret_cast<const char*>(bytes.data()), 10);
    EXPECT_EQ(Outcome([&] {
                FlatDeserializer reader(file, kFlatReadUntagged);
                c.read(reader);
                return std::string("ok");
              }),
              "err:15D0012<40002");
  }
}

TEST(Containers, IncrementalRecordsReadBack) {
  // Vector of texts, vector of identities, and a map of 32-bit keys to shared maps.
  const std::vector<std::uint8_t> bytes = Record(3, kFlatUtf8Strings, [](FlatSerializer& w) {
    // The containers are laid out by hand, each with its count in field 1. Texts follow directly
    // as field 2, while identities and map entries are nested records and need a marker.
    w.WriteUInt32(1, 2);
    w.Write(2, u"x");
    w.Write(2, u"y");
    w.WriteUInt32(1, 1);
    w.WriteByteField(2);
    WriteItemUid(w, {u"n", 3, 4});
    w.WriteUInt32(1, 2);
    // The keys go in descending order on purpose, since the reader must not depend on sorted keys.
    // Key 9 gets a map and key 8 the absent form.
    for (std::uint32_t key : {9u, 8u}) {
      w.WriteByteField(2);
      w.WritePod(1, kFlatUInt32, key);
      w.WriteByteField(2);
      const auto map = std::make_shared<const PropertyMap>(PropertyMap{{"p", std::uint64_t{key}}});
      WriteSharedPropertyMap(w, key == 9 ? map : nullptr);
    }
  });
  // One reader takes the three containers in the order they were written. Converting is needed
  // because the identity's name is stored as UTF-8 but held as UTF-16.
  FlatDeserializer reader(bytes.data(), bytes.size(), kFlatConvertStrings);
  std::vector<std::string> texts;
  ReadContainer(reader, texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"x", "y"}));
  std::vector<ItemUid> uids;
  ReadContainer(reader, uids);
  EXPECT_EQ(uids, (std::vector<ItemUid>{{u"n", 3, 4}}));
  std::map<std::uint32_t, std::shared_ptr<PropertyMap>> maps;
  ReadContainer(reader, maps);
  ASSERT_EQ(maps.size(), 2u);
  // Indexing would create a null entry for a missing key, so this line proves something only
  // because the size was asserted first.
  EXPECT_EQ(maps[8], nullptr);
  ASSERT_NE(maps[9], nullptr);
  EXPECT_EQ(*maps[9], (PropertyMap{{"p", std::uint64_t{9}}}));
}

// Random maps round-trip whatever the format version, options and reader mode.
PropertyValueType RandomValue(std::mt19937& random) {
  // Each case yields another alternative of the variant, so a new alternative needs a case here to
  // be covered.
  switch (random() % 6) {
    case 0:
      // The shift spreads the numbers over small and large values, many of them wider than 32
      // bits.
      return std::uint64_t{random()} << (random() % 40);
    case 1: {
      std::u16string text(random() % 6, u'a');
      for (auto& unit : text) unit = static_cast<char16_t>(random() % 0x10000);
      if (random() % 4 == 0) text += u'\xD800';  // a lone surrogate
      return text;
    }
    case 2:
      return random() % 2 == 0;
    case 3: {
      // Up to 299 bytes, so some lengths no longer fit in a single byte.
      PropertyBytes bytes(random() % 300);
      for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
      return bytes;
    }
    case 4: {
      Common::Guid guid;
      guid.data1 = random();
      guid.data4[3] = static_cast<std::uint8_t>(random());
      return guid;
    }
    default: {
      std::string text(random() % 8, 'a');
      // Arbitrary bytes, often not valid UTF-8, which have to come back unchanged.
      for (auto& c : text) c = static_cast<char>(random());
      return text;
    }
  }
}

// What a value reads back as: UTF-16 text written as UTF-8 comes back as UTF-8 text.
PropertyValueType AsRead(const PropertyValueType& value, std::uint32_t options) {
  if (value.index() != AppBackup::kU16TextKind || (options & kFlatUtf8Strings) == 0) return value;
  std::string text;
  // This conversion must agree with the serializer's for any units, lone surrogates included, or
  // the round trip would report a difference.
  AppBackup::ExtractPropertyValue(value, text);
  return text;
}

TEST(PropertyMapRecord, RandomMapsRoundTrip) {
  // The fixed seed gives the same maps on each run, so a failing round can be repeated.
  std::mt19937 random(20261216);
  for (int round = 0; round < 20; ++round) {
    PropertyMap map;
    const int entries = static_cast<int>(random() % 20);
    for (int i = 0; i < entries; ++i) {
      // A key drawn twice overwrites the earlier value, so the map can end up smaller than
      // entries.
      map["key" + std::to_string(random() % 1000)] = RandomValue(random);
    }
    for (std::uint8_t format_version : {1, 2, 3}) {
      for (std::uint32_t options :
           {0u, kFlatUtf8Strings, kFlatUntagged, kFlatUntagged | kFlatUtf8Strings}) {
        PropertyMap expected;
        // Worked out per option set, because kFlatUtf8Strings changes the kind that UTF-16 text
        // reads back as.
        for (const auto& [key, value] : map) expected[key] = AsRead(value, options);
        const std::vector<std::uint8_t> bytes =
            Record(format_version, options, [&](FlatSerializer& w) { WritePropertyMap(w, map); });
        const std::uint32_t untagged = options & kFlatUntagged;
        // The first two modes state whether the record is untagged. The third is the same for both
        // kinds of record, so there the reader has to cope with either.
        for (std::uint32_t mode :
             {untagged, untagged | kFlatConvertStrings, kFlatReadUntagged | kFlatConvertStrings}) {
          SCOPED_TRACE(testing::Message() << "round " << round << " version " << int{format_version}
                                          << " options " << options << " mode " << mode);
          FlatDeserializer reader(bytes.data(), bytes.size(), mode);
          PropertyMap back;
          ReadPropertyMap(reader, back);
          EXPECT_EQ(back, expected);
        }
      }
    }
  }
}

}  // namespace
