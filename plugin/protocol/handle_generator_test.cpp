/*
 * Checks the counter through its factory, first from one thread and then from two that draw at
 * once. The handles must begin right after the start value and leave no gap.
 */
#include "plugin/protocol/handle_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace AppBackup {
namespace {

TEST(HandleGenerator, CountsOnFromTheStartValue) {
  auto from_zero = CreateHandleGenerator(0);
  EXPECT_EQ(from_zero->Generate(), 1u);
  EXPECT_EQ(from_zero->Generate(), 2u);
  EXPECT_EQ(from_zero->Generate(), 3u);
  // The carry reaches the upper half.
  EXPECT_EQ(CreateHandleGenerator(0xFFFFFFFFu)->Generate(), 0x100000000u);
}

TEST(HandleGenerator, TwoThreadsShareOneSequenceWithoutRepeats) {
  constexpr int kPerThread = 1000;
  auto generator = CreateHandleGenerator(0);
  std::vector<std::uint64_t> first(kPerThread);
  std::vector<std::uint64_t> second(kPerThread);
  auto draw = [&](std::vector<std::uint64_t>& out) {
    // Each thread fills its own presized vector, so the generator is the only object both of them
    // change.
    for (auto& handle : out) handle = generator->Generate();
  };
  std::thread a(draw, std::ref(first));
  std::thread b(draw, std::ref(second));
  a.join();
  b.join();
  // Each thread sees its own handles rise.
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  EXPECT_TRUE(std::is_sorted(second.begin(), second.end()));
  std::vector<std::uint64_t> all = first;
  all.insert(all.end(), second.begin(), second.end());
  std::sort(all.begin(), all.end());
  // Merged and sorted, the 2000 handles must be exactly 1 to 2000; a repeat or a gap would put
  // some value off its index.
  for (int i = 0; i < 2 * kPerThread; ++i) ASSERT_EQ(all[i], static_cast<std::uint64_t>(i + 1));
}

}  // namespace
}  // namespace AppBackup
