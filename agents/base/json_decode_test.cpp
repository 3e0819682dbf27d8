#include "agents/base/json_decode.h"

#include <gtest/gtest.h>

namespace agent::base {
namespace {

using nlohmann::json;

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, NestingIsBoundedAndDuplicateKeysAreRefused) {
  const struct {
    std::string text;
    const char* error;  // "" for a value
  } kCases[] = {
      {Nested(kMaxJsonDepth), ""},
      {R"({"a":{"b":1},"c":{"b":2},"B":3,"b":4})", ""},
      {Nested(kMaxJsonDepth + 1), "invalid JSON: nested deeper than 100 levels"},
      {Nested(50'000), "invalid JSON: nested deeper than 100 levels"},
      {"{\"a\":" + Nested(200) + "}", "invalid JSON: nested deeper than 100 levels"},
      {R"({"1":{"files":[],"files":["x"]}})", R"(invalid JSON: duplicate key "files")"},
      {R"({"a\"b":1,"a\"b":2})", R"(invalid JSON: duplicate key "a\"b")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto parsed = ParseJson(c.text);
    EXPECT_EQ(parsed ? "" : parsed.error().Message(), c.error);
  }
  // Syntax errors keep the parser's own words, also past a deep start.
  auto broken = ParseJson("{\"a\":[1,}");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Message().starts_with("invalid JSON: parse error"))
      << broken.error().Message();
}

TEST(JsonDecode, KindNamesGoTypes) {
  const std::pair<json, std::string_view> cases[] = {
      {json::object(), "object"},
      {json::array(), "array"},
      {"x", "string"},
      {true, "bool"},
      {nullptr, "null"},
      {1, "number"},
      {-1, "number"},
      {1.5, "number"},
  };
  for (const auto& [value, kind] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(JsonKind(value), kind);
  }
}

TEST(JsonDecode, MemberMatchesExactlyFirstThenWithoutCase) {
  const json doc = json::parse(R"({"SOURCE":1,"Source":2,"dest":null})");
  ASSERT_NE(FindJsonMember(doc, "Source"), nullptr);
  EXPECT_EQ(*FindJsonMember(doc, "Source"), 2);
  ASSERT_NE(FindJsonMember(doc, "source"), nullptr);
  EXPECT_TRUE(FindJsonMember(doc, "DEST")->is_null());
  EXPECT_EQ(FindJsonMember(doc, "missing"), nullptr);
}

TEST(JsonDecode, TypeErrorTexts) {
  EXPECT_EQ(JsonValueTypeError(json::array(), "fscopy.Parameters").Message(),
            "json: cannot unmarshal array into Go value of type fscopy.Parameters");
  EXPECT_EQ(JsonFieldTypeError(7, "Parameters.source", "string").Message(),
            "json: cannot unmarshal number into Go struct field Parameters.source of type string");
}

}  // namespace
}  // namespace agent::base
