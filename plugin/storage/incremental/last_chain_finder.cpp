/*
 * Supplies the property names, the meta stream name and the corrupted-chain error through which
 * the shared chain checks work on this storage.
 */
#include "plugin/storage/incremental/last_chain_finder.h"

#include "plugin/foundation/errors/error_site.h"
#include "plugin/storage/incremental/bunch.h"

namespace AppBackup::Incremental {
namespace {

constexpr std::uint64_t kIncrementalSiteConstant = 0x17C4E9A2305BD86F;

}  // namespace

std::u16string IncrementalLastChainFinder::GetChainsName() const { return u"Incremental.chains"; }
std::u16string IncrementalLastChainFinder::GetCorruptedChainsName() const {
  return u"Incremental.chains.corrupted";
}
std::u16string IncrementalLastChainFinder::GetMetaStreamName(std::uint64_t chain) const {
  // The qualifier picks the free function; without it the name would find this method, which would
  // call itself without end.
  return Incremental::GetMetaStreamName(chain);
}
Common::Error IncrementalLastChainFinder::GetCorruptedChainError(std::uint64_t) const {
  // The site keeps the identifier it was first issued with.
  return CreateLastChainCorruptedError(
      TARVO_ERROR_SITE_AT(kIncrementalSiteConstant, "GetCorruptedChainError", 69));
}

}  // namespace AppBackup::Incremental
