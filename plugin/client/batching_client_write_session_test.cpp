/*
 * Drives the batching write session against a bridge that records what it is sent, and compares
 * frames, log lines and blob data with what the calls should produce. Handles are predictable,
 * since the root gets 1 and later items and blobs count up from 2, so expected lines spell them
 * out. Closing the bridge's gate holds posts back, which lets tests fill the queues and the blob
 * budget; worker errors are made with `FailPostsFrom`. Expected sizes, limits and counts depend on
 * each other, so a change to the size estimates reaches several tests.
 */
#include "plugin/client/batching_client_write_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin/client/client_blob_output_stream.h"
#include "plugin/client/internal/operation_sizes.h"
#include "plugin/client/simple_item_writer.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/text/guid.h"
#include "plugin/foundation/threads/canceller.h"
#include "plugin/protocol/testing/recording_bridge.h"

namespace AppBackup {
namespace {

using error_testing::ChainCodes;
using error_testing::ExpectThrown;
using testing::ExpressionOf;
using testing::RecordingBridge;
using testing::TextBuffer;

// Chosen by the test, so that finding it in an error chain proves the bridge's failure got through
// to the caller.
constexpr std::uint32_t kBridgeErrorCode = 0x15d0777;
constexpr std::uint64_t kTestSite = 0x6A2F0C9E41D7B853;

// Only the length matters to the estimates, so the content is filler.
std::shared_ptr<Buffer> Bytes(std::size_t size) {
  return std::shared_ptr<Buffer>(TextBuffer(std::string(size, 'x')));
}

PropertyMapHolder Map(PropertyMap map) { return std::make_shared<PropertyMap>(std::move(map)); }

// The expected values are written as sums of a fixed part and the contents. Text counts two bytes
// per UTF-16 unit, so the uid `abcd` adds 8 to the 60 of a `CreateItem`. An update with one flag
// comes to 82, a figure the frame tests below build on.
TEST(BatchingClientWriteSession, OperationSizesFollowTheirContents) {
  UpdateItemOperation one_flag{1, {{0, Map({{"f", true}})}}, {}, {}};
  UpdateItemOperation every_kind{1,
                                 {{0, Map({{"n", std::uint64_t{1}},
                                           {"u", std::u16string(u"abc")},
                                           {"b", PropertyBytes{1, 2, 3, 4}},
                                           {"g", Common::Guid{}},
                                           {"s", std::string("hello")}})},
                                  {1, nullptr}},
                                 {ItemUid{u"ref"}},
                                 {u"gone"}};
  AddItemOperation plain_item{};
  AddItemOperation item_with_blob{};
  // The blob adds its own 32 and its data to the item's 140: 140 + 32 + 100 = 272.
  item_with_blob.blob = AddBlobOperation{2, 2, {}, Bytes(100)};
  const struct {
    const char* name;
    std::uint64_t size;
    std::uint64_t expected;
  } cases[] = {
      {"CreateItem", Detail::EstimateSize(CreateItemOperation{2, 1, 0, ItemUid{u"abcd"}, false}),
       60 + 8},
      {"UpdateItem with one flag", Detail::EstimateSize(one_flag), 56 + 24 + 1 + 1},
      // 56, then 24 + (1+8) + (1+6) + (1+4) + (1+16) + (1+5) for rank 0, 24 for the null map,
      // 36 + 6 for the reference and 8 for the removed child.
      {"UpdateItem of every kind", Detail::EstimateSize(every_kind),
       56 + (24 + 9 + 7 + 5 + 17 + 6) + 24 + 42 + 8},
      {"CloseItem", Detail::EstimateSize(CloseItemOperation{}), 12},
      {"AddItem", Detail::EstimateSize(plain_item), 140},
      {"AddItem with a blob", Detail::EstimateSize(item_with_blob), 172 + 100},
      {"CreateBlob", Detail::EstimateSize(CreateBlobOperation{}), 24},
      {"AppendBlob", Detail::EstimateSize(AppendBlobOperation{1, Bytes(10), 0, {}}), 28 + 10},
      {"a truncation", Detail::EstimateSize(AppendBlobOperation{1, nullptr, 5, {}}), 28},
      {"CloseBlob", Detail::EstimateSize(CloseBlobOperation{}), 12},
      {"AddBlob", Detail::EstimateSize(AddBlobOperation{1, 1, {}, Bytes(7)}), 32 + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.size, c.expected);
  }
}

// Counts operations per posted frame. Opening a storage does not show up here, because it reaches
// the bridge outside the frames.
std::vector<std::size_t> FrameLengths(const RecordingBridge& bridge) {
  std::vector<std::size_t> lengths;
  for (const auto& frame : bridge.Frames()) lengths.push_back(frame.size());
  return lengths;
}

// Covers both limits one at a time, then the two borders: a session with nothing to post and a
// frame queue asked to have no places.
TEST(BatchingClientWriteSession, FramesAreCutAtTheLimitsAndNeverEmpty) {
  {
    SCOPED_TRACE("a limit of one byte cuts after every operation that tests it");
    auto bridge = std::make_shared<RecordingBridge>();
    auto session = CreateBatchingClientWriteSession(bridge, 16, 1);
    const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
    const std::uint64_t child = session->CreateItem(root, 0, ItemUid{u"a"}, false);
    session->CloseItem(child, false);  // an uncommitted close never cuts by itself
    session->CloseItem(root, true);
    session->Close();
    // The dropped close of 2 leaves its frame open and the committed close of 1 joins it, so three
    // operations make two frames.
    EXPECT_EQ(bridge->Frames(),
              (std::vector<std::vector<std::string>>{{"CreateItem 2 1 rank 0 a"},
                                                     {"CloseItem 2 drop", "CloseItem 1 commit"}}));
  }
  {
    SCOPED_TRACE("the estimate reaching the limit cuts the frame");
    auto bridge = std::make_shared<RecordingBridge>();
    auto session = CreateBatchingClientWriteSession(bridge, 16, 160);
    const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
    // 82 bytes each: the second of each pair reaches 164.
    for (int i = 0; i < 5; ++i) session->WriteProperties(root, 0, Map({{"k", true}}));
    session->CloseItem(root, true);
    session->Close();
    // Updates one and two fill a frame, as do three and four. The fifth and the root's close reach
    // only 82 + 12 = 94 bytes and go out with `Close`.
    EXPECT_EQ(FrameLengths(*bridge), (std::vector<std::size_t>{2, 2, 2}));
  }
  {
    SCOPED_TRACE("the 4096th operation cuts the frame however small it is");
    auto bridge = std::make_shared<RecordingBridge>();
    // The byte limit is far out of reach, as 4096 updates of 82 bytes come to 335,872, so only the
    // operation count can cut.
    auto session = CreateBatchingClientWriteSession(bridge, 16, 1ULL << 40);
    const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
    for (int i = 0; i < 4097; ++i) session->WriteProperties(root, 0, Map({{"k", true}}));
    session->CloseItem(root, true);
    session->Close();
    // The 4097th update and the root's close make up the second frame.
    EXPECT_EQ(FrameLengths(*bridge), (std::vector<std::size_t>{4096, 2}));
  }
  {
    SCOPED_TRACE("a session without operations posts nothing");
    auto bridge = std::make_shared<RecordingBridge>();
    CreateBatchingClientWriteSession(bridge, 16, 1)->Close();
    EXPECT_EQ(bridge->PostCount(), 0u);
  }
  {
    SCOPED_TRACE("a queue limit of 0 still takes frames");
    auto bridge = std::make_shared<RecordingBridge>();
    auto session = CreateBatchingClientWriteSession(bridge, 0, 1);
    const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
    for (int i = 0; i < 5; ++i) session->WriteProperties(root, 0, Map({{"k", true}}));
    session->CloseItem(root, true);
    session->Close();
    // Five updates and the root's close, each cut into a frame of its own by the limit of one
    // byte.
    EXPECT_EQ(bridge->PostCount(), 6u);
  }
}

// The bridge fails on the frame worker, away from any caller, so the test has to wait until the
// error has come back to the session.
TEST(BatchingClientWriteSession, AFailedPostIsThrownByTheNextCallAndByClose) {
  auto bridge = std::make_shared<RecordingBridge>();
  bridge->FailPostsFrom(1, InitErrorWithAnsiMessage(TARVO_ERROR_SITE(kTestSite), kBridgeErrorCode,
                                                    "storage is gone"));
  auto session = CreateBatchingClientWriteSession(bridge, 16, 1);
  const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
  session->WriteProperties(root, 0, Map({{"k", true}}));
  // Shows only that the post was made; the session may record its failure a little later, hence
  // the retries below.
  ASSERT_TRUE(bridge->WaitForPosts(1));
  Common::Error error;
  // Tries for about five seconds at most, 1000 attempts 5 ms apart, and stops at the first call
  // that throws.
  for (int attempt = 0; attempt < 1000 && !error.HasError(); ++attempt) {
    error = error_testing::Thrown([&] { session->WriteProperties(root, 0, Map({{"k", true}})); });
    if (!error.HasError()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Searches the whole chain, because the bridge's error may be the cause of the one thrown.
  auto has_bridge_code = [](const Common::Error& e) {
    const auto codes = ChainCodes(e);
    return std::find(codes.begin(), codes.end(), kBridgeErrorCode) != codes.end();
  };
  EXPECT_TRUE(has_bridge_code(error));
  // A second and a third call still see the failure: throwing it once does not use it up.
  EXPECT_TRUE(has_bridge_code(ExpectThrown([&] { session->CloseItem(root, true); })));
  EXPECT_TRUE(has_bridge_code(ExpectThrown([&] { session->Close(); })));
}

// The root and the blob are opened before the cancel, so the later calls use valid handles and can
// fail for no reason but the cancel.
TEST(BatchingClientWriteSession, CancelFailsEveryLaterCall) {
  auto bridge = std::make_shared<RecordingBridge>();
  auto session = CreateBatchingClientWriteSession(bridge, 16, 1 << 20);
  const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
  const std::uint64_t blob = session->CreateBlob(root, BlockInfo{1, 0});
  session->Cancel();
  const std::function<void()> calls[] = {
      [&] { session->CreateItem(root, 0, ItemUid{u"a"}, false); },
      [&] {
        session->WriteProperties(root, 0, Map({{"k", true}}));
      },
      [&] { session->AppendBlob(blob, 0, TextBuffer("a"), true); },
      [&] { session->CloseBlob(blob, true); },
      [&] { session->CloseItem(root, true); },
      [&] { session->Close(); },
  };
  for (const auto& call : calls) EXPECT_EQ(ExpectThrown(call).GetCode(), kCanceledErrorCode);
  // The frame limit of 1 MiB is never reached, so no frame had gone out before the cancel either.
  EXPECT_EQ(bridge->PostCount(), 0u);
}

// A cancel that drops the last frame while Close waits for it must not leave Close waiting.
TEST(BatchingClientWriteSession, ACancelRacingCloseEndsIt) {
  // The order of the two threads is left to chance, so the race is run a hundred times to meet
  // different interleavings.
  for (int round = 0; round < 100; ++round) {
    auto session =
        CreateBatchingClientWriteSession(std::make_shared<RecordingBridge>(), 16, 1 << 20);
    auto root = CreateSimpleItemWriter(session, u"S", nullptr, 1);
    root->CreateChild(0, ItemUid{u"a"})->Close();
    root->Close();
    // Holds the second thread back until this one is about to call `Close`, so that starting the
    // thread does not decide the race.
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go) std::this_thread::yield();
      session->Cancel();
    });
    go = true;
    // Closed, or cancelled (directly, or as the cause of a frame task's failure).
    const std::vector<std::uint32_t> codes =
        ChainCodes(error_testing::Thrown([&] { session->Close(); }));
    // Either outcome is right. What the test guards is that `Close` returns at all, since a hang
    // would keep this line from being reached.
    EXPECT_TRUE(codes.empty() ||
                std::find(codes.begin(), codes.end(), kCanceledErrorCode) != codes.end());
    canceller.join();
  }
}

TEST(BatchingClientWriteSession, DestroyingWithoutClosePostsNothing) {
  auto bridge = std::make_shared<RecordingBridge>();
  {
    // The writers and the stream are declared after the session, so they are destroyed first and
    // without a close, while the blob is still open.
    auto session = CreateBatchingClientWriteSession(bridge, 16, 1 << 20);
    auto root = CreateSimpleItemWriter(session, u"S", nullptr, 1);
    auto child = root->CreateChild(0, ItemUid{u"a"});
    auto stream = child->CreateBlob(BlobRecord{BlockInfo{1, 0}, nullptr});
    stream->Write(TextBuffer("data"));
  }
  EXPECT_EQ(bridge->PostCount(), 0u);
  // Opening the storage goes straight to the bridge, so it is logged although the item, the blob
  // and its data are lost.
  EXPECT_EQ(bridge->Log(), (std::vector<std::string>{"OpenStorageItem S 1"}));
  SCOPED_TRACE("an item closed while its child is open");
  auto gated = std::make_shared<RecordingBridge>();
  {
    auto session = CreateBatchingClientWriteSession(gated, 16, 1 << 20);
    const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
    session->CreateItem(root, 0, ItemUid{u"a"}, false);
    // This close is held back by the open child. Tearing the session down must discard it, not let
    // it go through to a frame.
    session->CloseItem(root, true);
  }
  EXPECT_EQ(gated->PostCount(), 0u);
}

// A refused `Close` must leave the session as it was, while a successful one ends it for good.
TEST(BatchingClientWriteSession, CloseRefusesWhatIsLeftOpenAndASecondClose) {
  {
    SCOPED_TRACE("an item left open");
    auto bridge = std::make_shared<RecordingBridge>();
    auto session = CreateBatchingClientWriteSession(bridge, 16, 1 << 20);
    session->OpenStorageItem(u"S", nullptr);
    // The expression names the check that refused, which tells this case from the one below.
    EXPECT_EQ(ExpressionOf(ExpectThrown([&] { session->Close(); })), "ItemClosings.empty()");
  }
  {
    SCOPED_TRACE("a blob left open while a later blob waits behind it");
    auto bridge = std::make_shared<RecordingBridge>();
    auto session = CreateBatchingClientWriteSession(bridge, 16, 1 << 20);
    const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
    const std::uint64_t first = session->CreateBlob(root, BlockInfo{1, 0});
    const std::uint64_t second = session->CreateBlob(root, BlockInfo{2, 0});
    session->CloseBlob(second, true);
    session->CloseItem(root, true);
    // The root's close is held back as well, but the open blob is what gets reported. The second
    // blob is closed and merely waits its turn behind the first.
    EXPECT_EQ(ExpressionOf(ExpectThrown([&] { session->Close(); })), "CurrentBlob.IsNull()");
    // The session stays usable: closing the blob lets Close finish.
    session->CloseBlob(first, true);
    session->Close();
    // Closing the first blob lets the second through, and only then can the root close, so its
    // line comes last.
    EXPECT_EQ(bridge->Log().back(), "CloseItem 1 commit");
    // Once closed, the session answers with the invalid-object code, for a second `Close` as for
    // any new work.
    EXPECT_EQ(ExpectThrown([&] { session->Close(); }).GetCode(), kInvalidObjectErrorCode);
    EXPECT_EQ(ExpectThrown([&] { session->OpenStorageItem(u"S", nullptr); }).GetCode(),
              kInvalidObjectErrorCode);
  }
}

// One thread holds two blobs, of which only the first is current. Sleeping for room would never
// end, since the only thread that could close the first blob is the one asleep.
TEST(BatchingClientWriteSession, ACallerWaitingOnTheBlobItKeepsOpenFails) {
  auto bridge = std::make_shared<RecordingBridge>();
  // A budget of 100 bytes: one frame of 100 bytes.
  auto session = CreateBatchingClientWriteSession(bridge, 1, 100);
  const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
  auto held = CreateClientBlobOutputStream(session, session->CreateBlob(root, BlockInfo{1, 0}));
  auto later = CreateClientBlobOutputStream(session, session->CreateBlob(root, BlockInfo{2, 0}));
  later->Write(TextBuffer(std::string(60, 'b')));  // admitted: nothing else pending
  // The first write counts 28 + 60 = 88 bytes. A second would bring the total to 176, over the
  // budget of 100, and room can come only from closing `held`.
  const Common::Error error = ExpectThrown([&] { later->Write(TextBuffer(std::string(60, 'b'))); });
  EXPECT_EQ(error.GetCode(), kBlobHeldOpenErrorCode);
  // The current blob's own writes still pass, and closing it lets the later blob go on.
  held->Write(TextBuffer(std::string(200, 'a')));
  held->Close();
  later->Write(TextBuffer(std::string(60, 'b')));
  later->Close();
  session->CloseItem(root, true);
  session->Close();
  const auto data = bridge->BlobData();
  EXPECT_EQ(data.at(2), std::string(200, 'a'));
  // 120 bytes are the first write and the one after `held` closed, so the refused write left
  // nothing behind.
  EXPECT_EQ(data.at(3), std::string(120, 'b'));
}

// Here the waiting thread holds no blob open, so it sleeps until the bridge takes frames again,
// and no data may be lost or reordered by that.
TEST(BatchingClientWriteSession, CallersWaitForTheBudgetUntilFramesDrain) {
  auto bridge = std::make_shared<RecordingBridge>();
  bridge->CloseGate();
  auto session = CreateBatchingClientWriteSession(bridge, 1, 256);
  const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      // Each blob counts 32 bytes and one or two digits. Seven of 33 bytes make 231 and the eighth
      // would exceed 256.
      BlobRecord blob{BlockInfo{1, 0}, std::shared_ptr<Buffer>(TextBuffer(std::to_string(i)))};
      session->AddBlob(root, blob);
      ++written;
    }
  });
  // With the bridge held, the budget (one frame in the queue, one being posted, 256 bytes
  // admitted) stops the writer long before its hundredth blob.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A slow machine only makes this number smaller, so the fixed sleep above cannot cause a false
  // failure.
  EXPECT_LT(written.load(), 100);
  bridge->OpenGate();
  writer.join();
  session->CloseItem(root, true);
  session->Close();
  const auto data = bridge->BlobData();
  ASSERT_EQ(data.size(), 100u);
  // The root has handle 1 and a single thread adds the blobs, so blob `i` has handle `i + 2`.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(data.at(i + 2), std::to_string(i));
}

// While the bridge holds its posts, the frame queue fills and the worker's run waits behind it;
// a caller then waits once enough operations are queued, instead of queueing the whole tree.
TEST(BatchingClientWriteSession, CallersWaitWhileTheOperationQueueIsFull) {
  constexpr int kUpdates = 100'000;  // beyond the operations the session queues
  auto bridge = std::make_shared<RecordingBridge>();
  bridge->CloseGate();
  // An update counts 56 + 24 + 1 + 8 = 89 bytes, so frames here are cut at 4096 operations, about
  // 364 KB, and not by the 1 MiB limit. Updates carry no blob data, so the blob budget does not
  // stop the writer.
  auto session = CreateBatchingClientWriteSession(bridge, 1, 1 << 20);
  const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kUpdates; ++i) {
      session->WriteProperties(root, 0, Map({{"i", std::uint64_t(i)}}));
      ++written;
    }
  });
  // Until the writer stops getting on, or is through.
  for (int seen = -1, deadline = 0; deadline < 100 && seen != written.load(); ++deadline) {
    // The writer counts as stopped once its count stays the same over 100 ms; the loop gives up
    // after 100 rounds, about ten seconds.
    seen = written.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(written.load(), kUpdates);
  bridge->OpenGate();
  writer.join();
  session->CloseItem(root, true);
  session->Close();
  const std::vector<std::string> log = bridge->Log();
  // The two extra lines are the opening of the storage and the close of the root.
  ASSERT_EQ(log.size(), kUpdates + 2u);
  EXPECT_EQ(log.back(), "CloseItem 1 commit");
}

// Operations made while earlier ones wait behind a full frame queue, or while those are still
// being drained, queue behind them: the log keeps the calls' order.
TEST(BatchingClientWriteSession, OperationsAfterWaitingOnesKeepTheirOrder) {
  constexpr int kItems = 12;
  auto bridge = std::make_shared<RecordingBridge>();
  bridge->CloseGate();
  // Frames of one operation and one place in the frame queue: the third operation waits.
  auto session = CreateBatchingClientWriteSession(bridge, 1, 1);
  const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
  std::vector<std::uint64_t> items;
  // The gate is opened by this same thread, so the twelve operations of the first six items must
  // fit in the queues; with more than fit, the loop would wait on itself.
  for (int i = 0; i < kItems; ++i) {
    // The second half races the drain of the first.
    if (i == kItems / 2) bridge->OpenGate();
    items.push_back(session->CreateItem(root, 0, ItemUid{std::u16string(1, u'a' + i)}, false));
    session->WriteProperties(items.back(), 0, Map({{"i", std::uint64_t(i)}}));
  }
  // These closes go in while earlier operations may still be draining, and must line up behind
  // them too.
  for (const std::uint64_t item : items) session->CloseItem(item, true);
  session->CloseItem(root, true);
  session->Close();
  std::vector<std::string> expected{"OpenStorageItem S 1"};
  for (int i = 0; i < kItems; ++i) {
    const std::string item = std::to_string(items[i]);
    expected.push_back("CreateItem " + item + " 1 rank 0 " + std::string(1, char('a' + i)));
    expected.push_back("WriteProperties " + item + " rank 0 keys 1");
  }
  for (const std::uint64_t item : items) {
    expected.push_back("CloseItem " + std::to_string(item) + " commit");
  }
  expected.push_back("CloseItem 1 commit");
  EXPECT_EQ(bridge->Log(), expected);
}

// A tree of root (1), a (2) and a's child b (3), with a blob (4) on a or b, closed in each order:
// every item closes after its children and blobs, whichever was closed first.
TEST(BatchingClientWriteSession, AnItemClosesAfterItsChildrenAndBlobsInAnyCloseOrder) {
  // `blob_owner` is a handle known in advance, 2 for `a` and 3 for `b`. `tail` leaves out the
  // lines that open the storage and create the two items, which are the same in each case.
  struct Case {
    const char* name;
    std::uint64_t blob_owner;  // 0: no blob
    std::string steps;         // closes: R(oot), A, B, X (the blob)
    std::vector<std::string> tail;
  };
  const std::vector<Case> cases = {
      {"root closed first",
       0,
       "RAB",
       {"CloseItem 3 commit", "CloseItem 2 commit", "CloseItem 1 commit"}},
      {"a closed before b",
       0,
       "ABR",
       {"CloseItem 3 commit", "CloseItem 2 commit", "CloseItem 1 commit"}},
      {"children first",
       0,
       "BAR",
       {"CloseItem 3 commit", "CloseItem 2 commit", "CloseItem 1 commit"}},
      {"a's blob outlives a's close",
       2,
       "ABRX",
       {"CreateBlob 4 2 tag 1", "CloseItem 3 commit", "CloseBlob 4 commit", "CloseItem 2 commit",
        "CloseItem 1 commit"}},
      {"b's blob holds every ancestor",
       3,
       "BARX",
       {"CreateBlob 4 3 tag 1", "CloseBlob 4 commit", "CloseItem 3 commit", "CloseItem 2 commit",
        "CloseItem 1 commit"}},
      {"root waits for a, which waits for its blob",
       2,
       "RBAX",
       {"CreateBlob 4 2 tag 1", "CloseItem 3 commit", "CloseBlob 4 commit", "CloseItem 2 commit",
        "CloseItem 1 commit"}},
  };
  // For "ABRX" with the blob on `a`: A is held by `b` and the blob, B goes out at once as
  // `CloseItem 3`, R is held by `a`, and X sends `CloseBlob 4`, which releases 2 and then 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bridge = std::make_shared<RecordingBridge>();
    auto session = CreateBatchingClientWriteSession(bridge, 16, 1 << 20);
    const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
    const std::uint64_t a = session->CreateItem(root, 0, ItemUid{u"a"}, false);
    const std::uint64_t b = session->CreateItem(a, 0, ItemUid{u"b"}, false);
    const std::uint64_t blob =
        c.blob_owner == 0 ? 0 : session->CreateBlob(c.blob_owner, BlockInfo{1, 0});
    for (const char step : c.steps) {
      switch (step) {
        case 'R':
          session->CloseItem(root, true);
          break;
        case 'A':
          session->CloseItem(a, true);
          break;
        case 'B':
          session->CloseItem(b, true);
          break;
        default:
          session->CloseBlob(blob, true);
      }
    }
    session->Close();
    std::vector<std::string> expected{"OpenStorageItem S 1", "CreateItem 2 1 rank 0 a",
                                      "CreateItem 3 2 rank 0 b"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    // Comparing the whole log also catches a close that is sent twice or too early.
    EXPECT_EQ(bridge->Log(), expected);
  }
  SCOPED_TRACE("an item closed while its child is open takes nothing more");
  auto bridge = std::make_shared<RecordingBridge>();
  auto session = CreateBatchingClientWriteSession(bridge, 16, 1 << 20);
  const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
  const std::uint64_t a = session->CreateItem(root, 0, ItemUid{u"a"}, false);
  session->CloseItem(root, true);
  // A close that is still held back has already used up the item's one close, so a repeat is
  // refused.
  EXPECT_EQ(ExpressionOf(ExpectThrown([&] { session->CloseItem(root, true); })),
            "workflowPos != ItemClosings.end()");
  // The same closed item is refused as a parent by a different check, hence the other expression.
  EXPECT_EQ(ExpressionOf(ExpectThrown([&] { session->CreateItem(root, 0, ItemUid{u"b"}, false); })),
            "dependencies != ItemClosings.end()");
  EXPECT_EQ(ExpressionOf(ExpectThrown([&] { session->Close(); })), "ItemClosings.empty()");
  // Closing the child releases the root's close made earlier, without another call for the root.
  session->CloseItem(a, true);
  session->Close();
  EXPECT_EQ(bridge->Log(),
            (std::vector<std::string>{"OpenStorageItem S 1", "CreateItem 2 1 rank 0 a",
                                      "CloseItem 2 commit", "CloseItem 1 commit"}));
}

// Every blob's lines lie together, and an item closes after its blobs.
void ExpectBlobsWholeAndItemsClosedLast(const std::vector<std::string>& log) {
  std::string open_blob;
  std::map<std::string, std::size_t> last_blob_line;  // by item handle
  std::map<std::string, std::size_t> close_line;
  for (std::size_t i = 0; i < log.size(); ++i) {
    std::istringstream words(log[i]);
    // In a `CreateBlob` line the first word after the kind is the blob's handle and the second its
    // item's, as in `CreateBlob 4 2 tag 1`; in the other lines used here the first is the handle
    // itself.
    std::string kind, first, second;
    words >> kind >> first >> second;
    if (kind == "CreateBlob") {
      // No blob may begin before the previous one has closed, which is what keeps their lines from
      // mixing.
      EXPECT_EQ(open_blob, "") << log[i];
      open_blob = first;
      last_blob_line[second] = i;
    } else if (kind == "AppendBlob" || kind == "CloseBlob") {
      EXPECT_EQ(first, open_blob) << log[i];
      if (kind == "CloseBlob") open_blob.clear();
    } else if (kind == "CloseItem") {
      close_line[first] = i;
    }
  }
  // `at` throws for an item that never closed, so a missing close fails the test as well as an
  // early one.
  for (const auto& [item, line] : last_blob_line) EXPECT_GT(close_line.at(item), line) << item;
}

// Four threads share one session with a budget of 2 x 512 = 1024 bytes, so they wait on each
// other's blobs. Each closes its blob before it opens the next, so no thread ever waits on a blob
// of its own.
TEST(BatchingClientWriteSession, ThreadsWritingSubtreesKeepEveryOrder) {
  constexpr int kThreads = 4;
  constexpr int kBlobs = 40;
  auto bridge = std::make_shared<RecordingBridge>();
  auto session = CreateBatchingClientWriteSession(bridge, 2, 512);
  auto root = CreateSimpleItemWriter(session, u"S", nullptr, 1);
  std::vector<std::unique_ptr<ItemWriter>> children;
  for (int t = 0; t < kThreads; ++t) {
    children.push_back(root->CreateChild(0, ItemUid{std::u16string(1, u'a' + t)}));
  }
  // Closed before the threads start: its close has to wait for the children, and so must still
  // come out last.
  root->Close();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ItemWriter& child = *children[t];
      for (int b = 0; b < kBlobs; ++b) {
        child.WriteProperties(0, Map({{"b", std::uint64_t(b)}}));
        auto stream = child.CreateBlob(BlobRecord{BlockInfo{std::uint8_t(b), 0}, nullptr});
        // Each thread writes its own digit, so data that strayed into another thread's blob would
        // show up as a second character.
        for (int w = 0; w < 3; ++w) stream->Write(TextBuffer(std::string(40, char('0' + t))));
        stream->Close();
      }
      child.Close();
    });
  }
  for (auto& thread : threads) thread.join();
  session->Close();
  const auto log = bridge->Log();
  ExpectBlobsWholeAndItemsClosedLast(log);
  EXPECT_EQ(log.back(), "CloseItem 1 commit");
  std::size_t blobs = 0;
  for (const auto& [handle, data] : bridge->BlobData()) {
    ++blobs;
    ASSERT_EQ(data.size(), 120u) << handle;
    // Three writes of 40 bytes make the 120 checked above; here they must all hold the same digit.
    EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos) << handle;
  }
  // 4 threads of 40 blobs each make 160, so none was lost or joined to another.
  EXPECT_EQ(blobs, std::size_t{kThreads * kBlobs});
}

// The held blob is current and gets no data, so whatever is added lines up behind it. The budget
// of 16 MiB is far from used, which leaves the count of waiting blobs as the only limit.
TEST(BatchingClientWriteSession, ANewBlobWaitsWhileThirtyTwoWaitBehindTheCurrentOne) {
  auto bridge = std::make_shared<RecordingBridge>();
  auto session = CreateBatchingClientWriteSession(bridge, 16, 1 << 20);
  const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
  const std::uint64_t held = session->CreateBlob(root, BlockInfo{0, 0});
  std::atomic<int> added{0};
  std::thread writer([&] {
    for (std::uint32_t i = 0; i < kPendingBlobsLimit + 1; ++i) {
      BlobRecord blob{BlockInfo{1, 0}, std::shared_ptr<Buffer>(TextBuffer(std::to_string(i)))};
      session->AddBlob(root, blob);
      ++added;
    }
  });
  // The writer holds no blob itself, so it waits rather than fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // `added` grows only after `AddBlob` returns, so reaching 32 means that many were admitted. The
  // deadline turns a stuck writer into a failed check instead of an endless loop.
  while (added.load() < static_cast<int>(kPendingBlobsLimit) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause before this gives a 33rd blob time to slip through if the limit did not hold.
  EXPECT_EQ(added.load(), static_cast<int>(kPendingBlobsLimit));
  // Ends the current blob, so the waiting ones move on and the writer's last call gets its place.
  session->CloseBlob(held, true);
  writer.join();
  session->CloseItem(root, true);
  session->Close();
  // The 33 added blobs are counted; the held one received no data.
  EXPECT_EQ(bridge->BlobData().size(), kPendingBlobsLimit + 1);
}

// A bridge that takes frames through the sender interface.
class SendingBridge : public RecordingBridge, public PrefetchingWriteOperationsBatchSender {
 public:
  // Takes the frame out of the caller's pointer and numbers it by its place in the list, from 1.
  std::uint64_t HandOverBatch(std::unique_ptr<WriteOperationsBatch>& batch) override {
    std::lock_guard guard(mutex_);
    held_.push_back(std::move(batch));
    return held_.size();
  }
  // Looks the frame up by its number, and `at` throws for a number never given out. The post is
  // made after the mutex is released, so a slow one does not block the next hand-over.
  void CompleteBatch(std::uint64_t number) override {
    std::unique_ptr<WriteOperationsBatch> batch;
    {
      std::lock_guard guard(mutex_);
      completed_.push_back(number);
      batch = std::move(held_.at(number - 1));
    }
    PostBatch(std::move(batch));
  }
  std::vector<std::uint64_t> Completed() {
    std::lock_guard guard(mutex_);
    return completed_;
  }

 private:
  std::mutex mutex_;
  // Slots are emptied but never erased, because a frame's number is its index plus one.
  std::vector<std::unique_ptr<WriteOperationsBatch>> held_;
  std::vector<std::uint64_t> completed_;
};

// With a limit of one byte the five updates and the root's close make six frames. Their numbers
// must be completed in rising order, with none skipped or repeated.
TEST(BatchingClientWriteSession, ABridgeThatSendsItselfGetsEveryFrameInOrder) {
  auto bridge = std::make_shared<SendingBridge>();
  auto session = CreateBatchingClientWriteSession(bridge, 2, 1);
  const std::uint64_t root = session->OpenStorageItem(u"S", nullptr);
  for (int i = 0; i < 5; ++i) session->WriteProperties(root, 0, Map({{"k", true}}));
  session->CloseItem(root, true);
  session->Close();
  EXPECT_EQ(bridge->Completed(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(bridge->Log().back(), "CloseItem 1 commit");
}

}  // namespace
}  // namespace AppBackup
