// Nonresident data through the archive's output items next to OpenSSL's MD5 over the same bytes:
// 1 GiB written in 1 MiB writes to one attribute of one item at level 0 (stored units, files that
// keep only their size), whose cost beside the copy is the MD5 digest of every 64 KiB hash block,
// and EVP's MD5 digesting the same 1 GiB in the same writes. Target: at least 75% of EVP's rate
// (ratio at most 1.34); the foundation's MD5 alone over the same bytes shows what of the gap is
// the digest code. Run on one core: taskset -c 2 build/bench/archive_items_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bench/bench_main.h"
#include "bench/discarding_file.h"
#include "plugin/archive/testing/empty_input_archive.h"
#include "plugin/archive/testing/engine_parts.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/file/model/file_object.h"
#include "plugin/foundation/text/md5.h"

namespace {

constexpr uint32_t kWriteBytes = 1 << 20;
constexpr uint64_t kTotalBytes = uint64_t{1} << 30;

const std::vector<uint8_t>& Chunk() {
  static const std::vector<uint8_t> chunk = [] {
    std::vector<uint8_t> bytes(kWriteBytes);
    std::mt19937 random(7);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
  }();
  return chunk;
}

void BM_ArchiveNonresident(benchmark::State& state) {
  const std::vector<uint8_t>& chunk = Chunk();
  for (auto _ : state) {
    DiscardingRioFile metadata, data;
    archive_testing::EmptyInputArchive input;
    ArchiveApi::OutputArchive archive(std::make_shared<ArchiveApi::ArchiveOptionsImpl>(), input,
                                      metadata, 0, data, 0);
    ArchiveApi::ItemHandle root = archive.GetRootItem();
    ArchiveApi::ItemHandle item = archive_testing::NewSlice(archive, *root);
    for (uint64_t at = 0; at < kTotalBytes; at += kWriteBytes) {
      item->WriteNonResidentAttribute(2, chunk.data(), kWriteBytes);
    }
    item.Release();
    archive_testing::ReleaseRoot(archive, root);
    archive.Save(true);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_EvpMd5(benchmark::State& state) {
  const std::vector<uint8_t>& chunk = Chunk();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  uint8_t digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    for (uint64_t at = 0; at < kTotalBytes; at += kWriteBytes) {
      EVP_DigestUpdate(context, chunk.data(), kWriteBytes);
    }
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

// The digest the items use, alone over the same bytes: what of the gap is the MD5 code itself.
void BM_FoundationMd5(benchmark::State& state) {
  const std::vector<uint8_t>& chunk = Chunk();
  uint8_t digest[kMd5DigestBytes];
  for (auto _ : state) {
    Md5Context context;
    Md5Init(context);
    for (uint64_t at = 0; at < kTotalBytes; at += kWriteBytes) {
      Md5Update(context, chunk.data(), kWriteBytes);
    }
    Md5Final(digest, context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

BENCHMARK(BM_ArchiveNonresident)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvpMd5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FoundationMd5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_ArchiveNonresident", "BM_EvpMd5", 1.34},
                     {"BM_FoundationMd5", "BM_EvpMd5"});
