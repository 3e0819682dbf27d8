/*
 * Checks the writer by comparing complete output strings, so a misplaced comma, an unsorted key or
 * a different escape fails a test. The cases go from quoting alone to separators, lists, maps,
 * records and floats, and end by re-encoding a parsed document. Each document gets a fresh writer,
 * because text and nesting state build up across calls.
 */
#include "agents/base/json_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace json_writer_test_records {

// A record of another namespace, written by its own WriteJson as the panels' records are.
struct Pair {
  std::string name;
  int count = 0;
};
// RecordList and RecordMap call WriteJson unqualified from a template, so it is found through the
// namespace of Pair.
void WriteJson(agent::base::JsonWriter& w, const Pair& p) {
  w.BeginObject().Key("name").String(p.name).Key("count").Int(p.count).EndObject();
}

}  // namespace json_writer_test_records

namespace agent::base {
namespace {

TEST(JsonQuote, EscapesLikeGoEncodingJson) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is three bad bytes
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(JsonQuote(c.in), c.out);
  }
}

TEST(JsonWriter, PlacesSeparatorsInNestedDocuments) {
  JsonWriter w;
  w.BeginObject();
  // Raw takes the text verbatim, so the caller supplies the quotes itself.
  w.Key("module").BeginObject().Key("name").String("x").Key("version").Raw("\"1.0.0-22\"");
  w.EndObject();
  w.Key("events").BeginArray();
  w.BeginObject().Key("received_at").Int(-3).Key("value").Uint(18446744073709551615u);
  w.EndObject();
  // An empty object is still an element: it gets a comma before it and adds none inside.
  w.BeginObject().EndObject();
  w.EndArray();
  w.Key("ok").Bool(true).Key("none").Null();
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"module":{"name":"x","version":"1.0.0-22"},"events":[{"received_at":-3,)"
                      R"("value":18446744073709551615},{}],"ok":true,"none":null})");
}

TEST(JsonWriter, EmptyListIsNeverNull) {
  JsonWriter w;
  w.BeginObject().Key("a").List(std::vector<int>{}, [](JsonWriter& w, int v) { w.Int(v); });
  w.Key("b").List(std::vector<std::string>{"x", "y"},
                  [](JsonWriter& w, const std::string& v) { w.String(v); });
  w.EndObject();
  EXPECT_EQ(w.Text(), R"({"a":[],"b":["x","y"]})");
}

TEST(JsonWriter, MapKeysAreSortedByBytes) {
  // A hash map has no useful order, so the expected order comes from Map's sort: "" first, then B
  // (0x42), a (0x61), a0 after its prefix a, b, and last the key starting with 0xC3.
  const std::unordered_map<std::string, int> m = {{"b", 2},        {"a", 1},  {"B", 0},
                                                  {"\xc3\xa9", 4}, {"a0", 3}, {"", -1}};
  JsonWriter w;
  w.Map(m, [](JsonWriter& w, int v) { w.Int(v); });
  EXPECT_EQ(w.Text(), "{\"\":-1,\"B\":0,\"a\":1,\"a0\":3,\"b\":2,\"\xc3\xa9\":4}");

  JsonWriter empty;
  empty.Map(std::map<std::string, int>{}, [](JsonWriter& w, int v) { w.Int(v); });
  EXPECT_EQ(empty.Text(), "{}");
}

TEST(JsonWriter, RecordsAreWrittenByTheirOwnWriteJson) {
  using json_writer_test_records::Pair;
  JsonWriter w;
  w.BeginObject();
  w.Key("list").RecordList(std::vector<Pair>{{"a", 1}, {"b", 2}});
  w.Key("map").RecordMap(std::map<std::string, Pair>{{"z", {"c", 3}}, {"y", {"d", 4}}});
  w.Key("none").RecordList(std::vector<Pair>{});
  w.EndObject();
  EXPECT_EQ(w.Text(),
            R"({"list":[{"name":"a","count":1},{"name":"b","count":2}],)"
            R"("map":{"y":{"name":"d","count":4},"z":{"name":"c","count":3}},"none":[]})");
}

TEST(JsonWriter, FloatsUseShortestDigits) {
  struct Case {
    double in;
    std::string_view out;
  };
  // Rows pair up around both switches to exponent form: 1e20 and 1e-6 are still plain, 1e21 and
  // 1e-7 are not.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    JsonWriter w;
    w.Float(c.in);
    EXPECT_EQ(w.Text(), c.out);
  }
  JsonWriter w;
  w.Float(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(w.Text(), "null");
}

TEST(JsonWriter, ReencodesDecodedDocuments) {
  const auto doc = nlohmann::json::parse(
      R"({"z":[1,-2,3.5,true,null,"<&>"],"a":{"y":{},"x":[]},"m":18446744073709551615})");
  JsonWriter w;
  w.Value(doc);
  // Object keys come back sorted, a before m before z, while the array keeps its order.
  EXPECT_EQ(w.Text(), R"({"a":{"x":[],"y":{}},"m":18446744073709551615,)"
                      R"("z":[1,-2,3.5,true,null,"\u003c\u0026\u003e"]})");
}

}  // namespace
}  // namespace agent::base
