// One clone reading a cached 256 MiB file in 64 KiB reads against a plain read loop, and 2 to 8
// clones on as many threads next to pread on one shared descriptor (clones serialise their reads
// by design; the comparison shows what that costs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_data_file.h"
#include "bench/bench_main.h"
#include "plugin/file/local/posix_dir.h"
#include "plugin/file/wrappers/positional_clones.h"

namespace {

constexpr size_t kFileBytes = size_t{256} << 20;
constexpr uint32_t kReadBytes = 64 << 10;

// The test file, written once and then read from the page cache.
const std::string& DataDirectory() {
  static const std::string directory = WriteBenchDataFile("tarvo_clone_bench", kFileBytes, {'c'});
  return directory;
}

void PlainReadLoop(benchmark::State& state) {
  const std::string path = DataDirectory() + "/data";
  std::vector<char> buffer(kReadBytes);
  for (auto _ : state) {
    const int descriptor = open(path.c_str(), O_RDONLY);
    while (read(descriptor, buffer.data(), buffer.size()) > 0) {
    }
    close(descriptor);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(PlainReadLoop)->Unit(benchmark::kMillisecond);

void OneCloneReads(benchmark::State& state) {
  posix_dir directory(DataDirectory());
  std::vector<char> buffer(kReadBytes);
  for (auto _ : state) {
    auto generator =
        CreateRiFileCloneGenerator(std::unique_ptr<ri_file>(directory.OpenI(u"data", true)));
    std::unique_ptr<ri_file> clone;
    generator->GetValue(clone);
    uint32_t done = 0;
    do {
      clone->Read(buffer.data(), kReadBytes, &done);
    } while (done > 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(OneCloneReads)->Unit(benchmark::kMillisecond);

// Every thread reads the whole file through its own clone of one shared generator.
void ClonesOnThreads(benchmark::State& state) {
  static std::shared_ptr<RiFileCloneGenerator> generator;
  static posix_dir* directory = nullptr;
  if (state.thread_index() == 0) {
    directory = new posix_dir(DataDirectory());
    generator =
        CreateRiFileCloneGenerator(std::unique_ptr<ri_file>(directory->OpenI(u"data", true)));
  }
  std::vector<char> buffer(kReadBytes);
  for (auto _ : state) {
    std::unique_ptr<ri_file> clone;
    generator->GetValue(clone);
    uint32_t done = 0;
    do {
      clone->Read(buffer.data(), kReadBytes, &done);
    } while (done > 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  if (state.thread_index() == 0) {
    generator.reset();
    delete directory;
  }
}
BENCHMARK(ClonesOnThreads)->ThreadRange(2, 8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same with pread on one descriptor that all threads share.
void PreadOnThreads(benchmark::State& state) {
  static int descriptor = -1;
  if (state.thread_index() == 0) descriptor = open((DataDirectory() + "/data").c_str(), O_RDONLY);
  std::vector<char> buffer(kReadBytes);
  for (auto _ : state) {
    off_t offset = 0;
    for (ssize_t got; (got = pread(descriptor, buffer.data(), buffer.size(), offset)) > 0;) {
      offset += got;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  if (state.thread_index() == 0) close(descriptor);
}
BENCHMARK(PreadOnThreads)->ThreadRange(2, 8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

TARVO_BENCHMARK_MAIN({"OneCloneReads", "PlainReadLoop"}, {"ClonesOnThreads", "PreadOnThreads"});
