// Small operations that the item storages' readers share: a thread-safe registry over a caching
// factory (their existence caches), and collecting enumerated versions into a set.
//
// `CreateThreadSafeValueRegistry` owns the factory and holds its own mutex for each whole question,
// a first computation included, and frees it when the factory fails. `InsertEnumeratedValues`
// takes no lock. Errors are the factory's and the enumerator's, as thrown.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "plugin/foundation/system/data_enumerator.h"
#include "plugin/items/lazy_values.h"

namespace AppBackup {

using ExistenceRegistry = ValueRegistry<std::uint64_t, bool>;

// A count that sets no limit (all bits set).
inline constexpr std::uint64_t kAllEnumeratedValues = ~std::uint64_t{0};

std::unique_ptr<ExistenceRegistry> CreateThreadSafeValueRegistry(
    std::unique_ptr<ExistenceRegistry> factory);

// Inserts at most `count` values from the enumerator's position on, as unsigned numbers, each
// after the previous one's position (`hint` for the first); the enumerator stays on the first
// value not taken.
void InsertEnumeratedValues(DataEnumerator<std::int64_t>& values, std::set<std::uint64_t>& set,
                            std::set<std::uint64_t>::const_iterator hint, std::uint64_t count);

}  // namespace AppBackup
