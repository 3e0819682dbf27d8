/*
 * Raises the errors of enumerators that are read or stepped when they have no element, and
 * supplies the sites for the disposal check and for cancellation. Sites are built from fixed
 * constants and line numbers instead of the place of the throw, so moving code here does not
 * change what an error reports. Invalid enumerators share one code and message; the site tells the
 * templates apart.
 */
#include "plugin/items/enumerator_errors.h"

#include <string_view>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace AppBackup::Detail {
namespace {

// One site per template, so each error names the template that raised it, with the lines its
// GetValue and MoveNext checks are known by (0 where none is).
struct TemplateSite {
  std::uint64_t constant;
  std::int32_t get_value_line;
  std::int32_t move_next_line;
};
// Indexed by the value of EnumeratorSite with no range check, so the rows must keep the order of
// that enum and a new value needs its row at the same position.
constexpr TemplateSite kTemplateSites[] = {
    {0x41D8E2A7C05B936F, 47, 87},  // data_flow
    {0x8C3F5A1E76D2B049, 31, 37},  // filter_enumerator
    {0x2B7E90C4D1A8F536, 0, 0},    // transformer
    {0xD5069F3B8E2C7A14, 31, 37},  // limit_by_condition
    {0x6A4C1D8F3B90E527, 41, 47},  // cache
    {0xF19B7E2503C8D46A, 0, 0},    // range_enumerator
    {0x37E5C80A9D6B1F42, 0, 0},    // cursor_adapter
};
constexpr std::uint64_t kEmptyEnumeratorSite = 0x9D2A6F48E1C7350B;
constexpr std::uint64_t kThreadSafeBaseSite = 0x7A1C5E0B93D2F641;
constexpr std::uint64_t kCancelSite = 0x5E83B1F07A4C26D9;

}  // namespace

void ThrowInvalidEnumerator(EnumeratorSite site, const char* function) {
  const TemplateSite& known = kTemplateSites[static_cast<int>(site)];
  // Compares the text, not the pointer. For the first row "MoveNext" gives 87; a name other than
  // these two gives 0.
  const std::int32_t line = std::string_view(function) == "GetValue"   ? known.get_value_line
                            : std::string_view(function) == "MoveNext" ? known.move_next_line
                                                                       : 0;
  throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(known.constant, function, line),
                             kInvalidEnumeratorErrorCode, GetMessageText(kMsgInvalidEnumerator));
}

void ThrowEmptyEnumeratorValue() {
  throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kEmptyEnumeratorSite, "GetValue", 30),
                             kEmptyEnumeratorValueErrorCode,
                             GetMessageText(kMsgEmptyEnumeratorHasNoValue));
}

void ThrowEmptyEnumeratorMove() {
  throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kEmptyEnumeratorSite, "MoveNext", 35),
                             kEmptyEnumeratorMoveErrorCode,
                             GetMessageText(kMsgEmptyEnumeratorCannotMove));
}

void CheckNotDisposed(std::uint32_t state) {
  // The site names GetGuard, so the error points at the guarded access and not at this helper.
  CheckNotNull(state, TARVO_ERROR_SITE_AT(kThreadSafeBaseSite, "GetGuard", 174));
}

// Only builds the tag and throws nothing. The file in it is this one, not the caller's, and the
// line is 0.
Common::LineTag GetCancelSite(const char* function) { return {kCancelSite, __FILE__, function, 0}; }

}  // namespace AppBackup::Detail
