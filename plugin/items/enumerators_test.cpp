/*
 * Exercises the data enumerators and their decorators from outside: the sequence each yields, the
 * error it raises past its end, how often it asks its source, and whether it copies elements.
 * `Drain` walks an enumerator with IsValid, GetValue and MoveNext in that order, and several tests
 * compare its result with a literal list. `Range`, `Unwind` and `SharedValues` build sources that
 * the decorators own or share. `FrameCursor` and `CountingSource` are hand-written sources, one
 * whose frames belong to a cursor and one that counts the calls it receives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/container_enumerators.h"
#include "plugin/items/cursor_enumerator.h"
#include "plugin/items/filter_enumerator.h"
#include "plugin/items/group_unwinding_enumerator.h"
#include "plugin/items/guarded_enumerators.h"
#include "plugin/items/limited_enumerators.h"
#include "plugin/items/range_enumerator.h"
#include "plugin/items/transforming_enumerators.h"

namespace AppBackup::Detail {
namespace {

using error_testing::ThrownCode;
using Ints = std::vector<std::uint32_t>;
using IntEnumerator = DataEnumerator<std::uint32_t>;
using Group = std::shared_ptr<IntEnumerator>;

// Leaves the enumerator past its end, so callers can go on to provoke the errors raised there. The
// double read is checked with EXPECT, so a mismatch is recorded and the walk still runs to the
// end.
template <class T>
std::vector<T> Drain(DataEnumerator<T>& enumerator) {
  std::vector<T> values;
  while (enumerator.IsValid()) {
    values.push_back(enumerator.GetValue());
    EXPECT_EQ(enumerator.GetValue(), values.back()) << "reading twice gives the same value";
    enumerator.MoveNext();
  }
  return values;
}

// `last` is a bound that the range may reach but not pass: 1..3 by 1 yields 3, while 1..4 by 2
// stops at 3 because 5 would lie beyond. The holder owns the range, so it lives as long as the
// decorator that takes the holder.
EnumeratorHolder<std::uint32_t> Range(std::uint32_t first, std::uint32_t last, std::int32_t step) {
  return EnumeratorHolder<std::uint32_t>::Owned(
      std::make_unique<RangeDataEnumerator<std::uint32_t>>(first, last, step));
}

// Loads the frames one by one; each frame is an enumerator the cursor owns.
class FrameCursor : public DataCursor<IntEnumerator> {
 public:
  explicit FrameCursor(std::vector<Ints> frames) : frames_(std::move(frames)) {}
  bool MoveNext() override {
    // The old frame is destroyed before the next is built, so a pointer from GetFrame holds only
    // until the next step, and GetFrame returns null once the frames have run out.
    frame_.reset();
    if (next_ == frames_.size()) return false;
    // `next_` advances while the frame is picked, so an empty frame is used up as well.
    frame_ = std::make_unique<DataEnumeratorOverStlContainer<Ints>>(frames_[next_++]);
    // An empty frame answers false just as the end of the frames does, so a caller that stops at
    // the first false does not reach the frames behind it.
    return frame_->IsValid();
  }
  IntEnumerator* GetFrame() const override { return frame_.get(); }

 private:
  std::vector<Ints> frames_;
  std::size_t next_ = 0;
  std::unique_ptr<IntEnumerator> frame_;
};

// Two layers of ownership: a container enumerator holds the vector of groups, and the unwinding
// enumerator owns that container enumerator. Null pointers are allowed among the groups.
std::unique_ptr<IntEnumerator> Unwind(std::vector<Group> groups) {
  return std::make_unique<GroupUnwindingDataEnumerator<std::uint32_t, Group>>(
      EnumeratorHolder<Group>::Owned(
          std::make_unique<DataEnumeratorOverStlContainer<std::vector<Group>>>(std::move(groups))));
}

Group SharedValues(Ints values) {
  return std::make_shared<DataEnumeratorOverStlContainer<Ints>>(std::move(values));
}

// Each row is drained and compared, then read and stepped once more. Past the end, both calls must
// raise the same invalid-enumerator code, whichever template is on the outside.
TEST(DataEnumerators, BehaviourTable) {
  const auto odd = [](std::uint32_t v) { return v % 2 == 1; };
  const auto is_two = [](std::uint32_t v) { return v == 2; };
  const auto is_one = [](std::uint32_t v) { return v == 1; };
  struct Case {
    const char* label;
    // A factory, so that construction, where the filter already skips to its first match, runs
    // inside the loop and under the row's label.
    std::function<std::unique_ptr<IntEnumerator>()> make;
    Ints expected;
  };
  // Rows that capture by reference use the lambdas declared above, which outlive the table. The
  // step-0 row needs equal ends: 7..7 yields 7 once and then ends. The INT32_MIN row has a step
  // whose magnitude, 2147483648, does not fit in an int32_t, so it cannot simply be negated.
  const Case kCases[] = {
      {"range 1..3 by 1",
       [] { return std::make_unique<RangeDataEnumerator<std::uint32_t>>(1, 3, 1); },
       {1, 2, 3}},
      {"range 1..4 by 2",
       [] { return std::make_unique<RangeDataEnumerator<std::uint32_t>>(1, 4, 2); },
       {1, 3}},
      {"range 5..1 by -2",
       [] { return std::make_unique<RangeDataEnumerator<std::uint32_t>>(5, 1, -2); },
       {5, 3, 1}},
      {"range 7..7 by 0",
       [] { return std::make_unique<RangeDataEnumerator<std::uint32_t>>(7, 7, 0); },
       {7}},
      {"range near the top does not wrap",
       [] {
         // 0xFFFFFFF0 + 0x7FFFFFFF is 0x17FFFFFEF, which 32 bits would cut to 0x7FFFFFEF. That
         // lies below `last`, so a plain comparison after the addition would carry on from there
         // instead of ending.
         return std::make_unique<RangeDataEnumerator<std::uint32_t>>(0xFFFFFFF0, 0xFFFFFFFF,
                                                                     INT32_MAX);
       },
       {0xFFFFFFF0}},
      {"range down by the smallest step",
       [] { return std::make_unique<RangeDataEnumerator<std::uint32_t>>(3, 0, INT32_MIN); },
       {3}},
      {"container",
       [] {
         return std::make_unique<DataEnumeratorOverStlContainer<Ints>>(Ints{4, 5});
       },
       {4, 5}},
      {"filter odd",
       [&] {
         return std::make_unique<FilteringDataEnumerator<std::uint32_t, decltype(odd)>>(
             Range(1, 9, 1), odd);
       },
       {1, 3, 5, 7, 9}},
      {"filter matching nothing",
       [&] {
         // 2, 4, 6 and 8 are all rejected while the filter is constructed, so it starts out
         // invalid.
         return std::make_unique<FilteringDataEnumerator<std::uint32_t, decltype(odd)>>(
             Range(2, 8, 2), odd);
       },
       {}},
      {"filter over a missing source",
       [&] {
         // The filter puts the empty enumerator in place of the missing source, but its own check
         // fires before that one is read or stepped. The code past the end is therefore the
         // invalid-enumerator one, not the empty enumerator's.
         return std::make_unique<FilteringDataEnumerator<std::uint32_t, decltype(odd)>>(
             EnumeratorHolder<std::uint32_t>(), odd);
       },
       {}},
      {"unary transform",
       [] {
         auto times_ten = [](std::uint32_t v) { return v * 10; };
         return std::make_unique<
             UnaryTransformingDataEnumerator<std::uint32_t, std::uint32_t, decltype(times_ten)>>(
             Range(1, 3, 1), times_ten);
       },
       {10, 20, 30}},
      {"binary transform ends with the shorter",
       [] {
         // The sums are 1+10, 2+20 and 3+30; the second source still has 40 and 50 when the first
         // runs out.
         auto sum = [](std::uint32_t a, std::uint32_t b) { return a + b; };
         return std::make_unique<BinaryTransformingDataEnumerator<std::uint32_t, std::uint32_t,
                                                                  std::uint32_t, decltype(sum)>>(
             Range(1, 3, 1), Range(10, 50, 10), sum);
       },
       {11, 22, 33}},
      {"count limit 0",
       [] {
         // A limit of 0 ends the sequence before its first element, although the source stands on
         // 1.
         return std::make_unique<LimitedByCountDataEnumerator<std::uint32_t>>(Range(1, 3, 1), 0);
       },
       {}},
      {"count limit 2",
       [] {
         return std::make_unique<LimitedByCountDataEnumerator<std::uint32_t>>(Range(1, 3, 1), 2);
       },
       {1, 2}},
      {"count limit beyond the source",
       [] {
         return std::make_unique<LimitedByCountDataEnumerator<std::uint32_t>>(Range(1, 3, 1), 10);
       },
       {1, 2, 3}},
      {"condition inclusive",
       [&] {
         // The element that meets the condition is the last one delivered: 1, then 2, and 3 is not
         // reached.
         return std::make_unique<LimitedByConditionDataEnumerator<std::uint32_t, decltype(is_two)>>(
             Range(1, 4, 1), is_two, LimitMode::kInclusive);
       },
       {1, 2}},
      {"condition exclusive",
       [&] {
         // Here the element that meets the condition is held back, so the same source and
         // condition give just 1.
         return std::make_unique<LimitedByConditionDataEnumerator<std::uint32_t, decltype(is_two)>>(
             Range(1, 4, 1), is_two, LimitMode::kExclusive);
       },
       {1}},
      {"condition exclusive on the first element",
       [&] {
         // The condition already holds on 1, so the enumerator must be invalid straight after
         // construction, before any step.
         return std::make_unique<LimitedByConditionDataEnumerator<std::uint32_t, decltype(is_one)>>(
             Range(1, 4, 1), is_one, LimitMode::kExclusive);
       },
       {}},
      {"condition never met",
       [&] {
         // 3..5 contains no 2, so the end of the source ends the sequence.
         return std::make_unique<LimitedByConditionDataEnumerator<std::uint32_t, decltype(is_two)>>(
             Range(3, 5, 1), is_two, LimitMode::kInclusive);
       },
       {3, 4, 5}},
      {"groups with empty and null ones between",
       [] {
         // Construction skips the leading empty group. The step past 2 then crosses an empty group
         // and a null one to reach 3, and the step past 3 crosses the trailing empty group and
         // finds nothing more.
         return Unwind({SharedValues({}), SharedValues({1, 2}), SharedValues({}), nullptr,
                        SharedValues({3}), SharedValues({})});
       },
       {1, 2, 3}},
      {"groups all empty",
       [] {
         return Unwind({SharedValues({}), SharedValues({})});
       },
       {}},
      {"no groups", [] { return Unwind({}); }, {}},
      {"cursor frames flattened",
       [] {
         using Frames = DataEnumeratorOverCursor<IntEnumerator>;
         // Four frames go in, but the third is empty, so FrameCursor answers false there and 4 is
         // not delivered. This differs from the rows of shared groups, where an empty group is
         // merely skipped.
         auto frames = std::make_unique<Frames>(PointerVariant<DataCursor<IntEnumerator>>::Owned(
             std::make_unique<FrameCursor>(std::vector<Ints>{{1, 2}, {3}, {}, {4}})));
         // The groups are plain pointers here: each frame stays owned by the cursor, and the
         // unwinding enumerator may use it only until the cursor steps on.
         return std::make_unique<GroupUnwindingDataEnumerator<std::uint32_t, IntEnumerator*>>(
             EnumeratorHolder<IntEnumerator*>::Owned(std::move(frames)));
       },
       {1, 2, 3}},
      {"thread-safe",
       [] { return std::make_unique<ThreadSafeDataEnumerator<std::uint32_t>>(Range(1, 3, 1)); },
       {1, 2, 3}},
      {"cancel support, not cancelled",
       [] {
         return std::make_unique<DataEnumeratorWithCancelSupport<std::uint32_t>>(
             Range(1, 2, 1), std::shared_ptr<const SelfCanceller>(CreateStandardCanceller()));
       },
       {1, 2}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<IntEnumerator> enumerator = c.make();
    EXPECT_EQ(Drain(*enumerator), c.expected);
    EXPECT_EQ(ThrownCode([&] { enumerator->GetValue(); }), kInvalidEnumeratorErrorCode);
    EXPECT_EQ(ThrownCode([&] { enumerator->MoveNext(); }), kInvalidEnumeratorErrorCode);
  }
}

TEST(DataEnumerators, ContainerOwnedOrBorrowedWithOwner) {
  DataEnumeratorOverStlContainer<Ints> owned({4, 5});
  EXPECT_EQ(Drain<std::uint32_t>(owned), (Ints{4, 5}));
  auto shared = std::make_shared<Ints>(Ints{6, 7});
  ShallowDataEnumerator<Ints::const_iterator, Ints, const std::uint32_t&> by_reference(
      shared->cbegin(), shared->cend(), shared);
  // A weak pointer observes the vector without keeping it alive, so once `shared` is reset the
  // enumerator's third argument is what can still own it.
  const std::weak_ptr<Ints> watch = shared;
  shared.reset();
  ASSERT_FALSE(watch.expired()) << "the owner is kept alive";
  // Equal addresses show that the enumerator yields the vector's own element, as its reference
  // element type asks, and not a copy.
  EXPECT_EQ(&by_reference.GetValue(), watch.lock()->data());
}

// Decorators read the elements a walk over a container lends them, without copies; their callers
// still get copies.
TEST(DataEnumerators, LentElementsReachTheFunctionUncopied) {
  using Shared = std::shared_ptr<std::uint32_t>;
  // Shared pointers serve as elements because their use count exposes a copy made anywhere along
  // the way. The null in the middle must be filtered out before `observe` dereferences it.
  const std::vector<Shared> values = {std::make_shared<std::uint32_t>(1), nullptr,
                                      std::make_shared<std::uint32_t>(3)};
  using Walk = ShallowDataEnumerator<std::vector<Shared>::const_iterator, void, Shared>;
  const auto present = [](const Shared& value) { return value != nullptr; };
  using Filter = FilteringDataEnumerator<Shared, decltype(present)>;
  auto filter = std::make_unique<Filter>(
      EnumeratorHolder<Shared>::Owned(std::make_unique<Walk>(values.cbegin(), values.cend())),
      present);
  // Moving the unique_ptr into the transform later hands over ownership but leaves the object in
  // place, so this reference stays good as long as the transform lives.
  Filter& lender = *filter;
  const Shared copy = lender.GetValue();
  EXPECT_EQ(copy.use_count(), 2) << "GetValue still hands out a copy";

  std::vector<long> use_counts;
  const auto observe = [&](const Shared& value) {
    // `value` is taken by const reference, so the call itself adds nothing to the count it
    // records.
    use_counts.push_back(value.use_count());
    return *value;
  };
  UnaryTransformingDataEnumerator<std::uint32_t, Shared, decltype(observe)> transform(
      EnumeratorHolder<Shared>::Owned(std::move(filter)), observe);
  EXPECT_EQ(Drain<std::uint32_t>(transform), (Ints{1, 3}));
  // Drain reads each value twice, hence two entries per element. The first element is held by the
  // vector and by `copy`, the last by the vector alone; a copy cached inside a decorator would
  // raise these counts by one.
  EXPECT_EQ(use_counts, (std::vector<long>{2, 2, 1, 1})) << "the vector's and the copy above";
  // Both the transform and the filter beneath it are at their end, so the lending calls must raise
  // the same code as the ordinary ones.
  for (const auto& end_call : std::vector<std::function<void()>>{
           [&] { transform.GetValue(); }, [&] { transform.MoveNext(); },
           [&] { lender.GetElement(); }, [&] { lender.MoveNextAndLend(); }}) {
    EXPECT_EQ(ThrownCode(end_call), kInvalidEnumeratorErrorCode);
  }
}

// An iterator that makes its elements (vector<bool>'s proxy) cannot lend; its copies still flow.
TEST(DataEnumerators, ProxyElementsAreCopied) {
  // Three bits are set and the limit is 2, so the filter has to skip the false one and the limit
  // has to cut off the last true.
  const std::vector<bool> bits = {true, false, true, true};
  using Walk = ShallowDataEnumerator<std::vector<bool>::const_iterator, void, bool>;
  const auto set = [](bool bit) { return bit; };
  LimitedByCountDataEnumerator<bool> limited(
      EnumeratorHolder<bool>::Owned(std::make_unique<FilteringDataEnumerator<bool, decltype(set)>>(
          EnumeratorHolder<bool>::Owned(std::make_unique<Walk>(bits.cbegin(), bits.cend())), set)),
      2);
  EXPECT_EQ(Drain<bool>(limited), (std::vector<bool>{true, true}));
}

// Misuse is raised at the function and line each template's check is known by; logs match them.
TEST(DataEnumerators, MisuseRaisesAtEachTemplatesKnownLines) {
  const auto never = [](std::uint32_t) { return false; };
  const auto always = [](std::uint32_t) { return true; };
  struct Case {
    const char* label;
    std::function<std::unique_ptr<IntEnumerator>()> make;
    std::int32_t get_value_line;
    std::int32_t move_next_line;
  };
  const Case kCases[] = {
      {"container", [] { return std::make_unique<DataEnumeratorOverStlContainer<Ints>>(Ints{}); },
       47, 87},
      {"filter",
       [&] {
         // The predicate rejects both elements, so the filter is at its end as soon as it is
         // built.
         return std::make_unique<FilteringDataEnumerator<std::uint32_t, decltype(never)>>(
             Range(1, 2, 1), never);
       },
       31, 37},
      {"condition",
       [&] {
         auto limited =
             std::make_unique<LimitedByConditionDataEnumerator<std::uint32_t, decltype(always)>>(
                 Range(1, 1, 1), always, LimitMode::kInclusive);
         // An inclusive limit still delivers the element that met the condition, so one step is
         // needed to bring the enumerator to its end.
         limited->MoveNext();
         return limited;
       },
       31, 37},
      {"joined groups",
       [] {
         return Unwind({SharedValues({}), SharedValues({})});
       },
       41, 47},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<IntEnumerator> enumerator = c.make();
    // The calls below raise only at the end, so a row whose factory leaves the enumerator valid is
    // stopped here.
    ASSERT_FALSE(enumerator->IsValid());
    const Common::Error get = error_testing::ExpectThrown([&] { enumerator->GetValue(); });
    const Common::Error move = error_testing::ExpectThrown([&] { enumerator->MoveNext(); });
    // The records are dereferenced next, so a null one has to end the test first.
    ASSERT_NE(get.GetRecord(), nullptr);
    ASSERT_NE(move.GetRecord(), nullptr);
    EXPECT_STREQ(get.GetRecord()->function, "GetValue");
    EXPECT_EQ(get.GetRecord()->line, c.get_value_line);
    EXPECT_STREQ(move.GetRecord()->function, "MoveNext");
    EXPECT_EQ(move.GetRecord()->line, c.move_next_line);
  }
  // The empty enumerator has errors of its own and does not go through the shared
  // invalid-enumerator check.
  EmptyDataEnumerator<int> empty;
  const Common::Error get = error_testing::ExpectThrown([&] { empty.GetValue(); });
  const Common::Error move = error_testing::ExpectThrown([&] { empty.MoveNext(); });
  ASSERT_NE(get.GetRecord(), nullptr);
  ASSERT_NE(move.GetRecord(), nullptr);
  EXPECT_EQ(get.GetRecord()->line, 30);
  EXPECT_EQ(move.GetRecord()->line, 35);
}

// The empty enumerator tells a read from a step by its code, unlike the other templates, which
// raise one code for both.
TEST(DataEnumerators, EmptyAndCancelledErrors) {
  EmptyDataEnumerator<int> empty;
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(ThrownCode([&] { empty.GetValue(); }), kEmptyEnumeratorValueErrorCode);
  EXPECT_EQ(ThrownCode([&] { empty.MoveNext(); }), kEmptyEnumeratorMoveErrorCode);

  std::shared_ptr<Canceller> canceller = CreateStandardCanceller();
  DataEnumeratorWithCancelSupport<std::uint32_t> cancellable(Range(1, 2, 1), canceller);
  canceller->Cancel();
  // The range still stands on 1, yet even the question IsValid raises once cancelled. A loop
  // driven by IsValid therefore ends with an error and not as if the data had run out.
  EXPECT_EQ(ThrownCode([&] { cancellable.IsValid(); }), kCanceledErrorCode);
  EXPECT_EQ(ThrownCode([&] { cancellable.MoveNext(); }), kCanceledErrorCode);
}

// Counts how often it is asked, to show each position costs the source one question of each kind.
class CountingSource : public IntEnumerator {
 public:
  // Yields 0 to count-1. It derives from the plain enumerator and so does not lend its elements,
  // which sends the filter down its path of separate step, validity check and fetch.
  explicit CountingSource(std::uint32_t count) : count_(count) {}
  bool IsValid() const override {
    ++validity_checks;
    return next_ < count_;
  }
  std::uint32_t GetValue() const override {
    ++fetches;
    return next_;
  }
  void MoveNext() override { ++next_; }

  // Mutable, because the calls being counted are const.
  mutable int validity_checks = 0;
  mutable int fetches = 0;

 private:
  const std::uint32_t count_;
  std::uint32_t next_ = 0;
};

TEST(DataEnumerators, FilterFetchesEachElementOnce) {
  CountingSource source(6);
  const auto even = [](std::uint32_t v) { return v % 2 == 0; };
  FilteringDataEnumerator<std::uint32_t, decltype(even)> filter(
      EnumeratorHolder<std::uint32_t>::Borrowed(&source), even);
  // The predicate sees each of 0 to 5 once. The accepted 0, 2 and 4 are then read twice by Drain,
  // and those reads must come from the filter's kept copy without another fetch.
  EXPECT_EQ(Drain<std::uint32_t>(filter), (Ints{0, 2, 4}));
  EXPECT_EQ(source.fetches, 6);
  EXPECT_EQ(source.validity_checks, 7) << "six positions and the end";
}

TEST(DataEnumerators, ASourceErrorKeepsThePosition) {
  int calls = 0;
  const auto flaky = [&](std::uint32_t v) {
    // Throws the first time it sees 2. The `&&` leaves `calls` alone for other values, so the
    // constructor's check of 1 passes without using up the failure.
    if (v == 2 && calls++ == 0) throw std::runtime_error("predicate failed");
    return true;
  };
  FilteringDataEnumerator<std::uint32_t, decltype(flaky)> filter(Range(1, 3, 1), flaky);
  // The source has already stepped from 1 to 2 when the predicate throws, and the filter does not
  // step back.
  EXPECT_THROW(filter.MoveNext(), std::runtime_error);
  EXPECT_EQ(filter.GetValue(), 2u) << "the step completed; the skip resumes on the next move";
}

// GetValue and MoveNext are separate calls, so another thread may step in between and two threads
// may read the same value. That is why successful steps are counted and the values are ignored.
TEST(DataEnumerators, ThreadSafeSerialisesConcurrentSteps) {
  constexpr std::uint32_t kCount = 20000;
  ThreadSafeDataEnumerator<std::uint32_t> shared(Range(1, kCount, 1));
  std::atomic<std::uint32_t> moves{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (;;) {
        try {
          shared.GetValue();
          shared.MoveNext();
        } catch (const Common::Error&) {
          // Reached when either call finds the end. A thread may read the last value and then fail
          // to step because another got there first; it leaves before counting, so that step is
          // counted once.
          return;
        }
        ++moves;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(moves.load(), kCount) << "every value stepped over exactly once";
  EXPECT_FALSE(shared.IsValid());
}

}  // namespace
}  // namespace AppBackup::Detail
