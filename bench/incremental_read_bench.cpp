// Walking an Incremental storage's items: 1000 folders of 100 items each under one session
// item (100 101 items), every item's children enumerated and its properties read, through the
// bunch's meta reader over a place file (BM_WalkItems), next to decoding the same item headers
// from memory with nothing around them (BM_DecodeFromMemory). Target: within 3 times. The same
// walk with every record inside one encrypted window (BM_WalkEncrypted) is reported next to
// OpenSSL's AES-256-CBC decrypting as many bytes (BM_EvpDecrypt) and against the plain walk
// (target 2 times), also with the window's key recovered before the timed walks
// (BM_WalkEncryptedKeyKept): the recovery is one costly derivation per window and walk.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/link_resolver.h"
#include "plugin/places/testing/memory_archive_place.h"
#include "plugin/storage/incremental/bunch.h"
#include "plugin/storage/incremental/item_reader.h"
#include "plugin/storage/incremental/testing/meta_stream_writer.h"

namespace {

using namespace AppBackup::Incremental;
using incremental_testing::Bytes;

constexpr int kFolders = 1000;
constexpr int kItemsPerFolder = 100;
constexpr std::int64_t kTime = 7;

struct Storage {
  std::vector<Bytes> records;  // every item header, as written
  Bytes stream;                // the meta stream
  std::int64_t session = 0;    // the session item's position
  std::uint64_t encrypted_bytes = 0;
};

IncrementalItemHeader Item(std::u16string name, int index) {
  IncrementalItemHeader header;
  header.uid = {std::move(name), 1, kTime};
  header.properties = {{0, std::make_shared<const AppBackup::PropertyMap>(
                               AppBackup::PropertyMap{{"TotalSize", std::uint64_t(index)},
                                                      {"Owner", std::string("tenant")},
                                                      {"ItemDirtyState", false}})}};
  return header;
}

Storage Build(bool encrypted) {
  Storage storage;
  incremental_testing::MetaStreamBuilder builder;
  if (encrypted) builder.BeginEncrypted(u"secret");
  auto append = [&](const IncrementalItemHeader& header) {
    storage.records.push_back(incremental_testing::WriteItemHeader(header));
    return builder.Append(storage.records.back());
  };
  IncrementalItemHeader session = Item(u"Session", 0);
  for (int f = 0; f < kFolders; ++f) {
    IncrementalItemHeader folder = Item(u"folder" + std::u16string(1, u'a' + f % 26), f);
    for (int i = 0; i < kItemsPerFolder; ++i) {
      const std::u16string name = u"item" + std::u16string(1, u'a' + i % 26);
      folder.direct_children.push_back({append(Item(name, i)), kTime, name});
    }
    session.direct_children.push_back({append(folder), kTime, folder.uid.name});
  }
  storage.session = append(session);
  if (encrypted) builder.EndEncrypted();
  storage.encrypted_bytes = encrypted ? builder.size() : 0;
  BunchMeta meta;
  meta.chains = {{1, 0, 10}};
  storage.stream = builder.Finish(meta);
  return storage;
}

const Storage& Plain() {
  static const Storage storage = Build(false);
  return storage;
}

const Storage& Encrypted() {
  static const Storage storage = Build(true);
  return storage;
}

std::uint64_t Walk(const AppBackup::ItemReader& item) {
  AppBackup::PropertyMapHolder properties;
  item.ReadProperties(0, properties);
  std::uint64_t count = 1;
  for (auto children = item.GetChildren(); children->IsValid(); children->MoveNext()) {
    count += Walk(*children->GetValue());
  }
  return count;
}

// `fresh`: a new bunch cache every iteration, so opening the bunch and recovering each window's
// key belong to the walk; else one cache for all, so only the first iteration pays for them.
void WalkStorage(benchmark::State& state, const Storage& storage, const std::u16string& password,
                 bool fresh = true) {
  auto place = std::make_shared<session_testing::MemoryArchivePlace>();
  place->Put(GetMetaStreamName(1), storage.stream);
  const auto resolver = std::make_shared<AppBackup::LinkResolver>(
      std::make_shared<AppBackup::ItemByUidFinder>(), std::weak_ptr<AppBackup::ItemReader>());
  RootItemDescriptor root;
  root.item = {storage.session, kTime, u"Session"};
  std::uint64_t items = 0;
  auto kept = CreateBunchCache(place, password);
  for (auto _ : state) {
    const auto cache = fresh ? CreateBunchCache(place, password) : kept;
    const auto session =
        CreateIncrementalItemReader(root, cache->GetValue(1), cache->GetValue(1), resolver);
    items += Walk(*session);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
}

void BM_WalkItems(benchmark::State& state) { WalkStorage(state, Plain(), u""); }
BENCHMARK(BM_WalkItems)->Unit(benchmark::kMillisecond);

void BM_WalkEncrypted(benchmark::State& state) { WalkStorage(state, Encrypted(), u"secret"); }
BENCHMARK(BM_WalkEncrypted)->Unit(benchmark::kMillisecond);

void BM_WalkEncryptedKeyKept(benchmark::State& state) {
  WalkStorage(state, Encrypted(), u"secret", false);
}
BENCHMARK(BM_WalkEncryptedKeyKept)->Unit(benchmark::kMillisecond);

void BM_DecodeFromMemory(benchmark::State& state) {
  const Storage& storage = Plain();
  std::uint64_t items = 0;
  for (auto _ : state) {
    for (const Bytes& record : storage.records) {
      const IncrementalItemHeader header = ReadItemHeader(record.data(), record.size());
      benchmark::DoNotOptimize(header.properties.begin()->second->size());
      ++items;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
}
BENCHMARK(BM_DecodeFromMemory)->Unit(benchmark::kMillisecond);

// AES-256-CBC over as many bytes as the encrypted window holds, in one pass.
void BM_EvpDecrypt(benchmark::State& state) {
  const std::uint64_t size = Encrypted().encrypted_bytes / 16 * 16;
  const Bytes cipher(size, 0x5A);
  Bytes out(size + 16);
  unsigned char key[32] = {1};
  unsigned char iv[16] = {2};
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  std::uint64_t items = 0;
  for (auto _ : state) {
    EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(context, 0);
    int written = 0;
    EVP_DecryptUpdate(context, out.data(), &written, cipher.data(), static_cast<int>(size));
    benchmark::DoNotOptimize(out.data());
    items += kFolders * (kItemsPerFolder + 1) + 1;
  }
  EVP_CIPHER_CTX_free(context);
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
}
BENCHMARK(BM_EvpDecrypt)->Unit(benchmark::kMillisecond);

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_WalkItems", "BM_DecodeFromMemory", 3.0},
                     {"BM_WalkEncrypted", "BM_EvpDecrypt"},
                     {"BM_WalkEncrypted", "BM_WalkItems", 2.0},
                     {"BM_WalkEncryptedKeyKept", "BM_WalkItems", 2.0});
