#pragma once
// Cutting UTF-16 text at separator tokens. A run reports, left to right, the text piece before
// each token (even when empty), the token, and the last piece; where two tokens match at one
// position the longer wins. An empty text reports no piece; a text without tokens one piece.
// Raises 0xe60001 "Empty tokens are not allowed." (after Begin, before any report) when the set
// holds the empty token. Runs keep no shared state.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Core {

// Ordered unit by unit, shorter first on a common prefix.
using TokenSet = std::set<std::u16string>;

class TokenAnalyzer {
 public:
  virtual ~TokenAnalyzer() = default;
  virtual void Begin() = 0;
  virtual void OnToken(const std::u16string& token) = 0;
  virtual void OnText(const std::u16string& text) = 0;
  virtual void End() = 0;
};

// Collects the text pieces into a vector the caller owns (it must outlive the writer).
class ExpressionWriter : public TokenAnalyzer {
 public:
  explicit ExpressionWriter(std::vector<std::u16string>& pieces) : pieces_(&pieces) {}
  void Begin() override {}
  void OnToken(const std::u16string&) override {}
  void OnText(const std::u16string& text) override { pieces_->push_back(text); }
  void End() override {}

 private:
  std::vector<std::u16string>* pieces_;
};

inline constexpr std::uint32_t kEmptyTokenErrorCode = 0xe60001;

void AnalyzeTokens(const std::u16string& text, const TokenSet& tokens, TokenAnalyzer& receiver);

}  // namespace Core

// Appends the text pieces to pieces.
void TokenizeText(const std::u16string& text, const Core::TokenSet& tokens,
                  std::vector<std::u16string>& pieces);
void TokenizeBySeparator(const std::u16string& text, const std::u16string& separator,
                         std::vector<std::u16string>& pieces);
