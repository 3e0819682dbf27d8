/*
 * Raises the error for a missing optional value; the form taking a line builds the site from this
 * module's constant and passes it to the other, so both throw the same code and message.
 */
#include "plugin/foundation/optional.h"

#include "plugin/foundation/error.h"
#include "plugin/foundation/message_catalog.h"
#include "plugin/foundation/message_ids.h"

namespace {

constexpr uint64_t kSiteConstant = 0xA88E114E29A6EC64;

}  // namespace

void ThrowOptionalValueIsNull(int32_t line) {
  ThrowOptionalValueIsNull(TARVO_ERROR_SITE_AT(kSiteConstant, "Get", line));
}

void ThrowOptionalValueIsNull(const Common::LineTag& site) {
  throw InitErrorWithMessage(site, kOptionalValueIsNullErrorCode,
                             GetMessageText(kMsgOptionalValueIsNull));
}
