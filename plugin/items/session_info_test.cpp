/*
 * Checks the stored bytes of a session record and the reading of them back. `Stored` writes a
 * record through a property map and `Parsed` reads one into a default record, so a value equal to
 * the default proves little, and `Sample` sets others. Some tests pin exact bytes or sizes and so
 * guard the stored format. The rest compare records after a round trip, or damage a good record at
 * fixed offsets and expect a given error code.
 */
#include "plugin/items/session_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/session_constants.h"

namespace AppBackup {
namespace {

using error_testing::ThrownCode;

constexpr std::uint32_t kExpressionErrorCode = 0x15d001f;
// The header describes the short-read error without its number, so the tests pin it here.
constexpr std::uint32_t kShortReadErrorCode = 0x40002;

// `at` and `std::get` throw when the property is missing or not a byte block, so such a failure
// shows here and not in a later comparison.
PropertyBytes Stored(const ArchiveSessionInfo& info) {
  PropertyMap properties;
  WriteSessionInfoProperty(info, properties);
  return std::get<PropertyBytes>(properties.at(kArchiveSessionInfoProperty));
}

ArchiveSessionInfo Parsed(const PropertyBytes& bytes) {
  ArchiveSessionInfo info;
  ParseSessionInfo(bytes, info);
  return info;
}

// The values differ from the defaults, so a member lost on the way shows up. `Text` has 4 UTF-16
// units but 5 UTF-8 bytes, which catches a length taken from the wrong form. The GUID has its
// first field and last byte set, so a shifted block is noticed.
ArchiveSessionInfo Sample() {
  ArchiveSessionInfo info;
  info.CompressionLevel = 3;
  info.Encryption = 1;
  info.EncryptionInfo = {1, 2, 3};
  info.Flag = true;
  (*info.Properties)["Note"] = std::u16string(u"abc");
  info.Text = u"t\u00e9xt";
  Common::Guid guid;
  guid.data1 = 0x01020304;
  guid.data4[7] = 9;
  info.Guid = guid;
  ArchiverEntry entry;
  entry.ArchiverName = u"FileArchiver";
  entry.Number = 42;
  entry.Properties = std::make_shared<PropertyMap>(PropertyMap{{"k", std::uint64_t{5}}});
  entry.ArchiveTypeName = u"file";
  info.Archivers.push_back(entry);
  return info;
}

// The bytes are compared in order, so a moved field or a wider length fails here even if the
// reader would follow the change.
TEST(ArchiveSessionInfo, DefaultRecordIsTheGolden57Bytes) {
  const PropertyBytes expected = {
      0xA5, 0x76, 0xFE, 0xA8, 0x03, 0x07,   // magic, format 3, content version 7
      0x00, 0x81, 0x01, 0x01, 0xA3, 0x00,   // marker 1, no archivers
      0x02, 0x82, 0x00, 0x00, 0x00, 0x00,   // compression level
      0x03, 0x82, 0x00, 0x00, 0x00, 0x00,   // encryption
      0x04, 0xA7, 0x00, 0x05, 0x89, 0x00,   // encryption information, flag
      0x00, 0x81, 0x06, 0x01, 0x89, 0x01,   // marker 6, map present
      0x00, 0x81, 0x02, 0x01, 0xA3, 0x00,   // marker 2, no elements
      0x07, 0xAA, 0x00,                     // text
      0x08, 0x82, 0x08, 0x00, 0x00, 0x00,   // archive version 8
      0x00, 0x81, 0x09, 0x01, 0x89, 0x00};  // marker 9, no GUID
  const PropertyBytes bytes = Stored(ArchiveSessionInfo());
  EXPECT_EQ(bytes, expected);

  const ArchiveSessionInfo read = Parsed(bytes);
  EXPECT_TRUE(read.Archivers.empty());
  EXPECT_TRUE(read.Guid.IsEmpty());
  EXPECT_EQ(read.ArchiveVersion, 8u);
  EXPECT_EQ(read.ContentVersion, 7u);
  // A present but empty map must come back as an object, not as null; the flag after marker 6
  // keeps the two apart.
  ASSERT_NE(read.Properties, nullptr);
  EXPECT_TRUE(read.Properties->empty());
}

// Byte 4 holds the format version and byte 5 the content version. The records are otherwise
// default ones, so 145 bytes against 57 is the cost of format 2's encoding alone.
TEST(ArchiveSessionInfo, OlderArchiveVersionsPickOlderFormats) {
  ArchiveSessionInfo version7;
  version7.ArchiveVersion = 7;
  const PropertyBytes format2 = Stored(version7);
  EXPECT_EQ(format2.size(), 145u);
  EXPECT_EQ(format2[4], 2);
  EXPECT_EQ(format2[5], 7);
  EXPECT_EQ(Parsed(format2).ArchiveVersion, 7u);

  ArchiveSessionInfo version1;
  version1.ArchiveVersion = 1;
  version1.ContentVersion = 1;
  const PropertyBytes format1 = Stored(version1);
  EXPECT_EQ(format1.size(), 117u);
  EXPECT_EQ(format1[4], 1);
  const ArchiveSessionInfo read = Parsed(format1);
  // Content version 1 has no archive version field, so the reader must supply the 1; leaving the
  // member alone would give the default 8.
  EXPECT_EQ(read.ArchiveVersion, 1u);
  EXPECT_EQ(read.ContentVersion, 1u);
}

// The record keeps the default content version 7, which format 1 cannot hold. The number already
// stored under the same key must survive, which shows that serialization fails before the property
// is replaced.
TEST(ArchiveSessionInfo, FormatOneRefusesALaterContentVersionAndKeepsTheMap) {
  ArchiveSessionInfo info;
  info.ArchiveVersion = 1;
  PropertyMap properties{{kArchiveSessionInfoProperty, std::uint64_t{1}}};
  EXPECT_EQ(ThrownCode([&] { WriteSessionInfoProperty(info, properties); }), kExpressionErrorCode);
  EXPECT_EQ(properties, (PropertyMap{{kArchiveSessionInfoProperty, std::uint64_t{1}}}));
}

// Version 8 gives format 3 and version 5 format 2. Both keep content version 7, so the GUID and
// the type name are stored in each.
TEST(ArchiveSessionInfo, RoundTripsEveryMemberInEachFormat) {
  for (const std::uint32_t version : {8u, 5u}) {
    SCOPED_TRACE(version);
    ArchiveSessionInfo info = Sample();
    info.ArchiveVersion = version;
    const PropertyBytes bytes = Stored(info);
    EXPECT_EQ(bytes[4], version == 8 ? 3 : 2);
    const ArchiveSessionInfo read = Parsed(bytes);
    EXPECT_EQ(read.CompressionLevel, 3u);
    EXPECT_EQ(read.Encryption, 1u);
    EXPECT_EQ(read.EncryptionInfo, (PropertyBytes{1, 2, 3}));
    EXPECT_TRUE(read.Flag);
    EXPECT_EQ(read.Text, info.Text);
    EXPECT_EQ(read.ArchiveVersion, version);
    ASSERT_TRUE(read.Guid.HasValue());
    EXPECT_EQ(read.Guid.Get(), info.Guid.Get());
    ASSERT_EQ(read.Archivers.size(), 1u);
    EXPECT_EQ(read.Archivers[0].ArchiverName, u"FileArchiver");
    EXPECT_EQ(read.Archivers[0].Number, 42u);
    EXPECT_EQ(read.Archivers[0].ArchiveTypeName, u"file");
    EXPECT_EQ(*read.Archivers[0].Properties, *info.Archivers[0].Properties);
    // UTF-16 texts of format 3 come back in their UTF-8 form.
    const PropertyValueType expected_note =
        version == 8 ? PropertyValueType(std::string("abc")) : PropertyValueType(u"abc");
    EXPECT_EQ(read.Properties->at("Note"), expected_note);
  }
}

TEST(ArchiveSessionInfo, EntryNamesAreUtf8ByteStringsInFormat3) {
  ArchiveSessionInfo info;
  info.Archivers.push_back({u"FileArchiver", 1, nullptr, u"file"});
  const PropertyBytes bytes = Stored(info);
  // The entry follows the count: marker 2, then the name as type 10 with a one-byte length.
  const PropertyBytes entry_start = {0x01, 0xA3, 0x01, 0x00, 0x81, 0x02, 0x01, 0xAA, 12, 'F'};
  // Offset 9 lies past the 6-byte header and the 3 bytes of marker 1, where the count's tag
  // stands.
  EXPECT_EQ(PropertyBytes(bytes.begin() + 9, bytes.begin() + 19), entry_start);
}

// Content version 3 lies between the two limits: archive version 5 is stored because 3 is at least
// 2, while the GUID and type name from `Sample` are dropped without an error because 3 is below 7.
TEST(ArchiveSessionInfo, OlderContentVersionsLeaveOutOptionalFields) {
  ArchiveSessionInfo info = Sample();
  info.ArchiveVersion = 5;
  info.ContentVersion = 3;
  ArchiveSessionInfo read = Parsed(Stored(info));
  EXPECT_TRUE(read.Guid.IsEmpty());
  EXPECT_TRUE(read.Archivers.at(0).ArchiveTypeName.empty());
  EXPECT_EQ(read.ContentVersion, 3u);
  EXPECT_EQ(read.ArchiveVersion, 5u);
}

// `Parsed` starts with a non-null map, so the reader has to clear the pointer for this to hold.
TEST(ArchiveSessionInfo, NullPropertiesStayNull) {
  ArchiveSessionInfo info;
  info.Properties = nullptr;
  EXPECT_EQ(Parsed(Stored(info)).Properties, nullptr);
}

// 300 is 0x012C, more than one byte can hold, so the type byte changes from 0xA3 to 0xC3 and the
// count follows low byte first as 2C 01.
TEST(ArchiveSessionInfo, ManyArchiversTakeATwoByteCount) {
  ArchiveSessionInfo info;
  info.Archivers.resize(300);
  const PropertyBytes bytes = Stored(info);
  EXPECT_EQ(PropertyBytes(bytes.begin() + 9, bytes.begin() + 13),
            (PropertyBytes{0x01, 0xC3, 0x2C, 0x01}));
  EXPECT_EQ(Parsed(bytes).Archivers.size(), 300u);
}

// Each case breaks a good record in one place, so the code can be traced to it. In the 57-byte
// default record, offset 0 is in the signature, 4 is the format version, 8 the number of marker 1
// and 13 the type of the compression level.
TEST(ArchiveSessionInfo, ParseErrors) {
  const PropertyBytes good = Stored(ArchiveSessionInfo());
  PropertyBytes wrong_magic = good;
  wrong_magic[0] = 0xA6;
  PropertyBytes format4 = good;
  format4[4] = 4;
  PropertyBytes wrong_tag = good;
  wrong_tag[8] = 2;  // marker 2 where marker 1 belongs
  PropertyBytes wrong_type = good;
  wrong_type[13] = 0x89;  // compression level as a flag
  // The cut falls between the tag and the type byte of the element count after marker 2.
  PropertyBytes truncated(good.begin(), good.begin() + 40);

  ArchiveSessionInfo with_guid;
  with_guid.Guid = Common::Guid();
  PropertyBytes short_guid = Stored(with_guid);
  short_guid.pop_back();
  // With 15 GUID bytes left, the length byte stands 16 from the end. Setting it to 15 makes the
  // block complete but too small; otherwise the data would just end early and give the short-read
  // error.
  short_guid[short_guid.size() - 16] = 15;  // the block's length byte

  // A count of 2^32 - 1 archivers over a few bytes, format 3 and format 2.
  PropertyBytes huge3 = good;
  // Type 0xE3 announces a four-byte count. Three bytes go in at 11 and the old count byte, now at
  // 14, is overwritten, giving FF FF FF FF. A reader that sized its list before checking would ask
  // for billions of entries.
  huge3[10] = 0xE3;
  huge3.insert(huge3.begin() + 11, {0xFF, 0xFF, 0xFF});
  huge3[14] = 0xFF;
  ArchiveSessionInfo version5;
  version5.ArchiveVersion = 5;
  PropertyBytes huge2 = Stored(version5);
  // format 2: header 6, marker 10, then tag 4 + type 2 + eight count bytes
  for (std::size_t i = 22; i < 30; ++i) huge2[i] = 0xFF;

  const struct {
    const char* name;
    PropertyBytes bytes;
    std::uint32_t code;
  } cases[] = {
      {"wrong magic", wrong_magic, 0x15d0835},
      {"format 4", format4, 0x15d0836},
      {"wrong tag", wrong_tag, 0x15d0837},
      {"wrong type", wrong_type, 0x15d0838},
      {"truncated", truncated, kShortReadErrorCode},
      {"15-byte GUID", short_guid, kExpressionErrorCode},
      {"huge count, format 3", huge3, kShortReadErrorCode},
      {"huge count, format 2", huge2, kShortReadErrorCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveSessionInfo info;
    EXPECT_EQ(ThrownCode([&] { ParseSessionInfo(c.bytes, info); }), c.code);
  }
}

}  // namespace
}  // namespace AppBackup
