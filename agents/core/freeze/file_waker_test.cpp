/*
 * Checks what wakes FileWaker and what must not, by timing real waits on files, a socket, a
 * context and a forked child. Wait gives no reason for returning, so the tests judge by duration:
 * a wake-up must beat the ten-second limit, and an event to be ignored must leave the short
 * time-out to run out.
 */
#include "agents/core/freeze/file_waker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "agents/base/testing/temp_dir.h"

namespace agent::core {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous: only a wait that ran into it shows a missed wake-up.
constexpr milliseconds kLongWait{10'000};

class FileWakerTest : public ::testing::Test {
 protected:
  // Runs `act` on another thread shortly after the wait has begun; returns how long Wait took.
  milliseconds WaitWhile(FileWaker& waker, milliseconds timeout, std::function<void()> act) {
    // Should the action run before Wait is entered, it is not lost: the waker was built earlier,
    // so its events are already being queued.
    std::thread actor([&] {
      std::this_thread::sleep_for(milliseconds(20));
      act();
    });
    const auto start = Clock::now();
    waker.Wait(timeout);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    actor.join();
    return took;
  }
  // The temporary file lies in the watched directory too, so its writing raises events under
  // another name first; only the rename brings the final one.
  void WriteAndRename(const std::string& name) {
    const std::string tmp = dir_ + "/.tmp-" + name;
    std::ofstream(tmp) << "1";
    ASSERT_EQ(std::rename(tmp.c_str(), (dir_ + "/" + name).c_str()), 0);
  }

  base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string lock_ = dir_ + "/freeze_mysql.lock";
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(FileWakerTest, TheLockFileRenamedIntoPlaceWakesTheWait) {
  FileWaker waker(ctx_, lock_, FileArrival::kMovedOrWritten);
  ASSERT_TRUE(waker.WatchesDirectory());
  EXPECT_LT(WaitWhile(waker, kLongWait, [&] { WriteAndRename("freeze_mysql.lock"); }), kLongWait);
}

// A server's socket: bind makes the file at its path, with neither a rename nor a write.
TEST_F(FileWakerTest, ASocketBoundAtThePathWakesTheWaitForItsCreation) {
  const std::string socket_path = dir_ + "/mysqld.sock";
  FileWaker waker(ctx_, socket_path, FileArrival::kCreated);
  ASSERT_TRUE(waker.WatchesDirectory());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_LT(WaitWhile(waker, kLongWait,
                      [&] {
                        sockaddr_un address{};
                        address.sun_family = AF_UNIX;
                        // Copies at most one byte less than the field, which leaves the zeroed
                        // last byte as terminator.
                        socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
                        ASSERT_EQ(
                            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address),
                            0);
                      }),
            kLongWait);
  ::close(fd);
}

// The second name begins with the awaited one, so this also shows that names are compared whole
// and not by prefix.
TEST_F(FileWakerTest, OtherEntriesOfTheDirectoryDoNotEndTheWait) {
  FileWaker waker(ctx_, lock_, FileArrival::kMovedOrWritten);
  const milliseconds timeout{300};
  EXPECT_GE(WaitWhile(waker, timeout,
                      [&] {
                        WriteAndRename("other.lock");
                        WriteAndRename("freeze_mysql.lock.expired");
                      }),
            timeout - milliseconds(1));
}

// The awaited file does arrive, after about 20 ms, yet the wait must last its full 300 ms.
TEST_F(FileWakerTest, WithoutTheWatchOnlyTheTimeOutEndsTheWait) {
  FileWaker waker(ctx_, lock_, FileArrival::kUnwatched);
  EXPECT_FALSE(waker.WatchesDirectory());
  const milliseconds timeout{300};
  EXPECT_GE(WaitWhile(waker, timeout, [&] { WriteAndRename("freeze_mysql.lock"); }),
            timeout - milliseconds(1));
}

TEST_F(FileWakerTest, TheContextsEndAndTheChildsEndWakeTheWait) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Unwatched, so that no directory event can be mistaken for the context's wake-up.
  FileWaker waker(ctx, lock_, FileArrival::kUnwatched);
  EXPECT_LT(WaitWhile(waker, kLongWait, [&stop = cancel] { stop(); }), kLongWait);

  FileWaker child_waker(ctx_, lock_, FileArrival::kUnwatched);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips destructors and exit handlers, so it cannot remove
  // the parent's temporary directory.
  if (child == 0) {
    ::usleep(50'000);
    ::_exit(0);
  }
  child_waker.WatchChild(child);
  const auto start = Clock::now();
  // The child is not yet reaped here: its handle becomes readable when it exits, without a
  // waitpid, which follows only to collect it.
  child_waker.Wait(kLongWait);
  EXPECT_LT(Clock::now() - start, kLongWait);
  int status;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace agent::core
