/*
 * Pins down the edge cases of the text helpers: what counts as white space, when empty pieces and
 * lines are kept, and who owns the bytes. Split and Lines run over tables of cases and compare
 * whole result vectors, so a missing, extra or reordered piece fails. The other tests check single
 * calls directly.
 */
#include "agents/base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TrimSpace, DropsOuterWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // not ASCII white space
}

TEST(ToLower, LowersAsciiLettersOnly) {
  EXPECT_EQ(ToLower("Shop.TEST-09_@Z"), "shop.test-09_@z");
  EXPECT_EQ(ToLower(""), "");
  EXPECT_EQ(ToLower("\xc3\x84\xc9"), "\xc3\x84\xc9");  // bytes of UTF-8 and Latin-1 stay
}

TEST(Fields, SplitsOnRunsOfWhiteSpace) {
  EXPECT_THAT(Fields("  /dev/sda1\t/mnt  ext4\n"), ElementsAre("/dev/sda1", "/mnt", "ext4"));
  EXPECT_THAT(Fields("one"), ElementsAre("one"));
  EXPECT_THAT(Fields(" \t\n"), IsEmpty());
  EXPECT_THAT(Fields(""), IsEmpty());
}

// The views refer to string literals, which live as long as the program, so the expected pieces
// cannot dangle.
struct SplitCase {
  std::string_view text;
  char separator;
  std::size_t max_pieces;
  std::vector<std::string_view> pieces;
};

// The same value as Split's default limit, written out because each row of the table must give
// one.
constexpr std::size_t kAll = std::string_view::npos;

TEST(Split, KeepsEmptyPiecesAndLeavesTheRestToTheLast) {
  const SplitCase cases[] = {
      {"", ':', kAll, {""}},
      {"a", ':', kAll, {"a"}},
      {"mysql:x:27:27::/var/lib/mysql:/bin/false",
       ':',
       kAll,
       {"mysql", "x", "27", "27", "", "/var/lib/mysql", "/bin/false"}},
      {":", ':', kAll, {"", ""}},
      {"/a//b/", '/', kAll, {"", "a", "", "b", ""}},
      {"SELECT, INSERT", ',', kAll, {"SELECT", " INSERT"}},
      {"12\nwhy\nmore\n", '\n', 2, {"12", "why\nmore\n"}},
      {"12", '\n', 2, {"12"}},
      {"12\n", '\n', 2, {"12", ""}},
      {"u:h:1:2", ':', 3, {"u", "h", "1:2"}},
      {"u:h:1:2", ':', 1, {"u:h:1:2"}},
      {"u:h", ':', 3, {"u", "h"}},
  };
  for (const SplitCase& c : cases) {
    // Names the failing row in the output, since all rows share one assertion.
    SCOPED_TRACE(std::string(c.text) + " max " + std::to_string(c.max_pieces));
    EXPECT_EQ(Split(c.text, c.separator, c.max_pieces), c.pieces);
  }
}

// Equal text would also pass if the pieces were copies, so the addresses are compared: "b" begins
// 2 bytes into "a:b".
TEST(Split, PiecesAreViewsIntoTheText) {
  const std::string text = "a:b";
  const auto pieces = Split(text, ':');
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].data(), text.data());
  EXPECT_EQ(pieces[1].data(), text.data() + 2);
}

struct LinesCase {
  std::string_view text;
  std::vector<std::string_view> lines;
};

// Only the line end is removed, so a "\r" stays in the line. The row with a zero byte gives its
// length, 4, because a view made from a plain literal would stop at that byte.
TEST(Lines, EndAtNewlineAndCountAnUnendedLastLine) {
  const LinesCase cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\r", {"a\r", "b\r"}},
      {std::string_view("a\0b\n", 4), {std::string_view("a\0b", 3)}},
  };
  for (const LinesCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Lines(c.text), c.lines);
  }
}

TEST(Lines, EndAtTheGivenByte) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes inside the text; the final one ends the last argument and
  // starts no empty one.
  EXPECT_THAT(Lines("agent\0--db-freeze-only\0"sv, '\0'), ElementsAre("agent", "--db-freeze-only"));
  EXPECT_THAT(Lines("a\nb\0c"sv, '\0'), ElementsAre("a\nb", "c"));
  EXPECT_THAT(Lines("\0"sv, '\0'), ElementsAre(""));
}

TEST(TrimCarriageReturn, DropsOneAtTheEndOnly) {
  EXPECT_EQ(TrimCarriageReturn("a\r"), "a");
  // A second "\r" belongs to the line's content and must survive.
  EXPECT_EQ(TrimCarriageReturn("a\r\r"), "a\r");
  EXPECT_EQ(TrimCarriageReturn("\ra"), "\ra");
  EXPECT_EQ(TrimCarriageReturn("\r"), "");
  EXPECT_EQ(TrimCarriageReturn(""), "");
}

}  // namespace
}  // namespace agent::base
