/*
 * Escapes and unescapes the components of a composed text, finds unescaped separators from either
 * end and splits a text at them. EscapeRules does the scanning on size_t indexes; StandardEscaper
 * wraps it with range clipping and 32-bit positions. A split result holds its own copies of the
 * rules and the text, so it does not depend on the escaper or the caller's string. Splitting is
 * lazy: a component is unescaped when the enumerator reaches it, and a malformed one raises its
 * error only then.
 */
#include "plugin/foundation/text/standard_escaper.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace {

using AppBackup::kNoPosition;

constexpr std::uint64_t kSiteConstant = 0xFACB32394C53F4E8;
constexpr std::size_t kNoIndex = std::u16string::npos;

std::uint32_t ToPosition(std::size_t index) {
  return index == kNoIndex ? kNoPosition : static_cast<std::uint32_t>(index);
}

// The two fields of an escaper; split results keep a copy.
struct EscapeRules {
  char16_t escape;
  std::u16string specials;  // the special character and the escape character (once if equal)

  bool IsSpecial(char16_t c) const { return specials.find(c) != kNoIndex; }

  // Escape characters right before index.
  std::size_t RunBefore(const std::u16string& text, std::size_t index) const {
    // The bound run < index keeps the subscript from wrapping when the run reaches the start of
    // the text.
    std::size_t run = 0;
    while (run < index && text[index - run - 1] == escape) ++run;
    return run;
  }

  // Appends the unescaped units [begin, end) to out; on an error out keeps what came before.
  void UnescapeInto(const std::u16string& text, std::size_t begin, std::size_t end,
                    std::u16string& out) const {
    for (std::size_t i = begin; i < end; ++i) {
      if (text[i] != escape) {
        out += text[i];
        continue;
      }
      // The limit is end, not the text size: an escape that is the last unit of the range fails
      // even if the text goes on behind it.
      if (i + 1 >= end) {
        throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "CheckUnescapePos", 269),
                                   AppBackup::kUnexpectedEscapeEndErrorCode,
                                   GetMessageText(kMsgUnexpectedEndOfEscapedString));
      }
      if (!IsSpecial(text[i + 1])) {
        throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "CheckUnescapePos", 274),
                                   AppBackup::kUnbalancedEscapeErrorCode,
                                   GetMessageText(kMsgUnbalancedEscapeSymbol));
      }
      out += text[++i];
    }
  }

  // Separator equal to the escape character: scans from start, copying pairs as their second
  // character and plain text as it is, up to the first escape that does not start a pair (the
  // separator). No escaping errors can arise.
  std::size_t ScanEscapeSeparator(const std::u16string& text, std::size_t start,
                                  std::u16string* out) const {
    for (std::size_t i = start; i < text.size(); ++i) {
      if (text[i] == escape) {
        if (i + 1 == text.size() || !IsSpecial(text[i + 1])) return i;
        ++i;
      }
      if (out != nullptr) *out += text[i];
    }
    return kNoIndex;
  }

  // The first unescaped separator at or after start; out (when given) receives the component
  // before it, unescaped.
  std::size_t FindForward(const std::u16string& text, char16_t separator, std::size_t start,
                          std::u16string* out) const {
    // Reached when the separator was the last unit: splitting a/ yields a and then an empty
    // component, for which out stays as the caller cleared it.
    if (start >= text.size()) return kNoIndex;
    if (separator == escape) return ScanEscapeSeparator(text, start, out);
    std::size_t found = text.find(separator, start);
    if (IsSpecial(separator)) {
      // An odd run means the last escape belongs to the separator. The run cannot reach back past
      // start during a split, because the unit before start is a separator and here that differs
      // from the escape.
      while (found != kNoIndex && RunBefore(text, found) % 2 == 1) {
        found = text.find(separator, found + 1);
      }
    }
    if (out != nullptr) UnescapeInto(text, start, found == kNoIndex ? text.size() : found, *out);
    return found;
  }

  std::size_t FindBackward(const std::u16string& text, char16_t separator) const {
    if (separator == escape) {
      // Pairs can only be told apart from the left.
      std::size_t last = kNoIndex;
      // Each scan resumes right behind the separator just found, so pairs stay aligned and the
      // whole search passes over the text once.
      for (std::size_t at = ScanEscapeSeparator(text, 0, nullptr); at != kNoIndex;
           at = ScanEscapeSeparator(text, at + 1, nullptr)) {
        last = at;
      }
      return last;
    }
    std::size_t found = text.rfind(separator);
    if (!IsSpecial(separator)) return found;
    while (found != kNoIndex) {
      const std::size_t run = RunBefore(text, found);
      if (run % 2 == 0) return found;
      // The run reaches the start of the text, so nothing is left to search. Without this exit
      // found - run - 1 would wrap to npos and rfind would begin again at the end, looping
      // forever.
      if (found == run) return kNoIndex;
      // The skipped run holds only escapes. In a/b\/c the slash at 4 has a run of 1, so the search
      // resumes at 2 and finds the free slash at 1.
      found = text.rfind(separator, found - run - 1);
    }
    return kNoIndex;
  }
};

// Forward enumerator over the components. current_ is where the present component starts, or
// kNoIndex once finished; next_separator_ is where it ends. Both are needed because the last
// component is valid although no separator follows it.
class EscaperSplitResult : public AppBackup::DataEnumerator<std::u16string> {
 public:
  EscaperSplitResult(EscapeRules rules, const std::u16string& text, char16_t separator)
      : rules_(std::move(rules)), text_(text), separator_(separator) {
    // An empty text leaves current_ at kNoIndex, so the result is invalid from the beginning. An
    // error in the first component leaves through this constructor and thus through Split.
    if (!text_.empty()) {
      current_ = 0;
      next_separator_ = rules_.FindForward(text_, separator_, 0, &component_);
    }
  }

  bool IsValid() const override { return current_ != kNoIndex; }

  std::u16string GetValue() const override {
    if (current_ == kNoIndex) ThrowInvalid("GetValue", 76);
    return component_;
  }

  void MoveNext() override {
    if (current_ == kNoIndex) ThrowInvalid("MoveNext", 82);
    // The present component was the last one; this call succeeds, and a further one raises the
    // invalid enumerator error.
    if (next_separator_ == kNoIndex) {
      current_ = kNoIndex;
      return;
    }
    current_ = next_separator_ + 1;
    component_.clear();
    // On an error the result stands at the failing component; the next separator is unchanged,
    // so a further MoveNext fails the same way.
    next_separator_ = rules_.FindForward(text_, separator_, current_, &component_);
  }

 private:
  [[noreturn]] static void ThrowInvalid(const char* function, int line) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, function, line),
                               AppBackup::kInvalidEnumeratorErrorCode,
                               GetMessageText(kMsgInvalidEnumerator));
  }

  EscapeRules rules_;
  std::u16string text_;
  char16_t separator_;
  std::u16string component_;
  std::size_t current_ = kNoIndex;
  std::size_t next_separator_ = kNoIndex;
};

class StandardEscaper : public AppBackup::Escaper {
 public:
  StandardEscaper(char16_t special, char16_t escape)
      : rules_{escape,
               special == escape ? std::u16string(1, escape) : std::u16string{special, escape}} {}

  std::u16string Escape(const std::u16string& text, std::uint32_t position,
                        std::uint32_t count) const override {
    std::u16string result;
    const auto [begin, end] = Clip(text, position, count);
    // Only a lower bound, since each special character adds a unit: a/b grows to a\/b.
    result.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      if (rules_.IsSpecial(text[i])) result += rules_.escape;
      result += text[i];
    }
    return result;
  }

  std::u16string Unescape(const std::u16string& text, std::uint32_t position,
                          std::uint32_t count) const override {
    std::u16string result;
    const auto [begin, end] = Clip(text, position, count);
    result.reserve(end - begin);
    rules_.UnescapeInto(text, begin, end, result);
    return result;
  }

  std::unique_ptr<AppBackup::DataEnumerator<std::u16string>> Split(
      const std::u16string& text, char16_t separator) const override {
    return std::make_unique<EscaperSplitResult>(rules_, text, separator);
  }

  std::uint32_t FindFirstSeparator(const std::u16string& text, char16_t separator,
                                   std::u16string* output) const override {
    // FindForward appends, so old content must be removed first; it also leaves the output empty
    // for an empty text.
    if (output != nullptr) output->clear();
    if (text.empty()) return kNoPosition;
    return ToPosition(rules_.FindForward(text, separator, 0, output));
  }

  std::uint32_t FindLastSeparator(const std::u16string& text, char16_t separator,
                                  std::u16string* output) const override {
    const std::size_t found = rules_.FindBackward(text, separator);
    if (output != nullptr) {
      output->clear();
      // For a/b\/c the position is 1 and the output b/c. When the separator is the escape
      // character itself, no lone escape remains behind the last one, so this cannot raise.
      rules_.UnescapeInto(text, found == kNoIndex ? 0 : found + 1, text.size(), *output);
    }
    return ToPosition(found);
  }

 private:
  static std::pair<std::size_t, std::size_t> Clip(const std::u16string& text,
                                                  std::uint32_t position, std::uint32_t count) {
    if (position >= text.size()) return {0, 0};
    const std::size_t available = text.size() - position;
    // Compares with what is left instead of adding position and count, whose 32-bit sum could
    // wrap: position 1 with count kNoPosition on four units gives the range 1 to 4.
    const std::size_t length = count < available ? count : available;
    return {position, position + length};
  }

  EscapeRules rules_;
};

}  // namespace

std::unique_ptr<AppBackup::Escaper> CreateStandardEscaper(char16_t special_character,
                                                          char16_t escape_character) {
  return std::make_unique<StandardEscaper>(special_character, escape_character);
}
