/*
 * Runs batches of write operations through ExecuteBatch and checks the calls they make, the error
 * they end with and what they leave in the session's tables. Each test opens a root writer that
 * records into a shared log and builds its batches with BatchBuilder. The session state belongs to
 * the fixture, so a later batch in the same test finds the handles an earlier one left open.
 * Failing batches have their log checked too, because operations before the error stay carried
 * out.
 */
#include "plugin/bridge/internal/batch_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/bridge/testing/batch_builder.h"
#include "plugin/bridge/testing/recording_storages.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/protocol/testing/recording_bridge.h"

namespace AppBackup {
namespace {

using Detail::ExecuteBatch;
using Detail::WriteSessionState;
using error_testing::Thrown;
using testing::BatchBuilder;
using testing::CallLog;
using ::testing::ElementsAre;
using testing::ExpressionOf;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

constexpr std::uint64_t kRoot = 1;
constexpr std::uint32_t kExpressionError = 0x15d001f;

std::shared_ptr<PropertyMap> Properties(PropertyMap map) {
  return std::make_shared<PropertyMap>(std::move(map));
}

// A write session's tables over recording writers: storage root "/S" under handle 1.
class ExecutorTest : public ::testing::Test {
 protected:
  // The name becomes the first part of each logged path, so a child a under root S shows as /S/a.
  // With defer set, an item closed while a blob is open waits for that blob, as the last test
  // shows.
  void OpenRoot(std::uint64_t handle, const std::u16string& name, bool defer) {
    state_.InsertRoot(handle, testing::CreateRecordingItemWriter(log_, u"/" + name, blobs_), defer);
  }
  // The lines the batch adds to the log, and the error it throws (empty when none).
  Common::Error Run(BatchBuilder& batch) {
    return Thrown([&] { ExecuteBatch(state_, batch.Take()); });
  }
  Lines Logged() const { return log_->Lines(); }

  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  // Bytes written per blob, keyed by item path and blob number, such as /S#1.
  std::shared_ptr<std::map<std::string, std::string>> blobs_ =
      std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<Canceller> canceller_ = CreateStandardCanceller();
  WriteSessionState state_{canceller_, nullptr, nullptr};
};

// One batch with the complete log it must leave; error_code 0 stands for a batch that ends without
// an error.
struct ExecutorCase {
  const char* label;
  std::function<void(BatchBuilder&)> build;
  Lines lines;
  std::uint32_t error_code;
};

TEST_F(ExecutorTest, CarriesOutEachKindInOrderAndStopsAtTheFirstError) {
  const ExecutorCase kCases[] = {
      {"every kind",
       [](BatchBuilder& b) {
         // Handles and blob numbers are separate: CreateBlob(10, 2, 3) opens handle 10 for blob 3
         // of the item behind handle 2, hence /S/a#3. One UpdateItem gives three lines, properties
         // first, then the added reference, then the removal. AddItemWithBlob and AddBlob are each
         // a single call with nothing to close afterwards.
         b.CreateItem(2, kRoot, u"a", 7, 1)
             .CreateItem(3, kRoot, u"r", 7, 2, true)
             .UpdateItem(2, {{0, Properties({{"size", std::uint64_t{4}}})}},
                         {ItemUid{u"/old/x", 0, 3}}, {u"gone"})
             .CreateBlob(10, 2, 3)
             .AppendBlob(10, "abc")
             .CloseBlob(10)
             .AddItemWithBlob(11, 2, u"b", 1, "zz")
             .AddBlob(12, 2, 4, "q")
             .CloseItem(2)
             .CloseItem(3);
       },
       {"CreateChild /S/a rank 1", "CreateReferencedChild /S/r rank 2",
        "WriteProperties /S/a rank 0 size=4", "AddChildReference /S/a /old/x",
        "RemoveChild /S/a gone", "CreateBlob /S/a#3", "Write /S/a#3 abc", "CloseBlob /S/a#3",
        "AddChild /S/a/b rank 0 blob 1 zz", "WriteBlob /S/a#4 q", "Close /S/a", "Close /S/r"},
       0},
      {"mode 0 at the current position",
       [](BatchBuilder& b) {
         b.CreateBlob(10, kRoot, 1).AppendBlob(10, "ab").AppendBlob(10, "cd");
       },
       {"CreateBlob /S#1", "Write /S#1 ab", "Write /S#1 cd"},
       0},
      {"mode 0 at a position",
       [](BatchBuilder& b) {
         // An explicit position 0 is not the same as none: it adds a SetPosition call before the
         // write.
         b.CreateBlob(10, kRoot, 1).AppendBlob(10, "ab").AppendBlob(10, "X", 0);
       },
       {"CreateBlob /S#1", "Write /S#1 ab", "SetPosition /S#1 0", "Write /S#1 X"},
       0},
      {"mode 1 writes at the position",
       [](BatchBuilder& b) {
         b.CreateBlob(10, kRoot, 1).AppendBlob(10, "ZZ", 5, AppendBlobMode::kPositional);
       },
       {"CreateBlob /S#1", "PWrite /S#1 @5 ZZ"},
       0},
      {"mode 2 truncates and ignores the data",
       [](BatchBuilder& b) {
         b.CreateBlob(10, kRoot, 1).AppendBlob(10, "ignored", 1, AppendBlobMode::kTruncate);
       },
       {"CreateBlob /S#1", "Truncate /S#1 1"},
       0},
      {"mode 3 is not supported",
       [](BatchBuilder& b) {
         // The unsupported mode is found only when its operation is reached, so the blob has
         // already been created.
         b.CreateBlob(10, kRoot, 1).AppendBlob(10, "x", 0, static_cast<AppendBlobMode>(3));
       },
       {"CreateBlob /S#1"},
       0x15d0016},
      {"unknown parent handle",
       [](BatchBuilder& b) { b.CreateItem(2, kRoot, u"a").CreateItem(3, 99, u"b"); },
       {"CreateChild /S/a rank 0"},
       kExpressionError},
      {"unknown blob handle closed with commit",
       [](BatchBuilder& b) { b.CloseBlob(99); },
       {},
       kExpressionError},
      {"unknown item handle closed",
       [](BatchBuilder& b) { b.CloseItem(99); },
       {},
       kExpressionError},
      {"code 8 after the earlier operations",
       [](BatchBuilder& b) { b.CreateItem(2, kRoot, u"a").Code(8).CloseItem(2); },
       {"CreateChild /S/a rank 0"},
       0x165000F},
      {"more codes than operations",
       [](BatchBuilder& b) { b.CreateItem(2, kRoot, u"a").Code(0); },
       {"CreateChild /S/a rank 0"},
       0x15d000a},
      {"items and blobs dropped without commit",
       [](BatchBuilder& b) {
         // Without commit neither close reaches the writers, so no CloseBlob or Close line is
         // expected.
         b.CreateItem(2, kRoot, u"a").CreateBlob(10, 2, 1).CloseBlob(10, false).CloseItem(2, false);
       },
       {"CreateChild /S/a rank 0", "CreateBlob /S/a#1"},
       0},
  };
  for (const ExecutorCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // Cases reuse handles 2 and 10 and some end with them still open, so the tables, the open blob
    // count and the log start afresh each time. The root goes with the cleared table and is opened
    // again.
    log_->Clear();
    state_.opened_items.Clear();
    state_.output_streams.Clear();
    state_.open_blob_count = 0;
    OpenRoot(kRoot, u"S", false);
    BatchBuilder batch;
    c.build(batch);
    EXPECT_EQ(Run(batch).GetCode(), c.error_code);
    EXPECT_EQ(Logged(), c.lines);
  }
}

TEST_F(ExecutorTest, EmptyKindsLeaveTheContainersAlone) {
  OpenRoot(kRoot, u"S", false);
  auto batch = BatchBuilder().CreateItem(2, kRoot, u"a").AddBlob(3, kRoot, 1, "x").Take();
  // The item and the blob stay in the batch, but the kinds decide what runs, so without them
  // nothing does and no error is thrown. The one entry left in the table is the root.
  batch->kinds.clear();
  ExecuteBatch(state_, std::move(batch));
  EXPECT_THAT(Logged(), IsEmpty());
  EXPECT_EQ(state_.opened_items.Size(), 1u);
}

TEST_F(ExecutorTest, ErrorsNameTheirCause) {
  OpenRoot(kRoot, u"S", false);
  BatchBuilder unsupported;
  unsupported.Code(8);
  const Common::Error kind = Run(unsupported);
  EXPECT_EQ(kind.GetText(), u"The write operation of type '8' is not supported.");

  BatchBuilder orphan;
  orphan.CreateItem(3, 99, u"b");
  // A failed lookup reports the expression that did not hold, which tells it from other errors
  // with the same code.
  EXPECT_EQ(ExpressionOf(Run(orphan)), "it != container.end()");

  EXPECT_EQ(ExpressionOf(Thrown([&] { ExecuteBatch(state_, nullptr); })), "batch.get()");
}

TEST_F(ExecutorTest, RefusesFinishedAndCancelledSessions) {
  OpenRoot(kRoot, u"S", false);
  canceller_->Cancel();
  BatchBuilder cancelled;
  cancelled.CreateItem(2, kRoot, u"a");
  EXPECT_EQ(Run(cancelled).GetCode(), kCanceledErrorCode);

  // The canceller is still cancelled here, so the code expected below shows that a finished
  // session is reported before a cancelled one.
  state_.open = 0;
  BatchBuilder finished;
  finished.CreateItem(2, kRoot, u"a");
  EXPECT_EQ(Run(finished).GetCode(), kInvalidObjectErrorCode);
  EXPECT_THAT(Logged(), IsEmpty());
}

// Cancelled from inside a call: the operation under way completes and the next is not started.
TEST_F(ExecutorTest, ACancelDuringABatchStopsItBeforeTheNextOperation) {
  OpenRoot(kRoot, u"S", false);
  log_->SetHook([&](const std::string& line) {
    if (line.starts_with("CreateChild /S/a")) canceller_->Cancel();
  });
  BatchBuilder batch;
  batch.CreateItem(2, kRoot, u"a").CreateItem(3, kRoot, u"b");
  EXPECT_EQ(Run(batch).GetCode(), kCanceledErrorCode);
  EXPECT_THAT(Logged(), ElementsAre("CreateChild /S/a rank 0"));
}

TEST_F(ExecutorTest, AppendedDataLandsWhereTheModesSay) {
  OpenRoot(kRoot, u"S", false);
  BatchBuilder batch;
  // Step by step: hello, then J at 0 gives Jello, ! at position 1 gives J!llo, XY at 3 gives
  // J!lXY, and the cut to 4 bytes leaves J!lX.
  batch.CreateBlob(10, kRoot, 1)
      .AppendBlob(10, "hello")
      .AppendBlob(10, "J", 0)
      .AppendBlob(10, "!", ~std::uint64_t{0})
      .AppendBlob(10, "XY", 3, AppendBlobMode::kPositional)
      .AppendBlob(10, "", 4, AppendBlobMode::kTruncate)
      .CloseBlob(10);
  ASSERT_FALSE(Run(batch).HasError());
  // "!" follows "J" at the stream's own position; the positional write leaves it there.
  EXPECT_EQ(blobs_->at("/S#1"), "J!lX");
}

// What a batch leaves open is in the tables when it ends, whether it ends well or at an error, and
// the next batch carries on with it.
TEST_F(ExecutorTest, ItemsAndBlobsLeftOpenOutliveTheirBatch) {
  OpenRoot(kRoot, u"S", false);
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "ended by an error" : "ended well");
    const std::u16string name = fails ? u"f" : u"w";
    BatchBuilder first;
    first.CreateItem(2, kRoot, name).CreateBlob(10, 2, 1).AppendBlob(10, "ab");
    // Comes last, so the error strikes after the item and the blob are open and ab is written.
    if (fails) first.CloseItem(99);
    EXPECT_EQ(Run(first).HasError(), fails);
    EXPECT_EQ(state_.opened_items.Size(), 2u);
    EXPECT_TRUE(state_.opened_items.Contains(2));
    EXPECT_TRUE(state_.output_streams.Contains(10));

    BatchBuilder second;
    second.AppendBlob(10, "cd").CloseBlob(10).CloseItem(2);
    ASSERT_FALSE(Run(second).HasError());
    EXPECT_EQ(blobs_->at(fails ? "/S/f#1" : "/S/w#1"), "abcd");
    // Only the root is left, so the next round can use handles 2 and 10 again.
    EXPECT_EQ(state_.opened_items.Size(), 1u);
    EXPECT_TRUE(state_.output_streams.Empty());
    EXPECT_EQ(state_.open_blob_count, 0u);
  }
}

// An unknown handle closed without commit removes nothing and so must not count as a closed
// blob: the deferring item below still waits for the blob that is really open.
TEST_F(ExecutorTest, ClosingAnUnknownBlobKeepsPostponedItemsWaiting) {
  OpenRoot(kRoot, u"D", true);
  BatchBuilder batch;
  // Item 2 is closed while blob 10 of the root is open, so its Close is put off. Closing 99 with
  // commit would throw; without commit it passes, and the count stays at 1.
  batch.CreateItem(2, kRoot, u"a").CreateBlob(10, kRoot, 1).CloseItem(2).CloseBlob(99, false);
  ASSERT_FALSE(Run(batch).HasError());
  EXPECT_EQ(state_.open_blob_count, 1u);
  EXPECT_THAT(log_->LinesStartingWith("Close /D/a"), IsEmpty());

  BatchBuilder last;
  last.CloseBlob(10, false);  // dropped, yet no longer open
  ASSERT_FALSE(Run(last).HasError());
  EXPECT_THAT(log_->LinesStartingWith("Close "), ElementsAre("Close /D/a"));
}

}  // namespace
}  // namespace AppBackup
