// The archive engine's read side against what the page cache and zlib can do alone:
//   - one level-0 data stream read back through `SequenceInputStream` next to `cat` of the same
//     file to /dev/null (target: at least 80% of cat's rate);
//   - one level-3 stream read back the same way next to zlib's own `inflate` of the same units'
//     payloads, reported.
// Each file is written once by the stream writer, then read from the page cache.
// TARVO_ARCHIVE_BENCH_DIR picks the directory (default /var/tmp); TARVO_ARCHIVE_BENCH_GIB the size
// of the stored stream (default 4) and of the zlib stream (default 1).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/input_stream_manager.h"
#include "plugin/archive/block/input_streams.h"
#include "plugin/archive/block/output_stream_manager.h"
#include "plugin/file/local/posix_file.h"
#include "plugin/foundation/system/little_endian.h"

namespace {

constexpr uint32_t kPieceBytes = 2 << 20;

uint64_t GibFromEnvironment(uint64_t fallback) {
  const char* text = getenv("TARVO_ARCHIVE_BENCH_GIB");
  return (text != nullptr ? std::stoull(text) : fallback) << 30;
}

// Text-like bytes that zlib packs to about a third.
const std::vector<char>& Piece() {
  static const std::vector<char> piece = [] {
    std::vector<char> bytes(kPieceBytes);
    uint32_t state = 12345;
    for (char& byte : bytes) {
      state = state * 1103515245 + 12345;
      byte = static_cast<char>("abcdefghij klmnop\n"[(state >> 16) % 18]);
    }
    return bytes;
  }();
  return piece;
}

// One archive file per level, written on first use and removed at exit.
const std::string& ArchivePath(uint32_t level, uint64_t bytes) {
  static std::map<uint32_t, std::string> paths;
  auto found = paths.find(level);
  if (found != paths.end()) return found->second;
  const char* base = getenv("TARVO_ARCHIVE_BENCH_DIR");
  std::string directory =
      std::string(base != nullptr ? base : "/var/tmp") + "/archive_read_bench_XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) std::abort();
  const std::string path = directory + "/archive";
  Common::Error error;
  std::unique_ptr<posix_file> file(
      OpenPosixFile(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, false, 0600, error));
  if (!file) std::abort();
  {
    std::unique_ptr<ArchiveApi::OutputStreamManager> manager =
        ArchiveApi::CreateNewOutputStreamManager(*file, level, 517, 4096);
    std::unique_ptr<ArchiveApi::OutputStream> stream = manager->CreateStream(0, false);
    std::unique_ptr<ArchiveApi::OutputSubStream> sub_stream = stream->CreateSubStream();
    for (uint64_t written = 0; written < bytes; written += kPieceBytes) {
      sub_stream->Write(Piece().data(), kPieceBytes);
    }
    sub_stream->Close();
    if (!stream->Close() || manager->Flush(true).HasError()) std::abort();
  }
  static bool cleanup = (std::atexit([] {
                           for (const auto& [level, path] : paths) {
                             unlink(path.c_str());
                             rmdir(path.substr(0, path.rfind('/')).c_str());
                           }
                         }),
                         true);
  (void)cleanup;
  return paths[level] = path;
}

void ReadBack(benchmark::State& state, uint32_t level, uint64_t bytes) {
  const std::string& path = ArchivePath(level, bytes);
  std::vector<char> buffer(kPieceBytes);
  for (auto _ : state) {
    Common::Error error;
    std::unique_ptr<posix_file> file(OpenPosixFile(path, O_RDONLY | O_CLOEXEC, false, 0, error));
    ArchiveApi::InputStreamManager manager(*file, false, ArchiveApi::kDataUnitCacheBytes, nullptr);
    ArchiveApi::SequenceInputStream stream(
        manager, ArchiveApi::CreateDefaultPositionProducer(manager, 0, 0));
    uint64_t total = 0;
    while (const uint32_t got = stream.Read(buffer.data(), kPieceBytes)) total += got;
    if (total != bytes) state.SkipWithError("short read-back");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ReadStoredStream(benchmark::State& state) { ReadBack(state, 0, GibFromEnvironment(4)); }

void BM_CatSameFile(benchmark::State& state) {
  const uint64_t bytes = GibFromEnvironment(4);
  const std::string command = "cat " + ArchivePath(0, bytes) + " > /dev/null";
  for (auto _ : state) {
    if (system(command.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ReadLevel3Stream(benchmark::State& state) { ReadBack(state, 3, GibFromEnvironment(1)); }

// Every unit's payload inflated by zlib alone, unit after unit, as the reader meets them.
void BM_InflateSameUnits(benchmark::State& state) {
  const uint64_t bytes = GibFromEnvironment(1);
  const std::string& path = ArchivePath(3, bytes);
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const off_t size = lseek(descriptor, 0, SEEK_END);
  std::vector<Bytef> block;
  std::vector<Bytef> out(kPieceBytes);
  for (auto _ : state) {
    uint64_t produced = 0;
    for (off_t at = 0; at < size;) {
      uint8_t word_bytes[4];
      if (pread(descriptor, word_bytes, 4, at) != 4) break;
      const uint32_t packed = ArchiveApi::GetBlockPackedSize(GetLittleEndian<uint32_t>(word_bytes));
      block.resize(packed);
      if (pread(descriptor, block.data(), packed, at + 4) != static_cast<ssize_t>(packed)) break;
      z_stream zip{};
      inflateInit(&zip);
      zip.next_in = block.data();
      zip.avail_in = packed - 4;
      int result = Z_OK;
      while (result == Z_OK) {
        zip.next_out = out.data();
        zip.avail_out = static_cast<uInt>(out.size());
        result = inflate(&zip, Z_NO_FLUSH);
        produced += out.size() - zip.avail_out;
      }
      inflateEnd(&zip);
      at += 4 + packed;
    }
    benchmark::DoNotOptimize(produced);
  }
  close(descriptor);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ReadStoredStream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatSameFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLevel3Stream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateSameUnits)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_ReadStoredStream", "BM_CatSameFile", 1 / 0.8},
                     {"BM_ReadLevel3Stream", "BM_InflateSameUnits"});
