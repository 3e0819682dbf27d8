// A 1 GiB nonresident attribute written at level 0 by the output archive, read back through the
// read-only item face's attribute enumerator (`EnumAttributes`) in 4 KiB and 1 MiB reads, next to
// `cat` of the data file to /dev/null (target: at least 70% of cat's rate). Both read from the
// page cache. The files go to a new directory under /tmp, removed at exit;
// TARVO_ARCHIVE_BENCH_GIB sets the size (default 1).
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
#include "bench/scratch_directory.h"
#include "plugin/archive/input_item_facade.h"
#include "plugin/archive/input_item_impl.h"
#include "plugin/archive/output_archive.h"
#include "plugin/archive/ri_files_input_archive.h"
#include "plugin/archive/testing/empty_input_archive.h"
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

void BM_CatDataFile(benchmark::State& state) {
  const std::string command = "cat " + ArchiveDirectory() + "/data > /dev/null";
  for (auto _ : state) {
    if (system(command.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

void BM_NonresidentRead(benchmark::State& state) {
  const uint32_t piece = static_cast<uint32_t>(state.range(0));
  std::unique_ptr<posix_file> metadata = OpenFile(ArchiveDirectory() + "/metadata", O_RDONLY);
  std::unique_ptr<posix_file> data = OpenFile(ArchiveDirectory() + "/data", O_RDONLY);
  ArchiveApi::RiFilesInputArchive archive(metadata.get(), data.get(),
                                          std::make_shared<ArchiveApi::ArchiveOptionsImpl>());
  std::shared_ptr<ArchiveApi::InputItem> root =
      archive.GetItem(ArchiveApi::kItemIdRoot, ArchiveApi::kNoItemId);
  ArchiveApi::ChildPosition position;
  root->ResetChildPosition(position);
  root->MoveNextChild(position);
  ArchiveApi::InputItemFacade item(
      std::static_pointer_cast<ArchiveApi::InputItemImpl>(archive.OpenChild(*root, position)));
  std::vector<char> buffer(piece);
  for (auto _ : state) {
    std::unique_ptr<ArchiveApi::InputAttributeEnumerator> attributes =
        item.EnumAttributes(kNonresidentKind);
    uint64_t total = 0;
    if (attributes->MoveNext()) {
      while (const uint32_t got = attributes->Read(buffer.data(), piece)) total += got;
    }
    if (total != TotalBytes()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}

// The argument only pairs each read size with a row of cat.
BENCHMARK(BM_CatDataFile)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NonresidentRead)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// 70% of cat's rate: at most 1/0.7 of its time per byte.
TARVO_BENCHMARK_MAIN({"BM_NonresidentRead", "BM_CatDataFile", 1.43});
