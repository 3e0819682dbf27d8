#include "agents/base/json_decode.h"

#include <gtest/gtest.h>

namespace agent::base {
namespace {

using nlohmann::json;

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
