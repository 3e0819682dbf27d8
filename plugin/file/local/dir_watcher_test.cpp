/*
 * Checks the pause computation by table and the watcher itself on real temporary directories. The
 * live tests enable a counting callback, let the first look record the state, then change the
 * directory and poll the counter. Their sleeps are longer than the one-second round of a single
 * watched directory, so shortening them would make the results depend on timing.
 */
#include "plugin/file/local/dir_watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/testing/file_testing.h"

namespace {

using namespace std::chrono_literals;
using file_testing::TempDir;
using file_testing::WriteFileBytes;

TEST(DirWatcher, IntervalShrinksWithTheNumberOfDirectories) {
  const struct {
    uint32_t count;
    uint32_t milliseconds;
  } kCases[] = {{0, 1000}, {1, 1000}, {4, 250}, {10, 100}, {11, 100}, {20, 100}};
  for (const auto& c : kCases) {
    EXPECT_EQ(DirWatcher::IntervalMilliseconds(c.count), c.milliseconds) << c.count;
  }
}

// Runs on the watcher thread while the test reads from its own, hence the atomics and the mutex
// around the paths.
class CountingNotification : public dir_notification {
 public:
  void OnChange(i_dir& changed) override {
    std::lock_guard lock(mutex_);
    paths_.emplace_back(changed.GetPath());
    if (renotify_) changed.Renotify();
    // Raised after the path is stored, so a test that sees the new count also finds the path that
    // belongs to it.
    ++count_;
  }
  int count() const { return count_.load(); }
  std::u16string last_path() {
    std::lock_guard lock(mutex_);
    return paths_.empty() ? u"" : paths_.back();
  }
  void set_renotify(bool value) { renotify_ = value; }

 private:
  std::atomic<int> count_{0};
  std::atomic<bool> renotify_{false};
  std::mutex mutex_;
  std::vector<std::u16string> paths_;
};

// Waits until `count` reaches `expected`, for at most `limit`.
bool WaitForCount(const CountingNotification& notification, int expected,
                  std::chrono::milliseconds limit) {
  // The deadline only bounds a failing run; a reached count ends the wait within about 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (notification.count() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return notification.count() >= expected;
}

// The first look at a new watch only records its state.
void LetTheWatcherLookOnce() { std::this_thread::sleep_for(1200ms); }

TEST(DirWatcher, OneCallbackPerChangeUntilRenotified) {
  TempDir temp;
  auto* notification = new CountingNotification;
  {
    posix_dir directory(temp.path());
    directory.EnableNotification(notification);
    ASSERT_FALSE(directory.HasError());
    EXPECT_EQ(DirWatcher::WatchedCount(), 1u);
    LetTheWatcherLookOnce();
    // The directory's state went from never examined to recorded, which is no change.
    EXPECT_EQ(notification->count(), 0);

    WriteFileBytes(temp / "first", "x");
    ASSERT_TRUE(WaitForCount(*notification, 1, 3s));
    EXPECT_EQ(notification->last_path(), directory.GetPath());
    WriteFileBytes(temp / "second", "x");
    // 1500 ms is more than one round of 1000 ms, so a node still in the ring would have been
    // reported by now.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(notification->count(), 1);  // quiet until asked again

    directory.Renotify();  // the change made meanwhile is reported now
    EXPECT_TRUE(WaitForCount(*notification, 2, 3s));
  }
  // The directory object has gone out of scope, and its node must have left the ring with it.
  EXPECT_EQ(DirWatcher::WatchedCount(), 0u);
  notification->Release();
}

// With the callback asking for more each time, the removal records the failed query as the new
// state and keeps the node in the ring. The recreated directory's time then differs from that
// state and gives the second callback.
TEST(DirWatcher, RemovalAndRecreationAreBothReported) {
  TempDir temp;
  const std::string watched = temp / "watched";
  mkdir(watched.c_str(), 0755);
  auto* notification = new CountingNotification;
  notification->set_renotify(true);  // the callback re-arms through the directory it is given
  posix_dir directory(watched);
  directory.EnableNotification(notification);
  LetTheWatcherLookOnce();
  rmdir(watched.c_str());
  ASSERT_TRUE(WaitForCount(*notification, 1, 3s));
  mkdir(watched.c_str(), 0755);
  EXPECT_TRUE(WaitForCount(*notification, 2, 3s));
  // Stopped by hand here, since the directory object lives to the end of the test and the count is
  // checked before that.
  directory.EnableNotification(nullptr);
  EXPECT_EQ(DirWatcher::WatchedCount(), 0u);
  notification->Release();
}

}  // namespace
