/*
 * Turns version-to-chain lookups into a map from chain to versions, and drops from such a map the
 * chains requested only in part.
 */
#include "plugin/storage/chains/version_maps.h"

#include <algorithm>

namespace AppBackup {

ChainMap BuildReverseVersionMap(const ChainMapper& mapper, const VersionSet& versions) {
  ChainMap chains;
  for (const std::uint64_t version : versions) {
    for (const std::uint64_t chain : mapper.GetChains(version)) chains[chain].insert(version);
  }
  return chains;
}

ChainMap FilterVersionMap(const ChainMapper& mapper, const ChainMap& chains) {
  ChainMap kept = chains;
  for (auto entry = kept.begin(); entry != kept.end();) {
    const VersionSet all = mapper.GetVersions(entry->first);
    // An unknown chain has an empty `all`, which any set includes, so it stays.
    const bool whole =
        std::includes(entry->second.begin(), entry->second.end(), all.begin(), all.end());
    // `erase` returns the following entry, keeping the iterator valid.
    entry = whole ? std::next(entry) : kept.erase(entry);
  }
  return kept;
}

}  // namespace AppBackup
