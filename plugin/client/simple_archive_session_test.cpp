/*
 * Drives sessions from `CreateSimpleArchiveSession` against a `RecordingBridge`, whose text log
 * shows which operations reached the bridge and in what order. The tests open through the fixture,
 * call the session or the writers it hands out, and check log lines, thrown codes or pipeline
 * figures. Destroying a session is often the last step, because the log's final line then tells a
 * committed close ("Close commit") from a rolled-back one ("Close drop"). Several tests call
 * `GetOptions` only as a probe: it throws on a closed session but not on a cancelled one.
 */
#include "plugin/client/simple_archive_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/async/memory_pool.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_properties.h"
#include "plugin/protocol/testing/recording_bridge.h"

namespace AppBackup {
namespace {

using error_testing::ExpectThrown;
using error_testing::ThrownCode;
using testing::RecordingBridge;
using testing::TextBuffer;

constexpr std::uint32_t kWritableMode = 1;
// Unsigned 32-bit, like the expected figures; the largest product used below, 256 * kMiB =
// 268435456, fits.
constexpr std::uint32_t kMiB = 1024 * 1024;

ArchiveSessionOptions WithOptions(PropertyMap named) {
  ArchiveSessionOptions options;
  options.Options = std::make_shared<PropertyMap>(std::move(named));
  return options;
}

// root -> a (one property) with blob 7 "abc".
void WriteSmallTree(ArchiveSession& session) {
  std::unique_ptr<ItemWriter> root = session.CreateItemWriter(u"SqliteRanked", nullptr);
  std::unique_ptr<ItemWriter> child = root->CreateChild(1, ItemUid{u"a"});
  child->WriteProperties(0, std::make_shared<PropertyMap>(PropertyMap{{"n", std::uint64_t{1}}}));
  // The record brings only the identity, with a null buffer; the three bytes follow through the
  // stream.
  std::unique_ptr<OutputStream> blob = child->CreateBlob(BlobRecord{BlockInfo{7, 0}, nullptr});
  blob->Write(TextBuffer("abc"));
  blob->Close();
  // The child closes before the root, and both before the caller closes the session, which refuses
  // to close while an item is open.
  child->Close();
  root->Close();
}

class SimpleArchiveSessionTest : public ::testing::Test {
 protected:
  // Reads `bridge_` and `outer_` at the time of the call, so a test may replace either one and
  // open again. The default options hold an empty map, not a null one.
  std::unique_ptr<ArchiveSession> Open(std::uint32_t mode = kWritableMode,
                                       const ArchiveSessionOptions& options = WithOptions({})) {
    return CreateSimpleArchiveSession(bridge_, u"stream", mode, options, outer_);
  }

  std::shared_ptr<RecordingBridge> bridge_ = std::make_shared<RecordingBridge>();
  std::shared_ptr<Canceller> outer_ = CreateStandardCanceller();
};

TEST_F(SimpleArchiveSessionTest, WritesATreeAndCommitsOnClose) {
  std::unique_ptr<ArchiveSession> session = Open();
  WriteSmallTree(*session);
  session->Close();
  // Items and blobs draw their handles from one sequence: the root is 1, child "a" is 2 and the
  // blob is 3. "abc" therefore arrives as 3 bytes at offset 0 of blob 3.
  EXPECT_EQ(bridge_->Log(),
            (std::vector<std::string>{"Open stream 1", "OpenStorageItem SqliteRanked 1",
                                      "CreateItem 2 1 rank 1 a", "WriteProperties 2 rank 0 keys 1",
                                      "CreateBlob 3 2 tag 7", "AppendBlob 3 mode 0 at 0 size 3",
                                      "CloseBlob 3 commit", "CloseItem 2 commit",
                                      "CloseItem 1 commit", "Close commit"}));
  // A session closed with success must not close the bridge again when destroyed, so the last line
  // stays as it was.
  session.reset();
  EXPECT_EQ(bridge_->Log().back(), "Close commit");
}

TEST_F(SimpleArchiveSessionTest, TheItemWriterRunsThePipelineUntilClose) {
  std::unique_ptr<ArchiveSession> session = Open();
  Concurrency::DataProcessing::Environment* pipeline = session->GetPipeline();
  EXPECT_EQ(session->GetPipeline(), pipeline);
  // Asking for the pipeline builds it but does not start its workflow; creating the item writer
  // does.
  EXPECT_FALSE(pipeline->workflow->IsRunning());
  std::unique_ptr<ItemWriter> root = session->CreateItemWriter(u"SqliteRanked", nullptr);
  EXPECT_TRUE(pipeline->workflow->IsRunning());
  root->Close();
  session->Close();
  // The raw pointer is read after `Close`, so the pipeline has to live as long as the session
  // object, not just until the close.
  EXPECT_FALSE(pipeline->workflow->IsRunning());
}

TEST_F(SimpleArchiveSessionTest, AWorkflowThatEndedInErrorFailsCloseAndKeepsTheSessionOpen) {
  std::unique_ptr<ArchiveSession> session = Open();
  std::unique_ptr<ItemWriter> root = session->CreateItemWriter(u"SqliteRanked", nullptr);
  // With no item left open, the ended workflow is the only thing that can make the close fail.
  root->Close();
  session->GetPipeline()->workflow->Terminate(
      InitError(TARVO_ERROR_SITE_AT(0x11, "Worker", 1), 0x15D0777));
  EXPECT_EQ(ThrownCode([&] { session->Close(); }), 0x15D0777u);
  // `GetOptions` refuses a closed session, so its success shows that the failed close left this
  // one open.
  EXPECT_NO_THROW(session->GetOptions());
  session.reset();
  EXPECT_EQ(bridge_->Log().back(), "Close drop");
}

TEST_F(SimpleArchiveSessionTest, ModesWithoutLowBitsAreReadOnly) {
  // 0x80000000 & 0x7FFFFFFF is 0, so the second mode is as read-only as the first.
  for (const std::uint32_t mode : {0u, 0x80000000u}) {
    SCOPED_TRACE(mode);
    bridge_ = std::make_shared<RecordingBridge>();
    std::unique_ptr<ArchiveSession> session = Open(mode);
    const Common::Error error =
        ExpectThrown([&] { session->CreateItemWriter(u"SqliteRanked", {}); });
    EXPECT_EQ(error.GetCode(), kReadOnlyArchiveErrorCode);
    session->Close();
    // The bridge receives the mode with its top bit intact: the second round logs "Open stream
    // 2147483648". A read-only session still closes committed.
    EXPECT_EQ(bridge_->Log(),
              (std::vector<std::string>{"Open stream " + std::to_string(mode), "Close commit"}));
  }
}

// Out-of-range figures are pulled into range instead of being refused: percentage 0 becomes 5, 150
// becomes 100, and a maximum of 1 MiB becomes 10 MiB while a minimum of 1 MiB stands. The value
// 150 is given as text to show that numeric strings are converted too.
TEST_F(SimpleArchiveSessionTest, PipelineOptionsAndTheirClamps) {
  struct Case {
    const char* label;
    ArchiveSessionOptions options;
    std::uint32_t block_size, percentage, minimum, maximum;
  } cases[] = {
      {"no options map", ArchiveSessionOptions{}, 262144, 50, 64 * kMiB, 256 * kMiB},
      {"empty map", WithOptions({}), 262144, 50, 64 * kMiB, 256 * kMiB},
      {"percentage 0", WithOptions({{kPipelineLimitPercentageOption, std::uint64_t{0}}}), 262144, 5,
       64 * kMiB, 256 * kMiB},
      {"percentage 150", WithOptions({{kPipelineLimitPercentageOption, std::string("150")}}),
       262144, 100, 64 * kMiB, 256 * kMiB},
      {"maximum 1 MiB",
       WithOptions({{kPipelineMaxMemoryLimitOption, std::uint64_t{kMiB}},
                    {kPipelineMinMemoryLimitOption, std::uint64_t{kMiB}},
                    {kPipelineBlockSizeOption, std::uint64_t{65536}}}),
       65536, 50, kMiB, 10 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one bridge, which is harmless here because its log is not examined.
    std::unique_ptr<ArchiveSession> session = Open(kWritableMode, c.options);
    Concurrency::DataProcessing::Environment* pipeline = session->GetPipeline();
    EXPECT_EQ(pipeline->block_size, c.block_size);
    const Concurrency::MemoryPoolFigures figures =
        Concurrency::TEST_GetMemoryPoolFigures(*pipeline->memory_pool);
    EXPECT_EQ(figures.percentage, c.percentage);
    EXPECT_EQ(figures.Minimum, c.minimum);
    EXPECT_EQ(figures.Maximum, c.maximum);
  }
}

TEST_F(SimpleArchiveSessionTest, APipelineThatFailsToBuildFailsForGood) {
  // "many" is no number, yet opening succeeds: the pipeline options are converted only when the
  // pipeline is first needed.
  std::unique_ptr<ArchiveSession> session =
      Open(kWritableMode, WithOptions({{kPipelineBlockSizeOption, std::string("many")}}));
  const std::uint32_t code = ThrownCode([&] { session->GetPipeline(); });
  EXPECT_NE(code, 0u);
  // The failure is kept, so a second request gives the same code. `CreateItemWriter` needs the
  // pipeline and fails with it as well.
  EXPECT_EQ(ThrownCode([&] { session->GetPipeline(); }), code);
  EXPECT_EQ(ThrownCode([&] { session->CreateItemWriter(u"SqliteRanked", {}); }), code);
  // Closing does not need a pipeline, so it succeeds though none could be built.
  session->Close();
}

TEST_F(SimpleArchiveSessionTest, FrameAndBatchOptionsReachReadersAndTheWriteSession) {
  bridge_->ServeFrames({});
  std::unique_ptr<ArchiveSession> defaults = Open();
  defaults->SelectItems(ItemSelection{});
  WriteSmallTree(*defaults);
  defaults->Close();
  // Without options a frame asks for at most 1000 items, and the whole small tree travels in a
  // single post.
  EXPECT_EQ(bridge_->Count("ReadNextFrame 1 max 1000"), 1u);
  EXPECT_EQ(bridge_->PostCount(), 1u);

  // A new bridge starts both counts from zero, so the figures of the first session cannot leak
  // into the second.
  bridge_ = std::make_shared<RecordingBridge>();
  bridge_->ServeFrames({});
  std::unique_ptr<ArchiveSession> small =
      Open(kWritableMode, WithOptions({{kRestoreItemsFrameSizeOption, std::uint64_t{5}},
                                       {kBackupBatchSizeLimitOption, std::uint64_t{1}}}));
  small->SelectItems(ItemSelection{});
  WriteSmallTree(*small);
  small->Close();
  EXPECT_EQ(bridge_->Count("ReadNextFrame 1 max 5"), 1u);
  // With a batch limit of 1 the same tree no longer fits into one post.
  EXPECT_GT(bridge_->PostCount(), 1u);

  // Only the low 32 bits count: 2^32 is a frame of 0.
  std::unique_ptr<ArchiveSession> zero =
      Open(kWritableMode, WithOptions({{kRestoreItemsFrameSizeOption, std::uint64_t{1} << 32}}));
  // Opening accepts the value; the error appears only once a selection needs the frame size.
  EXPECT_EQ(ThrownCode([&] { zero->SelectItems(ItemSelection{}); }),
            kLoaderFrameNotPositiveErrorCode);
}

TEST_F(SimpleArchiveSessionTest, AClosedSessionRefusesAllButCancelAndStorageInfo) {
  std::unique_ptr<ArchiveSession> session = Open();
  session->Close();
  const std::vector<std::function<void()>> refused = {
      [&] { session->Close(); },
      [&] { session->SelectItems(ItemSelection{}); },
      [&] { session->CreateItemWriter(u"SqliteRanked", {}); },
      [&] { session->GetOptions(); },
      [&] { session->GetPipeline(); },
      [&] { session->SetWriteSpeed(1); },
  };
  // The refused calls have no names, so a failure prints the index into the list above: 0 is
  // `Close`, 5 is `SetWriteSpeed`.
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(ThrownCode(refused[i]), kInvalidObjectErrorCode) << "call " << i;
  }
  EXPECT_NO_THROW(session->Cancel());
  EXPECT_EQ(session->GetSingleStorageInfo(), nullptr);
}

TEST_F(SimpleArchiveSessionTest, CloseWithAnOpenItemFailsAndKeepsTheSessionActive) {
  std::unique_ptr<ArchiveSession> session = Open();
  std::unique_ptr<ItemWriter> root = session->CreateItemWriter(u"SqliteRanked", nullptr);
  EXPECT_NE(ThrownCode([&] { session->Close(); }), 0u);
  EXPECT_NO_THROW(session->GetOptions());
  // Once the item is closed the same session can be closed and committed, so the first attempt
  // must have changed nothing for good.
  root->Close();
  session->Close();
  EXPECT_EQ(bridge_->Log().back(), "Close commit");
}

TEST_F(SimpleArchiveSessionTest, ACancelledSessionIsRolledBackWhenDestroyed) {
  std::unique_ptr<ArchiveSession> session = Open();
  session->Cancel();
  // Cancelled is not closed: `GetOptions` and `GetPipeline` still answer, while `Close` and
  // `CreateItemWriter` report the cancellation.
  EXPECT_NO_THROW(session->GetOptions());
  EXPECT_NE(session->GetPipeline(), nullptr);
  EXPECT_EQ(ThrownCode([&] { session->Close(); }), kCanceledErrorCode);
  EXPECT_EQ(ThrownCode([&] { session->CreateItemWriter(u"SqliteRanked", {}); }),
            kCanceledErrorCode);
  session.reset();
  // The refused writer left no "OpenStorageItem" line, and the refused close left the session
  // active, so that its destruction logs "Close drop".
  EXPECT_EQ(bridge_->Log(), (std::vector<std::string>{"Open stream 1", "Cancel", "Close drop"}));
}

TEST_F(SimpleArchiveSessionTest, TheOuterCancellerReachesTheSessionOnlyWhileItLives) {
  std::unique_ptr<ArchiveSession> session = Open();
  std::unique_ptr<ItemWriter> root = session->CreateItemWriter(u"SqliteRanked", nullptr);
  outer_->Cancel();
  EXPECT_EQ(ThrownCode([&] { session->SelectItems(ItemSelection{}); }), kCanceledErrorCode);
  // The cancellation also reaches writers handed out before it.
  EXPECT_EQ(ThrownCode([&] { root->CreateChild(0, ItemUid{u"a"}); }), kCanceledErrorCode);
  root.reset();
  session.reset();
  EXPECT_EQ(bridge_->Count("Cancel"), 1u);

  // The first canceller is already cancelled, so the second half needs a new one to open a live
  // session.
  outer_ = CreateStandardCanceller();
  Open().reset();
  const std::size_t lines = bridge_->Log().size();
  // The session is gone by now, so this cancel must find nothing to forward: the log keeps its
  // length.
  outer_->Cancel();
  EXPECT_EQ(bridge_->Log().size(), lines);
}

TEST_F(SimpleArchiveSessionTest, AFailedOpenLeavesTheBridgeAloneAndTheOuterCancellerHarmless) {
  // This `Open` throws without logging, so an empty log at the end proves that neither a close nor
  // a cancel reached a bridge that was never opened.
  class FailingOpen : public RecordingBridge {
   public:
    void Open(const std::u16string&, std::uint32_t, ArchiveSessionOptions&) override {
      throw InitError(TARVO_ERROR_SITE_AT(0x12, "Open", 1), 0x15D0888);
    }
  };
  bridge_ = std::make_shared<FailingOpen>();
  EXPECT_EQ(ThrownCode([&] { Open(); }), 0x15D0888u);
  outer_->Cancel();
  EXPECT_TRUE(bridge_->Log().empty());
}

// An outer cancel may arrive on another thread while the session closes and goes.
TEST_F(SimpleArchiveSessionTest, AnOuterCancelRacingCloseAndDestruction) {
  // Repeated because each round can interleave the two threads differently.
  for (int round = 0; round < 50; ++round) {
    outer_ = CreateStandardCanceller();
    bridge_ = std::make_shared<RecordingBridge>();
    std::unique_ptr<ArchiveSession> session = Open();
    WriteSmallTree(*session);
    // Holds the thread back until it is released just before `Close`, which brings the cancel near
    // the close.
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go) std::this_thread::yield();
      outer_->Cancel();
    });
    go = true;
    // Closed, or cancelled (directly, or as the cause of a frame task's failure).
    const std::vector<std::uint32_t> codes =
        error_testing::ChainCodes(error_testing::Thrown([&] { session->Close(); }));
    EXPECT_TRUE(codes.empty() ||
                std::find(codes.begin(), codes.end(), kCanceledErrorCode) != codes.end());
    // Runs before the join, so the cancel may also land in the middle of the destruction.
    session.reset();
    // Either way the bridge is closed exactly once: committed if `Close` succeeded, otherwise by
    // the rollback on destruction.
    EXPECT_EQ(bridge_->Count("Close "), 1u);
    EXPECT_EQ(bridge_->Count("Close commit"), codes.empty() ? 1u : 0u);
    // The thread uses `outer_` and `go` by reference, so it must end before the next round
    // replaces the one and the scope destroys the other.
    canceller.join();
  }
}

}  // namespace
}  // namespace AppBackup
