// The client write road and the copy decorators against doing the same work directly:
// - a cPanel-shaped tree of 125,001 items (an instance, 2,500 accounts, their three groups and
//   46 members each) written through item writers of a batching client write session into a
//   bridge whose PostBatch drops the frames, next to a loop that builds the same operation records
//   into frames of 4,096 (target: within 3x);
// - 1 GiB of random bytes through the adaptive compressing writer (LZ4, as random data stays)
//   over the encrypting writer, next to LZ4F_compressUpdate and EVP AES-256-CBC called directly on
//   the same bytes.
//   client_write_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/crypt_bench_data.h"
#include "plugin/bridge/adaptive_compressing_item_writer.h"
#include "plugin/bridge/blob_crypt_decorators.h"
#include "plugin/bridge/testing/blob_fixtures.h"
#include "plugin/client/batching_client_write_session.h"
#include "plugin/client/simple_item_writer.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/items/item_reader.h"
#include "plugin/protocol/session_bridge.h"

namespace {

using namespace AppBackup;

constexpr int kAccounts = 2500;
constexpr int kMembersPerAccount = 46;
// An account brings 1 + 3 + 46 = 50 items and the instance is one more. The 3 stands for the
// entries of kGroups and is written out again in both tree loops, so that list cannot change
// alone.
constexpr int kItems = 1 + kAccounts * (1 + 3 + kMembersPerAccount);
constexpr std::uint64_t kFrameBytes = 8 << 20;
constexpr std::uint32_t kFrameQueue = 16;
constexpr std::uint64_t kSiteConstant = 0x7E3A9C05D21B64F8;

const char16_t* const kGroups[] = {u"Databases", u"Emails", u"Websites"};

PropertyMapHolder InstanceProperties() {
  static const PropertyBytes json(64 << 10, '{');
  return std::make_shared<PropertyMap>(
      PropertyMap{{"FullPath", std::u16string(u"/home/metadata.json")},
                  {"Instance", std::u16string(u"cPanel")},
                  {"JSON", json}});
}

// The letter in the name repeats after 26 members, but Size stays distinct because members stay
// below 100: account 12, member 7 gives 1207.
PropertyMapHolder MemberProperties(int account, int member) {
  return std::make_shared<PropertyMap>(
      PropertyMap{{"Name", u"member" + std::u16string(1, u'a' + member % 26)},
                  {"Size", std::uint64_t(account * 100 + member)}});
}

PropertyMapHolder AccountProperties(int account) {
  return std::make_shared<PropertyMap>(
      PropertyMap{{"User", u"user" + std::u16string(1, u'a' + account % 26)},
                  {"Domain", std::u16string(u"example.com")}});
}

std::u16string AccountName(int account) {
  std::u16string name = u"user";
  for (const char c : std::to_string(account)) name += static_cast<char16_t>(c);
  return name;
}

std::u16string MemberName(int member) {
  std::u16string name = u"m";
  for (const char c : std::to_string(member)) name += static_cast<char16_t>(c);
  return name;
}

// Takes the frames and drops them.
class NullBridge final : public ItemStorageBridge {
 public:
  // The reading half is refused by a throw, so a row that came to use it would stop rather than
  // measure something else. Refuse is [[noreturn]], which lets these overrides end without
  // returning a value.
  std::uint64_t OpenBlob(std::uint64_t, std::uint64_t, std::uint8_t) override { Refuse(); }
  std::unique_ptr<Buffer> ReadNextBlock(std::uint64_t, std::uint64_t) override { Refuse(); }
  std::unique_ptr<Buffer> ReadBlock(std::uint64_t, std::uint64_t, std::uint64_t, bool) override {
    Refuse();
  }
  void CloseBlob(std::uint64_t) override { Refuse(); }
  std::uint64_t OpenView(const ItemSelection&) override { Refuse(); }
  void ReadNextFrame(std::uint64_t, std::uint32_t, std::vector<ItemData>&) override { Refuse(); }
  void CancelView(std::uint64_t) override { Refuse(); }
  void CloseView(std::uint64_t) override { Refuse(); }
  void OpenStorageItem(const std::u16string&, std::uint64_t, PropertyMapHolder) override {}
  // There is one kind byte per operation, so their number is the frame's operation count. The call
  // owns the batch and lets it go at the end, so dropping the records is part of the posting
  // thread's work.
  void PostBatch(std::unique_ptr<WriteOperationsBatch> batch) override {
    operations_ += batch->kinds.size();
  }
  std::uint64_t Operations() const { return operations_; }

 private:
  [[noreturn]] static void Refuse() { ThrowOperationNotSupported(TARVO_ERROR_SITE(kSiteConstant)); }
  std::uint64_t operations_ = 0;  // the frame worker's only
};

// Walks depth first and closes each child before its parent. BuildTreeRecords repeats this order
// by hand, so a change here must be made there too, or the two rows no longer do the same work.
void WriteTree(ItemWriter& root) {
  auto instance = root.CreateChild(0, ItemUid{u"cPanel"});
  instance->WriteProperties(0, InstanceProperties());
  for (int a = 0; a < kAccounts; ++a) {
    auto account = instance->CreateChild(0, ItemUid{AccountName(a)});
    account->WriteProperties(0, AccountProperties(a));
    int member = 0;
    for (int g = 0; g < 3; ++g) {
      auto group = account->CreateChild(0, ItemUid{kGroups[g]});
      // The first groups take the remainder: 46 / 3 = 15 with 1 left, so the groups get 16, 15 and
      // 15. As the member number runs on across groups, they hold m0 to m15, m16 to m30 and m31 to
      // m45.
      const int members = kMembersPerAccount / 3 + (g < kMembersPerAccount % 3 ? 1 : 0);
      for (int m = 0; m < members; ++m, ++member) {
        auto item = group->CreateChild(0, ItemUid{MemberName(member)});
        item->WriteProperties(0, MemberProperties(a, member));
        item->Close();
      }
      group->Close();
    }
    account->Close();
  }
  instance->Close();
}

// The pair's rows repeat more often than the bench's default and show their fastest repetition
// too: on a shared machine the slow ones measure the neighbours.
constexpr int kPairRepetitions = 7;

double Fastest(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

// Returns the operations posted.
std::uint64_t WriteTreeThroughSession() {
  auto bridge = std::make_shared<NullBridge>();
  auto session = CreateBatchingClientWriteSession(bridge, kFrameQueue, kFrameBytes);
  {
    auto root = CreateSimpleItemWriter(session, u"SqliteRanked", nullptr, 1);
    WriteTree(*root);
    root->Close();
  }
  // The session is closed before the count is read: until then frames may still be queued for the
  // worker, and the count has no lock. The root writer is already gone, so nothing can add more.
  session->Close();
  return bridge->Operations();
}

void BM_ItemWritersIntoNullBridge(benchmark::State& state) {
  // Untimed, so that the heap and the worker threads are as warm as for the later rounds.
  std::uint64_t operations = WriteTreeThroughSession();
  for (auto _ : state) operations = WriteTreeThroughSession();
  state.counters["operations"] = static_cast<double>(operations);
  state.SetItemsProcessed(state.iterations() * kItems);
}
// Wall-clock time is used because a worker posts the frames, and the benchmark thread's own CPU
// time would leave that work out.
BENCHMARK(BM_ItemWritersIntoNullBridge)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kPairRepetitions)
    ->ComputeStatistics("min", Fastest);

// The same records, built straight into frames of 4,096 operations.
class FrameBuilder {
 public:
  std::uint64_t NewHandle() { return ++last_handle_; }
  // The record goes in before its kind: Count may send the frame, and in the other order the
  // record would land in the next frame, apart from its kind. Properties and Close keep the same
  // order.
  void Create(std::uint64_t handle, std::uint64_t parent, const std::u16string& name) {
    frame_->create_items.push_back(CreateItemOperation{handle, parent, 0, ItemUid{name}, false});
    Count(WriteOperationKind::kCreateItem);
  }
  void Properties(std::uint64_t handle, PropertyMapHolder properties) {
    UpdateItemOperation update;
    update.item_handle = handle;
    update.properties.emplace_back(0, std::move(properties));
    frame_->update_items.push_back(std::move(update));
    Count(WriteOperationKind::kUpdateItem);
  }
  void Close(std::uint64_t handle) {
    frame_->close_items.push_back(CloseItemOperation{handle, true});
    Count(WriteOperationKind::kCloseItem);
  }
  // Sends the last, partly filled frame. If the final record filled a frame exactly, Count has
  // sent it already and there is nothing left to send.
  std::uint64_t Finish() {
    if (!frame_->kinds.empty()) Send();
    return operations_;
  }

 private:
  void Count(WriteOperationKind kind) {
    frame_->kinds.push_back(static_cast<std::uint8_t>(kind));
    if (frame_->kinds.size() >= kFrameOperationLimit) Send();
  }
  // As the session does, the next frame gets room for as many records as the last one held, and
  // takes back the records of a spent one.
  void Send() {
    // Counted before the frame is replaced. MakeBatch reads the old frame, which the assignment
    // destroys only once the new one exists.
    operations_ += frame_->kinds.size();
    frame_ = recycler_->MakeBatch(*frame_);
  }

  // Declared ahead of frame_, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  const std::shared_ptr<WriteOperationsBatchRecycler> recycler_ =
      WriteOperationsBatchRecycler::Create();
  std::unique_ptr<WriteOperationsBatch> frame_ = recycler_->MakeBatch(WriteOperationsRecords{});
  std::uint64_t last_handle_ = 0;
  std::uint64_t operations_ = 0;
};

// The root has a handle and a close record but no create record. An account makes 3 records of its
// own, 2 for each of its 3 groups and 3 for each of its 46 members, 147 in all. With 3 for the
// instance and the root's close, the tree makes 2,500 * 147 + 4 = 367,504.
std::uint64_t BuildTreeRecords() {
  FrameBuilder frames;
  const std::uint64_t root = frames.NewHandle();
  const std::uint64_t instance = frames.NewHandle();
  frames.Create(instance, root, u"cPanel");
  frames.Properties(instance, InstanceProperties());
  for (int a = 0; a < kAccounts; ++a) {
    const std::uint64_t account = frames.NewHandle();
    frames.Create(account, instance, AccountName(a));
    frames.Properties(account, AccountProperties(a));
    int member = 0;
    for (int g = 0; g < 3; ++g) {
      const std::uint64_t group = frames.NewHandle();
      frames.Create(group, account, kGroups[g]);
      const int members = kMembersPerAccount / 3 + (g < kMembersPerAccount % 3 ? 1 : 0);
      for (int m = 0; m < members; ++m, ++member) {
        const std::uint64_t item = frames.NewHandle();
        frames.Create(item, group, MemberName(member));
        frames.Properties(item, MemberProperties(a, member));
        frames.Close(item);
      }
      frames.Close(group);
    }
    frames.Close(account);
  }
  frames.Close(instance);
  frames.Close(root);
  return frames.Finish();
}

void BM_OperationRecordLoop(benchmark::State& state) {
  std::uint64_t operations = BuildTreeRecords();  // untimed, as for the session
  for (auto _ : state) operations = BuildTreeRecords();
  state.counters["operations"] = static_cast<double>(operations);
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_OperationRecordLoop)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kPairRepetitions)
    ->ComputeStatistics("min", Fastest);

// A buffer over bytes it does not own.
class ViewBuffer final : public Buffer {
 public:
  ViewBuffer(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}
  // The interface hands out a writable pointer, but these are the shared input bytes: a consumer
  // that wrote through it would change what later rounds and the other row compress.
  void* GetData() const override { return const_cast<std::uint8_t*>(data_); }
  std::uint64_t GetDataSize() const override { return size_; }

 private:
  const std::uint8_t* data_;
  std::uint64_t size_;
};

class CountingStream final : public OutputStream {
 public:
  // Adds to a count that belongs to the writer, which must therefore outlive the stream.
  explicit CountingStream(std::uint64_t& count) : count_(count) {}
  void Write(std::unique_ptr<Buffer> data) override { count_ += data->GetDataSize(); }
  void Close() override {}

 private:
  std::uint64_t& count_;
};

// A writer whose blobs count their bytes and keep none.
class CountingWriter final : public testing::BlobOnlyItemWriter {
 public:
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord&) override {
    return std::make_unique<CountingStream>(bytes);
  }

  std::uint64_t bytes = 0;
};

// Byte 0 holds the key format and the 32 bytes after it are the AES-256 key, so the direct row
// passes data() + 1. Key bytes are i * 29 cut to 8 bits: byte 9 is 261 - 256 = 5.
const Crypto::DataKey& BenchKey() {
  static const Crypto::DataKey key = [] {
    Crypto::DataKey k(33);
    k[0] = Crypto::kAesKeyFormat;
    for (std::size_t i = 1; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 29);
    return k;
  }();
  return key;
}

void BM_Lz4ThenAesDecorators(benchmark::State& state) {
  const std::vector<std::uint8_t>& plain = crypt_bench::Plain();
  auto target = std::make_shared<CountingWriter>();
  // Compression is the outer writer, so data is packed before it is encrypted; ciphertext would
  // not shrink.
  auto writer =
      CreateAdaptiveCompressingItemWriter(CreateEncryptingItemWriter(target, BenchKey()), 4);
  for (auto _ : state) {
    target->bytes = 0;
    auto stream = writer->CreateBlob(BlobRecord{BlockInfo{1, 0}, nullptr});
    // Each step passes a full chunk, so the input's size must be a multiple of kChunkBytes, or the
    // last view would run past its end. The direct row relies on the same.
    for (std::size_t at = 0; at < plain.size(); at += crypt_bench::kChunkBytes) {
      stream->Write(std::make_unique<ViewBuffer>(plain.data() + at, crypt_bench::kChunkBytes));
    }
    stream->Close();
  }
  state.counters["output_bytes"] = static_cast<double>(target->bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_Lz4ThenAesDecorators)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lz4fThenEvpDirect(benchmark::State& state) {
  const std::vector<std::uint8_t>& plain = crypt_bench::Plain();
  LZ4F_preferences_t preferences{};
  preferences.frameInfo.blockSizeID = LZ4F_max64KB;
  preferences.frameInfo.blockMode = LZ4F_blockLinked;
  preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  LZ4F_cctx* lz4 = nullptr;
  LZ4F_createCompressionContext(&lz4, LZ4F_VERSION);
  EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
  // The worst case for one update of a chunk, counting input that LZ4F kept from earlier calls,
  // with 64 bytes to spare.
  const std::size_t bound = LZ4F_compressBound(crypt_bench::kChunkBytes, &preferences) + 64;
  std::vector<std::uint8_t> packed(bound);
  // One update of the cipher can give out up to 15 bytes more than it takes in, as bytes held from
  // the call before come along; the extra 32 cover that.
  std::vector<std::uint8_t> sealed(bound + 32);
  const std::uint8_t iv[16] = {};
  std::uint64_t out = 0;
  for (auto _ : state) {
    out = 0;
    // Restarts the cipher each round, so one context serves them all and no held bytes carry over.
    EVP_EncryptInit_ex(aes, EVP_aes_256_cbc(), nullptr, BenchKey().data() + 1, iv);
    // Counts what the cipher gives out, not what goes in: CBC holds back an incomplete block of
    // 16, so a first 20 bytes yield 16 and 28 more yield 32. LZ4F may return 0 when it only
    // buffers, which adds nothing.
    auto seal = [&](std::size_t size) {
      int written = 0;
      EVP_EncryptUpdate(aes, sealed.data(), &written, packed.data(), static_cast<int>(size));
      out += static_cast<std::uint64_t>(written);
    };
    seal(LZ4F_compressBegin(lz4, packed.data(), packed.size(), &preferences));
    for (std::size_t at = 0; at < plain.size(); at += crypt_bench::kChunkBytes) {
      seal(LZ4F_compressUpdate(lz4, packed.data(), packed.size(), plain.data() + at,
                               crypt_bench::kChunkBytes, nullptr));
    }
    seal(LZ4F_compressEnd(lz4, packed.data(), packed.size(), nullptr));
    int written = 0;
    // Pads the held bytes to a full block, or writes a whole block of padding if none are held, so
    // it adds 16 bytes either way.
    EVP_EncryptFinal_ex(aes, sealed.data(), &written);
    out += static_cast<std::uint64_t>(written);
    benchmark::DoNotOptimize(sealed.data());
  }
  EVP_CIPHER_CTX_free(aes);
  LZ4F_freeCompressionContext(lz4);
  state.counters["output_bytes"] = static_cast<double>(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_Lz4fThenEvpDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_ItemWritersIntoNullBridge", "BM_OperationRecordLoop", 3.0},
                     {"BM_Lz4ThenAesDecorators", "BM_Lz4fThenEvpDirect"});
