// The guard against real processes on a socket inside a backup-root fixture: a chrooted
// stand-in server that the guard may stop, and peers that fail a check and are never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/base/testing/log_capture.h"
#include "agents/core/freeze/testing/scripted_service.h"
#include "agents/dbserver/backup_guard.h"
#include "agents/dbserver/testing/backup_root.h"
#include "agents/exec/backend.h"

namespace agent::dbserver {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackupRoot;
using testing::kFixtureSocket;

// Listens on argv[1], leaves a ".lock" beside it and waits to be stopped.
constexpr char kListener[] =
    "import socket,sys,time\n"
    "s=socket.socket(socket.AF_UNIX)\n"
    "s.bind(sys.argv[1])\n"
    "s.listen(8)\n"
    "open(sys.argv[1]+'.lock','w').close()\n"
    "time.sleep(600)\n";

// Builds the framed JSON-RPC answer the scripted service gives. ServiceReply(1) carries
// {"jsonrpc":"2.0","result":1,"id":1}, where the result is the number of database operations in
// progress.
std::string ServiceReply(int count) {
  return core::testing::Frame(R"({"jsonrpc":"2.0","result":)" + std::to_string(count) +
                              R"(,"id":1})");
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    // An empty string means success. A failed assertion here skips the test body, yet TearDown
    // still runs and finds no peers to stop.
    ASSERT_EQ(BackupRoot::EnterPrivateMountNamespace(), "");
    root_ = std::make_unique<BackupRoot>();
    ASSERT_TRUE(root_->ok());
    config_.MountPoint = root_->path();
    // The cases in which the guard gives up wait this time-out to its end, so it is kept short.
    config_.SocketReadyTimeout = 1;
    timings_.poll = 100ms;
    timings_.term_wait = 2s;
    timings_.kill_wait = 1s;
    timings_.state_poll = 50ms;
  }
  void TearDown() override {
    // Peers are killed and waited for here, while root_ still exists. Results are ignored because
    // a test may already have stopped its peer.
    for (auto& p : peers_) {
      (void)p->Signal(SIGKILL);
      (void)p->Wait();
    }
  }

  // Starts a listener on the fixture's socket, chrooted into the backup or not.
  exec::Cmd& StartPeer(bool chrooted, bool skip_networking) {
    // A chrooted child resolves paths from its new root, so it gets the bare path and the other
    // child the full one. Both name the same file.
    const std::string socket = chrooted ? kFixtureSocket : root_->Join(kFixtureSocket);
    // With "-c", the words after the script become its own arguments: the socket is sys.argv[1]. A
    // later "--skip-networking" is ignored by the script but still shows on the process's command
    // line.
    std::vector<std::string> args = {"-c", kListener, socket};
    if (skip_networking) args.push_back("--skip-networking");
    auto cmd = exec::Command("/usr/bin/python3", args);
    if (chrooted) cmd->sys_proc_attr.chroot = root_->path();
    EXPECT_FALSE(cmd->Start());
    // The script makes the ".lock" file after listen(), so once it exists the socket accepts
    // connections. The wait is at most 200 times 20 ms, or 4 seconds.
    for (int i = 0; i < 200 && !stdfs::exists(root_->Join(std::string(kFixtureSocket) + ".lock"));
         ++i) {
      std::this_thread::sleep_for(20ms);
    }
    // The vector owns pointers, so the reference returned stays valid when a later peer makes it
    // grow.
    peers_.push_back(std::move(cmd));
    return *peers_.back();
  }
  base::Error Guard() {
    return EnsureBackupDBServerFree(base::Context::Background(), fs_, config_, kFixtureSocket,
                                    timings_);
  }
  // Signal 0 only asks whether the process exists, and a killed child that nobody has waited for
  // still answers it. The state is therefore checked too.
  bool Alive(exec::Cmd& peer) { return ::kill(peer.Pid(), 0) == 0 && !Zombie(peer.Pid()); }
  // A process whose status file is gone or has no "State:" line counts as dead, which is what
  // Alive needs.
  static bool Zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("State:")) return line.find('Z') != std::string::npos;
    }
    return true;
  }

  // Built in SetUp, once the private mount namespace has been entered, and not together with the
  // fixture.
  std::unique_ptr<BackupRoot> root_;
  restoreenv::RestoreConfigBase config_;
  GuardTimings timings_;
  base::OsFileSystem fs_;
  std::vector<std::unique_ptr<exec::Cmd>> peers_;
};

TEST_F(GuardTest, NothingLiveOnTheSocketIsFree) {
  EXPECT_FALSE(Guard());  // no file

  std::ofstream(root_->Join(kFixtureSocket)) << "not a socket";
  EXPECT_FALSE(Guard());
  // bind() fails on a path that already exists, so the plain file has to go before the socket
  // case.
  stdfs::remove(root_->Join(kFixtureSocket));

  // A socket file nobody accepts on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux with the terminator, so the joined path may have at most 107
  // characters.
  std::strcpy(addr.sun_path, root_->Join(kFixtureSocket).c_str());
  // Bound but never listened on; close() leaves the file in place, so a later connection is
  // refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_FALSE(Guard());
}

TEST_F(GuardTest, AVerifiedStrayServerIsStoppedAndItsFilesRemoved) {
  exec::Cmd& stray = StartPeer(/*chrooted=*/true, /*skip_networking=*/true);
  const std::string service = root_->Join("/service.sock");
  // A count of 0 lets the guard go past the service's answer to the check of the peer itself.
  core::testing::ScriptedService svc(service, ServiceReply(0));
  config_.PluginServiceSocket = service;
  base::testing::LogCapture log;
  ASSERT_FALSE(Guard()) << log.Text();
  EXPECT_FALSE(Alive(stray));
  EXPECT_FALSE(stdfs::exists(root_->Join(kFixtureSocket)));
  EXPECT_FALSE(stdfs::exists(root_->Join(std::string(kFixtureSocket) + ".lock")));
  EXPECT_NE(log.Text().find("found stray backup mysqld pid " + std::to_string(stray.Pid())),
            std::string::npos);
}

TEST_F(GuardTest, PeersThatFailACheckAreNeverTouched) {
  struct Case {
    const char* name;
    bool chrooted;
    bool skip_networking;
    int service_count;  // -1: no service configured
    const char* log_line;
  };
  // Every row breaks one condition and keeps the others good, so the log line shows which check
  // held the guard back.
  const Case cases[] = {
      {"service unset", true, true, -1, "is live but the plugin service is unreachable"},
      {"operation in progress", true, true, 1, "plugin has a database operation in progress"},
      {"root is not the mount point", false, true, 0, "is not a verifiable backup mysqld"},
      {"no --skip-networking", true, false, 0, "is not a verifiable backup mysqld"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's killed peer leaves both files behind. The old socket would make bind()
    // fail, and the old ".lock" would end StartPeer's wait too early.
    stdfs::remove(root_->Join(kFixtureSocket));
    stdfs::remove(root_->Join(std::string(kFixtureSocket) + ".lock"));
    exec::Cmd& peer = StartPeer(c.chrooted, c.skip_networking);
    const std::string service = root_->Join("/service.sock");
    stdfs::remove(service);
    std::unique_ptr<core::testing::ScriptedService> svc;
    // config_ outlives a single case, so the path set by an earlier one must not reach a case that
    // wants no service.
    config_.PluginServiceSocket.clear();
    if (c.service_count >= 0) {
      svc =
          std::make_unique<core::testing::ScriptedService>(service, ServiceReply(c.service_count));
      config_.PluginServiceSocket = service;
    }
    base::testing::LogCapture log;
    const base::Error err = Guard();
    EXPECT_EQ(err.Message(),
              "timed out waiting for the backup database server to become free: context deadline "
              "exceeded");
    // The cause must still be found through the wrapped message, as callers may test for it.
    EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded));
    EXPECT_NE(log.Text().find(c.log_line), std::string::npos) << log.Text();
    EXPECT_TRUE(Alive(peer));
    EXPECT_TRUE(stdfs::exists(root_->Join(kFixtureSocket)));
    (void)peer.Signal(SIGKILL);
    (void)peer.Wait();
  }
}

TEST_F(GuardTest, CancelledCallerStillProbesOnce) {
  StartPeer(true, true);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The peer is live and would be waited for, so the cancelled context ends the call with its own
  // error, not with the deadline's.
  const base::Error err = EnsureBackupDBServerFree(ctx, fs_, config_, kFixtureSocket, timings_);
  EXPECT_EQ(err.Message(),
            "timed out waiting for the backup database server to become free: context canceled");
  // The same cancelled context gives success when the probe finds no socket, which shows that the
  // probe comes before the context's error. The peer still runs; only the mount point in the
  // copied configuration differs.
  EXPECT_FALSE(EnsureBackupDBServerFree(
      ctx, fs_,
      [&] {
        auto c = config_;
        c.MountPoint = root_->Join("/nothing-here");
        return c;
      }(),
      kFixtureSocket, timings_));
}

}  // namespace
}  // namespace agent::dbserver
