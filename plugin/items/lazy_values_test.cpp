/*
 * Pins what lazy values keep and what they compute again. Function objects that count their runs
 * show whether a result, or a failure, came from the kept state or from a new computation. The
 * lazy generator is tested alone first, then the keyed cache, then both behind the lock wrappers,
 * where one test lets several threads compete for the first computation.
 */
#include "plugin/items/lazy_values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/values/item_uid.h"

namespace AppBackup {
namespace {

using error_testing::ExpectThrown;

constexpr std::uint64_t kSiteConstant = 0x1B6E4A9D0C37F825;

TEST(LazyValueGenerator, KeepsAnErrorAndRaisesItAgainWithoutRecomputing) {
  int runs = 0;
  LazyValueGenerator<std::uint32_t> lazy([&]() -> std::uint32_t {
    ++runs;
    throw InitErrorWithAnsiMessage(TARVO_ERROR_SITE(kSiteConstant), 0x1234, "no rank");
  });
  // Starts non-zero so that the check for 0 proves the reset and not the initial value.
  std::uint32_t value = 7;
  const Common::Error first = ExpectThrown([&] { lazy.GetValue(value); });
  EXPECT_EQ(value, 0u) << "the output is reset";
  const Common::Error second = ExpectThrown([&] { lazy.GetValue(value); });
  EXPECT_EQ(first.GetCode(), 0x1234u);
  EXPECT_EQ(second.GetCode(), 0x1234u);
  EXPECT_EQ(second.GetText(), first.GetText());
  EXPECT_EQ(second.GetRecord(), first.GetRecord()) << "the kept record chain is shared";
  EXPECT_EQ(runs, 1);
}

// The two calls fail differently: the first lets the original std::bad_alloc through, while the
// second raises the Common::Error that was kept in its place. The function runs once.
TEST(LazyValueGenerator, BadAllocThenTheOutOfMemoryError) {
  int runs = 0;
  LazyValueGenerator<std::vector<std::uint32_t>> lazy([&]() -> std::vector<std::uint32_t> {
    ++runs;
    throw std::bad_alloc();
  });
  std::vector<std::uint32_t> value{1, 2, 3};
  EXPECT_THROW(lazy.GetValue(value), std::bad_alloc);
  EXPECT_TRUE(value.empty());
  // GetValue assigns a fresh vector; clear() would have emptied it but kept the capacity.
  EXPECT_EQ(value.capacity(), 0u) << "the storage is released";
  EXPECT_EQ(error_testing::ThrownCode([&] { lazy.GetValue(value); }), kOutOfMemoryErrorCode);
  EXPECT_EQ(runs, 1);
}

TEST(LazyValueGenerator, OtherExceptionsAreRetriedUntilAValueIsKept) {
  int runs = 0;
  // Runs 1 and 2 throw an exception type that is not kept, so each next call computes again. Run 3
  // yields 5, and the fourth call is served from the kept value, which leaves the count at 3.
  LazyValueGenerator<std::shared_ptr<int>> lazy([&] {
    if (++runs < 3) throw std::runtime_error("not yet");
    return std::make_shared<int>(5);
  });
  auto value = std::make_shared<int>(1);
  // A weak pointer watches the old object without keeping it alive, so it expires if GetValue
  // drops the last reference.
  const std::weak_ptr<int> old = value;
  EXPECT_THROW(lazy.GetValue(value), std::runtime_error);
  EXPECT_EQ(value, nullptr);
  EXPECT_TRUE(old.expired()) << "the held reference is dropped";
  EXPECT_THROW(lazy.GetValue(value), std::runtime_error);
  lazy.GetValue(value);
  std::shared_ptr<int> again;
  lazy.GetValue(again);
  EXPECT_EQ(*value, 5);
  EXPECT_EQ(again, value) << "callers share the kept object";
  EXPECT_EQ(runs, 3);
}

TEST(LazyValueGenerator, AFailureResetsAUidAndAValueReplacesAVector) {
  LazyValueGenerator<ItemUid> failing([]() -> ItemUid { throw std::runtime_error("x"); });
  ItemUid uid{u"n", 3, 4};
  EXPECT_THROW(failing.GetValue(uid), std::runtime_error);
  EXPECT_EQ(uid, ItemUid{});

  // The kept value replaces the caller's three elements; nothing is appended to them.
  LazyValueGenerator<std::vector<std::uint32_t>> ranks(
      [] { return std::vector<std::uint32_t>{9}; });
  std::vector<std::uint32_t> out{1, 2, 3};
  ranks.GetValue(out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{9}));
}

TEST(CachingFactory, AFailureLeavesNothingAndASuccessIsKept) {
  int calls = 0;
  auto factory = [&](std::uint32_t key) -> std::shared_ptr<std::uint32_t> {
    if (++calls == 1) throw std::runtime_error("busy");
    return std::make_shared<std::uint32_t>(key * 2);
  };
  // The cache holds a copy of the factory, but the lambda captured the counter by reference, so
  // its calls are still counted here.
  Detail::CachingFactory<std::uint32_t, std::shared_ptr<std::uint32_t>, decltype(factory)> cache(
      factory);
  EXPECT_THROW(cache.GetValue(5), std::runtime_error);
  // Key 5 threw on the first call before anything was inserted, so this call runs the factory
  // again and stores 5 * 2 = 10. The lookup after it returns the same pointer and leaves the count
  // at 2.
  const auto stored = cache.GetValue(5);
  EXPECT_EQ(*stored, 10u);
  EXPECT_EQ(cache.GetValue(5), stored);
  EXPECT_EQ(calls, 2);
}

TEST(ThreadSafeValueGenerator, LockKinds) {
  // The three generators share one run counter, so each computes a different number: 41, 42, then
  // 43. A repeated computation would show up in the value as well as in the count.
  auto make = [](int* runs) {
    return std::make_unique<LazyValueGenerator<std::uint32_t>>([runs] { return ++*runs + 40u; });
  };
  int runs = 0;
  std::uint32_t value = 0;
  ThreadSafeValueGenerator<LazyValueGenerator<std::uint32_t>, SpinLock*> unlocked(nullptr,
                                                                                  make(&runs));
  unlocked.GetValue(value);
  EXPECT_EQ(value, 41u);

  auto shared_lock = std::make_shared<SpinLock>();
  ThreadSafeValueGenerator<LazyValueGenerator<std::uint32_t>, std::shared_ptr<SpinLock>> shared(
      shared_lock, make(&runs));
  shared.GetValue(value);
  EXPECT_EQ(value, 42u);

  ThreadSafeValueGenerator<LazyValueGenerator<std::uint32_t>, Mutex> own(make(&runs));
  own.GetValue(value);
  // The second call has to return the kept 43; computing again would give 44.
  own.GetValue(value);
  EXPECT_EQ(value, 43u);
  EXPECT_EQ(runs, 3);
}

TEST(ThreadSafeValueGenerator, ComputesOnceForConcurrentCallers) {
  // Declared before the generator that points to it, so it is destroyed after it.
  SpinLock lock;
  std::atomic<int> runs{0};
  ThreadSafeValueGenerator<LazyValueGenerator<std::vector<std::uint32_t>>, SpinLock*> ranks(
      &lock, std::make_unique<LazyValueGenerator<std::vector<std::uint32_t>>>([&] {
        ++runs;
        return std::vector<std::uint32_t>{1, 2, 3};
      }));
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        std::vector<std::uint32_t> value;
        ranks.GetValue(value);
        // Counted instead of asserted inside the threads; the total of 4 threads times 200 calls
        // must reach 800.
        if (value.size() == 3) ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(right.load(), 800);
}

TEST(ThreadSafeValueRegistry, GuardsAnOwnedCachingFactory) {
  using Registry = ValueRegistry<std::uint32_t, std::uint32_t>;
  int calls = 0;
  std::function<std::uint32_t(std::uint32_t)> factory = [&](std::uint32_t key) {
    ++calls;
    return key + 1;
  };
  SpinLock lock;
  Detail::ThreadSafeValueRegistry<std::uint32_t, std::uint32_t, SpinLock*> registry(
      &lock,
      PointerVariant<Registry>::Owned(
          std::make_unique<Detail::CachingFactory<std::uint32_t, std::uint32_t, decltype(factory)>>(
              factory)));
  EXPECT_EQ(registry.GetValue(1), 2u);
  EXPECT_EQ(registry.GetValue(1), 2u);
  EXPECT_EQ(registry.GetValue(9), 10u);
  // Three lookups over the two keys 1 and 9 cost two factory calls.
  EXPECT_EQ(calls, 2);

  PrototypedValueGenerator<std::shared_ptr<int>> prototype(std::make_shared<int>(3));
  std::shared_ptr<int> a;
  std::shared_ptr<int> b;
  prototype.GetValue(a);
  prototype.GetValue(b);
  // Copies of a prototype that is a shared pointer refer to one object, so the pointers compare
  // equal.
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace AppBackup
