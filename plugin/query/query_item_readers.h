// Item reader decorators of the query engine. Each shares the reader it wraps, holds only its
// fixed settings and passes the wrapped reader's errors through; thread safety is the wrapped
// reader's.
//
// - `CreateAttributeFilteringItemReader`: every property map read through it lacks the given
//   names; children found or enumerated through it are not wrapped.
// - `ApplyRankFilter`: limits a start item and everything reached below it to a set of ranks;
//   an item of another rank is missing from its parent's children and `FindChild`, together with
//   everything below it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "plugin/foundation/errors/optional.h"
#include "plugin/items/item_reader.h"

namespace AppBackup {

template <class T>
class Predicate {
 public:
  virtual bool Test(const T& value) const = 0;
  virtual ~Predicate() = default;
};

namespace Detail {

template <class T>
class SetIndicator : public Predicate<T> {
 public:
  explicit SetIndicator(std::set<T> values) : values_(std::move(values)) {}
  bool Test(const T& value) const override { return values_.count(value) != 0; }

 private:
  const std::set<T> values_;
};

}  // namespace Detail

std::unique_ptr<Predicate<std::uint32_t>> CreateSetIndicator(const std::set<std::uint32_t>& ranks);

std::unique_ptr<ItemReader> CreateAttributeFilteringItemReader(ItemReaderPtr reader,
                                                               std::set<std::string> names);

// False, with `reader` null, when `reader` is null or its own rank is not selected. Without a
// selection, or with an empty one, `reader` stays as it is; otherwise it becomes a rank-filtering
// reader over itself.
bool ApplyRankFilter(ItemReaderPtr& reader, const Core::Optional<std::set<std::uint32_t>>& ranks);

}  // namespace AppBackup
