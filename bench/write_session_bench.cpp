// The write session's road from PostBatch to the item writers against making the same calls
// directly: batches of 1,000 items (create, properties, blob create, two appends, blob close,
// item close: 7,000 operations) posted to a write session whose storage's writers and blob
// streams do nothing, next to a loop that walks the same batches and calls the same writers
// itself (target: within 1.2x). The batches are built before the timing starts: building them
// is the client's work, not the road's.
//   write_session_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/null_item_writer.h"
#include "plugin/bridge/composed_storage_writer_factory.h"
#include "plugin/bridge/testing/batch_builder.h"
#include "plugin/bridge/write_session_over_item_writers.h"
#include "plugin/foundation/threads/canceller.h"
#include "plugin/items/item_storage.h"
#include "plugin/streams/random_access_output_stream.h"

namespace {

using namespace AppBackup;
using bench::NullItemWriter;

constexpr int kItemsPerBatch = 1000;
constexpr int kOperationsPerItem = 7;
constexpr int kBatches = 64;
constexpr std::uint64_t kRoot = 1;

class NullStorageWriter final : public BaseItemStorageWriter {
 public:
  std::unique_ptr<ItemWriter> OpenRoot(PropertyMapHolder, std::shared_ptr<LinkResolver>) override {
    return std::make_unique<NullItemWriter>();
  }
  void RemoveItems(const ChainMap&, std::shared_ptr<PropertyNameEncoder>) override {}
  void Save() override {}
  bool Close(std::uint8_t) override { return true; }
};

std::unique_ptr<WriteOperationsBatch> MakeBatch(std::uint64_t first_handle);

std::vector<std::unique_ptr<WriteOperationsBatch>> MakeBatches() {
  std::vector<std::unique_ptr<WriteOperationsBatch>> batches;
  for (int b = 0; b < kBatches; ++b) batches.push_back(MakeBatch(2 + 2 * kItemsPerBatch * b));
  return batches;
}

std::unique_ptr<WriteOperationsBatch> MakeBatch(std::uint64_t first_handle) {
  testing::BatchBuilder batch;
  const auto properties = std::make_shared<PropertyMap>(PropertyMap{{"size", std::uint64_t{4}}});
  for (int i = 0; i < kItemsPerBatch; ++i) {
    const std::uint64_t item = first_handle + 2 * i;
    const std::uint64_t blob = item + 1;
    batch.CreateItem(item, kRoot, u"item")
        .UpdateItem(item, {{0, properties}})
        .CreateBlob(blob, item, 1)
        .AppendBlob(blob, "0123456789abcdef")
        .AppendBlob(blob, "0123456789abcdef")
        .CloseBlob(blob)
        .CloseItem(item);
  }
  return batch.Take();
}

// The pair's rows repeat more often than the bench's default and show their fastest repetition
// too: on a shared machine the slow ones measure the neighbours.
constexpr int kPairRepetitions = 7;

double Fastest(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

void PostThroughSession(std::vector<std::unique_ptr<WriteOperationsBatch>>& batches) {
  std::map<std::u16string, std::shared_ptr<ItemStorageWriter>> writers{
      {u"Null", std::make_shared<NullStorageWriter>()}};
  auto session = CreateWriteSessionOverItemWriters(
      CreateComposedStorageWriterFactory(writers, {{u"Null", StorageProperties{}}}, nullptr),
      CreateStandardCanceller(), nullptr, ArchiveSessionOptions{});
  session->OpenStorageItem(u"Null", kRoot, nullptr);
  for (auto& batch : batches) session->PostBatch(std::move(batch));
  session->PostBatch(testing::BatchBuilder().CloseItem(kRoot).Take());
  session->Close();
}

void BM_PostBatchIntoNullWriters(benchmark::State& state) {
  // Untimed, so that the heap and the worker threads are as warm as for the later rounds.
  auto warm_up = MakeBatches();
  PostThroughSession(warm_up);
  for (auto _ : state) {
    state.PauseTiming();
    auto batches = MakeBatches();
    state.ResumeTiming();
    PostThroughSession(batches);
  }
  state.SetItemsProcessed(state.iterations() * kBatches * kItemsPerBatch * kOperationsPerItem);
}
BENCHMARK(BM_PostBatchIntoNullWriters)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kPairRepetitions)
    ->ComputeStatistics("min", Fastest);

// The same calls made straight from the batch records, without queue, worker or tables.
void CallDirectly(std::vector<std::unique_ptr<WriteOperationsBatch>>& batches) {
  auto root = NullStorageWriter().OpenRoot(nullptr, nullptr);
  for (auto& batch : batches) {
    auto update = batch->update_items.begin();
    auto append = batch->append_blobs.begin();
    for (int i = 0; i < kItemsPerBatch; ++i) {
      const CreateItemOperation& create = batch->create_items[i];
      std::unique_ptr<ItemWriter> item = root->CreateChild(create.rank, create.uid);
      for (auto& [rank, properties] : (update++)->properties) {
        item->WriteProperties(rank, std::move(properties));
      }
      auto stream = item->CreateBlob(BlobRecord{batch->create_blobs[i].identity, nullptr});
      for (int a = 0; a < 2; ++a, ++append) {
        const auto size = append->data->GetDataSize();
        auto holder = PointerVariant<Buffer>::Shared(std::move(append->data));
        stream->Write(CreateBufferRegion(holder, size));
      }
      stream->Close();
      item->Close();
    }
    batch.reset();
  }
  root->Close();
}

void BM_DirectCallLoop(benchmark::State& state) {
  // Once a process has had a second thread, glibc's malloc takes its locks and libstdc++'s
  // shared_ptr its atomic counts for good. A session always has its worker, and the plug-in runs in
  // a host of many threads; without this the loop would skip both whenever it ran before the
  // session's first row, or alone under a filter.
  std::thread([] {}).join();
  auto warm_up = MakeBatches();  // untimed, as for the session
  CallDirectly(warm_up);
  for (auto _ : state) {
    state.PauseTiming();
    auto batches = MakeBatches();
    state.ResumeTiming();
    CallDirectly(batches);
  }
  state.SetItemsProcessed(state.iterations() * kBatches * kItemsPerBatch * kOperationsPerItem);
}
BENCHMARK(BM_DirectCallLoop)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kPairRepetitions)
    ->ComputeStatistics("min", Fastest);

}  // namespace

TARVO_BENCHMARK_MAIN({"BM_PostBatchIntoNullWriters", "BM_DirectCallLoop", 1.2});
