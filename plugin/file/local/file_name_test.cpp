/*
 * Checks that byte names survive the way to UTF-16 and back, first for every single byte and for
 * random names under two character sets, then for chosen cases: escapes, the shortcut without a
 * converter, names that cannot be converted and the fallback to UTF-8. The converter is shared by
 * the whole process, so the tests reset it before they rely on a character set.
 */
#include "plugin/file/local/file_name.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// The tests choose the character set themselves rather than depend on the environment.
class FileNameTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { TEST_ResetFileNameConverter(GetParam()); }
  void TearDown() override { TEST_ResetFileNameConverter(); }
  static std::string RoundTrip(const std::string& bytes) {
    // Both steps take null-terminated strings, so a name must not hold a zero byte.
    return Utf16ToFileName(FileNameToUtf16(bytes.c_str()).c_str());
  }
};

// UTF-8 bytes that decode to an escape unit (EF A2 80 … EF A3 BF) come back as that unit's single
// byte: such names are the scheme's one blind spot.
bool HoldsEncodedEscapeUnit(const std::string& bytes) {
  // Adding to the index avoids `size() - 2`, which would wrap around for names shorter than two
  // bytes.
  for (size_t i = 0; i + 2 < bytes.size(); ++i) {
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
    if (static_cast<unsigned char>(bytes[i]) == 0xEF && (b1 == 0xA2 || b1 == 0xA3) && b2 >= 0x80 &&
        b2 <= 0xBF) {
      return true;
    }
  }
  return false;
}

TEST_P(FileNameTest, EveryByteRoundTrips) {
  for (int byte = 0x01; byte <= 0xFF; ++byte) {
    SCOPED_TRACE(byte);
    const std::string name(1, static_cast<char>(byte));
    EXPECT_EQ(RoundTrip(name), name);
    // In UTF-8 a lead byte such as 0xC3 expects more bytes; the "b" behind it must come through as
    // itself and not be swallowed.
    const std::string framed = "a" + name + "b";
    EXPECT_EQ(RoundTrip(framed), framed);
  }
}

TEST_P(FileNameTest, RandomByteNamesRoundTrip) {
  // A fixed seed, so a failure comes back with the same names.
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> length(1, 40);
  int checked = 0;
  while (checked < 2000) {
    std::string name(length(random), ' ');
    for (char& c : name) c = static_cast<char>(byte(random));
    // Skipped names do not count, so 2000 are really compared.
    if (HoldsEncodedEscapeUnit(name)) continue;
    SCOPED_TRACE(checked);
    ASSERT_EQ(RoundTrip(name), name);
    ++checked;
  }
}

// In US-ASCII every byte from 0x80 up takes the escape; in UTF-8 valid sequences and escapes mix.
INSTANTIATE_TEST_SUITE_P(Charsets, FileNameTest, ::testing::Values("UTF-8", "US-ASCII"));

TEST(FileName, UndecodableBytesBecomeEscapeUnits) {
  TEST_ResetFileNameConverter("UTF-8");
  EXPECT_EQ(FileNameToUtf16("caf\xE9"), u"caf\uF8E9");
  EXPECT_EQ(Utf16ToFileName(u"caf\uF8E9"), "caf\xE9");
  EXPECT_EQ(FileNameToUtf16("caf\xC3\xA9"), u"café");
  EXPECT_EQ(Utf16ToFileName(u"café"), "caf\xC3\xA9");
}

TEST(FileName, PlainNamesNeedNoConverter) {
  TEST_ResetFileNameConverter("UTF-8");
  EXPECT_EQ(Utf16ToFileName(u"plain-name\uF8E9.txt"), "plain-name\xE9.txt");
  EXPECT_EQ(Utf16ToFileName(u""), "");
  // Both conversions above took the shortcut; the "é" below is neither ASCII nor an escape unit
  // and needs the converter.
  EXPECT_FALSE(TEST_HasFileNameConverter());
  EXPECT_EQ(Utf16ToFileName(u"é"), "\xC3\xA9");
  EXPECT_TRUE(TEST_HasFileNameConverter());
}

TEST(FileName, UnrepresentableNameConvertsToNothing) {
  TEST_ResetFileNameConverter("US-ASCII");
  EXPECT_EQ(Utf16ToFileName(u"é"), "");
  // Spelled as an array, since a string literal cannot name a surrogate by its code point. Without
  // its high half the unit is illegal, and the "a" before it is dropped too.
  const char16_t lone_surrogate[] = {u'a', 0xDC00, 0};
  TEST_ResetFileNameConverter("UTF-8");
  EXPECT_EQ(Utf16ToFileName(lone_surrogate), "");
  TEST_ResetFileNameConverter();
}

TEST(FileName, CharsetThatCannotBeOpenedFallsBackToUtf8) {
  TEST_ResetFileNameConverter("no-such-charset");
  EXPECT_EQ(FileNameToUtf16("caf\xE9"), u"caf\uF8E9");
  // The "é" becomes two bytes through the UTF-8 converter, while the escape unit behind it becomes
  // the one byte 0xE9.
  EXPECT_EQ(Utf16ToFileName(u"café\uF8E9"), "caf\xC3\xA9\xE9");
  TEST_ResetFileNameConverter();
}

}  // namespace
