/*
 * Cuts a text at tokens and reports pieces and tokens to a receiver while scanning. AnalyzeTokens
 * brackets the run with Begin and End and drives a matcher that handles one position or one token
 * per step. The two Tokenize functions plug in a receiver that collects the text pieces and drops
 * the tokens.
 */
#include "plugin/foundation/text/token_analyzer.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace Core {

namespace {

constexpr std::uint64_t kSiteConstant = 0x2879DADED4DE370D;

// Scans one text; reports to the receiver as it goes.
class TokenMatcher {
 public:
  // Refuses the empty token before the first step: it would match at any position and advance by
  // zero, so the scan could not end. The arguments are kept by reference and must outlive the
  // matcher.
  TokenMatcher(const std::u16string& text, const TokenSet& tokens, TokenAnalyzer& receiver)
      : text_(text), tokens_(tokens), receiver_(receiver) {
    if (tokens_.count(std::u16string()) != 0) {
      throw InitErrorWithMessage(
          TARVO_ERROR_SITE_AT(kSiteConstant, "EnsureThereIsNoEmptyToken", 28), kEmptyTokenErrorCode,
          GetMessageText(kMsgEmptyTokensNotAllowed));
    }
  }

  // False once the whole text has been reported.
  bool Step() {
    if (position_ >= text_.size()) return false;
    const std::u16string* match = nullptr;
    // Greatest first: of two tokens matching here, the longer sorts later.
    for (auto token = tokens_.rbegin(); token != tokens_.rend(); ++token) {
      // compare clips at the end of the text, so a token longer than the rest does not match.
      if (text_.compare(position_, token->size(), *token) == 0 &&
          text_.size() - position_ >= token->size()) {
        match = &*token;
        break;
      }
    }
    if (match != nullptr) {
      receiver_.OnText(text_.substr(mark_, position_ - mark_));
      receiver_.OnToken(*match);
      position_ += match->size();
      mark_ = position_;
    } else {
      ++position_;
    }
    // After a token that ends the text, mark_ equals the size and the last piece is empty.
    if (position_ >= text_.size()) receiver_.OnText(text_.substr(mark_));
    return true;
  }

 private:
  const std::u16string& text_;
  const TokenSet& tokens_;
  TokenAnalyzer& receiver_;
  std::size_t position_ = 0;
  // Start of the text not yet reported; it stays at or before position_.
  std::size_t mark_ = 0;
};

}  // namespace

void AnalyzeTokens(const std::u16string& text, const TokenSet& tokens, TokenAnalyzer& receiver) {
  receiver.Begin();
  if (tokens.empty()) {
    receiver.OnText(text);
  } else {
    TokenMatcher matcher(text, tokens, receiver);
    while (matcher.Step()) {
    }
  }
  // Not reached when the matcher or the receiver throws, so a receiver cannot rely on End for
  // cleanup.
  receiver.End();
}

}  // namespace Core

void TokenizeText(const std::u16string& text, const Core::TokenSet& tokens,
                  std::vector<std::u16string>& pieces) {
  Core::ExpressionWriter writer(pieces);
  Core::AnalyzeTokens(text, tokens, writer);
}

void TokenizeBySeparator(const std::u16string& text, const std::u16string& separator,
                         std::vector<std::u16string>& pieces) {
  TokenizeText(text, Core::TokenSet{separator}, pieces);
}
