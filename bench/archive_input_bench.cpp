// A 1 GiB nonresident attribute written at level 0 by the output archive, read back through the
// read-only item face's attribute enumerator (`EnumAttributes`) in 4 KiB and 1 MiB reads, next to
// `cat` of the data file to /dev/null (target: at least 70% of cat's rate). Both read from the
// page cache. The files go to a new directory under /tmp, removed at exit;
// TARVO_ARCHIVE_BENCH_GIB sets the size (default 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/scratch_directory.h"
#include "plugin/archive/input_item_facade.h"
#include "plugin/archive/testing/empty_input_archive.h"
#include "plugin/archive/testing/engine_parts.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/file/local/posix_file.h"

namespace {

constexpr uint32_t kWriteBytes = 1 << 20;
constexpr uint32_t kNonresidentKind = 1;

uint64_t TotalBytes() {
  const char* text = getenv("TARVO_ARCHIVE_BENCH_GIB");
  return (text != nullptr ? std::stoull(text) : 1) << 30;
}

std::unique_ptr<posix_file> OpenFile(const std::string& path, int flags) {
  Common::Error error;
  std::unique_ptr<posix_file> file(OpenPosixFile(path, flags, true, 0600, error));
  if (!file) std::abort();
  return file;
}

// The directory holding "metadata" and "data" of one slice with one item whose attribute 2 holds
// the whole stream; written on first use.
const std::string& ArchiveDirectory() {
  static const std::string directory = [] {
    const std::string path = ScratchDirectory("archive_input_bench");
    std::vector<uint8_t> chunk(kWriteBytes);
    std::mt19937 random(7);
    for (uint8_t& byte : chunk) byte = static_cast<uint8_t>(random());
    {
      std::unique_ptr<posix_file> metadata = OpenFile(path + "/metadata", O_RDWR | O_CREAT);
      std::unique_ptr<posix_file> data = OpenFile(path + "/data", O_RDWR | O_CREAT);
      archive_testing::EmptyInputArchive input;
      ArchiveApi::OutputArchive archive(std::make_shared<ArchiveApi::ArchiveOptionsImpl>(), input,
                                        *metadata, 0, *data, 0);
      ArchiveApi::ItemHandle root = archive.GetRootItem();
      ArchiveApi::ItemHandle item = archive_testing::NewSlice(archive, *root);
      for (uint64_t at = 0; at < TotalBytes(); at += kWriteBytes) {
        item->WriteNonResidentAttribute(2, chunk.data(), kWriteBytes);
      }
      item.Release();
      archive_testing::ReleaseRoot(archive, root);
      archive.Save(true);
    }
    return path;
  }();
  return directory;
}

std::string CatCommand() { return "cat " + ArchiveDirectory() + "/data > /dev/null"; }

void BM_CatDataFile(benchmark::State& state) {
  const std::string command = CatCommand();
  for (auto _ : state) {
    if (system(command.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

// The archive opened over the files and its one attribute, read whole in pieces of one size.
class AttributeReader {
 public:
  explicit AttributeReader(uint32_t piece)
      : metadata_(OpenFile(ArchiveDirectory() + "/metadata", O_RDONLY)),
        data_(OpenFile(ArchiveDirectory() + "/data", O_RDONLY)),
        archive_(metadata_.get(), data_.get(), std::make_shared<ArchiveApi::ArchiveOptionsImpl>()),
        buffer_(piece) {
    std::shared_ptr<ArchiveApi::InputItem> root =
        archive_.GetItem(ArchiveApi::kItemIdRoot, ArchiveApi::kNoItemId);
    ArchiveApi::ChildPosition position;
    root->ResetChildPosition(position);
    root->MoveNextChild(position);
    item_ = std::make_unique<ArchiveApi::InputItemFacade>(
        std::static_pointer_cast<ArchiveApi::InputItemImpl>(archive_.OpenChild(*root, position)));
  }

  // The bytes read.
  uint64_t ReadAll() {
    std::unique_ptr<ArchiveApi::InputAttributeEnumerator> attributes =
        item_->EnumAttributes(kNonresidentKind);
    uint64_t total = 0;
    const auto piece = static_cast<uint32_t>(buffer_.size());
    if (attributes->MoveNext()) {
      while (const uint32_t got = attributes->Read(buffer_.data(), piece)) total += got;
    }
    return total;
  }

 private:
  std::unique_ptr<posix_file> metadata_;
  std::unique_ptr<posix_file> data_;
  ArchiveApi::RiFilesInputArchive archive_;
  std::vector<char> buffer_;
  std::unique_ptr<ArchiveApi::InputItemFacade> item_;
};

void BM_NonresidentRead(benchmark::State& state) {
  AttributeReader reader(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    if (reader.ReadAll() != TotalBytes()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Each iteration reads the attribute and then runs cat, back to back on the same core, so that
// both meet the same load; the counters are the medians of the iterations' ratios ours ÷ cat of
// wall time and of CPU time (cat's from its process's usage), which load on this shared machine
// moves far less than the rows above.
void BM_NonresidentReadPairedWithCat(benchmark::State& state) {
  AttributeReader reader(static_cast<uint32_t>(state.range(0)));
  const std::string command = CatCommand();
  std::vector<double> wall_ratios;
  std::vector<double> cpu_ratios;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const double cpu_started = ThreadCpuSeconds();
    if (reader.ReadAll() != TotalBytes()) state.SkipWithError("short read");
    const auto read = std::chrono::steady_clock::now();
    const double cpu_read = ThreadCpuSeconds();
    const double children_started = ChildrenCpuSeconds();
    if (system(command.c_str()) != 0) state.SkipWithError("cat failed");
    const auto catted = std::chrono::steady_clock::now();
    wall_ratios.push_back(std::chrono::duration<double>(read - started).count() /
                          std::chrono::duration<double>(catted - read).count());
    cpu_ratios.push_back((cpu_read - cpu_started) / (ChildrenCpuSeconds() - children_started));
  }
  state.counters["wall_ratio"] = Median(wall_ratios);
  state.counters["cpu_ratio"] = Median(cpu_ratios);
}

// The argument only pairs each read size with a row of cat.
BENCHMARK(BM_CatDataFile)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NonresidentRead)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NonresidentReadPairedWithCat)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// 70% of cat's rate: at most 1/0.7 of its time per byte.
TARVO_BENCHMARK_MAIN({"BM_NonresidentRead", "BM_CatDataFile", 1.43});
