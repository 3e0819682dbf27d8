/*
 * Exercises checked JSON access on small parsed documents: successful reads first, then type
 * errors and missing members with their code, message and site id. A failing call is passed as a
 * lambda to ExpectThrown, which hands back the error for inspection.
 */
#include "plugin/foundation/text/safe_json.h"

#include <gtest/gtest.h>

#include "plugin/foundation/errors/testing/error_testing.h"

namespace {

using error_testing::ExpectThrown;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // EXPECT_TRUE does not stop the test: malformed text is reported with the reader's message and
  // the value is still returned.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

TEST(SafeJson, MemberAndStringOfAWellFormedDocument) {
  const Json::Value document = Parse(R"({"name": "cPanel", "empty": null})");
  const SafeJson root = WrapJsonValue(document);
  EXPECT_EQ(root["name"].SafeJsonAsString(), "cPanel");
  EXPECT_TRUE(root.SafeJsonIsMember("empty"));
  EXPECT_FALSE(root.SafeJsonIsMember("other"));
}

TEST(SafeJson, StringOfANumberIsATypeError) {
  // Each number lands in a different jsoncpp type: 18446744073709551615 is too large for a signed
  // 64-bit integer and becomes uInt, and 1.5 becomes Real.
  const struct {
    const char* json;
    const char16_t* actual;
  } kCases[] = {
      {"-5", u"Int"}, {"18446744073709551615", u"uInt"}, {"1.5", u"Real"}, {"[]", u"Array"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    // Needs a name of its own because the wrapper keeps only a pointer to it.
    const Json::Value value = Parse(c.json);
    const Common::Error error = ExpectThrown([&] { WrapJsonValue(value).SafeJsonAsString(); });
    EXPECT_EQ(error.GetCode(), kJsonValueTypeErrorCode);
    const std::u16string text = error.GetText();
    // rfind with position 0 tests for a prefix; the styled JSON that follows is not compared.
    EXPECT_EQ(text.rfind(std::u16string(u"JSON value type is not valid. Actual type: ") + c.actual +
                             u". Expected type: String.\n",
                         0),
              0u)
        << std::string(text.begin(), text.end());
    EXPECT_EQ(error.GetRecord()->site_id, 0x161DECD90ACFF25Aull + 175);
  }
}

TEST(SafeJson, MemberOfAnArrayIsATypeErrorNotAMissingMember) {
  const Json::Value value = Parse("[1]");
  // The type is checked before the name is looked up, so an array never reports a missing member.
  const Common::Error error = ExpectThrown([&] { WrapJsonValue(value)["x"]; });
  EXPECT_EQ(error.GetCode(), kJsonValueTypeErrorCode);
  EXPECT_NE(error.GetText().find(u"Expected type: Object."), std::u16string::npos);
  EXPECT_EQ(ExpectThrown([&] { WrapJsonValue(value).SafeJsonIsMember("x"); }).GetCode(),
            kJsonValueTypeErrorCode);
}

TEST(SafeJson, MissingMemberNamesItAndShowsTheObject) {
  const Json::Value value = Parse(R"({"a": 1})");
  const Common::Error error = ExpectThrown([&] { WrapJsonValue(value)["b"]; });
  EXPECT_EQ(error.GetCode(), kJsonMemberMissingErrorCode);
  EXPECT_EQ(error.GetRecord()->site_id, 0x161DECD90ACFF25Aull + 30);
  // StyledWriter indents by three blanks and ends with a newline, hence the exact shape.
  EXPECT_EQ(error.GetText(), u"JSON object does not have member 'b'.\n{\n   \"a\" : 1\n}\n");
}

TEST(JsonTypeName, NamesEveryType) {
  EXPECT_STREQ(JsonTypeName(0), "Null");
  EXPECT_STREQ(JsonTypeName(5), "Boolean");
  EXPECT_STREQ(JsonTypeName(7), "Object");
  // 7 is the last jsoncpp type number, so 8 is the first to reach the fallback.
  EXPECT_STREQ(JsonTypeName(8), "Unknown ValueType");
}

}  // namespace
