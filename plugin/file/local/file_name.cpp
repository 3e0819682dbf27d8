/*
 * Converts names in both directions through one shared ICU converter, opened on first use and
 * closed at module exit. Bytes that do not decode are turned into escape units by a callback
 * during decoding. On the way back the name is cut at its escape units: the text between them goes
 * through the converter, and each unit becomes its byte directly. The converter keeps state
 * between calls, so every use of it happens under the mutex.
 */
#include "plugin/file/local/file_name.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <mutex>
#include <vector>

#include "plugin/foundation/system/module_exit.h"

namespace {

// Only bytes from 0x80 up need an escape, so the range starts at 0xF800 + 0x80 and ends at 0xF800
// + 0xFF.
constexpr char16_t kFirstEscapeUnit = 0xF880;
constexpr char16_t kLastEscapeUnit = 0xF8FF;
constexpr char16_t kEscapeBase = 0xF800;

std::mutex converter_mutex;
UConverter* converter = nullptr;  // guarded by converter_mutex; lives until the module's exit
const char* charset = nullptr;    // guarded by converter_mutex; null: ICU's default

bool IsEscapeUnit(char16_t unit) { return unit >= kFirstEscapeUnit && unit <= kLastEscapeUnit; }

// Undecodable bytes become units: the byte itself below 0x80, else the escape unit.
void EscapeUndecodableBytes(const void*, UConverterToUnicodeArgs* arguments, const char* bytes,
                            int32_t length, UConverterCallbackReason reason, UErrorCode* status) {
  // The remaining reasons, such as reset and close, bring no bytes to convert.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  *status = U_ZERO_ERROR;
  std::vector<UChar> units;
  for (int32_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // With UTF-8, a lone byte 0xE9 becomes 0xF800 + 0xE9 = U+F8E9.
    units.push_back(byte < 0x80 ? byte : static_cast<UChar>(kEscapeBase + byte));
  }
  ucnv_cbToUWriteUChars(arguments, units.data(), static_cast<int32_t>(units.size()), 0, status);
}

// An escape unit the character set does not know turns back into its byte.
void UnescapeBytes(const void*, UConverterFromUnicodeArgs* arguments, const UChar*, int32_t,
                   UChar32 code_point, UConverterCallbackReason reason, UErrorCode* status) {
  // Anything else keeps its error status, so the conversion fails instead of putting a substitute
  // character into a file name.
  if (reason != UCNV_UNASSIGNED || code_point < kFirstEscapeUnit || code_point > kLastEscapeUnit) {
    return;
  }
  *status = U_ZERO_ERROR;
  const char byte = static_cast<char>(code_point - kEscapeBase);
  ucnv_cbFromUWriteBytes(arguments, &byte, 1, 0, status);
}

UConverter* OpenConverterWithCallbacks(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* opened = ucnv_open(name, &status);
  if (U_FAILURE(status)) return nullptr;
  ucnv_setToUCallBack(opened, EscapeUndecodableBytes, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(opened, UnescapeBytes, nullptr, nullptr, nullptr, &status);
  // One check serves both calls: ICU functions do nothing when handed a failed status.
  if (U_FAILURE(status)) {
    ucnv_close(opened);
    return nullptr;
  }
  return opened;
}

// A module the host unloads must not leave its converter behind, once for every load.
void CloseConverterAtExit() {
  std::lock_guard lock(converter_mutex);
  if (converter != nullptr) ucnv_close(converter);
  // Cleared so that a later conversion opens a new converter and does not use the closed one.
  converter = nullptr;
}

// Called with the lock held. Without a usable default character set the names are taken as
// UTF-8, with the same escape units, rather than giving up on every name.
UConverter* GetConverter() {
  if (converter == nullptr) converter = OpenConverterWithCallbacks(charset);
  if (converter == nullptr) converter = OpenConverterWithCallbacks("UTF-8");
  if (converter != nullptr) RunAtModuleExit<CloseConverterAtExit>();
  return converter;
}

bool AppendConvertedRun(UConverter* open, const char16_t* run, int32_t length,
                        std::string& target) {
  // Escape units side by side, or at either end of a name, leave empty runs between them.
  if (length == 0) return true;
  UErrorCode status = U_ZERO_ERROR;
  // The first call has no buffer and only measures; the overflow it reports is the expected
  // outcome. For "café" in UTF-8 it gives 5, the buffer gets 6 with the terminator, and 5 bytes
  // are appended.
  const int32_t needed = ucnv_fromUChars(open, nullptr, 0, run, length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING) return false;
  std::string bytes(static_cast<size_t>(needed) + 1, '\0');
  status = U_ZERO_ERROR;
  const int32_t written =
      ucnv_fromUChars(open, bytes.data(), static_cast<int32_t>(bytes.size()), run, length, &status);
  if (U_FAILURE(status)) return false;
  target.append(bytes.data(), static_cast<size_t>(written));
  return true;
}

}  // namespace

std::string Utf16ToFileName(const char16_t* name) {
  std::u16string_view text(name);
  std::unique_lock lock(converter_mutex);
  // The shortcut avoids opening a converter for plain names. It must look at the pointer under the
  // lock, but needs no shared state afterwards.
  if (converter == nullptr) {
    bool plain = true;
    for (char16_t unit : text) plain = plain && (unit < 0x80 || IsEscapeUnit(unit));
    if (plain) {
      lock.unlock();
      std::string result;
      result.reserve(text.size());
      // The low byte is right for both kinds of unit: 0x61 stays 0x61, and U+F8E9 gives 0xE9.
      for (char16_t unit : text) result.push_back(static_cast<char>(unit & 0xFF));
      return result;
    }
  }
  UConverter* open = GetConverter();
  if (open == nullptr) return {};
  std::string result;
  size_t run_start = 0;
  // The index runs one past the end to convert the last run. In "café" plus U+F8E9, index 4
  // converts the four units before it and adds 0xE9; index 5 then finds an empty run.
  for (size_t i = 0; i <= text.size(); ++i) {
    // Escape units are kept from the converter because UTF-8 can encode them: U+F8E9 would become
    // three bytes and not the single one it stands for.
    if (i < text.size() && !IsEscapeUnit(text[i])) continue;
    if (!AppendConvertedRun(open, text.data() + run_start, static_cast<int32_t>(i - run_start),
                            result)) {
      // One run that fails drops the whole name, so a caller never gets part of one.
      return {};
    }
    if (i < text.size()) result.push_back(static_cast<char>(text[i] - kEscapeBase));
    run_start = i + 1;
  }
  return result;
}

std::u16string FileNameToUtf16(const char* name) {
  std::lock_guard lock(converter_mutex);
  UConverter* open = GetConverter();
  if (open == nullptr) return {};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t needed = ucnv_toUChars(open, nullptr, 0, name, -1, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING) return {};
  std::u16string result(static_cast<size_t>(needed) + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t written =
      ucnv_toUChars(open, result.data(), static_cast<int32_t>(result.size()), name, -1, &status);
  // ICU's warnings are negative and its errors positive, so a warning passes.
  if (status > U_ZERO_ERROR) return {};
  // Cuts off the place of the terminator, which would otherwise count as part of the name.
  result.resize(static_cast<size_t>(written));
  return result;
}

bool TEST_HasFileNameConverter() {
  std::lock_guard lock(converter_mutex);
  return converter != nullptr;
}

void TEST_ResetFileNameConverter(const char* test_charset) {
  std::lock_guard lock(converter_mutex);
  if (converter != nullptr) ucnv_close(converter);
  converter = nullptr;
  // Only the pointer is kept, so the string must live until the next reset.
  charset = test_charset;
}
