/*
 * Implements the string helpers on top of ICU and the C library. Case mapping runs through one
 * in-place template, which the copying functions wrap to turn a failure into an error. Multibyte
 * text goes through one shared ICU converter, opened on first use, guarded by a mutex and closed
 * by a module exit handler. The other helpers keep no state of their own.
 */
#include "plugin/foundation/text/string_utils.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/system/module_exit.h"

namespace {

constexpr uint64_t kSiteConstant = 0x1A41BB0E221A13F8;
constexpr int32_t kToUpperLine = 319;
constexpr int32_t kToLowerLine = 330;
constexpr size_t kMaxDecimalBytes = 63;

// Runs `map` on an ICU string and copies the result back. A failure returns before the assignment,
// which is what leaves `text` unchanged.
template <typename Map>
bool MapCase(std::u16string& text, Map map) {
  // Read-only alias of the units; ICU copies on write.
  icu::UnicodeString mapped(false, text.data(), static_cast<int32_t>(text.size()));
  map(mapped);
  if (mapped.isBogus()) return false;
  text.assign(mapped.getBuffer(), static_cast<size_t>(mapped.length()));
  return true;
}

template <typename Char>
bool IsSignedDigits(std::basic_string_view<Char> text) {
  // Starting behind an optional sign lets the one length test below refuse both an empty text and
  // a lone sign.
  size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The mutex covers both the pointer and its use, because an ICU converter carries conversion state
// and must not be used by two threads at once.
struct CodePageConverter {
  std::mutex mutex;
  UConverter* converter = nullptr;  // null: ICU's default converter
};

// Declared ahead because GetConverter registers it and it calls GetConverter in turn.
void CloseConverter();

CodePageConverter& GetConverter() {
  // The converter is closed by an exit handler registered after the object was made, so it runs
  // before the object is destroyed.
  static CodePageConverter shared;
  static std::once_flag opened;
  std::call_once(opened, [] {
    UErrorCode status = U_ZERO_ERROR;
    const std::string name = Utf16ToUtf8String(GetMessageText(kMsgMultibyteCodePage));
    shared.converter = ucnv_open(name.c_str(), &status);
    // A failed open is not reported; conversions then fall back to ICU's default converter.
    if (U_FAILURE(status)) shared.converter = nullptr;
    RunAtModuleExit<CloseConverter>();
  });
  return shared;
}

void CloseConverter() {
  CodePageConverter& shared = GetConverter();
  std::lock_guard lock(shared.mutex);
  if (shared.converter != nullptr) ucnv_close(shared.converter);
  // Cleared under the lock, so a conversion after this point uses ICU's default and not a closed
  // converter.
  shared.converter = nullptr;
}

// A copy of `text` mapped by `map_in_place`; a failed mapping is raised at `site`.
std::u16string MappedCopy(const std::u16string& text, bool (*map_in_place)(std::u16string&),
                          const Common::LineTag& site) {
  std::u16string mapped = text;
  if (!map_in_place(mapped)) {
    throw InitErrorWithMessage(site, kCaseMappingErrorCode, GetMessageText(kMsgBackupFailed));
  }
  return mapped;
}

}  // namespace

bool ToUpperInPlace(std::u16string& text) {
  return MapCase(text, [](icu::UnicodeString& s) { s.toUpper(); });
}

bool ToLowerInPlace(std::u16string& text) {
  return MapCase(text, [](icu::UnicodeString& s) { s.toLower(); });
}

std::u16string ToUpper(const std::u16string& text) {
  return MappedCopy(text, ToUpperInPlace,
                    TARVO_ERROR_SITE_AT(kSiteConstant, "ToUpper", kToUpperLine));
}

std::u16string ToLower(const std::u16string& text) {
  return MappedCopy(text, ToLowerInPlace,
                    TARVO_ERROR_SITE_AT(kSiteConstant, "ToLower", kToLowerLine));
}

// Compares the full upper mappings, so texts of different lengths can be equal. A failed mapping
// raises from ToUpper instead of returning false.
bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b) {
  const std::u16string upper_b = ToUpper(b);
  const std::u16string upper_a = ToUpper(a);
  return upper_a == upper_b;
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
  // substr clips to the text, so a prefix longer than the text compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::u16string_view text, std::u16string_view suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap and substr
  // would throw.
  return suffix.size() <= text.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsNumber(std::string_view text) { return IsSignedDigits(text); }

bool IsNumberWide(std::u16string_view text) { return IsSignedDigits(text); }

// Works on a terminated copy because strtoull needs a NUL and `bytes` may have none within
// `length`.
void ParseDecimalUInt64(const char* bytes, uint32_t length, uint64_t& result) {
  char copy[kMaxDecimalBytes + 1];
  const size_t limit = length < kMaxDecimalBytes ? length : kMaxDecimalBytes;
  size_t n = 0;
  while (n < limit && bytes[n] != 0) {
    copy[n] = bytes[n];
    ++n;
  }
  copy[n] = 0;
  result = std::strtoull(copy, nullptr, 10);
}

void ParseDecimalUInt32(const char* bytes, uint32_t length, uint32_t& result) {
  uint64_t value = 0;
  ParseDecimalUInt64(bytes, length, value);
  // Keeps the low 32 bits without an overflow check: 4294967297 gives 1.
  result = static_cast<uint32_t>(value);
}

std::u16string GetEnvVar(const char16_t* name) {
  std::string narrow_name;
  Utf16ToUtf8(narrow_name, name, kUpToTerminator);
  const char* value = std::getenv(narrow_name.c_str());
  std::u16string result;
  if (value == nullptr) return result;
  if (!Utf8ToUtf16(result, value, kUpToTerminator)) result.clear();
  return result;
}

bool MultibyteToUtf16(std::u16string& target, const char* bytes, int32_t length) {
  target.clear();
  // Counts the bytes before the NUL or the limit. The limit is tested first, so bytes[length] is
  // not read.
  size_t end = 0;
  while ((length < 0 || end < static_cast<size_t>(length)) && bytes[end] != 0) ++end;
  if (end == 0) return true;
  CodePageConverter& shared = GetConverter();
  // Held until the function returns, so neither another conversion nor CloseConverter can touch
  // the converter meanwhile.
  std::lock_guard lock(shared.mutex);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString converted(bytes, static_cast<int32_t>(end), shared.converter, status);
  if (U_FAILURE(status) || converted.isBogus()) return false;
  target.assign(converted.getBuffer(), static_cast<size_t>(converted.length()));
  return true;
}
