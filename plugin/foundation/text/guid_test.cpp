/*
 * Tests GUID generation, both text conversions and the random byte source behind them. The
 * generation tests use real kernel bytes, while the RandomBytesTest fixture swaps the system call
 * for FakeRandom to force failures, short reads and interruptions. FakeRandom keeps its state in
 * static members, so each of those tests sets the mode before it asks for bytes.
 */
#include "plugin/foundation/text/guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/random_bytes.h"

namespace {

// 8-4-4-4-12 upper-case hexadecimal digits, version 4, variant 10.
bool IsVersion4Text(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // Index 14 is the first digit of the third group, which holds the version. Index 19 is the first
  // digit of the fourth group; top bits 10 leave only 8, 9, A or B there.
  return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

TEST(Guid, GeneratedGuidsAreVersion4InCanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Common::Guid guid;
    ASSERT_TRUE(GenerateGuid(guid, kRandomGuid));
    const std::string text = GuidToString(guid);
    EXPECT_TRUE(IsVersion4Text(text)) << text;
    seen.insert(text);
  }
  // A repeated text would make the set smaller than the 200 rounds.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Guid, UnknownKindLeavesTheGuidUntouched) {
  Common::Guid guid = ToGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
  const Common::Guid before = guid;
  EXPECT_FALSE(GenerateGuid(guid, 1));
  EXPECT_EQ(guid, before);
}

TEST(Guid, TextFormFieldsAndByteLayout) {
  Common::Guid guid;
  guid.data1 = 0x00112233;
  guid.data2 = 0x4455;
  guid.data3 = 0x6677;
  const std::uint8_t tail[8] = {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  std::copy(std::begin(tail), std::end(tail), guid.data4);
  EXPECT_EQ(GuidToString(guid), "00112233-4455-6677-8899-AABBCCDDEEFF");
  // Views the object as raw memory: 0x00112233 is stored as 33 22 11 00, while data4 keeps its
  // order from byte 8 on.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&guid);
  EXPECT_EQ(bytes[0], 0x33);  // the first group is stored little-endian
  EXPECT_EQ(bytes[4], 0x55);
  EXPECT_EQ(bytes[8], 0x88);
  EXPECT_EQ(ToGuid("00112233-4455-6677-8899-aabbccddeeff"), guid);  // lower case converts
  EXPECT_EQ(ToGuidFromWide(u"00112233-4455-6677-8899-AABBCCDDEEFF"), guid);
}

TEST(Guid, MalformedTextsRaiseTheConversionError) {
  // The rows without a remark fail the shape check: by length, by a "G" where a digit belongs, or
  // by a "+" in place of the last hyphen.
  const char* kTexts[] = {
      "{00112233-4455-6677-8899-AABBCCDDEEFF}",  // braces pass the shape check, not the scan
      "00112233 4455 6677 8899 AABBCCDDEEFF",    // blank separators likewise
      "00112233-4455-6677-8899-AABBCCDDEEF",     // 35
      "00112233-4455-6677-8899-AABBCCDDEEFF0",   // 37
      "",
      "0011223G-4455-6677-8899-AABBCCDDEEFF",
      "00112233-4455-6677-8899+AABBCCDDEEFF",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    try {
      ToGuid(text);
      FAIL() << "converted";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kGuidConversionErrorCode);
      std::u16string expected = u"Failed to convert string '";
      // The texts are plain ASCII, so widening them one character at a time gives the text quoted
      // in the message.
      for (const char* c = text; *c != 0; ++c) expected += static_cast<char16_t>(*c);
      expected += u"' to GUID.";
      EXPECT_EQ(error.GetText(), expected);
    }
  }
}

TEST(Guid, LenientParseAcceptsTrailingText) {
  Common::Guid guid;
  EXPECT_TRUE(ParseGuid(guid, "00112233-4455-6677-8899-AABBCCDDEEFF and more"));
  EXPECT_EQ(guid.data1, 0x00112233u);
  const Common::Guid before = guid;
  // Only three of the 11 fields can be read here, and none of them may reach guid.
  EXPECT_FALSE(ParseGuid(guid, "00112233-4455-6677"));
  EXPECT_EQ(guid, before);
  EXPECT_FALSE(ParseGuid(guid, nullptr));
}

// Stands in for the system call: fails, returns short reads, or is interrupted, on cue.
struct FakeRandom {
  static inline int calls = 0;
  static inline int mode = 0;  // 0 fail, 1 short reads, 2 interrupted once
  static ssize_t Call(void* buffer, size_t length, unsigned int) {
    ++calls;
    if (mode == 0) {
      errno = ENOSYS;
      return -1;
    }
    // Interrupts the first call only, so calls must be back at 0 before each run in this mode.
    if (mode == 2 && calls == 1) {
      errno = EINTR;
      return -1;
    }
    const size_t n = mode == 1 ? std::min<size_t>(length, 3) : length;
    std::memset(buffer, 0xA5, n);
    return static_cast<ssize_t>(n);
  }
};

class RandomBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeRandom::calls = 0;
    // The previous function is kept so that TearDown can put it back; otherwise later tests would
    // draw from the fake.
    previous_ = TEST_SetGetrandom(FakeRandom::Call);
  }
  void TearDown() override { TEST_SetGetrandom(previous_); }
  GetrandomFunction previous_ = nullptr;
};

TEST_F(RandomBytesTest, KernelFailureIsAFailureWithoutFallback) {
  FakeRandom::mode = 0;
  unsigned char buffer[16] = {};
  EXPECT_FALSE(GetRandomBytes(buffer, sizeof(buffer), false));
  // Both values of the last argument must fail, so neither may turn to another source of bytes.
  EXPECT_FALSE(GetRandomBytes(buffer, sizeof(buffer), true));
  Common::Guid guid;
  EXPECT_FALSE(GenerateGuid(guid, kRandomGuid));
  EXPECT_EQ(guid, Common::Guid{});
}

TEST_F(RandomBytesTest, ShortAndInterruptedReadsAreCompleted) {
  // With short reads, 10 bytes arrive as 3, 3, 3 and 1. In mode 2 the first call is interrupted
  // and the second fills the buffer. Checking each byte shows that no part is skipped.
  for (int mode : {1, 2}) {
    FakeRandom::mode = mode;
    FakeRandom::calls = 0;
    unsigned char buffer[10] = {};
    EXPECT_TRUE(GetRandomBytes(buffer, sizeof(buffer), true));
    for (unsigned char b : buffer) EXPECT_EQ(b, 0xA5);
  }
  FakeRandom::calls = 0;
  EXPECT_TRUE(GetRandomBytes(nullptr, 0, true));
  // A request for zero bytes succeeds without a system call, even with a null buffer.
  EXPECT_EQ(FakeRandom::calls, 0);
}

TEST(RandomBytes, KernelBytesFillTheBuffer) {
  unsigned char buffer[64] = {};
  ASSERT_TRUE(GetRandomBytes(buffer, sizeof(buffer), false));
  int zeros = 0;
  for (unsigned char b : buffer) zeros += b == 0;
  // A buffer left untouched would count 64 zeros. Random bytes average one zero in 256, so 16 of
  // them are practically impossible.
  EXPECT_LT(zeros, 16);
}

}  // namespace
