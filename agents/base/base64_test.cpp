#include "agents/base/base64.h"

#include <gtest/gtest.h>

#include "agents/base/testing/log_capture.h"

namespace agent::base {
namespace {

TEST(DecodeStdBase64, DecodesStrictTextAndRefusesTheRest) {
  const struct {
    const char* text;
    std::optional<std::string> want;
  } kCases[] = {
      {"", std::string()},          {"e30=", std::string("{}")},
      {"YQ==", std::string("a")},   {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")}, {"YW\nJj\r\n", std::string("abc")},  // line breaks are skipped
      {"{}", std::nullopt},         {"YQ=", std::nullopt},               // length
      {"Y===", std::nullopt},                                            // padding too early
      {"YQ==YWJj", std::nullopt},                                        // padding before the end
      {"YQ=a", std::nullopt},                                            // data after padding
      {"YW-j", std::nullopt},                                            // URL alphabet
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeStdBase64(c.text), c.want);
  }
}

TEST(EncodeStdBase64, WritesWhatTheDecoderTakesBack) {
  const struct {
    std::string bytes;
    const char* text;
  } kCases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"{}", "e30="},
      {std::string("\0\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},  // zero, high bytes, '+' and '/'
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeStdBase64(c.bytes), c.text);
    EXPECT_EQ(DecodeStdBase64(c.text), c.bytes);
  }
}

TEST(DecodeBase64OrPlain, PlainTextIsKeptWithAWarning) {
  testing::LogCapture log(LogLevel::kInfo);
  EXPECT_EQ(DecodeBase64OrPlain("e30="), "{}");
  EXPECT_EQ(log.Text().find("Failed to base64 decode"), std::string::npos);
  EXPECT_EQ(DecodeBase64OrPlain("{}"), "{}");
  EXPECT_NE(log.Text().find("Failed to base64 decode. Will proceed assuming plain text input"),
            std::string::npos);
}

// A text that reads as JSON is plain, "null" among them, though it is base64 too; what reads as
// neither is still tried as base64 first, and warned about when it is not.
TEST(DecodeBase64OrPlainJson, JsonIsPlainWithoutAWarning) {
  const struct {
    std::string_view text;
    std::string_view decoded;
    bool warned;
  } kCases[] = {
      {"{}", "{}", false},
      {" \n{\"1001\":{}}\t", " \n{\"1001\":{}}\t", false},
      {"null", "null", false},
      {" null\n", " null\n", false},
      {"true", "true", false},
      {"[1]", "[1]", false},
      {"\"x\"", "\"x\"", false},
      {"e30=", "{}", false},
      {"bnVsbA==", "null", false},
      {"nul", "nul", true},
      {"not json", "not json", true},
      {"", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    testing::LogCapture log(LogLevel::kInfo);
    EXPECT_EQ(DecodeBase64OrPlainJson(c.text), c.decoded);
    EXPECT_EQ(log.Text().find("Failed to base64 decode") != std::string::npos, c.warned);
  }
}

}  // namespace
}  // namespace agent::base
