/*
 * Counts clean-up runs through a captured integer to check that a guard fires at scope end, at
 * most once, and not after Release.
 */
#include "agents/base/scope_exit.h"

#include <gtest/gtest.h>

namespace agent::base {
namespace {

TEST(ScopeExit, RunsOnceWhetherEarlyOrAtTheEnd) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeExit guard([&] { ++runs; });
    guard.Run();
    EXPECT_EQ(runs, 2);
    // The first Run disarmed the guard, so neither this call nor the destructor counts.
    guard.Run();
  }
  EXPECT_EQ(runs, 2);
}

TEST(ScopeExit, ReleasedGuardNeverRuns) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
    guard.Release();
  }
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace agent::base
