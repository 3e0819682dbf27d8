// The archive engine's write side against what the disk and zlib can do alone:
//   - one output stream at level 0 (stored units) next to `dd bs=2M` writing the same number of
//     bytes to the same directory, both ending with fsync (target: at least 90% of dd's rate);
//   - one output stream at level 3 (zlib level 1 per unit, on the writer's compression threads)
//     next to zlib's own compress2 at level 1 over the same 2 MB units on as many threads.
// TARVO_ARCHIVE_BENCH_DIR picks the directory (default /var/tmp, a disk rather than tmpfs);
// TARVO_ARCHIVE_BENCH_GIB the size of the stored pair (default 4) and of the zlib pair (default 1).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "plugin/archive/block/output_stream_manager.h"
#include "plugin/archive/block/stream_writer.h"
#include "plugin/file/local/posix_file.h"

namespace {

constexpr uint32_t kPieceBytes = 2 << 20;

uint64_t GibFromEnvironment(uint64_t fallback) {
  const char* text = getenv("TARVO_ARCHIVE_BENCH_GIB");
  return (text != nullptr ? std::stoull(text) : fallback) << 30;
}

std::string BenchDirectory() {
  const char* base = getenv("TARVO_ARCHIVE_BENCH_DIR");
  std::string directory =
      std::string(base != nullptr ? base : "/var/tmp") + "/archive_bench_XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) std::abort();
  return directory;
}

// Text-like bytes that zlib level 1 packs to about a third.
const std::vector<char>& Piece() {
  static const std::vector<char> piece = [] {
    std::vector<char> bytes(kPieceBytes);
    uint32_t state = 12345;
    for (size_t i = 0; i < bytes.size(); ++i) {
      state = state * 1103515245 + 12345;
      bytes[i] = static_cast<char>("abcdefghij klmnop\n"[(state >> 16) % 18]);
    }
    return bytes;
  }();
  return piece;
}

void WriteArchive(benchmark::State& state, uint32_t level, uint64_t bytes) {
  const std::string directory = BenchDirectory();
  const std::string path = directory + "/archive";
  for (auto _ : state) {
    Common::Error error;
    std::unique_ptr<posix_file> file(
        OpenPosixFile(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, false, 0600, error));
    if (!file) {
      state.SkipWithError("cannot create the archive file");
      break;
    }
    {
      std::unique_ptr<ArchiveApi::OutputStreamManager> manager =
          ArchiveApi::CreateNewOutputStreamManager(*file, level, 517, 4096);
      std::unique_ptr<ArchiveApi::OutputStream> stream = manager->CreateStream(0, false);
      std::unique_ptr<ArchiveApi::OutputSubStream> sub_stream = stream->CreateSubStream();
      for (uint64_t written = 0; written < bytes; written += kPieceBytes) {
        sub_stream->Write(Piece().data(), kPieceBytes);
      }
      sub_stream->Close();
      if (!stream->Close() || manager->Flush(true).HasError()) {
        state.SkipWithError("the archive write failed");
      }
    }
    file.reset();
    unlink(path.c_str());
  }
  rmdir(directory.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ArchiveStoredStream(benchmark::State& state) {
  WriteArchive(state, 0, GibFromEnvironment(4));
}

void BM_DdSameSize(benchmark::State& state) {
  const uint64_t bytes = GibFromEnvironment(4);
  const std::string directory = BenchDirectory();
  const std::string path = directory + "/dd";
  const std::string command = "dd if=/dev/zero of=" + path +
                              " bs=2M count=" + std::to_string(bytes / kPieceBytes) +
                              " conv=fsync status=none";
  for (auto _ : state) {
    if (system(command.c_str()) != 0) state.SkipWithError("dd failed");
    unlink(path.c_str());
  }
  rmdir(directory.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ArchiveLevel3Stream(benchmark::State& state) {
  WriteArchive(state, 3, GibFromEnvironment(1));
}

void BM_Compress2Level1(benchmark::State& state) {
  const uint64_t bytes = GibFromEnvironment(1);
  const uint32_t threads = ArchiveApi::AcquireStreamWriter().GetCompressionThreadCount();
  for (auto _ : state) {
    std::atomic<uint64_t> next = 0;
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        std::vector<Bytef> out(compressBound(kPieceBytes));
        while (next.fetch_add(kPieceBytes) < bytes) {
          uLongf size = out.size();
          compress2(out.data(), &size, reinterpret_cast<const Bytef*>(Piece().data()), kPieceBytes,
                    1);
          benchmark::DoNotOptimize(size);
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
  }
  state.counters["threads"] = threads;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ArchiveStoredStream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DdSameSize)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveLevel3Stream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compress2Level1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_ArchiveStoredStream", "BM_DdSameSize", 1 / 0.9},
                     {"BM_ArchiveLevel3Stream", "BM_Compress2Level1"});
