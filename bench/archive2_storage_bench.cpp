// The Archive2 storage's maintenance and opening over a directory place. Removal: half of 100
// backups (200 names each) removed, saved and closed in mode 2 (the metadata consolidated), next
// to a copy of the ".meta" file the consolidation rewrites, the rewrite's floor; both count the
// metadata bytes. Opening: a read-only storage over 10, 100 and 1,000 backups of 200 names each,
// up to its root reader (the dictionary of every top-level item), counted per backup: the time
// should grow linearly.
//   build/bench/archive2_storage_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "bench/scratch_directory.h"
#include "plugin/places/testing/directory_host_archive.h"
#include "plugin/storage/archive2/testing/storage_testing.h"

namespace {

namespace fs = std::filesystem;
using archive2_testing::DirectoryPlace;
using archive2_testing::OpenedStorage;

constexpr int kNamesPerBackup = 200;
constexpr int kRemovalBackups = 100;

// A storage directory of `backups` backups, made once per count and copied from then on.
const std::string& StorageOf(int backups) {
  static std::map<int, std::string> made;
  auto found = made.find(backups);
  if (found != made.end()) return found->second;
  const std::string directory =
      ScratchDirectoryWithAppTemp("archive2_storage_bench") + "/made_" + std::to_string(backups);
  fs::create_directories(directory);
  fs::create_directories(ScratchDirectoryWithAppTemp("archive2_storage_bench") + "/temp");
  session_testing::DirectoryHostArchive host(directory);
  OpenedStorage storage(std::make_shared<DirectoryPlace>(host), 1);
  for (int backup = 1; backup <= backups; ++backup) {
    std::unique_ptr<AppBackup::ItemWriter> root = storage.OpenRoot(nullptr);
    std::unique_ptr<AppBackup::ItemWriter> site = root->CreateChild(0, {u"site", 1, backup});
    site->WriteProperties(0, std::make_shared<AppBackup::PropertyMap>(
                                 AppBackup::PropertyMap{{"BackupTime", std::uint64_t(backup)}}));
    for (int name = 0; name < kNamesPerBackup; ++name) {
      const std::string text = "file-" + std::to_string(name) + ".html";
      std::unique_ptr<AppBackup::ItemWriter> file =
          site->CreateChild(0, {std::u16string(text.begin(), text.end()), 3, backup});
      file->WriteProperties(0, std::make_shared<AppBackup::PropertyMap>(
                                   AppBackup::PropertyMap{{"owner", std::string("alice")}}));
      file->Close();
    }
    site->Close();
    root->Close();
  }
  storage.Save();
  storage.Close();
  return made.emplace(backups, directory).first->second;
}

std::string Fresh(const std::string& source, const char* name) {
  const std::string target = ScratchDirectoryWithAppTemp("archive2_storage_bench") + "/" + name;
  fs::remove_all(target);
  fs::copy(source, target);
  return target;
}

void BM_Archive2RemoveHalfAndConsolidate(benchmark::State& state) {
  const std::string& source = StorageOf(kRemovalBackups);
  const auto metadata_bytes = fs::file_size(source + "/store.zrk.meta");
  AppBackup::ChainMap half{{1, {}}};
  for (int backup = 1; backup <= kRemovalBackups; backup += 2) half[1].insert(backup);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string directory = Fresh(source, "removal");
    session_testing::DirectoryHostArchive host(directory);
    state.ResumeTiming();
    OpenedStorage storage(std::make_shared<DirectoryPlace>(host), 2);
    storage.candidate.Writer->RemoveItems(half, storage.links->GetPropertyNameEncoder());
    storage.Save();
    storage.Close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * metadata_bytes));
}
BENCHMARK(BM_Archive2RemoveHalfAndConsolidate)->Unit(benchmark::kMillisecond);

void BM_CopyMetadataFile(benchmark::State& state) {
  const std::string& source = StorageOf(kRemovalBackups);
  const auto metadata_bytes = fs::file_size(source + "/store.zrk.meta");
  const std::string target = ScratchDirectoryWithAppTemp("archive2_storage_bench") + "/copy.meta";
  for (auto _ : state) {
    fs::copy_file(source + "/store.zrk.meta", target, fs::copy_options::overwrite_existing);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * metadata_bytes));
}
BENCHMARK(BM_CopyMetadataFile)->Unit(benchmark::kMillisecond);

void BM_Archive2OpenReadOnly(benchmark::State& state) {
  const int backups = static_cast<int>(state.range(0));
  session_testing::DirectoryHostArchive host(StorageOf(backups));
  auto place = std::make_shared<DirectoryPlace>(host);
  for (auto _ : state) {
    OpenedStorage storage(place, 0);
    benchmark::DoNotOptimize(storage.Root());
  }
  state.SetItemsProcessed(state.iterations() * backups);
}
BENCHMARK(BM_Archive2OpenReadOnly)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_Archive2RemoveHalfAndConsolidate", "BM_CopyMetadataFile"});
