/*
 * Puts an existence registry behind a mutex, and copies enumerated signed values into an unsigned
 * set.
 */
#include "plugin/storage/chains/storage_utilities.h"

#include <utility>

#include "plugin/foundation/threads/mutex.h"

namespace AppBackup {

std::unique_ptr<ExistenceRegistry> CreateThreadSafeValueRegistry(
    std::unique_ptr<ExistenceRegistry> factory) {
  return std::make_unique<Detail::ThreadSafeValueRegistry<std::uint64_t, bool, Mutex>>(
      PointerVariant<ExistenceRegistry>::Owned(std::move(factory)));
}

void InsertEnumeratedValues(DataEnumerator<std::int64_t>& values, std::set<std::uint64_t>& set,
                            std::set<std::uint64_t>::const_iterator hint, std::uint64_t count) {
  for (; count != 0 && values.IsValid(); values.MoveNext()) {
    // The hint affects speed alone, so unsorted values still land correctly. A value already
    // present returns its existing element and uses up one of the count.
    hint = std::next(set.insert(hint, static_cast<std::uint64_t>(values.GetValue())));
    if (count != kAllEnumeratedValues) --count;
  }
}

}  // namespace AppBackup
