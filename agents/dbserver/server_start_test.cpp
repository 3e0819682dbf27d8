/*
 * Checks the argument list built for a private mysqld and the moment a started server counts as
 * ready. The first test compares flags exactly, order included. The second plays the server with a
 * thread that owns a real Unix socket while a plain sleep process fills the place of mysqld, so
 * binding and listening can be held apart in time.
 */
#include "agents/dbserver/server_start.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agents/base/file_system.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/base/unique_fd.h"
#include "agents/core/freeze/file_waker.h"
#include "agents/exec/backend.h"

namespace agent::dbserver {
namespace {

TEST(MysqldArgs, LevelDataDirectoryLimitAndAio) {
  restoreenv::RestoreConfigBase c;
  c.MysqlTmpDir = "/tmp/Velmora/u/temp";
  c.MysqldPidFile = "/tmp/Velmora/u/temp/mysqld.pid";
  c.MysqldLogFile = "/tmp/Velmora/u/temp/mysqld.log";
  c.InnodbForceRecoveryLevel = 1;
  PrivateServer s;
  s.isolated_data_dir = "/tmp/Velmora/u/temp/isolated_datadir";
  s.native_aio_off = true;
  // The configured level 1 comes out as 2 here, with an isolated data directory set. From the
  // limit 1024, 409 and 153 are 40% and 15% rounded down (409.6 and 153.6).
  EXPECT_EQ(
      MysqldArgs(c, s, "/run/mysqld/mysqld.sock", s.isolated_data_dir, 1024),
      (std::vector<std::string>{
          "--skip-networking", "--socket=/run/mysqld/mysqld.sock", "--tmpdir=/tmp/Velmora/u/temp",
          "--pid-file=/tmp/Velmora/u/temp/mysqld.pid", "--innodb-purge-threads=1",
          "--datadir=/tmp/Velmora/u/temp/isolated_datadir", "--innodb-force-recovery=2",
          "--log-error=/tmp/Velmora/u/temp/mysqld.log", "--open-files-limit=1024",
          "--innodb-open-files=409", "--table-open-cache=153", "--innodb_use_native_aio=OFF"}));
  s.isolated_data_dir.clear();
  c.InnodbForceRecoveryLevel = 0;
  s.native_aio_off = false;
  const auto plain = MysqldArgs(c, s, "/s.sock", "/var/lib/mysql", 0);
  // Four fewer than the twelve above: a limit of 0 and native AIO left on take away the three
  // limit flags and the AIO one.
  EXPECT_EQ(plain.size(), 8u);
  EXPECT_EQ(plain[6], "--innodb-force-recovery=0");
}

// The server makes its socket file at bind and listens only after that: a start that took the
// file alone for readiness let the first client in before the listen, to be refused.
TEST(StartAndWaitForProcessFile, ASocketIsReadyOnceItListensNotWhenItIsBound) {
  base::testing::TempDir tmp;
  const std::string socket_path = tmp.path() + "/mysqld.sock";
  base::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(server.Valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() adds no terminator; the zeroed struct and the byte held back supply it.
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  const auto connects = [&] {
    base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return ::connect(client.Get(), raw, sizeof address) == 0;
  };

  base::OsFileSystem fs;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  std::shared_ptr<exec::Cmd> cmd = exec::CommandContext(ctx, "/bin/sleep", {"60"});
  exec::LimitedBuffer stderr_buffer;
  std::thread server_start([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::bind(server.Get(), raw, sizeof address), 0);
    // For these 300 ms the file exists but a connect is refused, long enough for many 20 ms polls
    // to be fooled by it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::listen(server.Get(), 4), 0);
  });
  ServerTimings timings;
  timings.ready_poll = std::chrono::milliseconds(20);
  core::FileWaker waker(ctx, socket_path, core::FileArrival::kCreated);
  auto pid = StartAndWaitForProcessFile(fs, waker, socket_path, tmp.path() + "/mysqld.log", ctx,
                                        cmd, stderr_buffer, timings);
  // Must come before the join, which waits for the listen and would make this true even after a
  // premature return.
  const bool listening = connects();
  server_start.join();
  cancel();
  (void)cmd->Wait();
  // Asserted only after the join, since returning with the thread still joinable would terminate
  // the program.
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  EXPECT_TRUE(listening);
}

}  // namespace
}  // namespace agent::dbserver
