/*
 * Checks what the default and silent event handlers answer and trace, and that the defaults are
 * single shared objects. The tracing tests lower the trace threshold first, then make calls and
 * drain the recorder; since taking the records also empties it, each check sees only what happened
 * since the last one.
 */
#include "plugin/archive/block/operation_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/archive/block/archive_errors.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/errors/trace.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x6A0F3C59B1E2D847;

// Every trace record reaches the recorder while it lives.
class TraceAllLevels {
 public:
  // The old level is remembered before it is changed, so the destructor can put it back for later
  // tests.
  TraceAllLevels() : level_(GetTraceLevel()) {
    SetTraceLevel(-1);
    // Discards records left from earlier, which would otherwise be counted by the first check.
    skrivo::TakeTraceRecords();
  }
  ~TraceAllLevels() { SetTraceLevel(level_); }
  // A copy would restore the level a second time, possibly while the original still needs it
  // lowered.
  TraceAllLevels(const TraceAllLevels&) = delete;
  TraceAllLevels& operator=(const TraceAllLevels&) = delete;

 private:
  int32_t level_;
};

TEST(OperationHandlers, NoneEventHandlerResolvesByLevelAndStaysSilent) {
  // Without this an empty recorder would prove little, as records might have been held back by
  // their level.
  TraceAllLevels tracing;
  const Common::Error error = MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  EventHandler& handler = GetNoneEventHandler();
  // 3 and 4 sit on either side of the boundary where the answer changes from 2 to 1; the outer
  // values show that it holds beyond them.
  const std::pair<int32_t, uint32_t> cases[] = {{-1, 2}, {0, 2}, {3, 2}, {4, 1}, {100, 1}};
  for (const auto& [level, answer] : cases) {
    EXPECT_EQ(handler.ResolveError(error, level), answer) << level;
  }
  handler.ReportError(error, 4);
  handler.Notify(1);
  EXPECT_EQ(handler.QueryFlag(1), 0u);
  EXPECT_EQ(handler.QueryText().answer, 0u);
  EXPECT_TRUE(handler.QueryText().text.empty());
  // Taken once at the end, so it covers all the calls above, `ResolveError` included.
  EXPECT_TRUE(skrivo::TakeTraceRecords().empty());
}

TEST(OperationHandlers, DefaultEventHandlerTracesEachErrorAtItsLevel) {
  TraceAllLevels tracing;
  const Common::Error error = MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  EventHandler& handler = GetDefaultEventHandler();
  for (int32_t level : {-1, 0, 3, 4, 100}) {
    EXPECT_EQ(handler.ResolveError(error, level), 0u) << level;
    // Drained in each round, so the count of one belongs to this level alone.
    const std::vector<skrivo::TraceRecord> traced = skrivo::TakeTraceRecords();
    ASSERT_EQ(traced.size(), 1u) << level;
    EXPECT_EQ(traced[0].level, level);
  }
  handler.ReportError(error, 2);
  const std::vector<skrivo::TraceRecord> reported = skrivo::TakeTraceRecords();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].kind, skrivo::TraceKind::kError);
  EXPECT_EQ(reported[0].level, 2);
  EXPECT_EQ(reported[0].codes, std::vector<uint32_t>{kInvalidApiUsageError});
  // Notifications and questions leave no record, unlike errors.
  handler.Notify(1);
  EXPECT_EQ(handler.QueryFlag(1), 0u);
  EXPECT_EQ(handler.QueryText().answer, 0u);
  EXPECT_TRUE(skrivo::TakeTraceRecords().empty());
}

TEST(OperationHandlers, DefaultsAreProcessWideAndAcceptEverything) {
  // Addresses are compared because identity matters here, not equal behaviour.
  EXPECT_EQ(&GetDefaultEventHandler(), &GetDefaultEventHandler());
  EXPECT_EQ(&GetNoneEventHandler(), &GetNoneEventHandler());
  EXPECT_NE(&GetNoneEventHandler(), &GetDefaultEventHandler());
  EXPECT_EQ(&GetDefaultProgressHandler(), &GetDefaultProgressHandler());
  EXPECT_EQ(&GetDefaultFilter(), &GetDefaultFilter());
  GetDefaultProgressHandler().Notify(3, 100);

  std::shared_ptr<FilterItem> item = GetDefaultFilter().GetItem();
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->Accept());
  EXPECT_EQ(GetDefaultFilter().GetItem(), item) << "one item shared by every caller";

  // A filter's item outlives the filter while someone holds it.
  std::shared_ptr<FilterItem> kept;
  {
    DefaultFilter filter;
    // The filter holds its item by shared pointer, so `kept` is a second owner and the item
    // survives the end of this block.
    kept = filter.GetItem();
  }
  EXPECT_TRUE(kept->Accept());
}

}  // namespace
}  // namespace ArchiveApi
