#include "plugin/streams/crypt/obscurer.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Settings of the tests only: the module takes its own from its configuration.
std::unique_ptr<Serialization::Obscurer> Make() {
  const std::string key = "0123456789abcdef";
  return Serialization::CreateBlowfishObscurer(Bytes(key.begin(), key.end() + 1),
                                               {1, 2, 3, 4, 5, 6, 7, 8}, u"TarvoPrefix");
}

TEST(BlowfishObscurer, MatchesThePublishedCfb64Vector) {
  // Eric Young's Blowfish CFB64 test: key 0123456789ABCDEFF0E1D2C3B4A59687, IV FEDCBA9876543210,
  // the text "7654321 Now is the time for " and its terminating zero.
  const Bytes key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                     0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
  const auto obscurer = Serialization::CreateBlowfishObscurer(
      key, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}, u"");
  const std::string text = "7654321 Now is the time for ";
  Bytes plain(text.begin(), text.end());
  plain.push_back(0);
  const Bytes expected = {0xE7, 0x32, 0x14, 0xA2, 0x82, 0x21, 0x39, 0xCA, 0xF2, 0x6E,
                          0xCF, 0x6D, 0x2E, 0xB9, 0xE7, 0x6E, 0x3D, 0xA3, 0xDE, 0x04,
                          0xD1, 0x51, 0x72, 0x00, 0x51, 0x9D, 0x57, 0xA6, 0xC3};
  EXPECT_EQ(obscurer->ObscureBytes(plain), expected);
  EXPECT_EQ(obscurer->DeobscureBytes(expected), plain);
}

TEST(BlowfishObscurer, TextsRoundTripThroughBase64) {
  const auto obscurer = Make();
  const std::u16string empty = obscurer->Obscure(u"");
  EXPECT_EQ(empty.size(), 32u);  // the 22 prefix bytes alone
  EXPECT_EQ(empty.substr(30), u"==");
  EXPECT_EQ(obscurer->Deobscure(empty), u"");
  for (const std::u16string text : {u"p", u"pässwörd ✓", u"a much longer password than most"}) {
    const std::u16string obscured = obscurer->Obscure(text);
    EXPECT_EQ(obscured, obscurer->Obscure(text));  // the same every time
    EXPECT_EQ(obscurer->Deobscure(obscured), text);
    // Split over lines, as a document may hold it.
    std::u16string split = obscured;
    split.insert(10, u"\r\n ");
    EXPECT_EQ(obscurer->Deobscure(split), text);
  }
}

TEST(BlowfishObscurer, BadTextsGiveNothing) {
  const auto obscurer = Make();
  std::u16string bad_character = obscurer->Obscure(u"secret");
  bad_character[4] = u'-';
  EXPECT_EQ(obscurer->Deobscure(bad_character), u"");
  EXPECT_EQ(obscurer->Deobscure(u"QUJD"), u"");    // 3 bytes: odd
  EXPECT_EQ(obscurer->Deobscure(u"QUJDRA"), u"");  // unpadded
  EXPECT_TRUE(obscurer->ObscureBytes({}).empty());
  EXPECT_EQ(obscurer->ObscureBytes({7}).size(), 1u);
  EXPECT_EQ(obscurer->DeobscureBytes(obscurer->ObscureBytes({7})), Bytes{7});
}

}  // namespace
