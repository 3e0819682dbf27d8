/*
 * Compares the formatters' output with exact expected strings, because callers build messages from
 * these forms. Quote and QuoteAtMost run over tables, with each expected text as the trace that
 * names a failing row. The list, value and record tests also cover how the templates choose a form
 * by type and nest one in another.
 */
#include "agents/base/text_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::base {
namespace {

TEST(Quote, EscapesLikeTheQuotedVerb) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Raw literals show the output as it is, backslashes included. Rows whose printable runes are
  // kept need ordinary literals, since \x escapes are not interpreted in raw ones. The
  // control-byte row gives its length because it starts with a zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable runes kept
      {"bad \xff byte", R"("bad \xff byte")"},
      {"\xc3", R"("\xc3")"},                    // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte-order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(QuoteAtMost, CutsLongValuesAtARuneBoundary) {
  // These fields own their text, unlike the views in the table above: some rows build strings at
  // run time, and views of those temporaries would dangle.
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // Three euro signs of 3 bytes each with a limit of 2 are cut after byte 6, not after byte 2.
  const Case cases[] = {
      {"abc", 3, R"("abc")"},
      {"abcd", 3, R"("abc"...)"},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 2,
       "\"\xe2\x82\xac\xe2\x82\xac\"..."},  // runes, not bytes
      {"a\nb", 2, R"("a\n"...)"},
      {std::string(1000, 'x'), kQuotedValueMaxRunes, Quote(std::string(200, 'x')) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(QuoteAtMost(c.in, c.max), c.out);
  }
}

TEST(FormatList, WritesElementsInBracketsSeparatedByBlanks) {
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b c"}), "[a b c]");
  // An empty element still gets its separators, hence the two blanks.
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "", "b"}), "[a  b]");
  // A braced list cannot be deduced as a general range type, so this call goes through the
  // initializer_list overload.
  EXPECT_EQ(FormatList({1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(FormatList(std::vector<std::vector<int>>{{1}, {2, 3}}), "[[1] [2 3]]");
  EXPECT_EQ(FormatList({true, false}), "[true false]");
  EXPECT_EQ(QuoteList({"a", "b\"c"}), R"(["a" "b\"c"])");
  EXPECT_EQ(QuoteList(std::vector<std::string>{}), "[]");
}

// Neither text, number nor range, so FormatValue can only reach it through its String() member.
struct Named {
  std::string String() const { return "named"; }
};

TEST(FormatValue, UsesTheValueForm) {
  EXPECT_EQ(FormatValue(std::string("x")), "x");
  EXPECT_EQ(FormatValue(-42), "-42");
  // Larger than 32 bits can hold, so a narrowing conversion on the way would show.
  EXPECT_EQ(FormatValue(std::uint64_t{5001000104}), "5001000104");
  EXPECT_EQ(FormatValue(NewError("boom")), "boom");
  EXPECT_EQ(FormatValue(std::chrono::seconds(120)), "2m0s");
  EXPECT_EQ(FormatValue(Named{}), "named");
  // The vector takes the range branch, which calls FormatValue again for each error.
  EXPECT_EQ(FormatValue(std::vector<Error>{NewError("a"), NewError("b")}), "[a b]");
}

TEST(FormatRecord, WritesValuesOrNamedFields) {
  EXPECT_EQ(FormatRecord({{"Device", "/dev/sda1"}, {"MountPoint", "/"}}), "{/dev/sda1 /}");
  EXPECT_EQ(FormatRecord({{"Device", "/dev/sda1"}, {"MountPoint", "/"}}, RecordStyle::kWithNames),
            "{Device:/dev/sda1 MountPoint:/}");
  EXPECT_EQ(FormatRecord({}), "{}");
  // A nested list is formatted first and enters the record as a finished value.
  EXPECT_EQ(FormatRecord({{"Paths", FormatList({"a", "b"})}, {"N", FormatValue(0)}},
                         RecordStyle::kWithNames),
            "{Paths:[a b] N:0}");
}

}  // namespace
}  // namespace agent::base
