/*
 * Pins the exact error texts and limits of the JSON readers. Tables of input and expected message
 * drive ParseJson, which bounds nesting and refuses repeated keys, and ReadJson, which by default
 * does neither. Several cases pass one input through both to show where their results agree. The
 * last tests cover the helpers that name a value's kind, look up a member and word a type
 * mismatch.
 */
#include "agents/base/json_decode.h"

#include <gtest/gtest.h>

#include <sstream>

namespace agent::base {
namespace {

using nlohmann::json;

// Nested(2) is "[[]]": the innermost array is empty, so the depth equals the number of opening
// brackets.
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, NestingIsBoundedAndDuplicateKeysAreRefused) {
  // The second row must parse: "b" recurs only in separate objects, and "B" differs from "b"
  // because the duplicate check compares keys exactly.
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

TEST(ReadJson, NumberOutOfRangeIsAnErrorNamingItsPlace) {
  // In the row giving [2][2], the outer array already holds three elements, the last being the
  // open one, so its index is 3 - 1 = 2; the inner array holds 3 and 4 but not yet the failing
  // number, so its index is its size, 2.
  const struct {
    std::string text;
    std::string error;
  } kCases[] = {
      {"1E400", "number 1E400 is out of range"},
      {"-1e999", "number -1e999 is out of range"},
      {R"({"5":{"7":{"databases":[1e999]}}})", "number 1e999 at 5.7.databases[0] is out of range"},
      {R"([0,[1,{"a":2}],[3,4,1E400]])", "number 1E400 at [2][2] is out of range"},
      {R"({"data":{"acct":[{},{"diskused":1e400}]}})",
       "number 1e400 at data.acct[1].diskused is out of range"},
      {R"({"a b\"":{"":[1e400]}})", R"(number 1e400 at "a b\"".""[0] is out of range)"},
      {"[1" + std::string(400, '0') + "]",
       "number 1" + std::string(63, '0') + "... at [0] is out of range"},
      {"{\"" + std::string(100, 'k') + "\":1e400}",
       "number 1e400 at " + std::string(64, 'k') + "... is out of range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto read = ReadJson(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().Message(), c.error);
    // An out-of-range number carries no JsonSyntaxError, which is how ParseJson knows to pass the
    // message on without its "invalid JSON: " prefix.
    EXPECT_EQ(As<JsonSyntaxError>(read.error()), nullptr);
    auto parsed = ParseJson(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
  // Numbers a double holds still read as numbers, and large integers as doubles.
  auto fine = ReadJson(R"([1e308,-1e-400,18446744073709551615,99999999999999999999])");
  ASSERT_TRUE(fine.ok()) << fine.error().Message();
  // -1e-400 underflows to negative zero rather than failing, 18446744073709551615 still fits an
  // unsigned 64-bit integer, and the twenty nines round to 1e+20 as a double.
  EXPECT_EQ(fine->dump(), "[1e+308,-0.0,18446744073709551615,1e+20]");
}

TEST(ReadJson, SyntaxErrorsKeepTheLibrarysTextAndTheirOffset) {
  auto broken = ReadJson(R"({"a":[1,})");
  ASSERT_FALSE(broken.ok());
  const auto* syntax = As<JsonSyntaxError>(broken.error());
  ASSERT_NE(syntax, nullptr);
  // Offsets count from one: the stray brace is the ninth byte of the text.
  EXPECT_EQ(syntax->byte, 9u);
  EXPECT_TRUE(broken.error().Message().starts_with("[json.exception.parse_error.101] "))
      << broken.error().Message();
  // Text must hold one value; a stream gives its first and leaves the rest unread.
  EXPECT_FALSE(ReadJson(R"({"a":1} 2)").ok());
  std::istringstream in(R"({"a":[1,{"b":null}]} rest)");
  auto first = ReadJson(in);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->dump(), R"({"a":[1,{"b":null}]})");
  std::string rest;
  in >> rest;
  // The reader stops right after the closing brace, so extraction skips the space and finds the
  // word whole.
  EXPECT_EQ(rest, "rest");
}

// A stream keeps the last of two members of one name unless asked to refuse them, as ParseJson
// does, with ParseJson's words.
TEST(ReadJson, DuplicateKeysInAStreamAreRefusedOnRequest) {
  const std::string text = R"({"a":{"b":1,"b":2}} tail)";
  std::istringstream last_wins(text);
  auto kept = ReadJson(last_wins);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(kept->dump(), R"({"a":{"b":2}})");
  std::istringstream refused(text);
  auto read = ReadJson(refused, DuplicateKeys::kRefused);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), R"(invalid JSON: duplicate key "b")");
  EXPECT_EQ(read.error().Message(), ParseJson(R"({"a":{"b":1,"b":2}})").error().Message());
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
  // SOURCE comes first in key order and also matches without case, so 2 shows that the exact
  // lookup runs first.
  EXPECT_EQ(*FindJsonMember(doc, "Source"), 2);
  ASSERT_NE(FindJsonMember(doc, "source"), nullptr);
  // A null member is found and returned as a pointer to a null value; nullptr is kept for absence.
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
