#include "plugin/items/enumerator_errors.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace AppBackup::Detail {
namespace {

// One site constant per template, so each error names the template that raised it.
constexpr std::uint64_t kSiteConstants[] = {
    0x41D8E2A7C05B936F,  // data_flow
    0x8C3F5A1E76D2B049,  // filter_enumerator
    0x2B7E90C4D1A8F536,  // transformer
    0xD5069F3B8E2C7A14,  // limit_by_condition
    0x6A4C1D8F3B90E527,  // cache
    0xF19B7E2503C8D46A,  // range_enumerator
    0x37E5C80A9D6B1F42,  // cursor_adapter
};
constexpr std::uint64_t kEmptyEnumeratorSite = 0x9D2A6F48E1C7350B;
constexpr std::uint64_t kThreadSafeBaseSite = 0x7A1C5E0B93D2F641;
constexpr std::uint64_t kCancelSite = 0x5E83B1F07A4C26D9;

}  // namespace

void ThrowInvalidEnumerator(EnumeratorSite site, const char* function) {
  const Common::LineTag tag{kSiteConstants[static_cast<int>(site)], __FILE__, function, 0};
  throw InitErrorWithMessage(tag, kInvalidEnumeratorErrorCode,
                             GetMessageText(kMsgInvalidEnumerator));
}

void ThrowEmptyEnumeratorValue() {
  throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kEmptyEnumeratorSite, "GetValue", 0),
                             kEmptyEnumeratorValueErrorCode,
                             GetMessageText(kMsgEmptyEnumeratorHasNoValue));
}

void ThrowEmptyEnumeratorMove() {
  throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kEmptyEnumeratorSite, "MoveNext", 0),
                             kEmptyEnumeratorMoveErrorCode,
                             GetMessageText(kMsgEmptyEnumeratorCannotMove));
}

void CheckNotDisposed(std::uint32_t state) {
  CheckNotNull(state, TARVO_ERROR_SITE_AT(kThreadSafeBaseSite, "GetGuard", 0));
}

Common::LineTag GetCancelSite(const char* function) { return {kCancelSite, __FILE__, function, 0}; }

}  // namespace AppBackup::Detail
