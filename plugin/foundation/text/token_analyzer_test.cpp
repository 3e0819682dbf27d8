/*
 * Checks the token scan by recording the receiver calls in one string, which makes their order and
 * the empty pieces visible. The table covers tokens at the edges, adjacent and overlapping tokens
 * and an empty set. Further tests cover appending to existing pieces and the refusal of an empty
 * token.
 */
#include "plugin/foundation/text/token_analyzer.h"

#include <gtest/gtest.h>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/utf8.h"

namespace {

// Records every report as text: [piece] for a piece, <token> for a token. Appended piece by
// piece: GCC 12 at -O3 wrongly flags `"<" + text` as an overlapping copy (-Wrestrict).
class Recorder : public Core::TokenAnalyzer {
 public:
  void Begin() override { log += "B"; }
  void OnToken(const std::u16string& token) override { Record('<', token, '>'); }
  void OnText(const std::u16string& text) override { Record('[', text, ']'); }
  void End() override { log += "E"; }
  std::string log;

 private:
  // The brackets keep an empty piece visible as [] and tell a token from a piece with the same
  // text.
  void Record(char open, const std::u16string& text, char close) {
    log += open;
    log += ConvertToUtf8(text);
    log += close;
  }
};

TEST(TokenAnalyzer, ReportsPiecesAndTokensLeftToRight) {
  struct Case {
    const char16_t* text;
    Core::TokenSet tokens;
    const char* expected;
  };
  // In xab the token ab matches at 1 and the scan goes on behind it at 3, so the b inside it is
  // not reported again.
  const Case kCases[] = {
      {u"a/b", {u"/"}, "B[a]</>[b]E"},
      {u"/a", {u"/"}, "B[]</>[a]E"},
      {u"a/", {u"/"}, "B[a]</>[]E"},
      {u"a//b", {u"/"}, "B[a]</>[]</>[b]E"},
      {u"", {u"/"}, "BE"},
      {u"abc", {u"/"}, "B[abc]E"},
      {u"a//b", {u"/", u"//"}, "B[a]<//>[b]E"},  // the longer token wins
      {u"xab", {u"ab", u"b"}, "B[x]<ab>[]E"},
      {u"xyz", {}, "B[xyz]E"},
      {u"a-b", {u"-b-"}, "B[a-b]E"},  // a token longer than the rest never matches
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(ConvertToUtf8(c.text));
    Recorder recorder;
    Core::AnalyzeTokens(c.text, c.tokens, recorder);
    EXPECT_EQ(recorder.log, c.expected);
  }
}

TEST(TokenAnalyzer, SeparatorSplitCollectsPiecesAfterExistingOnes) {
  // The element already present must survive, since pieces are appended.
  std::vector<std::u16string> pieces{u"keep"};
  TokenizeBySeparator(u"usr/lib", u"/", pieces);
  EXPECT_EQ(pieces, (std::vector<std::u16string>{u"keep", u"usr", u"lib"}));
}

TEST(TokenAnalyzer, EmptyTokenIsRejectedAfterBeginBeforeAnyReport) {
  Recorder recorder;
  try {
    Core::AnalyzeTokens(u"a/b", Core::TokenSet{u"/", u""}, recorder);
    // Without this, a call that raises nothing would skip the checks in the handler.
    FAIL() << "not raised";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Core::kEmptyTokenErrorCode);
    EXPECT_EQ(error.GetText(), u"Empty tokens are not allowed.");
    EXPECT_EQ(error.GetRecord()->site_id, 0x2879DADED4DE370Dull + 28);
  }
  // Begin had run when the empty token was refused, and neither a report nor End followed.
  EXPECT_EQ(recorder.log, "B");
}

}  // namespace
