#include "plugin/archive/internal/item_tree_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ArchiveApi {
namespace {

using Tree = std::map<int, std::vector<int>>;  // children of each node, in order

// Records what the walk does; `skip`, `leave_early` and `stop_at` steer it.
struct Recorder {
  struct Frame {
    int node;
    size_t next = 0;
    std::unique_ptr<int> owned = std::make_unique<int>(node);  // frames are moved, not copied
  };
  using Step = ItemTreeStep<Frame>;

  const Tree& tree;
  int skip = -1;         // not entered (its subtree neither)
  int leave_early = -1;  // closed before its first child
  int stop_at = -1;      // the walk stops instead of entering it
  std::string trace;

  Step Next(Frame& frame, size_t depth) {
    EXPECT_EQ(*frame.owned, frame.node);
    if (frame.node == leave_early) return Step::Leave();
    const auto found = tree.find(frame.node);
    if (found == tree.end() || frame.next == found->second.size()) return Step::Leave();
    const int child = found->second[frame.next++];
    if (child == skip) return Step::Skip();
    if (child == stop_at) return Step::Stop();
    trace += "+" + std::to_string(child) + "@" + std::to_string(depth + 1);
    return Step::Enter(Frame{child});
  }
  void Leave(Frame& frame, size_t depth) {
    trace += "-" + std::to_string(frame.node) + "@" + std::to_string(depth);
  }
};

const Tree kTree = {{1, {2, 5}}, {2, {3, 4}}, {5, {6}}};

TEST(ItemTreeWalk, VisitsDepthFirstInChildOrderAndClosesEachFrameOnce) {
  struct Case {
    const char* label;
    int skip, leave_early, stop_at;
    const char* trace;
  };
  const Case cases[] = {
      {"whole tree", -1, -1, -1, "+2@1+3@2-3@2+4@2-4@2-2@1+5@1+6@2-6@2-5@1-1@0"},
      {"skipped child", 2, -1, -1, "+5@1+6@2-6@2-5@1-1@0"},
      {"frame left early", -1, 2, -1, "+2@1-2@1+5@1+6@2-6@2-5@1-1@0"},
      {"stop", -1, -1, 4, "+2@1+3@2-3@2"},
      {"stop at once", -1, -1, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder recorder{kTree, c.skip, c.leave_early, c.stop_at, {}};
    WalkItemTree(Recorder::Frame{1}, recorder);
    EXPECT_EQ(recorder.trace, c.trace);
  }
}

// A chain as deep as damaged metadata may describe must not reach the call stack.
TEST(ItemTreeWalk, WalksAChainOfAMillionLevels) {
  constexpr uint32_t kLevels = 1'000'000;
  struct Chain {
    struct Frame {
      uint32_t level;
      bool entered = false;
    };
    using Step = ItemTreeStep<Frame>;
    uint32_t deepest = 0;
    uint32_t left = 0;
    Step Next(Frame& frame, size_t depth) {
      EXPECT_EQ(depth, frame.level);
      deepest = std::max(deepest, frame.level);
      if (frame.entered || frame.level + 1 == kLevels) return Step::Leave();
      frame.entered = true;
      return Step::Enter(Frame{frame.level + 1});
    }
    void Leave(Frame&, size_t) { ++left; }
  } chain;
  WalkItemTree(Chain::Frame{0}, chain);
  EXPECT_EQ(chain.deepest, kLevels - 1);
  EXPECT_EQ(chain.left, kLevels);
}

// A visitor's error ends the walk where it is thrown; frames still open are not closed through it.
TEST(ItemTreeWalk, AVisitorsErrorPassesThrough) {
  struct Throwing {
    struct Frame {
      int node;
    };
    using Step = ItemTreeStep<Frame>;
    int left = 0;
    Step Next(Frame& frame, size_t) {
      if (frame.node == 3) throw std::runtime_error("damaged");
      return Step::Enter(Frame{frame.node + 1});
    }
    void Leave(Frame&, size_t) { ++left; }
  } throwing;
  EXPECT_THROW(WalkItemTree(Throwing::Frame{0}, throwing), std::runtime_error);
  EXPECT_EQ(throwing.left, 0);
}

// Without a Leave of its own, a visitor needs only Next.
TEST(ItemTreeWalk, LeaveIsOptional) {
  struct Counting {
    struct Frame {
      int node;
      size_t next = 0;
    };
    using Step = ItemTreeStep<Frame>;
    int entered = 0;
    Step Next(Frame& frame, size_t) {
      const auto found = kTree.find(frame.node);
      if (found == kTree.end() || frame.next == found->second.size()) return Step::Leave();
      ++entered;
      return Step::Enter(Frame{found->second[frame.next++]});
    }
  } counting;
  WalkItemTree(Counting::Frame{1}, counting);
  EXPECT_EQ(counting.entered, 5);
}

}  // namespace
}  // namespace ArchiveApi
