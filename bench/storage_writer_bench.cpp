// The ranked storage's whole write road next to its bare root writer: the same ~200,000 items
// (ranked_bench_tree.h) go through the storage writer as a session drives it (OpenRoot, the item
// writers, Save, Close) into a layout-2 test place, and through the bare root writer stack until
// its Close has flushed the items buffer, followed by `cp` of the databases it produced. Target:
// within 1.2x. "save" and "close" are the seconds of the full road's Save and Close; "load" the
// one-minute load average after each run, since on a shared machine it sets the noise.
//   storage_writer_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "bench/ranked_bench_tree.h"
#include "bench/scratch_directory.h"
#include "plugin/items/link_resolver.h"
#include "plugin/places/testing/test_places.h"
#include "plugin/storage/ranked/ranked_storage_opening.h"
#include "plugin/storage/ranked/testing/fixed_chain_coordinator.h"

namespace {

using namespace ranked_bench;

constexpr std::int32_t kAppendMode = 1;

std::string FreshDirectory(const char* name) {
  return FreshSubdirectory(ScratchDirectoryWithAppTemp("tarvo_storage_writer_bench"), name);
}

double LoadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void WriteTree(AppBackup::ItemWriter& root) {
  Counters counters;
  auto session_item = root.CreateChild(0, AppBackup::ItemUid{u"session", 1, 1});
  WriteSubtree(*session_item, 0, counters);
  session_item->Close();
  root.Close();
}

void StorageWriter(benchmark::State& state) {
  double save_seconds = 0;
  double close_seconds = 0;
  double load = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto host = std::make_unique<session_testing::DirectoryHostArchive>(FreshDirectory("full"));
    auto place = std::make_shared<session_testing::Layout2TestPlace>(*host);
    auto writer = AppBackup::OpenSqliteRankedStorage(place, kAppendMode, {}).Writer;
    writer->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(1));
    auto resolver =
        std::make_shared<AppBackup::LinkResolver>(nullptr, std::weak_ptr<AppBackup::ItemReader>());
    state.ResumeTiming();
    WriteTree(*writer->OpenRoot(std::make_shared<AppBackup::PropertyMap>(), resolver));
    const auto save_start = std::chrono::steady_clock::now();
    writer->Save();
    save_seconds += SecondsSince(save_start);
    const auto close_start = std::chrono::steady_clock::now();
    writer->Close(0);
    close_seconds += SecondsSince(close_start);
    state.PauseTiming();
    writer.reset();
    place.reset();
    load += LoadAverage();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ItemCount());
  state.counters["save"] = benchmark::Counter(save_seconds, benchmark::Counter::kAvgIterations);
  state.counters["close"] = benchmark::Counter(close_seconds, benchmark::Counter::kAvgIterations);
  state.counters["load"] = benchmark::Counter(load, benchmark::Counter::kAvgIterations);
}
BENCHMARK(StorageWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BareRootWriterAndCopy(benchmark::State& state) {
  double load = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = FreshDirectory("copy");
    auto session = std::make_unique<Session>(FreshDirectory("bare"));
    state.ResumeTiming();
    WriteTree(*session->root);
    // Closing the databases leaves their finished files in the mirror's directory.
    session->bunches.reset();
    session->writer.reset();
    const std::string copy = "find '" + std::string(getenv("APP_TEMP_DIR")) +
                             "' -type f -name '*.sqlite' -exec cp -t '" + target + "' {} +";
    if (std::system(copy.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    session.reset();
    load += LoadAverage();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ItemCount());
  state.counters["load"] = benchmark::Counter(load, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BareRootWriterAndCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

TARVO_BENCHMARK_MAIN({"StorageWriter", "BareRootWriterAndCopy", 1.2});
