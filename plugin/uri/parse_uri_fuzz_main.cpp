// libFuzzer target: any UTF-16 text either parses (and writes back) or raises a Common::Error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/uri/parsed_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  try {
    ParsedUri uri(text);
    UnparseUri(uri);
    UriQueryParameters parameters;
    ParseUriQuery(uri, parameters, kQueryLowerNames);
  } catch (const Common::Error&) {
  }
  return 0;
}
