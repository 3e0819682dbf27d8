/*
 * Checks the Base64 pair in three ways: a round trip over growing inputs, a table of texts the
 * decoder must accept or refuse, and fixed encodings with and without padding. The round trip
 * alone would miss an error made alike in both directions, which the fixed texts catch.
 */
#include "plugin/foundation/text/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Encode(const std::string& bytes) {
  // Rounds up to whole groups: 4 bytes need 4 * (6 / 3) = 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  out.resize(static_cast<size_t>(
      EncodeBase64(out.data(), data, data + bytes.size(), kStandardBase64Alphabet, true) -
      out.data()));
  return out;
}

TEST(DecodeBase64, ReadsWhatEncodeBase64Wrote) {
  std::string bytes;
  // Lengths run from 0 to 299, so each remainder modulo 3 is met many times.
  for (int i = 0; i < 300; ++i) {
    std::string decoded;
    const std::string text = Encode(bytes);
    ASSERT_TRUE(DecodeBase64(decoded, text.data(), text.data() + text.size())) << text;
    ASSERT_EQ(decoded, bytes);
    // 37 is odd, so 256 successive steps pass through each byte value once.
    bytes.push_back(static_cast<char>(i * 37));
  }
}

TEST(DecodeBase64, FollowsThePaddingAndSkippingRules) {
  const struct {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"", true, ""},
      {"TWFu", true, "Man"},
      {"TWE=", true, "Ma"},
      {"TQ==", true, "M"},
      {" T\tW\r\nF u \n", true, "Man"},
      {"TQ==\n \t", true, "M"},
      {"TWFu\nTWFu", true, "ManMan"},
      {"TQ", false, nullptr},        // unpadded last group
      {"TWE", false, nullptr},       // unpadded last group
      {"TQ=", false, nullptr},       // padding cut short
      {"TQ==TWFu", false, nullptr},  // data after the padding
      {"TWFu=", false, nullptr},     // "=" first in a group
      {"T===", false, nullptr},      // "=" second in a group
      {"TWF-", false, nullptr},      // outside the alphabet
      {"TWF\x80", false, nullptr},
      {"TWE==", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string decoded;
    const std::string text = c.text;
    EXPECT_EQ(DecodeBase64(decoded, text.data(), text.data() + text.size()), c.ok);
    // Refused rows hold a null pointer in bytes, which must not reach the comparison.
    if (c.ok) {
      EXPECT_EQ(decoded, c.bytes);
    }
  }
}

// The last row shows that high bytes are not sign-extended: 0xFFFE00 splits into 63, 63 and 56,
// which read "//4".
TEST(EncodeBase64, FollowsRfc4648) {
  const struct {
    std::string input;
    bool pad;
    std::string expected;
  } kCases[] = {{"", true, ""},
                {"f", true, "Zg=="},
                {"f", false, "Zg"},
                {"fo", true, "Zm8="},
                {"fo", false, "Zm8"},
                {"foo", true, "Zm9v"},
                {"foobar", true, "Zm9vYmFy"},
                {"\xFF\xFE", true, "//4="}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    char output[16];
    const auto* begin = reinterpret_cast<const unsigned char*>(c.input.data());
    const char* end =
        EncodeBase64(output, begin, begin + c.input.size(), kStandardBase64Alphabet, c.pad);
    // The encoder writes no terminator, so the string is built from the start and the returned
    // end.
    EXPECT_EQ(std::string(static_cast<const char*>(output), end), c.expected);
  }
}

}  // namespace
