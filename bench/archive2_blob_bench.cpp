// An archive2 blob against the engine alone and the disk alone, all at level 0 (stored units):
//   - 1 GiB through `CreateBlob` of an archive2 item writer (the storage mutex, the thread-safe
//     and append-only stream layers, the attribute file) next to a direct engine loop of
//     `WriteAttribute` on one item of the same archive kind (target: at least 90% of its rate);
//   - that engine loop next to `dd bs=1M` of the same number of bytes to the same directory.
// Each run ends with the archive saved and its files synced, as dd ends with conv=fsync.
// TARVO_ARCHIVE_BENCH_DIR picks the directory (default /var/tmp, a disk rather than tmpfs);
// TARVO_ARCHIVE_BENCH_GIB the size (default 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "plugin/archive/append_archive_impl.h"
#include "plugin/file/local/posix_file.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/storage/archive2/item_writer.h"

namespace {

constexpr std::uint32_t kWriteBytes = 1 << 20;

std::uint64_t TotalBytes() {
  const char* text = getenv("TARVO_ARCHIVE_BENCH_GIB");
  return (text != nullptr ? std::stoull(text) : 1) << 30;
}

std::string BenchDirectory() {
  const char* base = getenv("TARVO_ARCHIVE_BENCH_DIR");
  std::string directory =
      std::string(base != nullptr ? base : "/var/tmp") + "/archive2_bench_XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) std::abort();
  return directory;
}

const std::vector<std::uint8_t>& Chunk() {
  static const std::vector<std::uint8_t> chunk = [] {
    std::vector<std::uint8_t> bytes(kWriteBytes);
    std::mt19937 random(11);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
  }();
  return chunk;
}

// The shared chunk as a buffer the blob stream may take: no copy, as the engine loop makes none.
class ChunkBuffer final : public AppBackup::Buffer {
 public:
  void* GetData() const override { return const_cast<std::uint8_t*>(Chunk().data()); }
  std::uint64_t GetDataSize() const override { return kWriteBytes; }
};

std::unique_ptr<rio_file> CreateFile(const std::string& path) {
  Common::Error error;
  return std::unique_ptr<rio_file>(
      OpenPosixFile(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, false, 0600, error));
}

void SyncFile(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return;
  fsync(descriptor);
  close(descriptor);
}

// A new archive over two files of `directory`, its data stream at level 0.
std::shared_ptr<ArchiveApi::Archive> NewArchive(const std::string& directory) {
  std::unique_ptr<ArchiveApi::NewStream> metadata =
      ArchiveApi::CreateNewStream(CreateFile(directory + "/archive.meta"));
  std::unique_ptr<ArchiveApi::NewStream> data =
      ArchiveApi::CreateNewStream(CreateFile(directory + "/archive"));
  data->SetCompressionLevel(0);
  return ArchiveApi::OpenAppendArchive(std::move(metadata), std::move(data), 1);
}

template <class Write>
void RunArchive(benchmark::State& state, Write&& write) {
  const std::string directory = BenchDirectory();
  const std::uint64_t bytes = TotalBytes();
  for (auto _ : state) {
    {
      std::shared_ptr<ArchiveApi::Archive> archive = NewArchive(directory);
      write(archive, bytes);
      archive->Save();
    }
    SyncFile(directory + "/archive");
    SyncFile(directory + "/archive.meta");
    state.PauseTiming();
    unlink((directory + "/archive").c_str());
    unlink((directory + "/archive.meta").c_str());
    state.ResumeTiming();
  }
  rmdir(directory.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Archive2Blob(benchmark::State& state) {
  RunArchive(state, [](const std::shared_ptr<ArchiveApi::Archive>& archive, std::uint64_t bytes) {
    auto links = std::make_shared<AppBackup::LinkResolver>(
        std::make_shared<AppBackup::ItemByUidFinder>(), std::weak_ptr<AppBackup::ItemReader>());
    std::unique_ptr<AppBackup::ItemWriter> root = AppBackup::Archive2::CreateArchive2RootItemWriter(
        archive, links, false, std::make_shared<Mutex>());
    std::unique_ptr<AppBackup::ItemWriter> item = root->CreateChild(0, {u"blob", 1, 1});
    std::unique_ptr<AppBackup::OutputStream> blob = item->CreateBlob({{1, 0}, nullptr});
    for (std::uint64_t written = 0; written < bytes; written += kWriteBytes) {
      blob->Write(std::make_unique<ChunkBuffer>());
    }
    blob->Close();
    item->Close();
    root->Close();
  });
}

void BM_EngineWriteAttribute(benchmark::State& state) {
  RunArchive(state, [](const std::shared_ptr<ArchiveApi::Archive>& archive, std::uint64_t bytes) {
    std::unique_ptr<ArchiveApi::Item> item = archive->CreateSubitem();
    for (std::uint64_t written = 0; written < bytes; written += kWriteBytes) {
      item->WriteAttribute(0x001, 1, Chunk().data(), kWriteBytes);
    }
    item->Close();
  });
}

void BM_DdSameSize(benchmark::State& state) {
  const std::uint64_t bytes = TotalBytes();
  const std::string directory = BenchDirectory();
  const std::string path = directory + "/dd";
  const std::string command = "dd if=/dev/zero of=" + path +
                              " bs=1M count=" + std::to_string(bytes / kWriteBytes) +
                              " conv=fsync status=none";
  for (auto _ : state) {
    if (system(command.c_str()) != 0) state.SkipWithError("dd failed");
    unlink(path.c_str());
  }
  rmdir(directory.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_Archive2Blob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_EngineWriteAttribute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DdSameSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_Archive2Blob", "BM_EngineWriteAttribute", 1.11},
                     {"BM_EngineWriteAttribute", "BM_DdSameSize"});
