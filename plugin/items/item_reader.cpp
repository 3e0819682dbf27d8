/*
 * Supplies the default attribute lookup for readers and the helpers that raise the item layer's
 * catalog errors. Each helper takes the caller's site, so the error points at the failing reader
 * and not at this code.
 */
#include "plugin/items/item_reader.h"

#include <algorithm>
#include <string>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"

namespace AppBackup {

// Asks the derived reader for its full rank list on each call and scans it linearly; a reader with
// a cheaper lookup can override this.
bool DataReader::HasAttributes(std::uint32_t rank) const {
  std::vector<std::uint32_t> ranks;
  GetAttributeRanks(ranks);
  return std::find(ranks.begin(), ranks.end(), rank) != ranks.end();
}

void ThrowItemPropertiesNotFound(const Common::LineTag& site, std::uint32_t rank) {
  const std::u16string text =
      FormatMessageWithNumber(GetMessageText(kMsgItemPropertiesNotFound), rank);
  throw InitErrorWithMessage(site, kItemPropertiesNotFoundErrorCode, text.c_str());
}

void ThrowItemBlobNotFound(const Common::LineTag& site, std::uint8_t tag) {
  const std::u16string text = FormatWithByte(GetMessageText(kMsgItemBlobNotFound), tag);
  throw InitErrorWithMessage(site, kItemBlobNotFoundErrorCode, text.c_str());
}

void ThrowOperationNotSupported(const Common::LineTag& site) {
  throw InitErrorWithMessage(site, kOperationNotSupportedErrorCode,
                             GetMessageText(kMsgOperationNotSupported));
}

}  // namespace AppBackup
