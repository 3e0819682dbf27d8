/*
 * One thread walks a ring of nodes and queries one directory's modification time per pause. A
 * changed node leaves the ring before its callback runs, and comes back only through `Renotify` or
 * `Enable`, so being in the ring means waiting for the next change. `Enable` makes the node and
 * starts the thread on first need. A node lives as long as directory objects use it, in the ring
 * or out of it. `StopNotificationThread` expects the ring to be empty.
 */
#include "plugin/file/local/dir_watcher.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "plugin/file/local/internal/posix_site.h"
#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/module_exit.h"
#include "plugin/foundation/threads/core_thread_pool.h"

namespace {

constexpr uint32_t kFullRoundMilliseconds = 1000;
constexpr uint32_t kShortestIntervalMilliseconds = 100;

// The process-wide state of the watcher; everything is guarded by `mutex`.
struct WatcherState {
  std::mutex mutex;
  // std::condition_variable waits with a duration count on the steady clock, so a wall clock
  // stepped back does not stall the watcher.
  std::condition_variable wake;
  std::unique_ptr<Common::ThreadAccessor> thread;
  bool stop = false;
  NotificationNode* current = nullptr;  // the ring's current node
  uint32_t count = 0;                   // nodes in the ring
};

WatcherState& State() {
  static WatcherState* const state = new WatcherState;  // outlives every static destructor
  return *state;
}

// Called with the lock held. A node already in the ring stays where it is, so asking twice does
// not count it twice.
void RingIn(WatcherState& state, NotificationNode* node) {
  if (node->in_ring) return;
  node->in_ring = true;
  ++state.count;
  if (state.current == nullptr) {
    node->next = node->previous = node;
    state.current = node;
    // Only an empty ring makes the thread wait without a time limit, so only the first node has to
    // wake it.
    state.wake.notify_all();
    return;
  }
  // The thread walks along `previous`, so a node put in after the current one is looked at last in
  // the round.
  NotificationNode* after = state.current;
  node->previous = after;
  node->next = after->next;
  after->next->previous = node;
  after->next = node;
}

// The node must be in the ring, as the count drops without a check.
void RingOut(WatcherState& state, NotificationNode* node) {
  node->in_ring = false;
  --state.count;
  if (node->next == node) {
    state.current = nullptr;
  } else {
    node->previous->next = node->next;
    node->next->previous = node->previous;
    if (state.current == node) state.current = node->previous;
  }
  node->next = node->previous = nullptr;
}

// Calls the node's callback with a directory object of its own, without the lock held. The
// temporary directory counts as a user, so the node outlives a directory destroyed meanwhile.
void DeliverChange(std::unique_lock<std::mutex>& lock, NotificationNode* node) {
  auto changed = std::make_unique<posix_dir>(node->path);
  DirWatcher::AttachForCallback(*changed, node);
  // A reference of its own: while the lock is open, `Enable` may release the node's callback and
  // set another.
  dir_notification* callback = node->callback->AddRef();
  lock.unlock();
  callback->OnChange(*changed);
  callback->Release();
  // Destroyed before the lock is taken again: `Enable`, which drops a user, locks the same mutex,
  // and that is not recursive.
  changed.reset();
  lock.lock();
}

int32_t WatchDirectories(void*) {
  WatcherState& state = State();
  std::unique_lock lock(state.mutex);
  while (!state.stop) {
    if (state.current == nullptr) {
      // A wake proves nothing by itself; the loop looks at `stop` and the ring again.
      state.wake.wait(lock);
      continue;
    }
    NotificationNode* node = state.current;
    // Moved on before the look, so that the next pass takes another node; a lone node is its own
    // `previous`.
    state.current = node->previous;
    struct stat64 status;
    uint32_t seconds = 0;
    int32_t nanoseconds = -2;
    if (stat64(node->path.c_str(), &status) == 0) {
      seconds = static_cast<uint32_t>(status.st_mtim.tv_sec);
      nanoseconds = static_cast<int32_t>(status.st_mtim.tv_nsec);
    }
    // Any difference counts, an earlier time too. A directory missing at the first look goes from
    // (0, -1) to (0, -2) without a callback; its creation is then reported.
    if (seconds != node->last_seconds || nanoseconds != node->last_nanoseconds) {
      const bool first_look = node->last_seconds == 0 && node->last_nanoseconds == -1;
      node->last_seconds = seconds;
      node->last_nanoseconds = nanoseconds;
      if (!first_look) {
        // Out of the ring before the callback: `Renotify` inside it would otherwise find the node
        // still there and do nothing.
        RingOut(state, node);
        DeliverChange(lock, node);
        // The lock was open during the callback, so the stop flag and the ring may have changed
        // and the node may be deleted; it is not touched again.
        if (state.stop) break;
        if (state.current == nullptr) continue;
      }
    }
    const auto interval = std::chrono::milliseconds(DirWatcher::IntervalMilliseconds(state.count));
    state.wake.wait_for(lock, interval);
  }
  return 0;
}

}  // namespace

// The pause is a second divided by the count: 4 directories give 250 ms. For 11 the quotient 90 is
// raised to 100, so a round takes 1.1 s.
uint32_t DirWatcher::IntervalMilliseconds(uint32_t count) {
  if (count == 0) return kFullRoundMilliseconds;
  const uint32_t interval = kFullRoundMilliseconds / count;
  return interval < kShortestIntervalMilliseconds ? kShortestIntervalMilliseconds : interval;
}

uint32_t DirWatcher::WatchedCount() {
  WatcherState& state = State();
  std::lock_guard lock(state.mutex);
  return state.count;
}

// The caller holds the lock, as the user count is guarded by it.
void DirWatcher::AttachForCallback(posix_dir& directory, NotificationNode* node) {
  ++node->users;
  directory.notification_ = node;
}

void DirWatcher::Enable(posix_dir& directory, dir_notification* callback) {
  WatcherState& state = State();
  std::unique_lock lock(state.mutex);
  NotificationNode* node = directory.notification_;
  if (callback != nullptr) {
    if (node != nullptr) {
      node->callback->Release();
    } else {
      if (state.thread == nullptr) {
        try {
          // An earlier stop leaves the flag set, and the new thread would end at once. It cannot
          // look before this function lets go of the mutex.
          state.stop = false;
          state.thread = Common::CreateThread(WatchDirectories, nullptr, Common::kNormalPriority);
          RunAtModuleExit<StopNotificationThread>();
        } catch (const Common::Error&) {
          lock.unlock();
          directory.error_ = MakeFileError(
              TARVO_ERROR_SITE_AT(kPosixSite, "EnableNotification", 1226), kFileOpenError);
          return;
        }
      }
      node = new NotificationNode{directory.path_, nullptr};
      directory.notification_ = node;
    }
    // An existing node keeps its recorded time, so a change made while it was quiet is reported at
    // the next look.
    node->callback = callback->AddRef();
    RingIn(state, node);
  } else if (node != nullptr) {
    // If a directory stops watching during its own callback, the count goes from 2 to 1 and the
    // temporary directory keeps the node until it lets go too.
    if (--node->users == 0) {
      if (node->in_ring) RingOut(state, node);
      node->callback->Release();
      delete node;
    }
    directory.notification_ = nullptr;
  }
  lock.unlock();
  directory.error_ = Common::Error();
}

void DirWatcher::Renotify(posix_dir& directory) {
  WatcherState& state = State();
  std::lock_guard lock(state.mutex);
  if (directory.notification_ != nullptr) RingIn(state, directory.notification_);
}

void StopNotificationThread() {
  WatcherState& state = State();
  std::unique_lock lock(state.mutex);
  if (state.thread == nullptr) return;
  TARVO_SAFE_ASSERT(state.current == nullptr);
  TARVO_SAFE_ASSERT(state.count == 0);
  std::unique_ptr<Common::ThreadAccessor> thread = std::move(state.thread);
  state.stop = true;
  state.wake.notify_all();
  // The thread needs the mutex to leave its wait and see the flag; waiting for it with the lock
  // held would never end.
  lock.unlock();
  thread->Wait();
}
