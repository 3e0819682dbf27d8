#pragma once
// The link between the freeze parent and its child: the parent hands the child a pipe as its
// standard input and writes one byte on it once it has seen the child's lock file; the end of
// the pipe without that byte means the parent is gone (killed, or given up) and nobody relies
// on the hold. The child watches the pipe on a thread of its own; a parent gone before it
// confirmed cancels the child's work, so a lock still being waited for is never held alone and a
// hold nobody confirmed is released at once. Thread-safe.

#include <atomic>
#include <memory>

#include "agents/base/context.h"
#include "agents/base/error.h"

namespace agent::core {

// The byte with which the parent confirms the hold.
inline constexpr char kHoldConfirmedByte = '1';

// The cause of a child's context that ended because its parent went away unconfirmed.
extern const base::Error kFreezeParentGone;

class FreezeParentLink {
 public:
  // Watches `fd` (the child's standard input) on a detached thread. The returned link's Context
  // is a child of `parent` that ends with kFreezeParentGone when the pipe ends unconfirmed.
  static std::shared_ptr<FreezeParentLink> Watch(const base::ContextPtr& parent, int fd);
  // Watch on standard input when it is a pipe (the parent's); nullptr otherwise, as when the
  // child is run by hand: its hold then needs no confirmation.
  static std::shared_ptr<FreezeParentLink> FromStdin(const base::ContextPtr& parent);

  const base::ContextPtr& Context() const { return ctx_; }
  bool Confirmed() const { return confirmed_.load(); }

  FreezeParentLink(base::ContextPtr ctx, std::function<void(base::Error)> cancel)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

 private:
  void Read(int fd);

  const base::ContextPtr ctx_;
  const std::function<void(base::Error)> cancel_;
  std::atomic<bool> confirmed_ = false;
};

}  // namespace agent::core
