/*
 * Raises the query engine's errors, pairing each code with its catalog text and the call site
 * handed in by the caller. The traversal error is built separately because its text takes a
 * number.
 */
#include "plugin/query/query_errors.h"

#include <string>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"

namespace AppBackup {
namespace {

MessageId MessageOf(std::uint32_t code) {
  switch (code) {
    case kAggregationAttributeEmptyErrorCode:
      return kMsgAggregationAttributeEmpty;
    case kQueryParametersNotInitializedErrorCode:
      return kMsgQueryParametersNotInitialized;
    case kSubqueryMissingErrorCode:
      return kMsgSubqueryMissing;
    case kSortingAttributeEmptyErrorCode:
      return kMsgSortingAttributeEmpty;
    case kSortingAttributeGroupEmptyErrorCode:
      return kMsgSortingAttributeGroupEmpty;
    case kPredicateNodeNotInitializedErrorCode:
      return kMsgPredicateNodeNotInitialized;
    case kPredicateAttributeEmptyErrorCode:
      return kMsgPredicateAttributeEmpty;
    case kDataTreeEmptyErrorCode:
      return kMsgDataTreeEmpty;
    // A code without a case, 0x15E000B among them, gets this general text while the error still
    // carries the code passed in; a new constant therefore needs its own case above.
    default:
      return kMsgExpressionTestFailed;
  }
}

}  // namespace

void ThrowQueryError(const Common::LineTag& site, std::uint32_t code) {
  throw InitErrorWithMessage(site, code, GetMessageText(MessageOf(code)));
}

void ThrowItemTraversalIncorrect(const Common::LineTag& site, std::uint32_t traversal) {
  // The number goes into the text before the error is built.
  const std::u16string text =
      FormatMessageWithNumber(GetMessageText(kMsgItemTraversalIncorrect), traversal);
  throw InitErrorWithMessage(site, kItemTraversalIncorrectErrorCode, text.c_str());
}

}  // namespace AppBackup
