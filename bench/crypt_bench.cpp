// The segmented AES file against OpenSSL called directly over the same bytes, one core:
// the encryptor's bulk path and the decryptor's sequential reads over 1 GiB in memory (target:
// at least 0.85 of EVP's throughput; /1 reads through a copy, as from a file not in memory),
// positional reads on 1 to 8 threads, and the PBKDF2 of the
// key protectors at 2^18 iterations next to PKCS5_PBKDF2_HMAC. The archive files' wrappers over the
// same segmented file (plugin/archive/crypt) are measured next to EVP too (target: at least 0.8 of
// its throughput) and next to the bare encryptor and decryptor; /1 writes through the
// auto-rewinding wrapper of an append.
//   crypt_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/bench_main.h"
#include "bench/crypt_bench_data.h"
#include "bench/discarding_file.h"
#include "plugin/archive/block/archive_requests.h"
#include "plugin/archive/crypt/auto_rewinding_file.h"
#include "plugin/archive/crypt/decrypting_file.h"
#include "plugin/archive/crypt/encrypting_file.h"
#include "plugin/file/model/file_object.h"
#include "plugin/streams/crypt/crypt_requests.h"
#include "plugin/streams/crypt/file_decryptor.h"
#include "plugin/streams/crypt/file_encryptor.h"
#include "plugin/streams/crypt/key_derivation.h"

namespace {

using crypt_bench::kChunkBytes;
using crypt_bench::kTotalBytes;
using crypt_bench::MemorySink;
using crypt_bench::Plain;

const Crypto::DataKey& Key() {
  static const Crypto::DataKey key = [] {
    Crypto::DataKey k(33);
    k[0] = 1;
    for (size_t i = 1; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 13);
    return k;
  }();
  return key;
}

// The segmented file of the whole plain text: 16 bytes of leading block, then the data.
const std::vector<uint8_t>& Cipher() {
  static const std::vector<uint8_t> cipher = [] {
    std::vector<uint8_t> bytes;
    bytes.reserve(kTotalBytes + 32);
    MemorySink sink(&bytes);
    std::unique_ptr<o_file> encryptor;
    Crypto::WrapForEncryption(&sink, Key(), encryptor);
    PadRequest pad;
    encryptor->IOCTL(&pad);
    for (size_t at = 0; at < kTotalBytes; at += kChunkBytes) {
      uint32_t done = 0;
      encryptor->Write(Plain().data() + at, kChunkBytes, &done);
    }
    FillLengthRequest fill;
    encryptor->IOCTL(&fill);
    return bytes;
  }();
  return cipher;
}

void BM_EvpEncrypt(benchmark::State& state) {
  std::vector<uint8_t>& plain = Plain();
  std::vector<uint8_t> out(kChunkBytes);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  for (auto _ : state) {
    EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, Key().data() + 1, iv);
    EVP_CIPHER_CTX_set_padding(context, 0);
    for (size_t at = 0; at < kTotalBytes; at += kChunkBytes) {
      int written = 0;
      EVP_EncryptUpdate(context, out.data(), &written, plain.data() + at, kChunkBytes);
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_FileEncryptor(benchmark::State& state) {
  std::vector<uint8_t>& plain = Plain();
  MemorySink sink(nullptr);
  for (auto _ : state) {
    std::unique_ptr<o_file> encryptor;
    Crypto::WrapForEncryption(&sink, Key(), encryptor);
    PadRequest pad;
    encryptor->IOCTL(&pad);
    for (size_t at = 0; at < kTotalBytes; at += kChunkBytes) {
      uint32_t done = 0;
      encryptor->Write(plain.data() + at, kChunkBytes, &done);
    }
    FillLengthRequest fill;
    encryptor->IOCTL(&fill);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_EvpDecrypt(benchmark::State& state) {
  const std::vector<uint8_t>& cipher = Cipher();
  std::vector<uint8_t> out(kChunkBytes);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, Key().data() + 1, cipher.data());
    EVP_CIPHER_CTX_set_padding(context, 0);
    for (size_t at = 16; at < kTotalBytes + 16; at += kChunkBytes) {
      int written = 0;
      EVP_DecryptUpdate(context, out.data(), &written, cipher.data() + at, kChunkBytes);
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

// Reads the plain text of `Cipher()` through `file` in 1 MiB calls, each iteration from the start.
void ReadPlainText(benchmark::State& state, ri_file& file) {
  std::vector<uint8_t> out(kChunkBytes);
  for (auto _ : state) {
    file.Seek(16);
    for (size_t at = 0; at < kTotalBytes; at += kChunkBytes) {
      uint32_t done = 0;
      file.Read(out.data(), kChunkBytes, &done);
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (file.HasError()) state.SkipWithError("decryption failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

// The same bytes behind a file that cannot lend them (as one read through a cache or from disk):
// each read copies the cipher text into the caller's buffer, where it is decrypted.
class CopyingFile : public ri_file {
 public:
  explicit CopyingFile(ri_file& inner) : inner_(inner) {}
  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    inner_.Read(buffer, size, done);
  }
  uint64_t Seek(uint64_t position) override { return inner_.Seek(position); }
  uint64_t SeekRel(int64_t distance) override { return inner_.SeekRel(distance); }
  uint64_t SeekEnd(int64_t distance) override { return inner_.SeekEnd(distance); }

 private:
  ri_file& inner_;
};

// Argument 1: through `CopyingFile`; 0: from the memory file's own bytes.
void BM_FileDecryptor(benchmark::State& state) {
  const std::vector<uint8_t>& cipher = Cipher();
  buf_ifile<unsigned char> memory(cipher.data(), static_cast<uint32_t>(cipher.size()));
  CopyingFile copying(memory);
  ri_file* inner = state.range(0) == 0 ? static_cast<ri_file*>(&memory) : &copying;
  std::unique_ptr<ri_file> decryptor;
  Crypto::WrapForDecryption(inner, Key(), decryptor);
  ReadPlainText(state, *decryptor);
}

// A positional reader over memory, safe from many threads.
class MemoryPread : public ri_file, public pread_file {
 public:
  explicit MemoryPread(const std::vector<uint8_t>& data) : data_(data) {}
  void Read(void*, uint32_t, uint32_t* done) override { *done = 0; }
  uint64_t Seek(uint64_t position) override { return position; }
  uint64_t SeekRel(int64_t) override { return 0; }
  uint64_t SeekEnd(int64_t) override { return data_.size(); }
  void IOCTL(void* request) override { static_cast<PreadRequest*>(request)->reader = this; }
  Common::Error Pread(void* buffer, uint64_t offset, uint32_t size, uint32_t* done) override {
    std::memcpy(buffer, data_.data() + offset, size);
    *done = size;
    return Common::Error();
  }

 private:
  const std::vector<uint8_t>& data_;
};

// 64 KiB reads at random positions; threads share one decryptor.
void BM_FileDecryptorPread(benchmark::State& state) {
  static MemoryPread inner(Cipher());
  static std::unique_ptr<ri_file> decryptor;
  static pread_file* reader = nullptr;
  if (state.thread_index() == 0 && reader == nullptr) {
    Crypto::WrapForDecryption(&inner, Key(), decryptor);
    PreadRequest request;
    decryptor->IOCTL(&request);
    reader = request.reader;
  }
  constexpr uint32_t kReadBytes = 64 << 10;
  std::vector<uint8_t> out(kReadBytes);
  std::mt19937_64 random(static_cast<uint64_t>(state.thread_index()));
  for (auto _ : state) {
    const uint64_t position = 16 + random() % (kTotalBytes - 2 * kReadBytes);
    uint32_t done = 0;
    benchmark::DoNotOptimize(reader->Pread(out.data(), position, kReadBytes, &done));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadBytes));
}

ArchiveApi::EncryptionSettings ArchiveKey() {
  ArchiveApi::EncryptionSettings settings;
  settings.key = Key();
  return settings;
}

// Argument 1: through the auto-rewinding wrapper, as an append writes.
void BM_ArchiveEncryptingFile(benchmark::State& state) {
  std::vector<uint8_t>& plain = Plain();
  for (auto _ : state) {
    std::unique_ptr<rio_file> file = std::make_unique<DiscardingRioFile>();
    ArchiveApi::WrapForEncryptionAndDecryption(file, ArchiveKey(), false);
    std::unique_ptr<rio_file> rewinding;
    if (state.range(0) == 1) {
      rewinding = std::make_unique<ArchiveApi::AutoRewindingRioFileWrapper>(file.get());
    }
    rio_file& target = rewinding ? *rewinding : *file;
    PadRequest pad;
    target.IOCTL(&pad);
    for (size_t at = 0; at < kTotalBytes; at += kChunkBytes) {
      uint32_t done = 0;
      target.Write(plain.data() + at, kChunkBytes, &done);
    }
    target.Flush();
    if (target.HasError()) state.SkipWithError("the encrypting archive file failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_ArchiveDecryptingFile(benchmark::State& state) {
  const std::vector<uint8_t>& cipher = Cipher();
  std::unique_ptr<ri_file> file = std::make_unique<buf_ifile<unsigned char>>(
      cipher.data(), static_cast<uint32_t>(cipher.size()));
  ArchiveApi::WrapArchiveForDecryption(file, ArchiveKey());
  ReadPlainText(state, *file);
}

void BM_DeriveKeyPbkdf2(benchmark::State& state) {
  const uint8_t password[] = "correct horse battery staple";
  const uint8_t salt[32] = {1, 2, 3};
  uint8_t out[Crypto::kDerivedKeyBytes];
  for (auto _ : state) {
    Crypto::DeriveKeyPbkdf2(std::span<const uint8_t>(password, sizeof(password) - 1), salt,
                            1u << 18, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_OpensslPbkdf2(benchmark::State& state) {
  const char password[] = "correct horse battery staple";
  const uint8_t salt[32] = {1, 2, 3};
  uint8_t out[Crypto::kDerivedKeyBytes];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(password, sizeof(password) - 1, salt, sizeof(salt), 1 << 18, EVP_sha256(),
                      sizeof(out), out);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_EvpEncrypt)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FileEncryptor)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EvpDecrypt)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FileDecryptor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ArchiveEncryptingFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ArchiveDecryptingFile)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FileDecryptorPread)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_DeriveKeyPbkdf2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslPbkdf2)->Unit(benchmark::kMillisecond);

TARVO_BENCHMARK_MAIN({"BM_FileEncryptor", "BM_EvpEncrypt"}, {"BM_FileDecryptor/0", "BM_EvpDecrypt"},
                     {"BM_FileDecryptor/1", "BM_EvpDecrypt"},
                     {"BM_DeriveKeyPbkdf2", "BM_OpensslPbkdf2"},
                     {"BM_ArchiveEncryptingFile/0", "BM_EvpEncrypt", 1.25},
                     {"BM_ArchiveEncryptingFile/1", "BM_EvpEncrypt", 1.25},
                     {"BM_ArchiveDecryptingFile", "BM_EvpDecrypt", 1.25},
                     {"BM_ArchiveEncryptingFile/0", "BM_FileEncryptor"},
                     {"BM_ArchiveEncryptingFile/1", "BM_FileEncryptor"},
                     {"BM_ArchiveDecryptingFile", "BM_FileDecryptor/0"});
