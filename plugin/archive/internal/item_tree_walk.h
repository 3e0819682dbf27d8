// `WalkItemTree`: depth first over an item tree with a stack of its own, so a tree as deep as
// damaged metadata can make it stays off the call stack. The visitor says what a frame is (an item
// and where its children stand) and, for the deepest open frame, what comes next:
//
//   struct Visitor {
//     struct Frame { ... };
//     using Step = ItemTreeStep<Frame>;
//     // `depth`: frames above this one (0 for the top).
//     Step Next(Frame& frame, size_t depth);       // Enter(child), Skip(), Leave() or Stop()
//     void Leave(Frame& frame, size_t depth);      // optional: the frame closes (not on Stop)
//   };
//
// A frame is moved into the stack, so it may own its item and cursor; the one `Next` is given
// stays valid until that call returns. Errors are the visitor's and pass through. One thread.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace ArchiveApi {

template <typename Frame>
class ItemTreeStep {
 public:
  // Opens `child` as the deepest frame; the walk goes on below it.
  static ItemTreeStep Enter(Frame child) { return ItemTreeStep(Kind::kEnter, std::move(child)); }
  // Goes on with the same frame.
  static ItemTreeStep Skip() { return ItemTreeStep(Kind::kSkip, std::nullopt); }
  // Closes the frame: its subtree is done.
  static ItemTreeStep Leave() { return ItemTreeStep(Kind::kLeave, std::nullopt); }
  // Ends the walk at once; no open frame is left through `Leave`.
  static ItemTreeStep Stop() { return ItemTreeStep(Kind::kStop, std::nullopt); }

 private:
  template <typename Visitor>
  friend void WalkItemTree(typename Visitor::Frame top, Visitor& visitor);

  enum class Kind { kEnter, kSkip, kLeave, kStop };
  ItemTreeStep(Kind kind, std::optional<Frame> child) : kind_(kind), child_(std::move(child)) {}

  Kind kind_;
  std::optional<Frame> child_;
};

// Walks from `top` until its frame closes or the visitor stops.
template <typename Visitor>
void WalkItemTree(typename Visitor::Frame top, Visitor& visitor) {
  using Frame = typename Visitor::Frame;
  using Kind = typename ItemTreeStep<Frame>::Kind;
  std::vector<Frame> stack;
  stack.push_back(std::move(top));
  while (!stack.empty()) {
    const size_t depth = stack.size() - 1;
    ItemTreeStep<Frame> step = visitor.Next(stack.back(), depth);
    switch (step.kind_) {
      case Kind::kEnter:
        stack.push_back(std::move(*step.child_));
        break;
      case Kind::kSkip:
        break;
      case Kind::kLeave:
        if constexpr (requires { visitor.Leave(stack.back(), depth); }) {
          visitor.Leave(stack.back(), depth);
        }
        stack.pop_back();
        break;
      case Kind::kStop:
        return;
    }
  }
}

}  // namespace ArchiveApi
