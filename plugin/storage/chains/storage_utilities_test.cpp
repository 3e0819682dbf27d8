/*
 * Tests the limited copy into a set, the locked registry over a caching factory, and a checked
 * narrowing to 16 bits. The registry tests count computations per key, which shows both that
 * threads share one cached answer and that a failure is neither cached nor leaves the lock held.
 */
#include "plugin/storage/chains/storage_utilities.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/items/container_enumerators.h"

namespace {

using AppBackup::InsertEnumeratedValues;
using AppBackup::Detail::DataEnumeratorOverStlContainer;
using Values = std::vector<std::int64_t>;
using Set = std::set<std::uint64_t>;

TEST(InsertEnumeratedValues, TakesAtMostTheCountAndLeavesTheRest) {
  struct Case {
    const char* label;
    std::uint64_t count;
    Set expected;
    bool left_valid;
    std::int64_t left_on;
  };
  // With a count of 2, the values 3 and 9 are taken. The 9 was already in the set but still uses
  // up the count, so the enumerator is left on 7.
  const std::vector<Case> cases = {
      {"two of five", 2, {3, 5, 9}, true, 7},
      {"no limit", AppBackup::kAllEnumeratedValues, {3, 5, 7, 9, 11}, false, 0},
      {"none", 0, {5, 9}, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DataEnumeratorOverStlContainer<Values> values(Values{3, 9, 7, 9, 11});
    Set set{5, 9};  // 9 is already there
    InsertEnumeratedValues(values, set, set.begin(), c.count);
    EXPECT_EQ(set, c.expected);
    ASSERT_EQ(values.IsValid(), c.left_valid);
    if (c.left_valid) {
      EXPECT_EQ(values.GetValue(), c.left_on);
    }
  }
}

TEST(InsertEnumeratedValues, NegativeValuesLandAsUnsignedNumbers) {
  // -1 becomes the largest 64-bit number, so the 0 after it belongs in front of it although the
  // hint points behind.
  DataEnumeratorOverStlContainer<Values> values(Values{-1, 0});
  Set set;
  InsertEnumeratedValues(values, set, set.end(), AppBackup::kAllEnumeratedValues);
  EXPECT_EQ(set, (Set{0, ~std::uint64_t{0}}));
}

// Counts its computations; fails the first time it is asked for `failing`.
struct CountingFactory {
  // A pointer, so the test still sees the counts once the functor has been handed to the caching
  // factory. The map has no lock of its own and relies on the registry's mutex.
  std::map<std::uint64_t, int>* computed;
  std::uint64_t failing;
  bool operator()(std::uint64_t key) const {
    // The first request for `failing` finds 0, raises it to 1 and throws; the second finds 1,
    // raises it to 2 and goes on to the answer. The next line skips this key so it is not counted
    // twice.
    if (key == failing && (*computed)[key]++ == 0) throw std::runtime_error("place unreadable");
    if (key != failing) ++(*computed)[key];
    return key % 2 == 0;
  }
};

std::unique_ptr<AppBackup::ExistenceRegistry> Registry(std::map<std::uint64_t, int>& computed,
                                                       std::uint64_t failing) {
  return AppBackup::CreateThreadSafeValueRegistry(
      std::make_unique<AppBackup::Detail::CachingFactory<std::uint64_t, bool, CountingFactory>>(
          CountingFactory{&computed, failing}));
}

TEST(ThreadSafeValueRegistry, ComputesEachKeyOnceAcrossThreads) {
  std::map<std::uint64_t, int> computed;
  // Keys run from 0 to 9 here, so 1000 is never asked for and nothing throws.
  auto registry = Registry(computed, 1000);
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([&registry] {
      for (std::uint64_t key = 0; key < 200; ++key) {
        // Taking the remainder by 10 keeps a key's parity: 137 asks for 7, and both are odd. The 8
        // * 200 = 1600 questions thus need 10 computations.
        EXPECT_EQ(registry->GetValue(key % 10), key % 2 == 0);
      }
    });
  }
  // All threads must have finished before the unguarded map is read.
  for (std::thread& asker : askers) asker.join();
  ASSERT_EQ(computed.size(), 10u);
  for (const auto& [key, count] : computed) EXPECT_EQ(count, 1) << key;
}

TEST(ThreadSafeValueRegistry, AFailingFactoryLeavesTheMutexFree) {
  std::map<std::uint64_t, int> computed;
  auto registry = Registry(computed, 4);
  EXPECT_THROW(registry->GetValue(4), std::runtime_error);
  // Asked from another thread, so a mutex left held shows as a timeout, not a hang.
  auto again = std::async(std::launch::async, [&registry] { return registry->GetValue(4); });
  ASSERT_EQ(again.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(again.get());
  // One failed and one successful computation: the exception was not stored as an answer.
  EXPECT_EQ(computed[4], 2);
}

TEST(CheckedNarrowToUInt16, NegativeValuesAreRejected) {
  const Common::LineTag site{100, "f", "FillPropertyNameEncoding", 5};
  EXPECT_EQ(::CheckedNarrowToUInt16(site, 65535u), 65535u);
  // -1 arrives as 4294967295 and must be rejected, though its low 16 bits alone would read as a
  // valid 65535; those of 65536 would read as 0.
  for (const std::int32_t value : {65536, -1}) {
    SCOPED_TRACE(value);
    try {
      ::CheckedNarrowToUInt16(site, static_cast<std::uint32_t>(value));
      FAIL() << "nothing thrown";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), ::kValueOutOfRangeErrorCode);
    }
  }
}

}  // namespace
