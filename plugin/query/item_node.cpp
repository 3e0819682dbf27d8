/*
 * Guards access to a tree's root: callers that may hold an empty tree must ask IsEmpty first, or
 * GetRoot raises.
 */
#include "plugin/query/item_node.h"

#include "plugin/foundation/errors/error_site.h"
#include "plugin/query/query_errors.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x5C1E8A3F0D7B2946;

}  // namespace

const ItemNodePtr& DataTree::GetRoot() const {
  if (root_ == nullptr) ThrowQueryError(TARVO_ERROR_SITE(kSiteConstant), kDataTreeEmptyErrorCode);
  return root_;
}

}  // namespace AppBackup
