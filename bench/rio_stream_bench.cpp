// The encrypted random-access stream against OpenSSL called directly over the same bytes, one
// core: 1 GiB written through a writing-mode stream and read back through a read-only one, in
// 1 MiB calls, next to EVP AES-256-CBC encrypting and decrypting 1 GiB (target: at least 0.85 of
// EVP's throughput; writing includes making the block's key, reading starts with it recovered).
// Also 64 MiB in blocks of 1 MiB, each with a key of its own (written and read) or all under one
// key information kept outside (read), next to the bulk rate (target: at least half of it), and
// the opening of a chain of 10,000 small blocks, reported per block.
//   rio_stream_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/bench_main.h"
#include "bench/crypt_bench_data.h"
#include "plugin/file/model/file_object.h"
#include "plugin/streams/crypt/crypt_stream.h"
#include "plugin/streams/crypt/data_key.h"
#include "plugin/streams/crypt/encrypted_stream.h"
#include "plugin/streams/crypt/rio_stream.h"
#include "plugin/streams/crypt/testing/block_chain.h"

namespace {

using Backup::Streams::Crypto::CreateDecryptingRIFile;
using Backup::Streams::Crypto::CreateEncryptingRIOFile;
using Backup::Streams::Crypto::EncryptedStream;
using Backup::Streams::Crypto::ReadOnlyMode;
using Backup::Streams::Crypto::RIOStream;
using Backup::Streams::Crypto::WritingMode;

using crypt_bench::kChunkBytes;
using crypt_bench::kTotalBytes;
using crypt_bench::MemorySink;
using crypt_bench::Plain;
constexpr char16_t kPassword[] = u"bench password";
constexpr int32_t kAes256 = 3;
constexpr int kSmallBlocks = 10000;

void WriteStream(o_file& stream) {
  for (size_t at = 0; at < kTotalBytes; at += kChunkBytes) {
    uint32_t done = 0;
    stream.Write(Plain().data() + at, kChunkBytes, &done);
  }
  stream.Flush();
}

// One block of the whole plain text, as a writing-mode stream makes it.
const std::vector<uint8_t>& Container() {
  static const std::vector<uint8_t> container = [] {
    std::vector<uint8_t> bytes;
    bytes.reserve(kTotalBytes + 4096);
    RIOStream stream(WritingMode{}, std::make_shared<MemorySink>(&bytes), kPassword, kAes256, 0);
    WriteStream(stream);
    return bytes;
  }();
  return container;
}

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {};

void BM_EvpEncrypt(benchmark::State& state) {
  Plain();
  std::vector<uint8_t> out(kChunkBytes);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, kKey, kIv);
    EVP_CIPHER_CTX_set_padding(context, 0);
    for (size_t at = 0; at < kTotalBytes; at += kChunkBytes) {
      int written = 0;
      EVP_EncryptUpdate(context, out.data(), &written, Plain().data() + at, kChunkBytes);
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_RIOStreamWrite(benchmark::State& state) {
  Plain();
  for (auto _ : state) {
    RIOStream stream(WritingMode{}, std::make_shared<MemorySink>(nullptr), kPassword, kAes256, 0);
    WriteStream(stream);
    if (stream.HasError()) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_EvpDecrypt(benchmark::State& state) {
  const std::vector<uint8_t>& cipher = Container();  // bytes of the same size; content is moot
  std::vector<uint8_t> out(kChunkBytes);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, kKey, kIv);
    EVP_CIPHER_CTX_set_padding(context, 0);
    for (size_t at = 0; at < kTotalBytes; at += kChunkBytes) {
      int written = 0;
      EVP_DecryptUpdate(context, out.data(), &written, cipher.data() + 32 + at, kChunkBytes);
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_RIOStreamRead(benchmark::State& state) {
  const std::vector<uint8_t>& container = Container();
  std::vector<uint8_t> out(kChunkBytes);
  // The block's key is recovered once, on the first read: the loop measures the reading.
  RIOStream stream(ReadOnlyMode{},
                   std::make_shared<buf_ifile<unsigned char>>(
                       container.data(), static_cast<uint32_t>(container.size())),
                   kPassword, {}, container.size());
  uint32_t done = 0;
  stream.Read(out.data(), 1, &done);
  for (auto _ : state) {
    stream.Rewind();
    for (size_t at = 0; at < kTotalBytes; at += kChunkBytes) {
      stream.Read(out.data(), kChunkBytes, &done);
      if (done != kChunkBytes) state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

// A block closed after every 1 MiB, through the factories, over 64 MiB: every block makes a key
// of its own when written and recovers it when first read (PBKDF2 under the password each time),
// which these rows show next to the bulk path above.
constexpr size_t kBlockedBytes = size_t{64} << 20;

void WriteBlocks(std::vector<uint8_t>* keep) {
  std::unique_ptr<o_file> stream =
      CreateEncryptingRIOFile(std::make_shared<MemorySink>(keep), kPassword, kAes256);
  for (size_t at = 0; at < kBlockedBytes; at += kChunkBytes) {
    uint32_t done = 0;
    stream->Write(Plain().data() + at, kChunkBytes, &done);
    stream->Flush();
  }
  if (stream->HasError()) std::abort();
}

void BM_OneMiBBlocksWrite(benchmark::State& state) {
  Plain();
  for (auto _ : state) WriteBlocks(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockedBytes));
}

// Reads the 64 MiB of a blocked stream from its start.
void ReadAllBlocks(benchmark::State& state, ri_file& stream, std::vector<uint8_t>& out) {
  stream.Rewind();
  for (size_t at = 0; at < kBlockedBytes; at += kChunkBytes) {
    uint32_t done = 0;
    stream.Read(out.data(), kChunkBytes, &done);
    if (done != kChunkBytes) state.SkipWithError("short read");
  }
  benchmark::DoNotOptimize(out.data());
}

void BM_OneMiBBlocksRead(benchmark::State& state) {
  static std::vector<uint8_t> container;
  if (container.empty()) WriteBlocks(&container);
  std::vector<uint8_t> out(kChunkBytes);
  for (auto _ : state) {
    std::unique_ptr<ri_file> stream =
        CreateDecryptingRIFile(std::make_shared<buf_ifile<unsigned char>>(
                                   container.data(), static_cast<uint32_t>(container.size())),
                               kPassword);
    ReadAllBlocks(state, *stream, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockedBytes));
}

// The same 64 MiB in 1 MiB blocks that keep their key information outside, one for all, as a reader
// given that information reads them: the key is recovered once for the stream.
struct SharedKeyBlocks {
  std::vector<uint8_t> information;
  std::vector<uint8_t> container;
};

const SharedKeyBlocks& SharedKeyContainer() {
  static const SharedKeyBlocks blocks = [] {
    SharedKeyBlocks made;
    ::Crypto::KeyProtectionSettings settings;
    settings.algorithm = kAes256;
    settings.protectors.push_back({{}, kPassword});
    ::Crypto::DataKey key;
    if (::Crypto::GenerateKey(settings, key, made.information).HasError()) std::abort();
    auto sink = std::make_shared<MemorySink>(&made.container);
    for (size_t at = 0; at < kBlockedBytes; at += kChunkBytes) {
      EncryptedStream block(sink, kPassword, made.information, made.container.size(), at);
      uint32_t done = 0;
      block.Write(Plain().data() + at, kChunkBytes, &done);
      block.Flush();
      if (block.HasError()) std::abort();
    }
    return made;
  }();
  return blocks;
}

// As the bulk read, the key is recovered before the loop: one stream, read again from its start.
// "first_pass_ms" is the first read of all the blocks, the key's recovery included.
void BM_OneMiBSharedKeyBlocksRead(benchmark::State& state) {
  const SharedKeyBlocks& blocks = SharedKeyContainer();
  std::unique_ptr<ri_file> stream = CreateDecryptingRIFile(
      std::make_shared<buf_ifile<unsigned char>>(blocks.container.data(),
                                                 static_cast<uint32_t>(blocks.container.size())),
      kPassword, &blocks.information);
  std::vector<uint8_t> out(kChunkBytes);
  const auto started = std::chrono::steady_clock::now();
  ReadAllBlocks(state, *stream, out);
  state.counters["first_pass_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  for (auto _ : state) ReadAllBlocks(state, *stream, out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockedBytes));
}

// Opening indexes the chain from its trailers; nothing is decrypted.
void BM_RIOStreamOpenSmallBlocks(benchmark::State& state) {
  static const crypt_testing::Bytes chain = [] {
    crypt_testing::Bytes bytes;
    for (int i = 0; i < kSmallBlocks; ++i) crypt_testing::AppendBlock(bytes, 100, 100ull * i);
    return bytes;
  }();
  const std::vector<uint8_t> information = {1};
  for (auto _ : state) {
    RIOStream stream(ReadOnlyMode{},
                     std::make_shared<buf_ifile<unsigned char>>(
                         chain.data(), static_cast<uint32_t>(chain.size())),
                     kPassword, information, chain.size());
    benchmark::DoNotOptimize(stream.GetSize());
  }
  state.counters["per_block"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSmallBlocks,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_EvpEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RIOStreamWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EvpDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RIOStreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneMiBBlocksWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OneMiBBlocksRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OneMiBSharedKeyBlocksRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RIOStreamOpenSmallBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_RIOStreamWrite", "BM_EvpEncrypt", 1 / 0.85},
                     {"BM_RIOStreamRead", "BM_EvpDecrypt", 1 / 0.85},
                     {"BM_OneMiBBlocksWrite", "BM_RIOStreamWrite", 2.0},
                     {"BM_OneMiBBlocksRead", "BM_RIOStreamRead", 2.0},
                     {"BM_OneMiBSharedKeyBlocksRead", "BM_RIOStreamRead", 2.0});
