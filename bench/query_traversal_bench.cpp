// A query's depth-first walk (SelfAndDescendants from the root: path per item, actual-uid check,
// reported depth) over an in-memory tree of a million items, next to a plain recursive walk that
// makes the same reader calls and builds the same paths. Target: at most 3 times the plain walk;
// "allocs_per_item" tells what the engine's lazy stages cost in allocations.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/allocation_counter.h"
#include "bench/bench_main.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/query/what_clause.h"

using bench_allocations::allocations;

namespace {

using AppBackup::ItemReaderPtr;
using AppBackup::testing::FakeItem;

constexpr int kFanOut = 1000;  // the root's children, and each of theirs
constexpr std::uint64_t kItems = kFanOut + kFanOut * kFanOut;

std::u16string NameOf(int index) {
  std::u16string name = u"item";
  for (const char c : std::to_string(index)) name.push_back(static_cast<char16_t>(c));
  return name;
}

AppBackup::testing::FakeTreeStorage& TheTree() {
  static AppBackup::testing::FakeTreeStorage tree([] {
    FakeItem root{.name = u"root"};
    for (int i = 0; i < kFanOut; ++i) {
      FakeItem& child = root.children.emplace_back(FakeItem{.name = NameOf(i)});
      child.properties[0]["Size"] = std::uint64_t(i);
      for (int j = 0; j < kFanOut; ++j) child.children.push_back({.name = NameOf(j)});
    }
    return root;
  }());
  return tree;
}

void ReportPerItem(benchmark::State& state, std::uint64_t allocated, std::uint64_t seen) {
  if (seen != kItems * state.iterations()) state.SkipWithError("not every item was walked");
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["allocs_per_item"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations() * kItems);
}

void BM_QuerySelfAndDescendants(benchmark::State& state) {
  const ItemReaderPtr root = TheTree().OpenReader();
  AppBackup::ItemByUidFinder finder;
  const auto parameters = std::make_shared<AppBackup::PropertyMap>();
  AppBackup::WhatClause what;
  std::uint64_t allocated = 0;
  std::uint64_t seen = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations.load();
    std::unique_ptr<AppBackup::ItemDataEnumerator> items =
        AppBackup::ApplyWhatClause(finder, root, what, {}, {}, {}, {}, parameters);
    for (; items->IsValid(); items->MoveNext()) {
      const AppBackup::ItemNodeData item = items->GetValue();
      seen += item.Path->GetPath().empty() ? 0 : 1;
    }
    allocated += allocations.load() - before;
  }
  ReportPerItem(state, allocated, seen);
}
BENCHMARK(BM_QuerySelfAndDescendants)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same reader calls per item: the parent's GetChildren, the child's GetUid for its path, and
// the link check at rank 0x10000.
std::uint64_t Walk(const AppBackup::ItemReader& reader, const AppBackup::PathBuilder& path) {
  std::uint64_t seen = 0;
  for (auto children = reader.GetChildren(); children->IsValid(); children->MoveNext()) {
    const ItemReaderPtr child = children->GetValue();
    const std::unique_ptr<AppBackup::PathBuilder> child_path = path.AddChild(child->GetUid().name);
    benchmark::DoNotOptimize(child->HasAttributes(AppBackup::kItemLayerRank));
    seen += 1 + Walk(*child, *child_path);
  }
  return seen;
}

void BM_PlainRecursiveWalk(benchmark::State& state) {
  const ItemReaderPtr root = TheTree().OpenReader();
  const std::unique_ptr<AppBackup::PathBuilder> path = CreatePathBuilder(u"");
  std::uint64_t allocated = 0;
  std::uint64_t seen = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations.load();
    seen += Walk(*root, *path);
    allocated += allocations.load() - before;
  }
  ReportPerItem(state, allocated, seen);
}
BENCHMARK(BM_PlainRecursiveWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_QuerySelfAndDescendants", "BM_PlainRecursiveWalk", 3.0});
