/*
 * Converts between UTF-16 and UTF-8 through two private workers, `AppendUtf8` and `AppendUtf16`.
 * The public functions around them settle whether the target is cleared first, whether a zero ends
 * the text and whether null is accepted. Malformed UTF-8 does not stop the decoder: it puts in
 * replacements, carries on and reports the fact in its result, which `ConvertFromUtf8` turns into
 * an exception. `WidenAnsiText` stands apart, mapping bytes to units without decoding.
 */
#include "plugin/foundation/errors/utf8.h"

#include <cstring>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace {

constexpr uint64_t kSiteConstant = 0x1CD7BDF5493610A6;
// A fixed number, so the error's site id, kSiteConstant + 32, stays the same when lines move in
// this file.
constexpr int32_t kConvertFromUtf8Line = 32;
constexpr char16_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// Appends the UTF-8 of `length` units; with `stop_at_zero` the first zero unit ends the text.
void AppendUtf8(std::string& target, const char16_t* source, uint64_t length, bool stop_at_zero) {
  if (stop_at_zero) {
    // The zero must be found before the target is sized: `kUpToTerminator` taken as a real length
    // would ask for 0xFFFFFFFF * 3 bytes, nearly 13 GB.
    uint64_t units = 0;
    while (units < length && source[units] != 0) ++units;
    length = units;
  }
  // Room for the worst case first, then bytes written in place: at most three bytes a unit, as a
  // code point above U+FFFF takes two units for its four bytes.
  const std::size_t start = target.size();
  target.resize(start + length * 3);
  char* at = target.data() + start;
  for (uint64_t i = 0; i < length; ++i) {
    // A surrogate without its partner, or a high one cut off by the length, ends in the three-byte
    // branch: 0xD800 gives ED A0 80, which `AppendUtf16` turns back into 0xD800.
    const uint32_t c = source[i];
    if (c < 0x80) {
      *at++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *at++ = static_cast<char>(0xC0 | (c >> 6));
      *at++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && source[i + 1] >= 0xDC00 &&
               source[i + 1] <= 0xDFFF) {
      // Ten bits come from each half: D83D DE00 gives 0x3D << 10 | 0x200 = 0xF600, plus 0x10000 is
      // 0x1F600, written as F0 9F 98 80.
      const uint32_t v = 0x10000 + (((c & 0x3FF) << 10) | (source[i + 1] & 0x3FF));
      *at++ = static_cast<char>(0xF0 | (v >> 18));
      *at++ = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
      *at++ = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      *at++ = static_cast<char>(0x80 | (v & 0x3F));
      ++i;
    } else {
      *at++ = static_cast<char>(0xE0 | (c >> 12));
      *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *at++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // Cuts off the unused part of the worst-case room: "Ab" was given six bytes and keeps two.
  target.resize(static_cast<std::size_t>(at - target.data()));
}

// Appends the decoded bytes; false when a replacement or an overlong form occurred.
bool AppendUtf16(std::u16string& target, const char* source, uint64_t length, bool stop_at_zero) {
  // Plain char may be signed, and bytes from 0x80 up would then fail the range checks below.
  const auto* s = reinterpret_cast<const unsigned char*>(source);
  bool well_formed = true;
  uint64_t i = 0;
  // Positions are compared as 64-bit so that i + 3 cannot wrap for the "up to NUL" length.
  auto within = [&](uint64_t position) { return position < length; };
  // The bound is tested before the byte is read. The continuation tests below run left to right
  // and a NUL fails them, so with `kUpToTerminator` the look-ahead does not read past the
  // terminator.
  while (within(i) && (!stop_at_zero || s[i] != 0)) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      target.push_back(b);
      i += 1;
    } else if (b >= 0xC0 && b <= 0xDF && within(i + 1ull) && IsContinuation(s[i + 1])) {
      const char16_t unit = static_cast<char16_t>(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
      // An overlong form is flagged but its value is kept: C0 80 appends a zero unit and does not
      // end the text, as only a zero byte does that.
      if (unit < 0x80) well_formed = false;
      target.push_back(unit);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF && within(i + 2ull) && IsContinuation(s[i + 1]) &&
               IsContinuation(s[i + 2])) {
      const char16_t unit =
          static_cast<char16_t>(((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
      // Surrogate values are not flagged here, so ED A0 80 counts as well-formed and gives 0xD800.
      if (unit < 0x800) well_formed = false;
      target.push_back(unit);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF7 && within(i + 3ull) && IsContinuation(s[i + 1]) &&
               IsContinuation(s[i + 2]) && IsContinuation(s[i + 3])) {
      const uint32_t v = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                         (s[i + 3] & 0x3F);
      if (v <= 0xFFFF) {
        target.push_back(static_cast<char16_t>(v));
        well_formed = false;
      } else if (v <= 0x10FFFF) {
        // Splits the code point into a pair: 0x1F600 - 0x10000 = 0xF600, whose top bits 0x3D give
        // D83D, and the low ten bits 0x200 give DE00. The low half needs no subtraction, as
        // 0x10000 has no bits there.
        target.push_back(static_cast<char16_t>(0xD800 | ((v - 0x10000) >> 10)));
        target.push_back(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
      } else {
        // One replacement covers the four bytes: F4 90 80 80 is 0x110000, just past the limit.
        target.push_back(kReplacement);
        well_formed = false;
      }
      i += 4;
    } else {
      target.push_back(kReplacement);
      well_formed = false;
      // Only the offending byte is skipped, so a good character after it survives: E2 82 41 gives
      // two replacements and then "A".
      i += 1;
    }
  }
  return well_formed;
}

}  // namespace

bool Utf16ToUtf8(std::string& target, const char16_t* source, uint32_t length) {
  target.clear();
  AppendUtf8(target, source, length, true);
  return true;
}

bool Utf8ToUtf16(std::u16string& target, const char* source, uint32_t length) {
  target.clear();
  return AppendUtf16(target, source, length, true);
}

void AppendUtf8Whole(std::string& target, std::u16string_view text) {
  AppendUtf8(target, text.data(), text.size(), false);
}

bool Utf8ToUtf16Whole(std::u16string& target, std::string_view text) {
  target.clear();
  return AppendUtf16(target, text.data(), text.size(), false);
}

std::u16string Utf8ToUtf16String(const char* text) {
  std::u16string result;
  if (text != nullptr) Utf8ToUtf16(result, text, kUpToTerminator);
  return result;
}

std::string Utf16ToUtf8String(const char16_t* text) {
  std::string result;
  if (text != nullptr) Utf16ToUtf8(result, text, kUpToTerminator);
  return result;
}

std::string ConvertToUtf8(const std::u16string& text) {
  std::string result;
  Utf16ToUtf8(result, text.c_str(), kUpToTerminator);
  return result;
}

std::u16string ConvertFromUtf8(const std::string& text) {
  std::u16string result;
  // A string longer than 4 GiB is decoded up to its first NUL, as the length word allows.
  const uint32_t length =
      text.size() >= kUpToTerminator ? kUpToTerminator : static_cast<uint32_t>(text.size());
  if (!Utf8ToUtf16(result, text.data(), length)) {
    throw InitErrorWithMessage(
        TARVO_ERROR_SITE_AT(kSiteConstant, "ConvertFromUtf8", kConvertFromUtf8Line),
        kUtf8ToUtf16ErrorCode, GetMessageText(kMsgUtf8ToUtf16Failed));
  }
  return result;
}

char16_t* WidenAnsiText(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text);
  auto* wide = new char16_t[length + 1];
  for (size_t i = 0; i < length; ++i) {
    // The step through unsigned char keeps 0xE9 as 0x00E9; a signed char would be sign-extended to
    // 0xFFE9.
    wide[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  }
  wide[length] = 0;
  return wide;
}
