/*
 * Exercises the read session first over small fakes whose contents follow from simple arithmetic,
 * then over fake trees read through real views, a simple items reader and a recording bridge. Each
 * fixture test starts with a fresh session and generator, so handles begin at 1 and may be written
 * as literals. Items must be delivered in a frame before their blobs can be opened, which is why
 * tests read a frame first. The threaded tests use atomics to fix the order of events that their
 * results depend on.
 */
#include "plugin/bridge/local_read_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/bridge/testing/read_fixtures.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/protocol/handle_generator.h"
#include "plugin/protocol/simple_items_reader.h"
#include "plugin/protocol/testing/recording_bridge.h"

namespace AppBackup {
namespace {

using error_testing::ExpectThrown;
using error_testing::ThrownCode;
using testing::BufferText;

// Expected both when the session finds no such handle and when the fake view refuses a key, since
// both raise the same expression error.
constexpr std::uint32_t kReadSessionExpressionCode = 0x15D001F;

// 200 bytes: "0123456789" repeated, so a byte shows its offset's last digit.
std::string Digits() {
  std::string text;
  for (int i = 0; i < 200; ++i) text.push_back(static_cast<char>('0' + i % 10));
  return text;
}

// Serves a fixed string from memory. Read goes through PRead and then advances by the bytes it
// got, so a short read at the end stops the position at the end; PRead itself leaves the position
// alone.
class BytesStream final : public RandomAccessInputStream {
 public:
  explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}
  std::unique_ptr<Buffer> Read(std::uint64_t size) override {
    std::unique_ptr<Buffer> block = PRead(position_, size);
    position_ += block->GetDataSize();
    return block;
  }
  std::unique_ptr<Buffer> PRead(std::uint64_t position, std::uint64_t size) override {
    // substr throws for a start past the end, so such reads get an empty block instead. A size
    // that reaches past the end needs no test, because substr cuts it short.
    if (position >= bytes_.size()) return testing::TextBuffer("");
    return testing::TextBuffer(bytes_.substr(position, size));
  }
  std::uint64_t GetPosition() override { return position_; }
  void SetPosition(std::uint64_t position) override { position_ = position; }

 private:
  const std::string bytes_;
  std::uint64_t position_ = 0;
};

// A view of `count` items named by their key; every item has a blob of Digits().
class CountingView final : public ItemsView {
 public:
  explicit CountingView(std::uint64_t count) : count_(count) {}
  void ReadNextSubframe(std::uint32_t max_count, ItemDataFrame& subframe) override {
    subframe.clear();
    // The counter lives on between calls, so each frame continues where the last one stopped: six
    // items read four at a time give frames of 4, 2 and then 0.
    for (; next_ < count_ && subframe.size() < max_count; ++next_) {
      subframe.push_back(ItemData{.Key = next_});
    }
  }
  std::unique_ptr<RandomAccessInputStream> OpenBlob(std::uint64_t key, std::uint8_t) override {
    // The counter is also the first key not yet delivered, so a key can be opened only after a
    // frame has carried it.
    if (key >= next_) ThrowExpressionError({1, __FILE__, "OpenBlob", 1}, "it != container.end()");
    return std::make_unique<BytesStream>(Digits());
  }
  void Cancel() override {}

 private:
  const std::uint64_t count_;
  std::uint64_t next_ = 0;
};

// Views of `count` items; an empty selection is refused as the query engine refuses it.
class CountingViewFactory final : public ItemsViewFactory {
 public:
  std::unique_ptr<ItemsView> SelectItemsData(const ItemSelection& selection) override {
    if (selection.Queries.empty()) throw InitError({2, __FILE__, "Select", 2}, 0x15E000D);
    // Three items per query: one query gives keys 0 to 2, two give keys 0 to 5.
    return std::make_unique<CountingView>(selection.Queries.size() * 3);
  }
};

// Default-built queries are enough, as the fake factory looks only at how many there are.
ItemSelection Queries(std::size_t count) {
  return ItemSelection{.Queries = std::vector<ItemQuery>(count), .Options = {}};
}

class LocalReadSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<ReadSession> session_ =
      CreateLocalReadSession(std::make_shared<CountingViewFactory>(), CreateHandleGenerator(0));
};

TEST_F(LocalReadSessionTest, ViewsAndBlobsDrawFromOneSequence) {
  EXPECT_EQ(session_->OpenView(Queries(1)), 1u);
  ItemDataFrame frame;
  // Delivers key 0, which the blob opened next needs.
  session_->ReadNextFrame(1, 1, frame);
  EXPECT_EQ(session_->OpenBlob(1, 0, 7), 2u);
  // Failed opens draw nothing.
  EXPECT_EQ(ThrownCode([&] { session_->OpenView(Queries(0)); }), 0x15E000Du);
  // Key 5 was never delivered, so the view throws before the session draws a handle, and the next
  // open still gets 3.
  EXPECT_EQ(ThrownCode([&] { session_->OpenBlob(1, 5, 7); }), kReadSessionExpressionCode);
  EXPECT_EQ(session_->OpenView(Queries(1)), 3u);
}

TEST_F(LocalReadSessionTest, FramesRunUntilEmptyAndStayEmpty) {
  const std::uint64_t view = session_->OpenView(Queries(2));  // six items
  std::vector<std::size_t> sizes;
  ItemDataFrame frame;
  // Two reads empty the view; the three extra ones show that an exhausted view keeps giving empty
  // frames and does not throw.
  for (int i = 0; i < 5; ++i) {
    session_->ReadNextFrame(view, 4, frame);
    sizes.push_back(frame.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 2, 0, 0, 0}));
}

TEST_F(LocalReadSessionTest, AClosedViewIsUnknownButItsBlobsStayOpen) {
  const std::uint64_t view = session_->OpenView(Queries(1));
  ItemDataFrame frame;
  session_->ReadNextFrame(view, 3, frame);
  const std::uint64_t blob = session_->OpenBlob(view, 0, 7);
  session_->CloseView(view);
  // Neither a repeated close nor one of a handle never issued may throw, as removal returns
  // quietly when it finds no entry.
  session_->CloseView(view);
  session_->CloseView(99);
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { session_->ReadNextFrame(view, 3, frame); }, [&] { session_->CancelView(view); },
           [&] { session_->OpenBlob(view, 0, 7); }}) {
    const Common::Error error = ExpectThrown(call);
    EXPECT_EQ(error.GetCode(), kReadSessionExpressionCode);
    EXPECT_EQ(testing::ExpressionOf(error), "it != container.end()");
  }
  // The blob has a map entry of its own, so it still reads from offset 0 after its view is closed.
  EXPECT_EQ(BufferText(*session_->ReadNextBlock(blob, 4)), "0123");
  session_->CloseBlob(blob);
  session_->CloseBlob(blob);
  EXPECT_EQ(ThrownCode([&] { session_->ReadNextBlock(blob, 4); }), kReadSessionExpressionCode);
  EXPECT_EQ(ThrownCode([&] { session_->ReadBlock(blob, 0, 4, true); }), kReadSessionExpressionCode);
}

TEST_F(LocalReadSessionTest, SequentialBlockReadsMoveTheBlobPositionalOnesDoNot) {
  const std::uint64_t view = session_->OpenView(Queries(1));
  ItemDataFrame frame;
  session_->ReadNextFrame(view, 3, frame);
  const std::uint64_t sequential = session_->OpenBlob(view, 0, 7);
  // Offset 103 holds the digit 3, and ten bytes from there end in 2. The position is then 113, so
  // the next four bytes are 3456.
  EXPECT_EQ(BufferText(*session_->ReadBlock(sequential, 103, 10, true)), "3456789012");
  EXPECT_EQ(BufferText(*session_->ReadNextBlock(sequential, 4)), "3456");

  const std::uint64_t positional = session_->OpenBlob(view, 1, 7);
  // Leaves the position at 2. The positional read at 105 must not change it, so the next three
  // bytes are 234, not the 890 found at offset 108.
  session_->ReadNextBlock(positional, 2);
  EXPECT_EQ(BufferText(*session_->ReadBlock(positional, 105, 3, false)), "567");
  EXPECT_EQ(BufferText(*session_->ReadNextBlock(positional, 3)), "234");
}

TEST_F(LocalReadSessionTest, AClosedSessionRefusesEverything) {
  const std::uint64_t view = session_->OpenView(Queries(1));
  session_->Close();
  session_->Close();
  ItemDataFrame frame;
  // No blob with handle 2 was opened, yet the calls on it must report a closed session, because
  // the open test comes before the lookup. For the same reason the two close calls throw here,
  // though on an open session they ignore unknown handles.
  const std::vector<std::function<void()>> calls = {
      [&] { session_->OpenView(Queries(1)); },
      [&] { session_->ReadNextFrame(view, 1, frame); },
      [&] { session_->CancelView(view); },
      [&] { session_->CloseView(view); },
      [&] { session_->OpenBlob(view, 0, 7); },
      [&] { session_->ReadNextBlock(2, 1); },
      [&] { session_->ReadBlock(2, 0, 1, false); },
      [&] { session_->CloseBlob(2); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(ThrownCode(calls[i]), kInvalidObjectErrorCode) << "call " << i;
  }
}

// Calls that passed the open test while another thread closes finish on what they hold or fail as
// on a closed session (or, their handle gone with the maps, as on an unknown handle).
TEST_F(LocalReadSessionTest, CloseRacingCallsLeavesNothingHalfFreed) {
  std::atomic<int> started{0};
  std::vector<std::thread> users;
  // One list per thread, so the threads record without a lock; the main thread reads the lists
  // only after joining them.
  std::vector<std::vector<std::uint32_t>> unexpected(3);
  for (std::size_t t = 0; t < unexpected.size(); ++t) {
    users.emplace_back([&, t] {
      ++started;
      // Until the close shows.
      for (std::uint32_t code = 0; code != kInvalidObjectErrorCode;) {
        // Code 0 means a round ran through without a throw. After that, or after a handle lost to
        // the close, the loop goes round again, and a new OpenView meets the closed session, so
        // every thread comes to an end.
        code = ThrownCode([&] {
          const std::uint64_t view = session_->OpenView(Queries(1));
          ItemDataFrame frame;
          session_->ReadNextFrame(view, 1, frame);
          const std::uint64_t blob = session_->OpenBlob(view, 0, 7);
          session_->ReadBlock(blob, 5, 5, true);
          session_->CloseBlob(blob);
          session_->CloseView(view);
        });
        if (code != 0 && code != kInvalidObjectErrorCode && code != kReadSessionExpressionCode) {
          unexpected[t].push_back(code);
        }
      }
    });
  }
  while (started < 3) std::this_thread::yield();
  // Lets the threads get into the middle of their calls; the expected outcome is the same however
  // far they come.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  session_->Close();
  for (std::thread& user : users) user.join();
  for (const auto& codes : unexpected) EXPECT_TRUE(codes.empty());
}

// Real views over a tree: a cancel of one view reaches a frame read running on another thread,
// and leaves the other views alone.
TEST(LocalReadSessionOverATree, CancelViewStopsARunningRead) {
  constexpr std::size_t kItems = 10000;
  testing::FakeItem root{.name = u"root"};
  for (std::size_t i = 0; i < kItems; ++i) {
    const std::string name = "i" + std::to_string(i);
    // The name is plain ASCII, so widening it character by character gives the right UTF-16 text.
    root.children.push_back({.name = std::u16string(name.begin(), name.end())});
  }
  testing::FakeTreeStorage tree(std::move(root));
  std::shared_ptr<ReadSession> session = testing::CreateTreeReadSession(
      std::make_shared<testing::TreeProcessorFactory>(tree.OpenReader()),
      CreateStandardCanceller());
  ItemQuery children;
  children.What.Traversal = Children;
  const ItemSelection selection{.Queries = {children}, .Options = {}};
  const std::uint64_t cancelled = session->OpenView(selection);
  const std::uint64_t other = session->OpenView(selection);
  EXPECT_EQ(other, cancelled + 1);

  std::atomic<bool> reading{false};
  std::atomic<bool> cancel_sent{false};
  std::uint32_t failure = 0;
  std::size_t read = 0;
  // The failure code and the count are plain variables: the main thread reads them only after the
  // join, which makes this thread's writes visible.
  std::thread reader([&] {
    try {
      ItemDataFrame frame;
      for (;;) {
        // Reads race the cancel, but the view never runs out before it comes.
        if (read == 100) {
          while (!cancel_sent) std::this_thread::yield();
        }
        session->ReadNextFrame(cancelled, 1, frame);
        // Set after a frame has come back, so the cancel is sent to a view that has already been
        // read from.
        reading = true;
        if (frame.empty()) return;
        read += frame.size();
      }
    } catch (const Common::Error& error) {
      failure = error.GetCode();
    }
  });
  while (!reading) std::this_thread::yield();
  session->CancelView(cancelled);
  // Set only once CancelView has returned, so a reader waiting at item 100 makes its next read on
  // a view already cancelled.
  cancel_sent = true;
  reader.join();
  EXPECT_EQ(failure, kCanceledErrorCode);
  EXPECT_LT(read, kItems);

  ItemDataFrame frame;
  // One frame with room for every child shows that the second view, opened in the same session,
  // still delivers all of them.
  session->ReadNextFrame(other, kItems, frame);
  EXPECT_EQ(frame.size(), kItems);
}

// A selection of the children of `start`.
ItemSelection SelectChildren(std::u16string start = u"") {
  ItemQuery query;
  query.What.Traversal = AppBackup::Children;
  query.What.StartPath = std::move(start);
  return ItemSelection{.Queries = {query}, .Options = {}};
}

TEST(SimpleItemsReaderOverLocalReadSession, AFailedFirstReadClosesTheView) {
  auto bridge = std::make_shared<testing::RecordingBridge>();
  const std::shared_ptr<Canceller> cancelled = CreateStandardCanceller();
  // Cancelled before the session exists. The log expected below shows that the view still opens as
  // handle 1, and that the reader closes it again before the error leaves its creation.
  cancelled->Cancel();
  testing::FakeTreeStorage tree({.name = u"root", .children = {{.name = u"a"}}});
  bridge->ForwardReads(testing::CreateTreeReadSession(
      std::make_shared<testing::TreeProcessorFactory>(tree.OpenReader()), cancelled));
  EXPECT_EQ(ThrownCode([&] { CreateSimpleItemsReader(bridge, SelectChildren(), 10); }),
            kCanceledErrorCode);
  EXPECT_EQ(bridge->Log(), (std::vector<std::string>{"OpenView 1", "CloseView 1"}));
}

// The whole read road: selection reader, bridge, read session, view, query processor, tree.
TEST(ClientReadRoad, ReadsTheTreeBackWithPropertiesAndBlobs) {
  // The start path has a single child, so the selection yields one item, with key 0. The property
  // set 0 and the blob tag 7 given here are the numbers the reads below ask for.
  testing::FakeTreeStorage tree(
      {.name = u"root",
       .children = {{.name = u"site",
                     .children = {{.name = u"index",
                                   .properties = {{0, {{"size", std::uint64_t{5}}}}},
                                   .blobs = {{7, "hello"}}}}}}});
  auto bridge = std::make_shared<testing::RecordingBridge>();
  bridge->ForwardReads(testing::CreateTreeReadSession(
      std::make_shared<testing::TreeProcessorFactory>(tree.OpenReader()),
      CreateStandardCanceller()));
  std::unique_ptr<ItemsReader> reader =
      CreateSimpleItemsReader(bridge, SelectChildren(u"site"), 1000);
  ASSERT_TRUE(reader->IsValid());
  EXPECT_EQ(testing::Narrow(reader->GetUid().name), "site/index");
  std::unique_ptr<DataReader> data = reader->CreateDataReader();
  PropertyMapHolder properties;
  data->ReadProperties(0, properties);
  EXPECT_EQ(properties->at("size"), PropertyValueType(std::uint64_t{5}));
  // Asks for 100 bytes of a blob of five and gets the five, as the size is an upper limit.
  EXPECT_EQ(BufferText(*data->ReadBlob(7)->Read(100)), "hello");
  reader->MoveNext();
  EXPECT_FALSE(reader->IsValid());
  // The view took handle 1 and the blob 2 from the shared sequence, and the count shows that the
  // blob was opened once.
  EXPECT_EQ(bridge->Count("OpenBlob 1 key 0 tag 7 gave 2"), 1u);
}

}  // namespace
}  // namespace AppBackup
