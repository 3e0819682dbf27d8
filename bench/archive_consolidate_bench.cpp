// Consolidation of an archive's metadata next to a read-only walk of the same metadata: an archive
// of 1,000,010 items written in ten sessions (each a slice of 100 folders of 999 items, every item
// with two small resident values, no data), consolidated into a new metadata stream through the
// maintenance operation, and walked item by item with every item's attributes listed through the
// read-only archive that OpenInputArchive opens. Both load the archive's sessions inside the
// timing and report items/s, metadata MB/s (bytes of the metadata read) and allocations per item
// (the writer threads' included). Target: consolidation at most 3x the walk's time.
//   build/bench/archive_consolidate_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/bench_main.h"
#include "bench/discarding_file.h"
#include "plugin/archive/meta_process_file.h"
#include "plugin/archive/open_archive.h"
#include "plugin/archive/testing/engine_parts.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/file/model/testing/fake_file.h"

namespace {

constexpr int kSessions = 10;
constexpr int kFoldersPerSlice = 100;
constexpr int kItemsPerFolder = 999;
constexpr int64_t kItems = int64_t{kSessions} * (1 + kFoldersPerSlice * (1 + kItemsPerFolder));

struct ArchiveFiles {
  std::string metadata;
  std::string data;
};

void WriteSlice(ArchiveApi::OutputArchive& archive, int session) {
  ArchiveApi::ItemHandle root = archive.GetRootItem();
  ArchiveApi::ItemHandle slice = archive_testing::NewSlice(archive, *root);
  for (int folder = 0; folder < kFoldersPerSlice; ++folder) {
    ArchiveApi::ItemHandle directory = slice->CreateSubitem();
    archive_testing::PutResident(*directory, 16, "folder-" + std::to_string(folder));
    for (int item = 0; item < kItemsPerFolder; ++item) {
      ArchiveApi::ItemHandle file = directory->CreateSubitem();
      archive_testing::PutResident(*file, 16, "file-" + std::to_string(item) + ".txt");
      archive_testing::PutResident(*file, 80, std::string(7, '\0') + static_cast<char>(session));
      file.Release();
    }
    directory.Release();
  }
  slice.Release();
  archive_testing::ReleaseRoot(archive, root);
  archive.Save(true);
}

const ArchiveFiles& TenSessions() {
  static const ArchiveFiles files = [] {
    archive_testing::NewArchive first;
    WriteSlice(*first, 0);
    file_testing::FakeFile metadata(first.metadata.content());
    file_testing::FakeFile data(first.data.content());
    for (int session = 1; session < kSessions; ++session) {
      auto options = std::make_shared<ArchiveApi::ArchiveOptionsImpl>();
      ArchiveApi::RiFilesInputArchive input(&metadata, &data, options);
      ArchiveApi::OutputArchive next(options, input, metadata, 0, data, 0);
      WriteSlice(next, session);
    }
    return ArchiveFiles{metadata.content(), data.content()};
  }();
  return files;
}

void Report(benchmark::State& state, const ArchiveFiles& files, uint64_t allocated) {
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["allocations/item"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations() * kItems);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.metadata.size()));
}

void BM_Consolidate(benchmark::State& state) {
  const ArchiveFiles& files = TenSessions();
  uint64_t allocated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<ArchiveApi::MetaProcessFile> file = ArchiveApi::CreateMetaProcessFile(
        ArchiveApi::OpenReadStream(std::make_unique<file_testing::FakeFile>(files.metadata)),
        ArchiveApi::OpenUpdateStream(std::make_unique<file_testing::FakeFile>(files.data)), 0);
    std::unique_ptr<ArchiveApi::Operation> consolidation = file->CreateConsolidateOperation(
        ArchiveApi::CreateNewStream(std::make_unique<DiscardingRioFile>()));
    state.ResumeTiming();
    const uint64_t before = bench_allocations::allocations.load();
    const Common::Error error = consolidation->Execute();
    allocated += bench_allocations::allocations.load() - before;
    if (error.HasError()) state.SkipWithError("consolidation failed");
  }
  Report(state, files, allocated);
}

// Every item below the archive's root, depth first, with its attributes listed. The archive is
// opened (its sessions loaded) inside the timing, as the consolidation opens its own.
void BM_ReadOnlyWalk(benchmark::State& state) {
  const ArchiveFiles& files = TenSessions();
  uint64_t allocated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto metadata = std::make_unique<file_testing::FakeFile>(files.metadata);
    auto data = std::make_unique<file_testing::FakeFile>(files.data);
    state.ResumeTiming();
    const uint64_t before = bench_allocations::allocations.load();
    std::unique_ptr<ArchiveApi::Archive> archive =
        ArchiveApi::OpenInputArchive(ArchiveApi::OpenReadStream(std::move(metadata)),
                                     ArchiveApi::OpenReadStream(std::move(data)));
    int64_t walked = 0;
    std::vector<std::unique_ptr<ArchiveApi::ItemEnumerator>> stack;
    stack.push_back(archive->EnumSubitems());
    while (!stack.empty()) {
      std::unique_ptr<ArchiveApi::Item> item = stack.back()->Next();
      if (!item) {
        stack.pop_back();
        continue;
      }
      ++walked;
      std::unique_ptr<ArchiveApi::AttributeEnumerator> attributes = item->EnumAttributes();
      uint32_t id = 0;
      uint32_t kind = 0;
      while (attributes->Next(id, kind)) benchmark::DoNotOptimize(id);
      stack.push_back(item->EnumSubitems());
    }
    archive.reset();
    allocated += bench_allocations::allocations.load() - before;
    if (walked != kItems) state.SkipWithError("the walk missed items");
  }
  Report(state, files, allocated);
}

BENCHMARK(BM_Consolidate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadOnlyWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_Consolidate", "BM_ReadOnlyWalk", 3.0});
