// A 1 GiB entry written and read in 1 MiB calls through the session's place stack (the place over
// a directory host archive, the cache, thread-safe and cancel-checking decorators), next to
// `dd bs=1M` on the same file (target: at least 0.9 of dd's rate; reads plain and, with cached=1,
// through the session's block cache, each run with a new stack and so a new cache). Also 256 MiB
// through the encrypting place, next to EVP AES-256-CBC over the same bytes in 1 MiB calls; each
// block the encrypting file writes makes a key of its own (a PBKDF2 at 2^18 rounds) and a block
// lasts until a flush, so the entry is one block, reported as the counter block_bytes. A cached
// read splits its large misses over two threads: pin to two cores or more (dd, a child, shares
// them).
//   taskset -c 6,7 place_stack_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/scratch_directory.h"
#include "plugin/file/cache/block_cache.h"
#include "plugin/foundation/threads/canceller.h"
#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/archive_place_with_cache_support.h"
#include "plugin/places/cancel_checking_archive_place.h"
#include "plugin/places/encrypting_archive_place.h"
#include "plugin/places/testing/directory_host_archive.h"
#include "plugin/places/thread_safe_archive_place.h"

namespace {

constexpr std::uint64_t kEntryBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kEncryptedBytes = std::uint64_t{256} << 20;
constexpr std::uint32_t kCallBytes = 1 << 20;
constexpr std::uint32_t kCacheBlockBytes = 262144;
constexpr std::uint32_t kCacheBlockLimit = 32;
constexpr std::int32_t kAes256 = 3;

const std::string& Directory() { return ScratchDirectory("tarvo_place_bench"); }

session_testing::DirectoryHostArchive& Host() {
  static session_testing::DirectoryHostArchive host(Directory());
  return host;
}

std::shared_ptr<AppBackup::ArchivePlace> SessionStack() {
  std::shared_ptr<AppBackup::ArchivePlace> place =
      AppBackup::CreateArchivePlaceOverArchive(&Host(), u"bench");
  place = AppBackup::CreateArchivePlaceWithCacheSupport(
      place, AppBackup::CreateLruBlockCache(kCacheBlockBytes, kCacheBlockLimit));
  place = AppBackup::CreateThreadSafeArchivePlace(place);
  return AppBackup::CreateCancelCheckingArchivePlace(
      place, std::shared_ptr<AppBackup::Canceller>(AppBackup::CreateStandardCanceller()));
}

const std::vector<char>& Chunk() {
  static const std::vector<char> chunk = [] {
    std::vector<char> bytes(kCallBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4099);
    return bytes;
  }();
  return chunk;
}

void WriteThrough(benchmark::State& state, o_file& file, std::uint64_t total) {
  std::uint32_t done = 0;
  for (std::uint64_t written = 0; written < total; written += kCallBytes) {
    file.Write(Chunk().data(), kCallBytes, &done);
    if (done != kCallBytes || file.HasError()) return state.SkipWithError("short write");
  }
  file.Flush();
}

// The caller's buffer lives across runs, as dd's lives across its reads: a fresh one per run
// would time the kernel handing out its pages.
void ReadThrough(benchmark::State& state, ri_file& file, std::uint64_t total) {
  static std::vector<char> buffer(kCallBytes);
  std::uint64_t read = 0;
  std::uint32_t done = kCallBytes;
  while (done == kCallBytes) {
    file.Read(buffer.data(), kCallBytes, &done);
    read += done;
    benchmark::DoNotOptimize(buffer.data());
  }
  if (read != total) state.SkipWithError("short read");
}

void PlaceStackWrite(benchmark::State& state) {
  auto place = SessionStack();
  for (auto _ : state) {
    std::unique_ptr<rio_file> file = place->OpenForWrite(u"entry", 1);
    WriteThrough(state, *file, kEntryBytes);
  }
  state.SetBytesProcessed(state.iterations() * kEntryBytes);
}
BENCHMARK(PlaceStackWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs interleave in random order: whatever a read needs is written first.
void WriteEntry(AppBackup::ArchivePlace& place, const std::u16string& name, std::uint64_t bytes) {
  if (place.DoesExist(name)) return;
  std::unique_ptr<rio_file> file = place.OpenForWrite(name, 1);
  std::uint32_t done = 0;
  for (std::uint64_t written = 0; written < bytes; written += kCallBytes) {
    file->Write(Chunk().data(), kCallBytes, &done);
    if (done != kCallBytes) std::abort();
  }
  file->Flush();
}

void PlaceStackRead(benchmark::State& state) {
  auto place = SessionStack();
  WriteEntry(*place, u"entry", kEntryBytes);
  const std::uint32_t flags = state.range(0) != 0 ? AppBackup::kPlaceOpenCached : 1;
  for (auto _ : state) {
    std::unique_ptr<ri_file> file = place->OpenForRead(u"entry", flags);
    ReadThrough(state, *file, kEntryBytes);
  }
  state.SetBytesProcessed(state.iterations() * kEntryBytes);
}
BENCHMARK(PlaceStackRead)
    ->ArgName("cached")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// dd itself, timed around its whole process as the place runs are timed around open and close.
void RunDd(benchmark::State& state, const std::string& arguments) {
  for (auto _ : state) {
    if (std::system(("dd status=none bs=1M count=1024 " + arguments).c_str()) != 0) {
      return state.SkipWithError("dd failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kEntryBytes);
}

// The place's write ends in a flush that syncs the entry to disk, so dd syncs its file too.
const std::string& DdWriteArguments() {
  static const std::string arguments = "if=/dev/zero conv=notrunc,fsync of=" + Directory() + "/dd";
  return arguments;
}

void DdWrite(benchmark::State& state) { RunDd(state, DdWriteArguments()); }
BENCHMARK(DdWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The very file the place reads, after the place wrote it: the same bytes, pages as warm.
void DdRead(benchmark::State& state) {
  WriteEntry(*SessionStack(), u"entry", kEntryBytes);
  RunDd(state, "if=" + Host().PathOf("entry") + " of=/dev/null");
}
BENCHMARK(DdRead)->Unit(benchmark::kMillisecond)->UseRealTime();

std::unique_ptr<AppBackup::ArchivePlace> EncryptingPlace() {
  std::shared_ptr<AppBackup::ArchivePlace> stack = SessionStack();
  return AppBackup::CreateEncryptingArchivePlace(stack, u"bench password", kAes256);
}

void EncryptingPlaceWrite(benchmark::State& state) {
  auto place = EncryptingPlace();
  for (auto _ : state) {
    std::unique_ptr<rio_file> file = place->OpenForWrite(u"encrypted", 1);
    WriteThrough(state, *file, kEncryptedBytes);
  }
  struct stat status {};
  stat((Directory() + "/encrypted").c_str(), &status);
  state.counters["block_bytes"] = static_cast<double>(kEncryptedBytes);  // one flush, one block
  state.counters["stored_bytes"] = static_cast<double>(status.st_size);
  state.SetBytesProcessed(state.iterations() * kEncryptedBytes);
}
BENCHMARK(EncryptingPlaceWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void EncryptingPlaceRead(benchmark::State& state) {
  auto place = EncryptingPlace();
  WriteEntry(*place, u"encrypted", kEncryptedBytes);
  for (auto _ : state) {
    std::unique_ptr<ri_file> file = place->OpenForRead(u"encrypted", 1);
    ReadThrough(state, *file, kEncryptedBytes);
  }
  state.SetBytesProcessed(state.iterations() * kEncryptedBytes);
}
BENCHMARK(EncryptingPlaceRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void EvpAes256Cbc(benchmark::State& state, bool encrypt) {
  const unsigned char key[32] = {1, 2, 3};
  const unsigned char iv[16] = {4, 5, 6};
  std::vector<unsigned char> out(kCallBytes + 16);
  for (auto _ : state) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(context, 0);
    int written = 0;
    for (std::uint64_t at = 0; at < kEncryptedBytes; at += kCallBytes) {
      EVP_CipherUpdate(context, out.data(), &written,
                       reinterpret_cast<const unsigned char*>(Chunk().data()), kCallBytes);
      benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(context);
  }
  state.SetBytesProcessed(state.iterations() * kEncryptedBytes);
}

void EvpWrite(benchmark::State& state) { EvpAes256Cbc(state, true); }
BENCHMARK(EvpWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void EvpRead(benchmark::State& state) { EvpAes256Cbc(state, false); }
BENCHMARK(EvpRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TARVO_BENCHMARK_MAIN({"PlaceStackWrite", "DdWrite", 1.0 / 0.9},
                     {"PlaceStackRead/cached:0", "DdRead", 1.0 / 0.9},
                     {"PlaceStackRead/cached:1", "DdRead", 1.0 / 0.9},
                     {"EncryptingPlaceWrite", "EvpWrite"}, {"EncryptingPlaceRead", "EvpRead"});
