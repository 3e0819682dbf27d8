/*
 * Exercises the escaper that CreateStandardEscaper returns: escaping, unescaping, splitting and
 * searching for separators. Fixed tables and single calls pin down results, error codes and
 * positions. A random test then plays the operations against each other, so that escaped pieces
 * joined with a bare separator must split back into the same pieces. The tests share no state,
 * since each one makes its own escaper and reads a split through the enumerator that Split
 * returns.
 */
#include "plugin/foundation/text/standard_escaper.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/errors/utf8.h"

namespace {

using error_testing::ThrownCode;

using AppBackup::kNoPosition;

// Texts in the tests write the escape character as '\' and use '/' as the special separator.
std::unique_ptr<AppBackup::Escaper> PathEscaper() { return CreateStandardEscaper(u'/', u'\\'); }

// Collects the components by walking the enumerator until it turns invalid, so a text without
// components gives an empty vector. The validity test has to come before GetValue, which raises on
// a finished enumerator. Errors from Split or MoveNext pass through to the calling test.
std::vector<std::u16string> SplitAll(const AppBackup::Escaper& escaper, const std::u16string& text,
                                     char16_t separator) {
  std::vector<std::u16string> components;
  for (auto parts = escaper.Split(text, separator); parts->IsValid(); parts->MoveNext()) {
    components.push_back(parts->GetValue());
  }
  return components;
}

TEST(StandardEscaper, EscapesAndUnescapes) {
  auto escaper = PathEscaper();
  // The separator and the escape character each get an escape character in front. In plain
  // characters, a/b\c becomes a\/b\\c.
  EXPECT_EQ(escaper->Escape(u"a/b\\c", 0, kNoPosition), u"a\\/b\\\\c");
  EXPECT_EQ(escaper->Unescape(u"a\\/b\\\\c", 0, kNoPosition), u"a/b\\c");
  EXPECT_EQ(escaper->Unescape(u"a/b", 0, kNoPosition), u"a/b");  // a bare separator is copied
  // The colon is neither of the two characters this escaper was made with, so it is copied
  // unchanged.
  EXPECT_EQ(escaper->Escape(u"x:y", 0, kNoPosition), u"x:y");
  // Ranges are clipped; an empty range is no error.
  EXPECT_EQ(escaper->Escape(u"a/b", 1, 1), u"\\/");
  // The third argument is a count, not an end. Start 3 is already the end of the text, so the
  // count of 5 finds nothing to cover.
  EXPECT_EQ(escaper->Escape(u"a/b", 3, 5), u"");
  // Neither this range nor the next one reaches the lone escape character at the end, so it raises
  // nothing.
  EXPECT_EQ(escaper->Unescape(u"ab\\", 7, kNoPosition), u"");
  EXPECT_EQ(escaper->Unescape(u"ab\\", 0, 0), u"");
  // Start 1 skips the x, and the count of 100 is cut to the four characters a\/b that remain.
  EXPECT_EQ(escaper->Unescape(u"xa\\/b", 1, 100), u"a/b");
}

TEST(StandardEscaper, MalformedEscapesRaise) {
  auto escaper = PathEscaper();
  // An escape character with nothing after it gets a different code from one followed by an
  // ordinary character, as in the next check.
  EXPECT_EQ(ThrownCode([&] { escaper->Unescape(u"ab\\", 0, kNoPosition); }),
            AppBackup::kUnexpectedEscapeEndErrorCode);
  EXPECT_EQ(ThrownCode([&] { escaper->Unescape(u"a\\x", 0, kNoPosition); }),
            AppBackup::kUnbalancedEscapeErrorCode);
  // The range ends right after the escape character, although the text goes on.
  EXPECT_EQ(ThrownCode([&] { escaper->Unescape(u"a\\/b", 0, 2); }),
            AppBackup::kUnexpectedEscapeEndErrorCode);
  try {
    escaper->Unescape(u"a\\x", 0, kNoPosition);
  } catch (const Common::Error& error) {
    // Code, text and site id are all pinned, so raising the same code from another site would fail
    // here.
    EXPECT_EQ(error.GetText(), u"An unbalanced escape symbol has been found.");
    EXPECT_EQ(error.GetRecord()->site_id, 0xFACB32394C53F4E8ull + 274);
  }
}

TEST(StandardEscaper, SplitsIntoUnescapedComponents) {
  struct Case {
    const char16_t* text;
    char16_t separator;
    std::vector<std::u16string> components;
  };
  const Case kCases[] = {
      {u"a\\/b/c", u'/', {u"a/b", u"c"}}, {u"a/", u'/', {u"a", u""}},
      {u"/", u'/', {u"", u""}},           {u"", u'/', {}},
      {u"x\\/y:z", u':', {u"x/y", u"z"}},  // separator not special
      {u"a\\\\/b", u'/', {u"a\\", u"b"}},  // an escaped escape leaves the separator unescaped
      {u"a\\b", u'\\', {u"a", u"b"}},      // separator is the escape character
      {u"a\\\\b", u'\\', {u"a\\b"}},      {u"a\\/b\\", u'\\', {u"a/b", u""}},
  };
  auto escaper = PathEscaper();
  for (const Case& c : kCases) {
    SCOPED_TRACE(ConvertToUtf8(c.text));
    EXPECT_EQ(SplitAll(*escaper, c.text, c.separator), c.components);
  }
}

TEST(StandardEscaper, FindsSeparators) {
  struct Case {
    const char16_t* text;
    char16_t separator;
    bool last;
    // Index into the escaped text, not into the unescaped output: in a\/b/c the bare separator is
    // at 4.
    std::uint32_t position;
    // The unescaped part before the first or after the last separator, or the whole unescaped text
    // when there is no separator.
    const char16_t* output;
  };
  // Whether a separator is escaped depends on how the escape characters before it pair up. In
  // \\\//x the pairs fill positions 0-1 and 2-3, so the first bare separator is at 4. In a/\\\/b
  // three escape characters precede the second slash, which leaves it escaped, and the last bare
  // one is at 1.
  const Case kCases[] = {
      {u"a\\/b/c", u'/', false, 4, u"a/b"},
      {u"a/b\\/c", u'/', true, 1, u"b/c"},
      {u"abc", u'/', true, kNoPosition, u"abc"},
      {u"abc", u'/', false, kNoPosition, u"abc"},
      {u"\\\\\\//x", u'/', false, 4, u"\\/"},
      {u"a/\\\\\\/b", u'/', true, 1, u"\\/b"},
      {u"a\\b", u'\\', false, 1, u"a"},
      {u"a\\b", u'\\', true, 1, u"b"},
      {u"a\\\\b", u'\\', false, kNoPosition, u"a\\b"},
      {u"a\\\\b", u'\\', true, kNoPosition, u"a\\b"},
      {u"p:q\\/r:s", u':', true, 6, u"s"},
      {u"", u'/', false, kNoPosition, u""},
  };
  auto escaper = PathEscaper();
  for (const Case& c : kCases) {
    SCOPED_TRACE(ConvertToUtf8(c.text) + (c.last ? " last" : " first"));
    // Starts non-empty so that the case with an empty expected output shows the old content being
    // replaced.
    std::u16string output = u"junk";
    const std::uint32_t found = c.last ? escaper->FindLastSeparator(c.text, c.separator, &output)
                                       : escaper->FindFirstSeparator(c.text, c.separator, &output);
    EXPECT_EQ(found, c.position);
    EXPECT_EQ(output, c.output);
    // The output is optional, and passing null must not change the position found.
    const std::uint32_t without = c.last
                                      ? escaper->FindLastSeparator(c.text, c.separator, nullptr)
                                      : escaper->FindFirstSeparator(c.text, c.separator, nullptr);
    EXPECT_EQ(without, c.position);
  }
}

TEST(StandardEscaper, FindRaisesOnlyWhenItUnescapes) {
  auto escaper = PathEscaper();
  // Without an output no component is unescaped, so the malformed pair \x is stepped over and the
  // separator behind it is found at 3.
  EXPECT_EQ(escaper->FindFirstSeparator(u"a\\x/b", u'/', nullptr), 3u);
  EXPECT_EQ(escaper->FindLastSeparator(u"a/b\\x", u'/', nullptr), 1u);
  std::u16string output;
  // With an output the component a\x has to be unescaped, which raises. The next check does the
  // same for the part after the last separator, which ends in a lone escape character.
  EXPECT_EQ(ThrownCode([&] { escaper->FindFirstSeparator(u"a\\x/b", u'/', &output); }),
            AppBackup::kUnbalancedEscapeErrorCode);
  EXPECT_EQ(ThrownCode([&] { escaper->FindLastSeparator(u"a/b\\", u'/', &output); }),
            AppBackup::kUnexpectedEscapeEndErrorCode);
}

TEST(StandardEscaper, SplitErrorsAndInvalidUse) {
  auto escaper = PathEscaper();
  // Split already unescapes the first component, so a malformed one raises here and not at the
  // first GetValue.
  EXPECT_EQ(ThrownCode([&] { escaper->Split(u"a\\x/b", u'/'); }),
            AppBackup::kUnbalancedEscapeErrorCode);
  // Here the second component is the malformed one, so Split succeeds and the error waits for
  // MoveNext.
  auto parts = escaper->Split(u"a/b\\x/c", u'/');
  EXPECT_EQ(parts->GetValue(), u"a");
  EXPECT_EQ(ThrownCode([&] { parts->MoveNext(); }), AppBackup::kUnbalancedEscapeErrorCode);
  EXPECT_TRUE(parts->IsValid());  // stands at the failing component
  // A second attempt raises again; the enumerator does not skip the bad component to reach c.
  EXPECT_EQ(ThrownCode([&] { parts->MoveNext(); }), AppBackup::kUnbalancedEscapeErrorCode);

  auto single = escaper->Split(u"only", u'/');
  EXPECT_EQ(single->GetValue(), u"only");
  single->MoveNext();
  EXPECT_FALSE(single->IsValid());
  // Past the last component, reading and advancing both raise instead of returning an empty value
  // or doing nothing.
  EXPECT_EQ(ThrownCode([&] { single->GetValue(); }), AppBackup::kInvalidEnumeratorErrorCode);
  EXPECT_EQ(ThrownCode([&] { single->MoveNext(); }), AppBackup::kInvalidEnumeratorErrorCode);
}

// Any texts, escaped and joined, split back into themselves; escaping round-trips.
TEST(StandardEscaper, EscapeUnescapeAndSplitRoundTrip) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(6131);
  // Two of the five characters need escaping, which makes adjacent separators and escape
  // characters frequent even in short texts.
  const char16_t kAlphabet[] = {u'a', u'/', u'\\', u':', u'b'};
  auto random_text = [&](int max_length) {
    std::u16string text;
    // Lengths run from 0 to max_length inclusive, so empty texts and empty components occur too.
    const int length = static_cast<int>(random() % (max_length + 1));
    for (int i = 0; i < length; ++i) text += kAlphabet[random() % 5];
    return text;
  };
  // The second pair gives one character both roles.
  for (const auto& [special, escape] : {std::pair{u'/', u'\\'}, std::pair{u'\\', u'\\'}}) {
    auto escaper = CreateStandardEscaper(special, escape);
    for (int round = 0; round < 2000; ++round) {
      const std::u16string text = random_text(12);
      SCOPED_TRACE(ConvertToUtf8(text));
      ASSERT_EQ(escaper->Unescape(escaper->Escape(text, 0, kNoPosition), 0, kNoPosition), text);
      // When one character has both roles, a joined text is ambiguous: three empty components join
      // to \\, which also reads as one escaped backslash. Just the escape and unescape round trip
      // is checked then.
      if (special == escape) continue;
      std::vector<std::u16string> components;
      std::u16string joined;
      const int count = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < count; ++i) {
        components.push_back(random_text(5));
        // The separator is added bare while those inside components are escaped, so the bare ones
        // mark exactly the joints.
        if (i > 0) joined += special;
        joined += escaper->Escape(components.back(), 0, kNoPosition);
      }
      if (joined.empty()) continue;  // an empty text has no component at all
      ASSERT_EQ(SplitAll(*escaper, joined, special), components);
      std::u16string last;
      // Holds for a single component too, because without a separator the output is the whole
      // unescaped text.
      escaper->FindLastSeparator(joined, special, &last);
      EXPECT_EQ(last, components.back());
      std::u16string first;
      escaper->FindFirstSeparator(joined, special, &first);
      EXPECT_EQ(first, components.front());
    }
  }
}

}  // namespace
