/*
 * Wraps the foundation's UTF-8 conversions so that a failure throws a file-layer error instead of
 * returning false. The two directions treat NUL differently: ConvertToUtf8 stops at the first one,
 * ConvertFromUtf8 carries them over.
 */
#include "plugin/file/paths/strict_utf8.h"

#include <algorithm>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/utf8.h"

namespace StrictUtf8 {

namespace {

constexpr uint64_t kSiteConstant = 0x2C84F6E1A05B9D30;

}  // namespace

std::string ConvertToUtf8(const std::u16string& text) {
  std::string result;
  if (!Utf16ToUtf8(result, text.c_str(), kUpToTerminator)) {
    throw MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "ConvertToUtf8", 19), kUcs2ToUtf8Error);
  }
  return result;
}

std::u16string ConvertFromUtf8(const std::string& bytes) {
  // The foundation's decoder stops at a NUL byte, so each run between NULs is decoded alone.
  std::u16string result;
  size_t start = 0;
  for (;;) {
    // Without a further NUL, find gives npos and min turns it into the size, which marks the last
    // run. The bytes a, NUL, b decode as two runs with the NUL put back between them.
    const size_t end = std::min(bytes.find('\0', start), bytes.size());
    std::u16string run;
    if (!Utf8ToUtf16(run, bytes.data() + start, static_cast<uint32_t>(end - start))) {
      throw MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "ConvertFromUtf8", 28),
                          kUtf8ToUcs2Error);
    }
    result += run;
    if (end == bytes.size()) return result;
    result.push_back(u'\0');
    start = end + 1;
  }
}

}  // namespace StrictUtf8
