/*
 * Widens the text made by GuidToString, so both forms agree.
 */
#include "plugin/foundation/text/guid_wide_string.h"

#include "plugin/foundation/errors/utf8.h"

std::u16string GuidToWideString(const Common::Guid& guid) {
  return Utf8ToUtf16String(GuidToString(guid).c_str());
}
