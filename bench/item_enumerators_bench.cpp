// A million shared item readers (what GetChildren hands out) through a filtering and a
// transforming enumerator, next to a hand-written loop doing the same over the vector. Target: at
// most 5 times the loop, and no allocation per element ("allocs_per_element" near 0).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/bench_main.h"
#include "plugin/items/container_enumerators.h"
#include "plugin/items/filter_enumerator.h"
#include "plugin/items/null_item_reader.h"
#include "plugin/items/transforming_enumerators.h"

using bench_allocations::allocations;

namespace {

using AppBackup::ItemReaderPtr;
using Readers = std::vector<ItemReaderPtr>;

constexpr std::size_t kReaders = 1'000'000;

class RankedReader : public AppBackup::NullItemReader {
 public:
  explicit RankedReader(std::uint32_t rank) : rank_(rank) {}
  std::uint32_t GetRank() const override { return rank_; }

 private:
  std::uint32_t rank_;
};

// Every fourth slot empty, as a dirty-children filter meets them.
const Readers& TheReaders() {
  static const Readers readers = [] {
    Readers made;
    made.reserve(kReaders);
    for (std::size_t i = 0; i < kReaders; ++i) {
      made.push_back(i % 4 == 3 ? nullptr : std::make_shared<RankedReader>(i & 0xFF));
    }
    return made;
  }();
  return readers;
}

// Lambdas, as the storages pass them: the templates call them directly.
constexpr auto IsPresent = [](const ItemReaderPtr& reader) { return reader != nullptr; };
constexpr auto RankOf = [](const ItemReaderPtr& reader) { return reader->GetRank(); };

void ReportPerElement(benchmark::State& state, std::uint64_t allocated) {
  state.SetItemsProcessed(state.iterations() * kReaders);
  state.counters["allocs_per_element"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations() * kReaders);
}

// E: the element type the walk hands out: a shared pointer (a copy per element, as GetChildren
// yields them) or a reference into the vector (the templates' own cost, without reference counts).
template <class E>
void BM_FilterTransformEnumerators(benchmark::State& state) {
  using namespace AppBackup::Detail;
  const Readers& readers = TheReaders();
  std::uint64_t allocated = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations.load();
    using Walk = ShallowDataEnumerator<Readers::const_iterator, void, E>;
    using Filter = FilteringDataEnumerator<E, decltype(IsPresent)>;
    using Ranks = UnaryTransformingDataEnumerator<std::uint32_t, E, decltype(RankOf)>;
    Ranks ranks(
        EnumeratorHolder<E>::Owned(std::make_unique<Filter>(
            EnumeratorHolder<E>::Owned(std::make_unique<Walk>(readers.cbegin(), readers.cend())),
            IsPresent)),
        RankOf);
    std::uint64_t sum = 0;
    for (; ranks.IsValid(); ranks.MoveNext()) sum += ranks.GetValue();
    benchmark::DoNotOptimize(sum);
    allocated += allocations.load() - before;
  }
  ReportPerElement(state, allocated);
}
BENCHMARK(BM_FilterTransformEnumerators<ItemReaderPtr>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterTransformEnumerators<const ItemReaderPtr&>)->Unit(benchmark::kMillisecond);

void BM_HandWrittenLoop(benchmark::State& state) {
  const Readers& readers = TheReaders();
  std::uint64_t allocated = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations.load();
    std::uint64_t sum = 0;
    for (const ItemReaderPtr& reader : readers) {
      if (IsPresent(reader)) sum += RankOf(reader);
    }
    benchmark::DoNotOptimize(sum);
    allocated += allocations.load() - before;
  }
  ReportPerElement(state, allocated);
}
BENCHMARK(BM_HandWrittenLoop)->Unit(benchmark::kMillisecond);

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_FilterTransformEnumerators<ItemReaderPtr>", "BM_HandWrittenLoop", 5.0},
                     {"BM_FilterTransformEnumerators<const ItemReaderPtr&>", "BM_HandWrittenLoop",
                      5.0});
