/*
 * Checks the two rules by which a sync run selects entries: when two modification times count as
 * equal, and which names the include tree lets through. The include tests descend the tree as a
 * directory walk would, passing the node from one lookup into the next.
 */
#include <gtest/gtest.h>

#include "agents/fscopy/internal/includes.h"
#include "agents/fscopy/internal/sync_run.h"

namespace agent::fscopy::internal {
namespace {

TEST(SameModTimeMillis, RoundsToNearestMillisecondHalvesUp) {
  const struct {
    timespec a;
    timespec b;
    bool same;
  } kCases[] = {
      {{10, 400000}, {10, 100000}, true},   // 10.0004 and 10.0001 both give 10.000
      {{10, 400000}, {10, 600000}, false},  // 10.000 against 10.001
      {{10, 500000}, {10, 1000000}, true},  // a half rounds up
      {{10, 499999}, {10, 0}, true},
      {{10, 999500000}, {11, 0}, true},  // carried into the seconds
      {{10, 999499999}, {11, 0}, false},
      {{0, 0}, {0, 0}, true},
      {{-1, 999999999}, {0, 0}, true},  // before 1970, still towards the future
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.a.tv_sec) + "." + std::to_string(c.a.tv_nsec) + " vs " +
                 std::to_string(c.b.tv_sec) + "." + std::to_string(c.b.tv_nsec));
    EXPECT_EQ(SameModTimeMillis(c.a, c.b), c.same);
  }
}

TEST(Includes, SelectsPathsAndEverythingBelowThem) {
  Includes inc;
  inc.Add("a/b");
  inc.Add("a/c");
  const PathNode* root = inc.GetInclude(nullptr, ".");
  ASSERT_EQ(root, inc.Root());
  const PathNode* a = inc.GetInclude(root, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(inc.GetInclude(root, "z"), nullptr);
  EXPECT_EQ(inc.GetInclude(a, "d"), nullptr);
  const PathNode* b = inc.GetInclude(a, "b");
  ASSERT_NE(b, nullptr);
  // Nothing was added below a/b, so its end marker answers for whatever name is asked. The marker
  // then answers with itself, which covers the deeper levels.
  const PathNode* below = inc.GetInclude(b, "anything");
  ASSERT_NE(below, nullptr);
  EXPECT_TRUE(below->IsEndMarker());
  EXPECT_EQ(inc.GetInclude(below, "deeper"), below);
  EXPECT_EQ(inc.GetInclude(nullptr, "x"), nullptr);
}

TEST(Includes, ParentAndChildPathTogetherIncludeAllOfParent) {
  Includes inc;
  inc.Add("a");
  inc.Add("a/b");
  const PathNode* a = inc.GetInclude(inc.Root(), "a");
  ASSERT_NE(a, nullptr);
  // Adding "a" left an end marker beside the node for b, and a name without a node of its own
  // falls back to it.
  EXPECT_NE(inc.GetInclude(a, "other"), nullptr);
  EXPECT_NE(inc.GetInclude(a, "b"), nullptr);
}

TEST(Includes, NoPathIncludesEverything) {
  Includes inc;
  // An untouched root has no name and no children, so it is itself an end marker.
  EXPECT_NE(inc.GetInclude(inc.Root(), "x"), nullptr);
  EXPECT_NE(inc.GetInclude(inc.GetInclude(inc.Root(), "x"), "y"), nullptr);
}

}  // namespace
}  // namespace agent::fscopy::internal
