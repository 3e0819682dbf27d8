#include "plugin/uri/uri_char_sets.h"

#include <gtest/gtest.h>

namespace {

TEST(UriCharSets, MembershipAsTheLexerNeedsIt) {
  const struct {
    unsigned unit;
    bool letter, pchar, alpha, unreserved;
  } kCases[] = {
      {0x2F, false, false, false, false},  // solidus
      {0x7E, false, true, false, true},    // tilde
      {0xE9, true, true, false, true},       {0x41, true, true, true, true},
      {0x20, false, true, false, true},      {0x23, false, false, false, false},  // number sign
      {0x3A, false, true, false, false},                                          // colon
      {0x25, false, true, false, false},                                          // percent
      {0x7C, false, true, false, false},                                          // vertical line
      {0x5F, false, true, false, true},                                           // low line
      {0x5C, false, false, false, false},                                         // reverse solidus
      {0x7F, false, false, false, false},    {0xFFFF, true, true, false, true},
      {0x10000, false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(LetterSet().member(c.unit), c.letter);
    EXPECT_EQ(PcharSet().member(c.unit), c.pchar);
    EXPECT_EQ(AlphaSet().member(c.unit), c.alpha);
    EXPECT_EQ(UnreservedSet().member(c.unit), c.unreserved);
  }
  int pchar_ascii = 0;
  for (unsigned unit = 0; unit < 0x80; ++unit) pchar_ascii += PcharSet().member(unit) ? 1 : 0;
  // Everything printable but '"', '#', '/', '<', '>', '?', '[', '\', ']', '^', '`', '{', '}'.
  EXPECT_EQ(pchar_ascii, 95 - 13);
}

}  // namespace
