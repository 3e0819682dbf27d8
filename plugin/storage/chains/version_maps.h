// A storage's view of its chains (`ChainMapper`) and the two answers the storage readers give
// from it: the chains holding requested versions (`BuildReverseVersionMap`), and the requested
// chains whose every version was requested (`FilterVersionMap`). Pure functions; the mapper's
// errors pass as thrown.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "plugin/items/item_storage.h"

namespace AppBackup {

using VersionSet = std::set<std::uint64_t>;

class ChainMapper {
 public:
  // The chains holding the version; empty when none does.
  virtual std::vector<std::uint64_t> GetChains(std::uint64_t version) const = 0;
  // Every version of the chain; empty for a chain the storage does not hold as actual.
  virtual VersionSet GetVersions(std::uint64_t chain) const = 0;
  virtual ~ChainMapper() = default;
};

// Each requested version under every chain holding it; versions no chain holds are left out.
ChainMap BuildReverseVersionMap(const ChainMapper& mapper, const VersionSet& versions);

// The entries whose chain's versions all lie in the entry's set; chains the storage does not know
// are kept, as they may be another storage's.
ChainMap FilterVersionMap(const ChainMapper& mapper, const ChainMap& chains);

}  // namespace AppBackup
