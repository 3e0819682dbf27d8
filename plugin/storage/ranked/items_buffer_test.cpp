/*
 * Exercises a buffer that collects item headers and writes their rows to the rank database, with
 * the limit set to three headers. A full queue goes to a worker thread as one batch, and Flush
 * writes what is left and reports a failure of either. The fixture makes a session header whose
 * children are the items added, counts the worker's batches through a hook, and reads the stored
 * names back by item id. Together the batch count and the names show who wrote the rows and in
 * what order.
 */
#include "plugin/storage/ranked/internal/items_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/serialize/property_name_encoder.h"
#include "plugin/storage/ranked/item_header.h"
#include "plugin/storage/ranked/schema_statements.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace {

using AppBackup::ItemHeader;
using AppBackup::ItemUid;
using Lines = std::vector<std::string>;

class ItemsBufferTest : public ranked_testing::RankedStorageTest {
 protected:
  static constexpr std::uint32_t kLimit = 3;

  // The rank tables must exist before a batch is written, because the rows go to bunch_7_1.items.
  void SetUp() override {
    RankedStorageTest::SetUp();
    AppBackup::RankedSchema::CreateRankTables(*provider_, kArchiveVersion);
    session_ = AppBackup::ItemHeader::CreateSessionItemHeader(
        AppBackup::CreateItemWritingDatabaseProvider(provider_),
        std::make_shared<AppBackup::EncodingContext>(
            AppBackup::EncodingContext{AppBackup::CreatePropertyNameEncoder()}),
        kArchiveVersion, 0, ItemUid{u"session", 1, 1});
    buffer_ = std::make_unique<AppBackup::ItemsBuffer>(provider_->GetReadWriteConnection(), kLimit);
    // Counting batches lets a test tell rows written by the worker from those left to Flush.
    buffer_->TEST_SetWorkerHook([this] { ++worker_batches_; });
  }
  // The buffer goes first, while the session header and the provider whose connection it was given
  // still exist.
  void TearDown() override {
    buffer_.reset();
    session_.reset();
    RankedStorageTest::TearDown();
  }

  // Widening char by char is right only for ASCII names, which the tests' digits are. An empty
  // name gives a header without an error; the error comes when the header is written.
  std::shared_ptr<ItemHeader> Header(const std::string& name) {
    return session_->CreateChildHeader(1, ItemUid{std::u16string(name.begin(), name.end()), 1, 1});
  }
  void AddNamed(int first, int count) {
    for (int i = first; i < first + count; ++i) buffer_->Add(Header(std::to_string(i)));
  }
  Lines Names() {
    // Ordering by itemId shows the order of insertion, which is what the order tests compare.
    return ranked_testing::Rows(RankConnection(),
                                u"SELECT name FROM bunch_7_1.items ORDER BY itemId");
  }
  static Lines Numbers(int count) {
    Lines lines;
    for (int i = 0; i < count; ++i) lines.push_back(std::to_string(i));
    return lines;
  }

  std::shared_ptr<ItemHeader> session_;
  std::unique_ptr<AppBackup::ItemsBuffer> buffer_;
  // Atomic because the worker thread raises it while the test thread reads it.
  std::atomic<int> worker_batches_{0};
};

TEST_F(ItemsBufferTest, BelowTheLimitNoWorkerRunsAndFlushWritesEverything) {
  AddNamed(0, 2);
  EXPECT_EQ(Names(), Lines{});
  buffer_->Flush();
  EXPECT_EQ(worker_batches_, 0);
  EXPECT_EQ(Names(), Numbers(2));
}

TEST_F(ItemsBufferTest, OrderIsKeptAcrossTakesAndFlush) {
  AddNamed(0, 8);
  buffer_->Flush();
  // Eight headers with a limit of three make batches 0-2 and 3-5; 6 and 7 are left for Flush.
  EXPECT_EQ(worker_batches_, 2);
  EXPECT_EQ(Names(), Numbers(8));
  // A flushed buffer takes more and starts a new worker.
  AddNamed(8, 3);
  buffer_->Flush();
  // Headers 8, 9 and 10 fill the queue exactly once, so the count rises from 2 to 3.
  EXPECT_EQ(worker_batches_, 3);
  EXPECT_EQ(Names(), Numbers(11));
}

TEST_F(ItemsBufferTest, AWorkerFailureRollsItsBatchBackAndStaysReported) {
  AddNamed(0, 2);
  buffer_->Add(Header(""));  // fills the queue: the worker's batch fails on it
  try {
    buffer_->Flush();
    FAIL() << "the failed batch was not reported";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), AppBackup::kItemUidInvalidErrorCode);
  }
  // Two rounds show that reporting the error does not clear it, neither through Add nor through
  // Flush.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_THROW(buffer_->Add(Header("late")), Common::Error);
    EXPECT_THROW(buffer_->Flush(), Common::Error);
  }
  // Items 0 and 1 came before the bad header in its batch, so an empty table proves the rollback.
  EXPECT_EQ(Names(), Lines{});
}

TEST_F(ItemsBufferTest, AFlushFailureRollsBackAndStaysReported) {
  AddNamed(0, 1);
  // Only two headers are queued, below the limit, so it is Flush and not the worker that meets the
  // empty name.
  buffer_->Add(Header(""));
  EXPECT_THROW(buffer_->Flush(), Common::Error);
  EXPECT_THROW(buffer_->Flush(), Common::Error);
  EXPECT_EQ(Names(), Lines{});
}

TEST_F(ItemsBufferTest, AProducerWaitsWhileTheWorkerHoldsTheQueue) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<void> entered;
  std::atomic<int> taken{0};
  // The first batch signals that the worker has entered, then waits at the gate. Once the gate is
  // open, later batches pass straight through.
  buffer_->TEST_SetWorkerHook([&] {
    if (++taken == 1) entered.set_value();
    opened.wait();
  });
  AddNamed(0, 3);  // returns once the worker has taken the queue
  entered.get_future().wait();
  auto producer = std::async(std::launch::async, [&] { AddNamed(3, 3); });
  // Items 3 to 5 would fill the queue again while the first batch is still held, so the producer
  // cannot finish within the 200 ms.
  EXPECT_EQ(producer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The gate has to open before producer.get(), or both threads would wait forever.
  gate.set_value();
  producer.get();
  buffer_->Flush();
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(Names(), Numbers(6));
}

TEST_F(ItemsBufferTest, ProducersOnSeveralThreadsLoseNothing) {
  std::vector<std::vector<std::shared_ptr<ItemHeader>>> headers(4);
  for (int t = 0; t < 4; ++t) {
    // Headers are made up front on the test thread, so the producers share only the buffer. Thread
    // 2, for example, gets names 200 to 224, and no name repeats among the 100.
    for (int i = 0; i < 25; ++i) headers[t].push_back(Header(std::to_string(t * 100 + i)));
  }
  std::vector<std::thread> producers;
  for (auto& mine : headers) {
    producers.emplace_back([this, &mine] {
      for (auto& header : mine) buffer_->Add(std::move(header));
    });
  }
  for (std::thread& producer : producers) producer.join();
  buffer_->Flush();
  EXPECT_EQ(
      ranked_testing::Rows(RankConnection(), u"SELECT count(DISTINCT name) FROM bunch_7_1.items"),
      Lines{"100"});
}

// The worker hands written headers back for their producers to release; none may keep its
// properties once flushed, whether the worker or the flush wrote it.
TEST_F(ItemsBufferTest, WrittenHeadersKeepNoProperties) {
  const AppBackup::PropertyMapHolder properties =
      std::make_shared<AppBackup::PropertyMap>(AppBackup::PropertyMap{{"size", std::uint64_t{1}}});
  for (int i = 0; i < 8; ++i) {
    auto header = Header(std::to_string(i));
    header->WriteProperties(0, properties);
    buffer_->Add(std::move(header));
  }
  buffer_->Flush();
  // Two worker batches cover items 0-5 and Flush covers 6 and 7, so both ways of writing are
  // checked.
  EXPECT_EQ(worker_batches_, 2);
  EXPECT_EQ(Names(), Numbers(8));
  // A count of 1 leaves only this test's own pointer: no header or queue still holds the map.
  EXPECT_EQ(properties.use_count(), 1);
}

// Two headers stay below the limit, so without a Flush they are dropped with the buffer.
TEST_F(ItemsBufferTest, DestroyingTheBufferWritesNothingMore) {
  AddNamed(0, 2);
  buffer_.reset();
  EXPECT_EQ(Names(), Lines{});
}

}  // namespace
