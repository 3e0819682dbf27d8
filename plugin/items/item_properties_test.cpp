/*
 * Checks the property helpers from the outside: each test builds a small property map or option
 * set, calls the accessors and compares values or thrown codes. The uid tests pin the record byte
 * by byte, then round-trip it, then feed damaged copies to the decoder. The remaining tests cover
 * the flag and chain setters, option defaults and conversions, and the choices derived from
 * storage access options. Where a code is compared with 0, 0 stands for nothing having been
 * thrown.
 */
#include "plugin/items/item_properties.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/serialize/flat_serializer.h"
#include "plugin/values/property_value_conversions.h"

namespace AppBackup {
namespace {

using error_testing::ThrownCode;

constexpr std::uint32_t kFlatTypeErrorCode = 0x15d0838;

// Round trips alone would still pass if writer and reader changed together, so the exact bytes are
// fixed here. ItemUid lists name, type, time, while the record holds time, name, type; numbers are
// little-endian.
TEST(ActualUid, GoldenRecord) {
  PropertyMap properties;
  SetActualUid({u"a\u00e9", 0x11223344, 0x0102030405060708}, properties);
  const PropertyBytes expected = {
      0xA5, 0x76, 0xFE, 0xA8, 0x01,                    // magic, format version 1
      0x01, 0x00, 0x00, 0x00, 0x04, 0x00,              // tag 1, 8-byte value
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // backup time
      0x02, 0x00, 0x00, 0x00, 0x05, 0x00,              // tag 2, UTF-16 text
      0x04, 0x00, 0x00, 0x00, 0x61, 0x00, 0xE9, 0x00,  // 4 bytes of name
      0x03, 0x00, 0x00, 0x00, 0x02, 0x00,              // tag 3, 4-byte value
      0x44, 0x33, 0x22, 0x11};                         // type
  EXPECT_EQ(std::get<PropertyBytes>(properties.at(kActualUidProperty)), expected);
}

TEST(ActualUid, RoundTripsWithThePrefixAndLength) {
  // These 11 bytes do not depend on the uid: the 5-byte header, then the tag and type code of the
  // time field.
  const PropertyBytes kPrefix = {0xA5, 0x76, 0xFE, 0xA8, 0x01, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00};
  // The times include negative and extreme values, which must survive the unsigned 64-bit field;
  // the names include an empty one and units with the high bit set.
  const ItemUid kUids[] = {
      {u"", 0, 0},
      {u"/a/b", 7, -5},
      {u"x", 0xFFFFFFFF, INT64_MIN + 3},  // the top bit set
      {u"\u8000\uFFFF\u7FFF", kSessionItemType, INT64_MAX},
  };
  for (const ItemUid& uid : kUids) {
    SCOPED_TRACE(uid.backup_time);
    // Starting from a text value shows that SetActualUid replaces the kind as well as the content.
    PropertyMap properties{{kActualUidProperty, std::u16string(u"was text")}};
    SetActualUid(uid, properties);
    const auto& record = std::get<PropertyBytes>(properties.at(kActualUidProperty));
    // The name "/a/b" gives 39 + 2 x 4 = 47 bytes, and the empty name gives 39.
    EXPECT_EQ(record.size(), 39 + 2 * uid.name.size());
    EXPECT_EQ(PropertyBytes(record.begin(), record.begin() + kPrefix.size()), kPrefix);
    EXPECT_EQ(GetActualUid(properties), uid);
    EXPECT_EQ(FindActualUid(properties).Get(), uid);
  }
}

TEST(ActualUid, ANameStoredAsUtf8Decodes) {
  // This name takes 10 bytes as UTF-8 but 12 as UTF-16, so a decoder that ignored the stored
  // string type could not return it intact.
  FlatSerializer writer(1, 1, kFlatUtf8Strings);
  writer.Reset();
  writer.WritePod(1, kFlatUInt64, std::int64_t{9});
  writer.Write(2, u"d\u00e9j\u00e0/\u20ac");
  writer.WritePod(3, kFlatUInt32, std::uint32_t{4});
  EXPECT_EQ(DeserializeActualUid(writer.TakeResult()), (ItemUid{u"d\u00e9j\u00e0/\u20ac", 4, 9}));
}

// Absent and empty differ for HasActualUid but not for FindActualUid. A value of the wrong kind is
// an error even for FindActualUid, not another form of absence.
TEST(ActualUid, PresenceAndEmptiness) {
  const PropertyMap absent;
  const PropertyMap empty{{kActualUidProperty, PropertyBytes{}}};
  EXPECT_FALSE(HasActualUid(absent));
  EXPECT_TRUE(FindActualUid(absent).IsEmpty());
  EXPECT_TRUE(HasActualUid(empty));
  EXPECT_TRUE(FindActualUid(empty).IsEmpty());
  EXPECT_EQ(ThrownCode([&] { GetActualUid(absent); }), kRequiredPropertyMissingErrorCode);
  const PropertyMap text{{kActualUidProperty, std::string("a")}};
  EXPECT_EQ(ThrownCode([&] { GetActualUid(text); }), kPropertyTypeMismatchErrorCode);
  EXPECT_EQ(ThrownCode([&] { FindActualUid(text); }), kPropertyTypeMismatchErrorCode);
}

// Stored records are outside input: what is not a record gives the deserializer's error.
TEST(ActualUid, MalformedRecordsRaiseTheDeserializerError) {
  // With a four-unit name the record has 47 bytes: header at 0, time tag at 5, its type code at 9,
  // its value at 11, name tag at 19, its type code at 23, the name's byte length at 25 and the
  // name at 29. The patches below rely on these offsets.
  const PropertyBytes good = SerializeActualUid({u"name", 1, 2});
  PropertyBytes wrong_type = good;
  wrong_type[9] = 0x02;  // the time field claims to be a 4-byte value
  PropertyBytes huge_name = good;
  huge_name[25] = huge_name[26] = huge_name[27] = 0xFF;  // length 0xFFFFFF.. of a short record
  // The four length bytes now read 0x7FFFFFFF in place of 8, far more than the 18 bytes that
  // follow them.
  huge_name[28] = 0x7F;
  const struct {
    const char* label;
    PropertyBytes bytes;
    std::uint32_t code;  // 0: any error
  } kCases[] = {
      {"no header", PropertyBytes{0x01, 0x02, 0x03, 0x04, 0x05}, 0},
      {"truncated", PropertyBytes(good.begin(), good.end() - 3), 0},
      {"wrong field type", wrong_type, kFlatTypeErrorCode},
      {"a name longer than the record", huge_name, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::uint32_t code = ThrownCode([&] { DeserializeActualUid(c.bytes); });
    if (c.code != 0) {
      EXPECT_EQ(code, c.code);
    } else {
      EXPECT_NE(code, 0u);
    }
  }
}

TEST(ItemProperties, ReferenceAndChain) {
  PropertyMap properties;
  EXPECT_FALSE(IsReferenceItem(properties));
  // A number is stored first so that the kind check below proves SetIsReference puts a flag there
  // and does not keep the old kind.
  properties[kIsReferenceProperty] = std::uint64_t{0};
  SetIsReference(properties);
  EXPECT_TRUE(IsReferenceItem(properties));
  EXPECT_EQ(properties.at(kIsReferenceProperty).index(), kFlagKind);
  // Unreadable text must raise; reading it as false would hide a damaged property.
  properties[kIsReferenceProperty] = std::string("not a number");
  EXPECT_NE(ThrownCode([&] { IsReferenceItem(properties); }), 0u);
  SetChain(42, properties);
  EXPECT_EQ(properties.at(kChainProperty), PropertyValueType(std::uint64_t{42}));
  EXPECT_EQ(GetBinaryPropertyOrDefault(properties, "absent", {1, 2}), (PropertyBytes{1, 2}));
  // A present value wins even though the default is empty.
  EXPECT_EQ(GetBinaryPropertyOrDefault({{"b", PropertyBytes{7}}}, "b", {}), (PropertyBytes{7}));
}

TEST(SessionOptions, DefaultsAndOverrides) {
  const PropertyMap none;
  EXPECT_EQ(GetRestoreItemsFrameSize(none), 1000u);
  EXPECT_EQ(GetBackupBatchQueueLimit(none), 16u);
  EXPECT_EQ(GetBackupBatchSizeLimit(none), 8388608u);
  // One option is given as text to show that the getters convert it to a number.
  const PropertyMap set{{kRestoreItemsFrameSizeOption, std::uint64_t{5}},
                        {kBackupBatchQueueLimitOption, std::string("3")},
                        {kBackupBatchSizeLimitOption, std::uint64_t{1048576}}};
  EXPECT_EQ(GetRestoreItemsFrameSize(set), 5u);
  EXPECT_EQ(GetBackupBatchQueueLimit(set), 3u);
  EXPECT_EQ(GetBackupBatchSizeLimit(set), 1048576u);
  // A GUID has no numeric reading, so the getter raises instead of falling back to the default.
  const PropertyMap guid{{kBackupBatchSizeLimitOption, Common::Guid{}}};
  EXPECT_EQ(ThrownCode([&] { GetBackupBatchSizeLimit(guid); }), kPropertyTypeMismatchErrorCode);
}

TEST(SessionOptions, CompressionLevel) {
  struct Case {
    const char* label;
    bool with_access;
    std::uint32_t setting;
    bool disabled;
    std::uint32_t version;
    std::uint32_t level;
  };
  // The first row leaves storage access unset, so its setting and disabled columns are not used.
  // The two setting 0 rows differ only in archive version, and the last row shows that disabling
  // wins over the raise to level 1.
  const Case kCases[] = {
      {"defaults", false, 0, false, 8, 2},
      {"setting 0, version 8", true, 0, false, 8, 1},
      {"setting 0, version 1", true, 0, false, 1, 0},
      {"setting 1", true, 1, false, 8, 2},
      {"setting 2", true, 2, false, 8, 4},
      {"setting 3", true, 3, false, 8, 10},
      {"setting 7", true, 7, false, 8, 2},
      {"disabled, setting 3", true, 3, true, 8, 0},
      {"disabled, setting 0, version 8", true, 0, true, 8, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ArchiveSessionOptions options;
    options.ArchiveVersion = c.version;
    if (c.with_access) {
      StorageAccessOptions access;
      access.CompressionSetting = c.setting;
      access.CompressionDisabled = c.disabled;
      options.StorageAccess = access;
    }
    EXPECT_EQ(GetCompressionLevel(options), c.level);
  }
}

TEST(SessionOptions, EncryptionAndIdentifier) {
  ArchiveSessionOptions options;
  EXPECT_FALSE(IsStorageEncryptionRequested(options));
  EXPECT_TRUE(CopyOptionalGuid(options).IsEmpty()) << "not the default all-zero identifier";
  StorageAccessOptions access;
  access.Identifier.data1 = 0xABCD;
  // The algorithm is left at its default, which must not be 0 for the request below to count as
  // encrypted.
  access.Encryption.Enabled = true;
  options.StorageAccess = access;
  EXPECT_TRUE(IsStorageEncryptionRequested(options));
  EXPECT_EQ(CopyOptionalGuid(options).Get().data1, 0xABCDu);
  // Enabled stays true, so algorithm 0 alone must turn the request off.
  options.StorageAccess.Get().Encryption.Algorithm = 0;
  EXPECT_FALSE(IsStorageEncryptionRequested(options));
}

}  // namespace
}  // namespace AppBackup
