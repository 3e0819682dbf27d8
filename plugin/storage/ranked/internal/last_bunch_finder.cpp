/*
 * Supplies the fixed property names and the per-chain stream name and error through which the
 * shared chain code works on ranked storage.
 */
#include "plugin/storage/ranked/internal/last_bunch_finder.h"

#include "plugin/foundation/errors/error_site.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/storage/ranked/internal/ranked_database_provider.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSqliteRankedSiteConstant = 0x62D0B83F9E417AC5;

}  // namespace

std::u16string SqliteRankedLastBunchFinder::GetChainsName() const { return u"SqliteRanked.chains"; }
std::u16string SqliteRankedLastBunchFinder::GetCorruptedChainsName() const {
  return u"SqliteRanked.chains.corrupted";
}
// The name is built from rank 0, so chain 7 gives "bunch_7_rank_0_meta.sqlite".
std::u16string SqliteRankedLastBunchFinder::GetMetaStreamName(std::uint64_t chain) const {
  return GetBunchName(chain, GetMetaDatabaseName());
}
// The chain number is ignored: the error is the same for each chain.
Common::Error SqliteRankedLastBunchFinder::GetCorruptedChainError(std::uint64_t) const {
  // The site keeps the identifier it was first issued with.
  return CreateLastChainCorruptedError(
      TARVO_ERROR_SITE_AT(kSqliteRankedSiteConstant, "GetCorruptedChainError", 80));
}

}  // namespace AppBackup
