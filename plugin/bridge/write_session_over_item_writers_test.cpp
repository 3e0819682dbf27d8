#include "plugin/bridge/write_session_over_item_writers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/bridge/testing/batch_builder.h"
#include "plugin/bridge/testing/recording_storages.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_properties.h"
#include "plugin/protocol/testing/recording_bridge.h"

namespace AppBackup {
namespace {

using error_testing::Thrown;
using testing::BatchBuilder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t kStorageRoot = 1;
constexpr std::uint32_t kInjectedFailure = 0x15d0130;

// A gate the worker waits at, inside a writer call, until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void AwaitReached() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return reached_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

class WriteSessionTest : public ::testing::Test {
 protected:
  WriteSessionTest() {
    storages_.Add(u"S", {});
    storages_.Add(u"T", {});
  }
  std::unique_ptr<WriteSession> Open(const ArchiveSessionOptions& options = {}) {
    return CreateWriteSessionOverItemWriters(storages_.MakeFactory(nullptr),
                                             CreateStandardCanceller(), nullptr, options);
  }
  static void Post(WriteSession& session, BatchBuilder& batch) { session.PostBatch(batch.Take()); }

  testing::RecordingStorages storages_;
};

TEST_F(WriteSessionTest, RunsBatchesInPostingOrderAndCloses) {
  auto session = Open();
  session->OpenStorageItem(u"S", kStorageRoot, nullptr);
  BatchBuilder first;
  first.CreateItem(2, kStorageRoot, u"a");
  Post(*session, first);
  BatchBuilder second;
  second.CloseItem(2).CloseItem(kStorageRoot);
  Post(*session, second);
  session->Close();
  EXPECT_THAT(storages_.log->Lines(),
              ElementsAre("OpenRoot S", "CreateChild /S/a rank 0", "Close /S/a", "Close /S"));
}

TEST_F(WriteSessionTest, AFailedBatchIsReportedByEveryLaterCall) {
  auto session = Open();
  session->OpenStorageItem(u"S", kStorageRoot, nullptr);
  storages_.log->FailOn("CreateChild");
  BatchBuilder failing;
  failing.CreateItem(2, kStorageRoot, u"a");
  Post(*session, failing);

  // The batch's own error, not the worker's wrapper of it.
  EXPECT_EQ(Thrown([&] { session->Close(); }).GetCode(), kInjectedFailure);
  BatchBuilder later;
  later.CloseItem(kStorageRoot);
  EXPECT_EQ(Thrown([&] { Post(*session, later); }).GetCode(), kInjectedFailure);
  EXPECT_EQ(Thrown([&] { session->Close(); }).GetCode(), kInjectedFailure);
  EXPECT_THAT(storages_.log->LinesStartingWith("Close"), IsEmpty());
}

// After a Close that failed its checks the worker is stopped; a batch posted then would be
// dropped, so the post itself fails rather than report a write that never happens.
TEST_F(WriteSessionTest, CloseWithAnOpenItemFailsAndRefusesLaterBatches) {
  auto session = Open();
  session->OpenStorageItem(u"S", kStorageRoot, nullptr);
  const Common::Error error = Thrown([&] { session->Close(); });
  EXPECT_EQ(error.GetCode(), kExpressionErrorCode);
  EXPECT_EQ(testing::ExpressionOf(error), "OpenedItems.empty()");

  BatchBuilder closing;
  closing.CloseItem(kStorageRoot);
  EXPECT_EQ(Thrown([&] { Post(*session, closing); }).GetCode(), kInvalidObjectErrorCode);
  // Still open: the write speeds pass, and destruction releases the root unclosed.
  session->SetWriteSpeed(3);
  session.reset();
  EXPECT_THAT(storages_.log->LinesStartingWith("Close"), IsEmpty());
}

TEST_F(WriteSessionTest, AFinishedSessionRefusesEverything) {
  auto session = Open();
  session->Close();
  BatchBuilder batch;
  batch.CreateItem(2, kStorageRoot, u"a");
  EXPECT_EQ(Thrown([&] { Post(*session, batch); }).GetCode(), kInvalidObjectErrorCode);
  EXPECT_EQ(Thrown([&] { session->OpenStorageItem(u"S", 1, nullptr); }).GetCode(),
            kInvalidObjectErrorCode);
  EXPECT_EQ(Thrown([&] { session->SetWriteSpeedPercent(5); }).GetCode(), kInvalidObjectErrorCode);
  EXPECT_EQ(Thrown([&] { session->Close(); }).GetCode(), kInvalidObjectErrorCode);
  EXPECT_THAT(storages_.log->Lines(), IsEmpty());
}

TEST_F(WriteSessionTest, WriteSpeedsReachEveryStorage) {
  auto session = Open();
  session->SetWriteSpeed(0xFFFFFFFF);
  session->SetWriteSpeedPercent(0);
  session->Close();
  EXPECT_THAT(storages_.log->Lines(),
              ElementsAre("SetWriteSpeed S 4294967295", "SetWriteSpeed T 4294967295",
                          "SetWriteSpeedPercent S 0", "SetWriteSpeedPercent T 0"));
}

TEST_F(WriteSessionTest, TheSecondRootUnderAHandleReplacesTheFirst) {
  auto session = Open();
  session->OpenStorageItem(u"S", kStorageRoot, nullptr);
  session->OpenStorageItem(u"T", kStorageRoot, nullptr);
  BatchBuilder batch;
  batch.CloseItem(kStorageRoot);
  Post(*session, batch);
  session->Close();
  EXPECT_THAT(storages_.log->LinesStartingWith("Close"), ElementsAre("Close /T"));
}

// Holds the worker inside a batch, posts `attempts` more batches from another thread and returns
// how many of the posts had returned before the worker was let go; then finishes the session.
int PostsAcceptedWhileHeld(WriteSession& session, testing::CallLog& log, int attempts) {
  session.OpenStorageItem(u"S", kStorageRoot, nullptr);
  Gate gate;
  log.SetHook([&](const std::string& line) {
    if (line == "CreateChild /S/held rank 0") gate.Wait();
  });
  session.PostBatch(BatchBuilder().CreateItem(2, kStorageRoot, u"held").CloseItem(2).Take());
  gate.AwaitReached();

  std::atomic<int> posted{0};
  std::thread producer([&] {
    for (int i = 0; i < attempts; ++i) {
      const std::uint64_t handle = 10 + i;
      session.PostBatch(
          BatchBuilder().CreateItem(handle, kStorageRoot, u"n").CloseItem(handle).Take());
      ++posted;
    }
  });
  while (posted.load() < attempts - 1) std::this_thread::yield();
  // The last post waits for room; give it time to get past the queue if it wrongly could.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int accepted = posted.load();
  gate.Open();
  producer.join();
  session.PostBatch(BatchBuilder().CloseItem(kStorageRoot).Take());
  session.Close();
  EXPECT_EQ(log.LinesStartingWith("Close /S/").size(), 1u + attempts);
  return accepted;
}

TEST_F(WriteSessionTest, PostingWaitsOnceTheQueueIsFull) {
  struct Case {
    const char* label;
    Core::Optional<std::uint64_t> limit;
    int queued;
  };
  const Case kCases[] = {{"default", {}, 16}, {"from the options", std::uint64_t{3}, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    storages_.log->SetHook(nullptr);
    storages_.log->Clear();
    ArchiveSessionOptions options;
    if (c.limit.HasValue()) {
      options.Options = std::make_shared<PropertyMap>();
      (*options.Options)[kBackupBatchQueueLimitOption] = c.limit.Get();
    }
    auto session = Open(options);
    EXPECT_EQ(PostsAcceptedWhileHeld(*session, *storages_.log, c.queued + 1), c.queued);
  }
}

ArchiveSessionOptions WithQueueLimit(std::uint64_t limit) {
  ArchiveSessionOptions options;
  options.Options = std::make_shared<PropertyMap>();
  (*options.Options)[kBackupBatchQueueLimitOption] = limit;
  return options;
}

std::unique_ptr<WriteOperationsBatch> CreateAndClose(std::uint64_t handle, std::u16string name) {
  return BatchBuilder().CreateItem(handle, kStorageRoot, std::move(name)).CloseItem(handle).Take();
}

// Small queues fill and drain many times over; every batch runs once, in posting order. A limit
// of 0 makes a queue of one place, not one that no batch ever enters.
TEST_F(WriteSessionTest, ManyBatchesThroughASmallQueueRunInPostingOrder) {
  for (const std::uint64_t limit : {0u, 1u, 3u}) {
    SCOPED_TRACE(limit);
    storages_.log->Clear();
    auto session = Open(WithQueueLimit(limit));
    session->OpenStorageItem(u"S", kStorageRoot, nullptr);
    constexpr int kBatches = 300;
    std::vector<std::string> expected;
    for (int i = 0; i < kBatches; ++i) {
      const std::string name = std::to_string(i);
      session->PostBatch(CreateAndClose(10 + i, std::u16string(name.begin(), name.end())));
      expected.push_back("Close /S/" + name);
    }
    session->PostBatch(BatchBuilder().CloseItem(kStorageRoot).Take());
    session->Close();
    EXPECT_EQ(storages_.log->LinesStartingWith("Close /S/"), expected);
  }
}

// A poster waiting for room while the worker is held is let go, never left waiting, when the held
// batch fails or another thread closes the session. A close lets the batches queued before it run
// and refuses the waiting one rather than drop it unsaid.
TEST_F(WriteSessionTest, APosterWaitingForRoomIsRefusedOnFailureOrClose) {
  struct Case {
    const char* label;
    bool fail;
  };
  const Case kCases[] = {{"failure", true}, {"close", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    storages_.log->Clear();
    auto session = Open(WithQueueLimit(2));
    session->OpenStorageItem(u"S", kStorageRoot, nullptr);
    Gate gate;
    storages_.log->SetHook([&](const std::string& line) {
      if (line != "CreateChild /S/held rank 0") return;
      gate.Wait();
      if (c.fail) throw InitError(Common::LineTag{}, kInjectedFailure);
    });
    session->PostBatch(CreateAndClose(2, u"held"));
    gate.AwaitReached();
    session->PostBatch(CreateAndClose(3, u"queued"));
    session->PostBatch(BatchBuilder().CloseItem(kStorageRoot).Take());

    Common::Error poster_error;
    std::thread poster(
        [&] { poster_error = Thrown([&] { session->PostBatch(CreateAndClose(4, u"late")); }); });
    Common::Error close_error;
    std::thread closer;
    if (c.fail) {
      gate.Open();
    } else {
      closer = std::thread([&] { close_error = Thrown([&] { session->Close(); }); });
    }
    poster.join();  // for a close, while the worker is still held
    EXPECT_EQ(poster_error.GetCode(), c.fail ? kInjectedFailure : kInvalidObjectErrorCode);
    if (c.fail) {
      EXPECT_EQ(Thrown([&] { session->Close(); }).GetCode(), kInjectedFailure);
      EXPECT_THAT(storages_.log->LinesStartingWith("Close"), IsEmpty());
    } else {
      gate.Open();
      closer.join();
      EXPECT_FALSE(close_error.HasError()) << close_error.GetCode();
      EXPECT_THAT(storages_.log->LinesStartingWith("Close"),
                  ElementsAre("Close /S/held", "Close /S/queued", "Close /S"));
    }
    storages_.log->SetHook(nullptr);
  }
}

// Roots opened on the caller's thread while the worker changes the same table.
TEST_F(WriteSessionTest, OpeningRootsWhileABatchRuns) {
  auto session = Open();
  session->OpenStorageItem(u"S", kStorageRoot, nullptr);
  constexpr std::uint64_t kRoots = 200;
  std::thread producer([&] {
    for (std::uint64_t i = 0; i < kRoots; ++i) {
      BatchBuilder batch;
      batch.CreateItem(1000 + i, kStorageRoot, u"c").CloseItem(1000 + i);
      session->PostBatch(batch.Take());
    }
  });
  for (std::uint64_t i = 0; i < kRoots; ++i) session->OpenStorageItem(u"T", 2000 + i, nullptr);
  producer.join();
  BatchBuilder closing;
  for (std::uint64_t i = 0; i < kRoots; ++i) closing.CloseItem(2000 + i);
  closing.CloseItem(kStorageRoot);
  Post(*session, closing);
  session->Close();
  EXPECT_EQ(storages_.log->LinesStartingWith("Close /T").size(), kRoots);
  EXPECT_EQ(storages_.log->LinesStartingWith("Close /S/c").size(), kRoots);
}

// A copier exists exactly when the first flag is clear and the second set; making one needs the
// data-copy settings, which these options lack.
TEST_F(WriteSessionTest, OnlyTheCopyFlagsTogetherMakeACopier) {
  struct Case {
    bool disabled;
    bool requested;
    std::uint32_t error_code;
  };
  const Case kCases[] = {
      {true, false, 0}, {false, false, 0}, {true, true, 0}, {false, true, 0xac0001}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.disabled << c.requested);
    ArchiveSessionOptions options;
    options.DataCopyDisabled = c.disabled;
    options.DataCopyRequested = c.requested;
    const Common::Error error = Thrown([&] { Open(options)->Close(); });
    EXPECT_EQ(error.GetCode(), c.error_code);
  }
}

}  // namespace
}  // namespace AppBackup
