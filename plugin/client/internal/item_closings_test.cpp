#include "plugin/client/internal/item_closings.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/async/testing/task_fixtures.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace AppBackup::Detail {
namespace {

using Concurrency::DummyTask;
using Concurrency::Task;
using Concurrency::TaskBarrier;
using Concurrency::TaskConsumer;
using Concurrency::testing::RecordingConsumer;
using error_testing::ExpectThrown;

// A close task that says whose it is.
class CloseTask final : public Task {
 public:
  explicit CloseTask(std::uint64_t item) : item(item) {}
  void Execute() override {}
  const std::uint64_t item;
};

// The closings over a queue that keeps what their barriers release; `posted` lists the closes
// queued at once, `queued` (of the queue) those that waited.
struct ClosingsFixture {
  std::shared_ptr<RecordingConsumer> queue = std::make_shared<RecordingConsumer>();
  BlockPool task_blocks{256};
  ItemClosings closings{
      [this] { return std::make_shared<TaskBarrier>(std::weak_ptr<TaskConsumer>(queue)); },
      task_blocks};
  std::unique_ptr<HandleGenerator> handles = CreateHandleGenerator(100);
  std::vector<std::uint64_t> posted;

  void Close(std::uint64_t item) {
    closings.Close(
        item, [&] { posted.push_back(item); }, [&] { return std::make_shared<CloseTask>(item); });
  }
  std::vector<std::uint64_t> Queued() const {
    std::vector<std::uint64_t> items;
    for (const auto& task : queue->pushed) items.push_back(static_cast<CloseTask&>(*task).item);
    return items;
  }
  // Runs what was queued, in order, as the operation worker would.
  void RunQueued() {
    std::vector<std::shared_ptr<Task>> tasks = std::move(queue->pushed);
    queue->pushed.clear();
    for (const auto& task : tasks) {
      task->Execute();
      task->NotifyObservers();
    }
  }
};

using Items = std::vector<std::uint64_t>;

TEST(ItemClosings, ACloseThatWaitsForNothingIsPostedAtOnce) {
  ClosingsFixture f;
  f.closings.OpenRoot(1);
  const std::uint64_t child = f.closings.OpenChild(1, *f.handles);
  f.Close(child);
  f.Close(1);
  EXPECT_EQ(f.posted, (Items{child, 1}));
  EXPECT_TRUE(f.queue->pushed.empty());
  EXPECT_TRUE(f.closings.Empty());
}

// An item closed before its children waits behind its gate; the last child's close opens it.
TEST(ItemClosings, AParentClosedFirstWaitsForItsOpenChildren) {
  ClosingsFixture f;
  f.closings.OpenRoot(1);
  const std::uint64_t first = f.closings.OpenChild(1, *f.handles);
  const std::uint64_t second = f.closings.OpenChild(1, *f.handles);
  f.Close(1);
  EXPECT_TRUE(f.posted.empty());
  EXPECT_TRUE(f.queue->pushed.empty());
  // Closed, the item takes no more children nor operations, though its record stays.
  EXPECT_EQ(ExpectThrown([&] { f.closings.OpenChild(1, *f.handles); }).GetCode(),
            kExpressionErrorCode);
  EXPECT_FALSE(f.closings.Empty());
  f.Close(first);
  EXPECT_TRUE(f.queue->pushed.empty());
  f.Close(second);
  EXPECT_EQ(f.posted, (Items{first, second}));
  EXPECT_EQ(f.Queued(), (Items{1}));
  EXPECT_TRUE(f.closings.Empty());
}

// A blob holds its item's close back, and that close holds back its parent's.
TEST(ItemClosings, ABlobHoldsItsItemAndTheItemItsParent) {
  ClosingsFixture f;
  f.closings.OpenRoot(1);
  const std::uint64_t item = f.closings.OpenChild(1, *f.handles);
  auto blob = std::make_shared<DummyTask>();
  f.closings.WaitFor(f.closings.Find(item), *blob);
  f.Close(item);
  f.Close(1);
  EXPECT_TRUE(f.posted.empty());
  EXPECT_TRUE(f.queue->pushed.empty());
  EXPECT_TRUE(f.closings.Empty()) << "no open children: nothing waits behind a gate";
  blob->NotifyObservers();
  EXPECT_EQ(f.Queued(), (Items{item}));
  f.RunQueued();
  EXPECT_EQ(f.Queued(), (Items{1}));
}

TEST(ItemClosings, RefusesHandlesOfNoOpenItem) {
  ClosingsFixture f;
  f.closings.OpenRoot(1);
  const struct {
    const char* label;
    std::function<void()> call;
    const char* expression;
  } cases[] = {
      {"Find", [&] { f.closings.Find(7); }, "dependencies != ItemClosings.end()"},
      {"OpenChild", [&] { f.closings.OpenChild(7, *f.handles); },
       "dependencies != ItemClosings.end()"},
      {"Close", [&] { f.Close(7); }, "workflowPos != ItemClosings.end()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Common::Error error = ExpectThrown(c.call);
    EXPECT_EQ(error.GetCode(), kExpressionErrorCode);
    const ErrorRecord* record = error.GetRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->operations->GetAnsiParameter(record, "Expression"), c.expression);
  }
  // The refused child took no handle: the next one is still the generator's first.
  EXPECT_EQ(f.closings.OpenChild(1, *f.handles), 101u);
}

}  // namespace
}  // namespace AppBackup::Detail
