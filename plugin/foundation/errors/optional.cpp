/*
 * Raises the null-value error for empty optionals; the overload taking a line builds a site named
 * "Get" from it and hands that to the overload that throws.
 */
#include "plugin/foundation/errors/optional.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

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
