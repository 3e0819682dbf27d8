/*
 * Drives progress trees through their public interface and checks the amounts, the error codes and
 * the exact order of handler calls. A recording handler at the root also makes the handlers of
 * named units, and they write into one shared log, so a single comparison shows which handler
 * heard first. The tests drain that log between steps, so an expected list holds only what
 * happened since the last drain. Single units come first, then composites, handlers, and finalize
 * methods, ending with two threads finalizing a parent and its child at the same time.
 */
#include "plugin/progress/progress.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace AppBackup {
namespace {

using error_testing::ChainCodes;
using error_testing::ThrownCode;

// Distinct codes, so a merged chain shows which errors it holds and in which order. The log prints
// them in hex without a prefix, as "1230001".
constexpr uint32_t kErrorA = 0x1230001;
constexpr uint32_t kErrorB = 0x1230002;
constexpr uint32_t kErrorC = 0x1230003;

Common::Error MakeError(uint32_t code) { return InitError(Common::LineTag{}, code); }

// Cuts each UTF-16 code unit down to a char, which is right only for ASCII names such as those
// used here.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Writes every call as one line ("name value/scale", "name finalize code,code") to a shared log.
class RecordingHandler : public RootProgressHandler {
 public:
  RecordingHandler(std::shared_ptr<std::vector<std::string>> log, std::string name)
      : log_(std::move(log)), name_(std::move(name)) {}

  void SetProgress(uint32_t value, uint32_t scale) override {
    log_->push_back(name_ + " " + std::to_string(value) + "/" + std::to_string(scale));
  }
  void Finalize(const Common::Error& error) override {
    // The space goes in front of each code, so success logs as "root finalize" with nothing after
    // it, and a chain of two as "c finalize 1230002 1230001".
    std::string line = name_ + " finalize";
    for (uint32_t code : ChainCodes(error)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, " %x", code);
      line += buffer;
    }
    log_->push_back(line);
  }
  std::unique_ptr<ProgressHandler> CreateUnitProgressHandler(const std::u16string& name) override {
    // The new handler shares the log but writes under the unit's name alone, without its parents.
    // Two units of one name in a tree could not be told apart.
    return std::make_unique<RecordingHandler>(log_, Narrow(name));
  }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
  std::string name_;
};

// The order of the members matters: they are initialized from top to bottom, the handler needs the
// log, and the root needs the handler. Creating the root already reports, so a fresh tree's log
// starts with "root 0/100".
struct Tree {
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>(log, "root");
  std::shared_ptr<ProgressCompositeUnit> root = CreateRootProgressUnit(handler, 100);

  // Empties the vector in place instead of replacing the pointer, because the handlers hold the
  // same vector and must go on writing into it.
  std::vector<std::string> Take() { return std::exchange(*log, {}); }
};

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Units.

TEST(ProgressUnit, ClampsAndAdvances) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double start;
    bool advance;
    double value;
    double expected;
    const char* handler_line;  // the named unit's handler; null: no call
  };
  // Advancing goes through the same clamp as setting: 9 + 3 = 12 is cut to the total 10, and 2 - 7
  // = -5 is raised to 0. The handler line is the resulting share of 10, so 2.5 gives 25.
  const Case cases[] = {
      {"negative", 4, false, -5, 0, "unit 0/100"},
      {"past the total", 4, false, 25, 10, "unit 100/100"},
      {"NaN", 4, false, nan, 0, "unit 0/100"},
      {"advance past the total", 9, true, 3, 10, "unit 100/100"},
      {"advance back below 0", 2, true, -7, 0, "unit 0/100"},
      {"inside", 0, false, 2.5, 2.5, "unit 25/100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    auto unit = tree.root->AddSubunit(10, u"unit");
    unit->SetCurrent(c.start);
    EXPECT_EQ(unit->GetCurrent(), c.start);
    // Drops the lines from creation and from the start value, so that the first line left belongs
    // to the call under test.
    tree.Take();
    if (c.advance) {
      unit->Advance(c.value);
    } else {
      unit->SetCurrent(c.value);
    }
    EXPECT_EQ(unit->GetCurrent(), c.expected);
    EXPECT_EQ(unit->GetTotal(), 10);
    // The root follows the unit's fraction.
    EXPECT_DOUBLE_EQ(tree.root->GetCurrent(), c.expected / 10);
    const Lines lines = tree.Take();
    ASSERT_FALSE(lines.empty());
    // The unit's own handler hears of a new amount before the root's does, so its line is in
    // front.
    EXPECT_EQ(lines.front(), c.handler_line);
  }
}

// Only the counted unit adds to the root's size, so the fraction stays 0.5 / 1 whatever the idle
// units do, including when they finalize.
TEST(ProgressUnit, WeightsThatAreNotPositiveGiveTotalZeroAndNeverMoveTheParent) {
  for (double weight : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(weight);
    Tree tree;
    auto counted = tree.root->AddSubunit(1, u"");
    counted->SetCurrent(0.5);
    auto idle = tree.root->AddSubunit(weight, u"");
    auto idle_composite = tree.root->AddCompositeSubunit(weight, u"");
    EXPECT_EQ(idle->GetTotal(), 0);
    EXPECT_EQ(idle_composite->GetTotal(), 0);
    // With a total of 0 the upper clamp is 0 as well, so both calls leave the amount at 0.
    idle->SetCurrent(5);
    idle->Advance(5);
    idle_composite->AddSubunit(1, u"")->SetCurrent(1);
    EXPECT_EQ(idle->GetCurrent(), 0);
    EXPECT_EQ(tree.root->GetSize(), 1);
    EXPECT_DOUBLE_EQ(tree.root->GetCurrent(), 0.5);
    idle->Finalize(Common::Error());
    idle_composite->Finalize(Common::Error());
    EXPECT_DOUBLE_EQ(tree.root->GetCurrent(), 0.5);
  }
}

TEST(ProgressUnit, FinalizedUnitRefusesUse) {
  Tree tree;
  auto named = tree.root->AddSubunit(2, u"named");
  auto unnamed = tree.root->AddSubunit(2, u"");
  named->Finalize(Common::Error());
  unnamed->Finalize(Common::Error());
  for (auto* unit : {named.get(), unnamed.get()}) {
    EXPECT_EQ(ThrownCode([&] { unit->GetTotal(); }), kInvalidObjectErrorCode);
    EXPECT_EQ(ThrownCode([&] { unit->GetCurrent(); }), kInvalidObjectErrorCode);
    EXPECT_EQ(ThrownCode([&] { unit->SetCurrent(1); }), kInvalidObjectErrorCode);
  }
  // A named unit's second Finalize fails; an unnamed one's is ignored.
  EXPECT_EQ(ThrownCode([&] { named->Finalize(Common::Error()); }), kInvalidObjectErrorCode);
  // An expected code of 0 means that nothing was thrown.
  EXPECT_EQ(ThrownCode([&] { unnamed->Finalize(Common::Error()); }), 0u);
}

// ---------------------------------------------------------------------------------------------
// Composites.

TEST(ProgressComposite, UnlimitedScalesTheDoneFractionToItsWeight) {
  Tree tree;
  auto composite = tree.root->AddCompositeSubunit(10, u"");
  EXPECT_EQ(composite->GetUnitType(), PUT_UNLIMITED);
  EXPECT_EQ(composite->GetCurrent(), 0);  // no sub-units
  auto a = composite->AddSubunit(2, u"");
  auto b = composite->AddSubunit(6, u"");
  EXPECT_EQ(composite->GetSize(), 8);
  a->SetCurrent(1);
  b->SetCurrent(3);
  // (1 + 3) / 8 of the sub-units' weight is done, and half of the composite's weight 10 is 5.
  EXPECT_DOUBLE_EQ(composite->GetCurrent(), 5);
  EXPECT_EQ(composite->GetTotal(), 10);
  // Finalizing counts a unit at its full total.
  a->Finalize(Common::Error());
  EXPECT_DOUBLE_EQ(composite->GetCurrent(), 10 * 5.0 / 8);
}

TEST(ProgressComposite, SizeLimitedCountsUntilFullThenOverflows) {
  Tree tree;
  // The size has to be a double literal. A plain 10 would be ambiguous between the overload taking
  // a size and the one taking finalize flags.
  auto composite = tree.root->AddCompositeSubunit(10, 10.0, u"");
  EXPECT_EQ(composite->GetUnitType(), PUT_SIZE_LIMITED);
  auto a = composite->AddSubunit(6, u"");
  auto b = composite->AddSubunit(6, u"");  // added below the size: counted in full
  a->SetCurrent(3);
  EXPECT_DOUBLE_EQ(composite->GetCurrent(), 3);
  // The weights already add up to 6 + 6 = 12, which is not below 10, so this unit and the next
  // composite do not count. They keep their own totals and accept reports as usual.
  auto overflow = composite->AddSubunit(5, u"");
  auto overflow_composite = composite->AddCompositeSubunit(5, u"late");
  EXPECT_EQ(overflow->GetTotal(), 5);
  overflow->SetCurrent(5);
  overflow_composite->AddSubunit(1, u"")->SetCurrent(1);
  EXPECT_DOUBLE_EQ(composite->GetCurrent(), 3);
  EXPECT_EQ(composite->GetSize(), 10);
  a->SetCurrent(6);
  b->SetCurrent(6);
  EXPECT_DOUBLE_EQ(composite->GetCurrent(), 10);  // 12/10 clamped to 1
  overflow->Finalize(Common::Error());
  overflow.reset();
  overflow_composite.reset();
  EXPECT_DOUBLE_EQ(composite->GetCurrent(), 10);
}

// A sum of 0 has already reached a size of 0, so even the first sub-unit does not count. The
// current amount must come out as 0; a NaN from 0 / 0 would fail these comparisons.
TEST(ProgressComposite, SizeZeroSendsEverySubunitToOverflow) {
  Tree tree;
  auto composite = tree.root->AddCompositeSubunit(4, 0.0, u"");
  auto a = composite->AddSubunit(1, u"");
  auto b = composite->AddSubunit(1, u"named");
  a->SetCurrent(1);
  b->SetCurrent(1);
  EXPECT_EQ(composite->GetCurrent(), 0);
  a->Finalize(Common::Error());
  EXPECT_EQ(composite->GetCurrent(), 0);
  EXPECT_EQ(tree.root->GetCurrent(), 0);
}

TEST(ProgressComposite, SecondFinalizeOnlyReplacesTheErrorAndReadsFailAfterwards) {
  Tree tree;
  auto composite = tree.root->AddCompositeSubunit(1, u"c");
  composite->Finalize(MakeError(kErrorA));
  // The handler was given the first error during the first call, so the second error appears
  // nowhere in the log.
  EXPECT_EQ(ThrownCode([&] { composite->Finalize(MakeError(kErrorB)); }), 0u);
  // A unit counts as complete in its parent before its own handler hears of it.
  EXPECT_EQ(tree.Take(),
            (Lines{"root 0/100", "c 0/100", "root 100/100", "c 100/100", "c finalize 1230001"}));
  EXPECT_EQ(ThrownCode([&] { composite->GetTotal(); }), kInvalidObjectErrorCode);
  EXPECT_EQ(ThrownCode([&] { composite->GetCurrent(); }), kInvalidObjectErrorCode);
  EXPECT_EQ(ThrownCode([&] { composite->AddSubunit(1, u""); }), kInvalidObjectErrorCode);
}

// The unit was added without a finalize method, so the composite's finalization leaves it open.
// What refuses the report is the finalized composite above it.
TEST(ProgressComposite, ReportIntoAFinalizedCompositeFails) {
  Tree tree;
  auto composite = tree.root->AddCompositeSubunit(1, u"");
  auto unit = composite->AddSubunit(1, u"");
  composite->Finalize(Common::Error());
  EXPECT_EQ(ThrownCode([&] { unit->SetCurrent(0.5); }), kInvalidObjectErrorCode);
}

TEST(ProgressComposite, DroppingAnUnfinalizedCompositeCompletesItInItsParent) {
  Tree tree;
  auto composite = tree.root->AddCompositeSubunit(3, u"");
  auto keep = tree.root->AddSubunit(1, u"");
  auto unit = composite->AddSubunit(1, u"");
  unit->SetCurrent(0.5);
  // The composite is half done: 0.5 × 3 = 1.5 out of the root's size 3 + 1 = 4.
  EXPECT_DOUBLE_EQ(tree.root->GetCurrent(), 1.5 / 4);
  // Both handles must go before the composite is destroyed. It then counts at its full weight, 3 /
  // 4, although it was never finalized.
  unit.reset();  // the sub-unit held its composite
  composite.reset();
  EXPECT_DOUBLE_EQ(tree.root->GetCurrent(), 0.75);
}

TEST(ProgressComposite, ChildrenDrivenIsRefusedForSimpleUnits) {
  Tree tree;
  EXPECT_EQ(ThrownCode([&] { tree.root->AddSubunit(1, PUFM_CHILDREN_DRIVEN, u""); }),
            kExpressionErrorCode);
  // The refusal comes before the weight is added to the parent, so a failed call leaves the
  // fraction as it was.
  EXPECT_EQ(tree.root->GetSize(), 1 - 1);  // nothing was added
}

// ---------------------------------------------------------------------------------------------
// Handlers.

TEST(ProgressHandler, RootReportsWholeStepsAndFinalizes) {
  Tree tree;
  EXPECT_EQ(tree.Take(), (Lines{"root 0/100"}));
  auto unit = tree.root->AddSubunit(1, u"");
  // Halves round up: 100 × 0.375 + 0.5 gives 38, and 0.125 gives 13. 0.376 also gives 38, so no
  // call is made for it. The value may go down again, as the step to 13 shows.
  unit->SetCurrent(0.375);
  EXPECT_EQ(tree.Take(), (Lines{"root 38/100"}));
  unit->SetCurrent(0.376);
  EXPECT_EQ(tree.Take(), Lines{});
  unit->SetCurrent(0.125);
  EXPECT_EQ(tree.Take(), (Lines{"root 13/100"}));
  tree.root->Finalize(MakeError(kErrorA));
  EXPECT_EQ(tree.Take(), (Lines{"root 100/100", "root finalize 1230001"}));
}

// Without sub-units there is no fraction to raise, so the step to 100 comes from finalization
// alone.
TEST(ProgressHandler, RootWithoutSubunitsReportsCompletionOnFinalize) {
  Tree tree;
  tree.Take();
  tree.root->Finalize(Common::Error());
  EXPECT_EQ(tree.Take(), (Lines{"root 100/100", "root finalize"}));
  EXPECT_EQ(ThrownCode([&] { tree.root->GetTotal(); }), kInvalidObjectErrorCode);
}

TEST(ProgressHandler, NamedSubunitHandlerFollowsItsOwnUnit) {
  Tree tree;
  auto composite = tree.root->AddCompositeSubunit(1, u"");
  auto copy = composite->AddSubunit(4, u"copy");
  // The composite has no name and therefore no handler, so it leaves no line.
  EXPECT_EQ(tree.Take(), (Lines{"root 0/100", "copy 0/100"}));
  copy->SetCurrent(1);
  EXPECT_EQ(tree.Take(), (Lines{"copy 25/100", "root 25/100"}));
  // The done weight is now 1 of 8, and 12.5 rounds up to 13. The copy's own fraction is unchanged,
  // so its handler hears nothing.
  auto other = composite->AddSubunit(4, u"");  // halves the root's fraction
  EXPECT_EQ(tree.Take(), (Lines{"root 13/100"}));
  copy->Finalize(MakeError(kErrorB));
  // Finalizing reverses the order seen for a plain report: the root hears first, then the unit's
  // own handler. The root stops at 4 of 8.
  EXPECT_EQ(tree.Take(), (Lines{"root 50/100", "copy 100/100", "copy finalize 1230002"}));
}

TEST(ProgressHandler, NullProgressUnitWorksUntilFinalized) {
  auto unit = CreateNullProgressUnit();
  EXPECT_EQ(unit->GetTotal(), 1.0);
  unit->SetCurrent(0.5);
  unit->Advance(0.25);
  EXPECT_EQ(unit->GetCurrent(), 0.75);
  unit->Finalize(Common::Error());
  EXPECT_EQ(ThrownCode([&] { unit->GetTotal(); }), kInvalidObjectErrorCode);

  auto root = CreateNullRootProgressObserver();
  // The names make the tree ask the discarding root handler for unit handlers, so that path runs
  // too. The temporaries are dropped, and so completed, at the end of the statement.
  root->AddCompositeSubunit(1, u"named")->AddSubunit(1, u"leaf")->SetCurrent(1);
  root->Finalize(Common::Error());

  auto transfer = CreateNullDataTransferProgress();
  transfer->OnTransferStarted(10);
  transfer->OnBytesTransferred(10);
  transfer->OnRateChanged(1);
  transfer->OnTransferFinished(Common::Error());
}

// What the null unit is made of: dropping the one handle completes the unit and frees the tree.
TEST(ProgressHandler, DroppedUnfinalizedSubunitCompletesAndFreesItsTree) {
  CreateNullProgressUnit()->Advance(0.5);  // ASan/LSan: nothing of the tree is left

  auto log = std::make_shared<Lines>();
  auto handler = std::make_shared<RecordingHandler>(log, "root");
  // Weak, so that watching the root does not keep it alive.
  std::weak_ptr<ProgressCompositeUnit> root;
  {
    // The only strong handle to the root ends with the lambda, so from here on the unit alone
    // keeps the tree alive.
    auto unit = [&] {
      auto tree = CreateRootProgressUnit(handler, 100);
      root = tree;
      return tree->AddSubunit(1.0, u"");
    }();
    unit->SetCurrent(0.5);
    EXPECT_FALSE(root.expired());
  }
  EXPECT_TRUE(root.expired());
  EXPECT_EQ(*log, (Lines{"root 0/100", "root 50/100", "root 100/100", "root finalize"}));
  // The tree's reference to the handler is gone as well, leaving just the local one.
  EXPECT_EQ(handler.use_count(), 1);
}

// ---------------------------------------------------------------------------------------------
// Finalize methods.

TEST(ProgressFinalizeMethods, ChildrenDrivenCompositeFinalizesWithTheLastWithMergedErrors) {
  Tree tree;
  auto composite = tree.root->AddCompositeSubunit(1, PUFM_CHILDREN_DRIVEN, u"c");
  // A finalize method of 0 sets no flag but still registers the unit with its parent. The overload
  // without that argument does not register it.
  auto a = composite->AddSubunit(1, 0, u"");
  auto b = composite->AddSubunit(1, 0, u"");
  // The suffix picks the overload with finalize flags; a plain 0 would be ambiguous with the one
  // taking a size.
  auto c = composite->AddCompositeSubunit(1, 0u, u"");
  auto unregistered = composite->AddSubunit(1, u"");  // no finalize method: does not count
  tree.Take();
  // Finalized in the opposite order to their creation, to show that errors merge in order of
  // finalization: B before A. The success of c adds nothing to the chain.
  b->Finalize(MakeError(kErrorB));
  a->Finalize(MakeError(kErrorA));
  EXPECT_EQ(tree.Take(), (Lines{"c 25/100", "root 25/100", "c 50/100", "root 50/100"}));
  c->Finalize(Common::Error());
  // The third registered unit first brings the composite to 3 of 4. The composite then finalizes
  // itself and counts as complete, although the unregistered unit is still open.
  EXPECT_EQ(tree.Take(), (Lines{"c 75/100", "root 75/100", "root 100/100", "c 100/100",
                                "c finalize 1230002 1230001"}));
  EXPECT_EQ(ThrownCode([&] { composite->GetTotal(); }), kInvalidObjectErrorCode);
  // The unregistered unit outlived its parent's finalization; it is refused now.
  EXPECT_EQ(ThrownCode([&] { unregistered->SetCurrent(1); }), kInvalidObjectErrorCode);
}

// A children-driven composite that is itself a registered sub-unit drives its parent in turn.
TEST(ProgressFinalizeMethods, NestedChildrenDrivenCompositesFinalizeUpwards) {
  Tree tree;
  auto outer = tree.root->AddCompositeSubunit(1, PUFM_CHILDREN_DRIVEN, u"outer");
  auto inner = outer->AddCompositeSubunit(1, PUFM_CHILDREN_DRIVEN, u"inner");
  auto leaf = inner->AddSubunit(1, 0u, u"");
  auto other = inner->AddSubunit(1, 0u, u"");
  // One of two leaves is half of inner, which is the whole of outer, so the root shows 50. Nothing
  // finalizes yet, since inner still waits for its other leaf.
  leaf->Finalize(MakeError(kErrorA));
  EXPECT_EQ(tree.log->back(), "root 50/100");
  other->Finalize(MakeError(kErrorB));
  const Lines lines = tree.Take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 1], "outer finalize 1230001 1230002");
  // Inner was itself added with a finalize method, so a second Finalize throws here, whereas a
  // composite added without one accepts it.
  EXPECT_EQ(ThrownCode([&] { inner->Finalize(Common::Error()); }), kInvalidObjectErrorCode);
}

TEST(ProgressFinalizeMethods, ParentDrivenChildTakesTheParentsErrorBeforeTheParentCompletes) {
  Tree tree;
  auto parent = tree.root->AddCompositeSubunit(1, u"p");
  auto child = parent->AddSubunit(2, PUFM_PARENT_DRIVEN, u"x");
  auto plain = parent->AddSubunit(2, u"");
  child->SetCurrent(1);
  tree.Take();
  parent->Finalize(MakeError(kErrorC));
  // The child completes first, giving 2 of 4, and its handler gets the parent's error. Only then
  // does the parent jump to 100, counting the unfinalized plain unit as done.
  EXPECT_EQ(tree.Take(), (Lines{"p 50/100", "root 50/100", "x 100/100", "x finalize 1230003",
                                "root 100/100", "p 100/100", "p finalize 1230003"}));
  // A second Finalize on a wrapped unit is refused.
  EXPECT_EQ(ThrownCode([&] { child->Finalize(Common::Error()); }), kInvalidObjectErrorCode);
}

TEST(ProgressFinalizeMethods, DroppedParentDrivenHandleIsFinalizedByTheParent) {
  Tree tree;
  auto parent = tree.root->AddCompositeSubunit(1, u"p");
  std::weak_ptr<ProgressUnit> watch;
  {
    auto child = parent->AddSubunit(1, PUFM_PARENT_DRIVEN, u"x");
    watch = child;
  }
  const Lines after_drop = tree.Take();
  // Dropping the handle of a parent-driven unit must not complete it, or it would end as a success
  // before the parent's error is known.
  for (const std::string& line : after_drop) EXPECT_EQ(line.find("x finalize"), std::string::npos);
  parent->Finalize(MakeError(kErrorA));
  // The child is the parent's only weight, so completing it already brings both to 100. The
  // parent's own finalization changes no integer value and adds only its finalize line.
  EXPECT_EQ(tree.Take(), (Lines{"p 100/100", "root 100/100", "x 100/100", "x finalize 1230001",
                                "p finalize 1230001"}));
}

TEST(ProgressFinalizeMethods, DroppedParentKeepsAliveWhileAWrappedChildIsHeld) {
  Tree tree;
  std::weak_ptr<ProgressCompositeUnit> watch;
  std::shared_ptr<ProgressUnit> child;
  {
    auto parent = tree.root->AddCompositeSubunit(1, PUFM_CHILDREN_DRIVEN, u"p");
    watch = parent;
    child = parent->AddSubunit(1, 0, u"");
  }
  // The child's handle keeps its composite alive; otherwise nothing would be left to finalize when
  // the child finishes.
  EXPECT_FALSE(watch.expired());
  child->Finalize(MakeError(kErrorA));  // the last registered child finalizes the parent
  EXPECT_EQ(tree.log->back(), "p finalize 1230001");
  child.reset();
  EXPECT_TRUE(watch.expired());
}

// A composite and its parent-driven child finalized at once from two threads: each takes the
// tree mutex before the wrapper's own.
TEST(ProgressFinalizeMethods, ConcurrentCompositeAndParentDrivenChildFinalizeDoNotDeadlock) {
  constexpr int kRounds = 10000;
  // The rounds run as a separate task so that the test thread can watch the time while they are
  // stuck.
  auto rounds = std::async(std::launch::async, [] {
    std::shared_ptr<ProgressCompositeUnit> parent;
    std::shared_ptr<ProgressUnit> child;
    // Both threads pass it twice a round: first when parent and child are in place, then when both
    // Finalize calls have returned. The shared pointers have no lock of their own, so they may be
    // replaced only between the second and the next first meeting.
    std::barrier sync(2);
    std::thread other([&] {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        try {
          child->Finalize(MakeError(kErrorB));
        } catch (const Common::Error& error) {
          // If the parent wins, it has already finalized the child, and this refusal is expected.
          // Any other error leaves the thread function, which ends the process.
          if (error.GetCode() != kInvalidObjectErrorCode) throw;  // else the parent came first
        }
        sync.arrive_and_wait();
      }
    });
    for (int round = 0; round < kRounds; ++round) {
      auto root = CreateNullRootProgressObserver();
      parent = root->AddCompositeSubunit(1, u"");
      child = parent->AddSubunit(1, PUFM_PARENT_DRIVEN, u"");
      sync.arrive_and_wait();
      parent->Finalize(MakeError(kErrorA));
      sync.arrive_and_wait();
      child.reset();
      parent.reset();
    }
    other.join();
  });
  // Aborts instead of failing the test, because the destructor of a future from std::async waits
  // for its task and would hang on the same deadlock.
  if (rounds.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: concurrent finalization did not finish\n");
    std::abort();
  }
  rounds.get();  // rethrows anything but the refusal of a second Finalize
}

}  // namespace
}  // namespace AppBackup
