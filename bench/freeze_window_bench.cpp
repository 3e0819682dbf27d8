// The write-block window of the database freeze on a private MariaDB server, next to its floor.
//
//   lock -> lock file   from the first locking statement to the moment the lock file exists
//                       (writes are blocked from the lock on; the snapshot may start at the file)
//   release -> write    from the release request to the completion of a write that was waiting
//   floor               "BACKUP STAGE START; BACKUP STAGE BLOCK_COMMIT" issued by the mariadb
//                       client on the same server, timed by the server (NOW(6) around them), and
//                       the client's whole run (process start and connection included)
//
// Usage: freeze_window_bench [iterations]   (root; starts and stops its own server)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/base/base_path_file_system.h"
#include "agents/base/log.h"
#include "agents/core/db/db.h"
#include "agents/core/db/sql.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/core/freeze/database_freeze.h"
#include "agents/core/freeze/db_freeze.h"
#include "agents/core/freeze/freeze_lock_file.h"
#include "agents/exec/run.h"

namespace {

using namespace agent;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// Notes when the first locking statement starts.
class TimedConnection : public core::FreezeConnection {
 public:
  // Keeps a reference, so the wrapped connection must outlive this object; main declares it first
  // for that reason.
  explicit TimedConnection(core::FreezeConnection& inner) : inner_(inner) {}
  base::Error Exec(const base::ContextPtr& ctx, const std::string& sql) override {
    // Just the first Exec sets the time, and QueryText does not touch it, so queries made while
    // planning stay out of the window. The flag is not reset, hence a new wrapper for each
    // iteration.
    if (!started_) {
      first_lock_ = Clock::now();
      started_ = true;
    }
    return inner_.Exec(ctx, sql);
  }
  base::Result<std::vector<std::vector<std::string>>> QueryText(const base::ContextPtr& ctx,
                                                                const std::string& sql) override {
    return inner_.QueryText(ctx, sql);
  }
  base::Error Lost() override { return inner_.Lost(); }
  Clock::time_point first_lock_;
  bool started_ = false;

 private:
  core::FreezeConnection& inner_;
};

struct Stats {
  double median = 0;
  double p90 = 0;
  double min = 0;
};

// Takes a copy because it sorts. With 30 samples the median is element 15, the upper of the two
// middle ones, and p90 is element 27. No samples give zeros.
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.front()};
}

void Print(const char* label, const Stats& s) {
  std::printf("%-44s median %9.1f us   p90 %9.1f us   min %9.1f us\n", label, s.median, s.p90,
              s.min);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is raised to 1, so there is at least one sample.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  base::SetLogLevel(base::LogLevel::kError);
  core::testing::MariadbTestServerOptions options;
  options.init_sql = "CREATE DATABASE shop;\nCREATE TABLE shop.orders (id INT) ENGINE=InnoDB;\n";
  auto server = core::testing::MariadbTestServer::Start(options);
  if (!server) {
    std::fprintf(stderr, "server start failed: %s\n", server.error().Message().c_str());
    return 1;
  }
  const std::string socket = (*server)->SocketPath();
  const std::string root = (*server)->BaseDir() + "/bench-root";
  std::filesystem::create_directories(root + "/etc");
  // The temporary stream closes at the end of this statement, so the file is complete before NewDB
  // is given the file system rooted here.
  std::ofstream(root + "/etc/my.cnf")
      << "[client]\nuser=root\nsocket=" << socket << "\n[mysqld]\ndatadir=" << (*server)->DataDir()
      << "\nsocket=" << socket << "\n";
  base::BasePathFileSystem root_fs(root);
  base::OsFileSystem fs;
  auto db = core::NewDB(root_fs, "", nullptr);
  if (!db) {
    std::fprintf(stderr, "handle: %s\n", db.error().Message().c_str());
    return 1;
  }
  auto pool = (*db)->Handler();
  // The waiting write needs a session of its own, apart from the one that holds the lock.
  auto writer = core::SqlPool::Open(core::SqlParams{"root", "", "", "", socket});
  auto backup_stage = core::UsesBackupStage(**db);
  if (!pool || !writer || !backup_stage) {
    std::fprintf(stderr, "connection failed\n");
    return 1;
  }
  const std::string lock_file = root + "/freeze_mysql.lock";

  std::vector<double> lock_to_file;
  std::vector<double> release_to_write;
  for (int i = 0; i < iterations; ++i) {
    auto conn = (*pool)->Conn(base::Context::Background());
    if (!conn) return 1;
    // Database locks belong to a session, so the whole freeze runs on this one pooled connection.
    core::SqlFreezeConnection pinned(**conn);
    TimedConnection timed(pinned);
    // Built before the hold starts, which keeps the planning cost out of the lock time.
    auto plan = core::BuildLockPlan(timed, *backup_stage, false);
    if (!plan) return 1;
    auto [ctx, release] = base::WithCancel(base::Context::Background());
    // The thread gets its own copy of the context and references to the rest. The future is
    // declared after those objects, so on an early return its destructor joins the thread before
    // they go away.
    auto hold = std::async(std::launch::async, [&, ctx = ctx] {
      return core::HoldDatabaseFreeze(ctx, timed, *plan, fs,
                                      core::FreezeHold{lock_file, 60, ::getpid(), nullptr, ""});
    });
    // Polls without sleeping, as a sleep would add its own length to the measured time. The file
    // of the previous iteration must be gone by now, or the wait would end at once.
    while (::access(lock_file.c_str(), F_OK) != 0) {
    }
    const auto file_seen = Clock::now();
    lock_to_file.push_back(Micros(file_seen - timed.first_lock_).count());

    // The async policy matters: a deferred call would not start until get(), and no write would be
    // waiting at the release.
    auto write = std::async(std::launch::async, [&] {
      return (*writer)->Exec(base::Context::Background(), "INSERT INTO shop.orders VALUES (1)");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it queue on the lock
    // Taken just before the cancellation, so the figure includes waking the holder and its unlock
    // statement as well as the write itself.
    const auto released = Clock::now();
    release();
    // Returns once the insert has completed, which is the end point of the measurement; a failed
    // insert ends the run.
    if (!write.get().ok()) return 1;
    release_to_write.push_back(Micros(Clock::now() - released).count());
    // Waits for the holder to finish with the connection before it is closed below, and for its
    // clean-up before the next iteration looks for the lock file.
    if (hold.get()) return 1;
    (void)(*conn)->Close();
  }

  std::vector<double> floor_server;
  std::vector<double> floor_client;
  for (int i = 0; i < iterations; ++i) {
    // Started before the process is launched, so the client figure covers process start,
    // connection and all five statements.
    const auto start = Clock::now();
    // -N drops the column names, which leaves two plain numbers to parse. BACKUP STAGE END comes
    // after the second timestamp, so releasing the lock is not in the server figure.
    auto out = exec::RunCommand("mariadb",
                                {"-S", socket, "-u", "root", "-N", "-e",
                                 "SELECT UNIX_TIMESTAMP(NOW(6)); BACKUP STAGE START; BACKUP STAGE "
                                 "BLOCK_COMMIT; SELECT UNIX_TIMESTAMP(NOW(6)); BACKUP STAGE END;"});
    const auto end = Clock::now();
    if (!out) {
      std::fprintf(stderr, "mariadb client: %s\n", out.error().Message().c_str());
      return 1;
    }
    std::istringstream lines(*out);
    double before = 0;
    double after = 0;
    lines >> before >> after;
    // Seconds to microseconds: 0.000250 s between the timestamps becomes 250. At the size of
    // current Unix times a double resolves about 0.24 us, fine enough for this figure.
    floor_server.push_back((after - before) * 1e6);
    floor_client.push_back(Micros(end - start).count());
  }
  (void)(*writer)->Close();
  (*db)->Close();

  // Names the plan in use, because the floor is measured with BACKUP STAGE statements even when
  // the agent falls back to FLUSH TABLES.
  std::printf("freeze write-block window, %d iterations, %s plan, MariaDB 10.11 private server\n",
              iterations, *backup_stage ? "BACKUP STAGE" : "FLUSH TABLES");
  Print("agent: lock statement -> lock file", Summarise(lock_to_file));
  Print("agent: release -> waiting write done", Summarise(release_to_write));
  Print("floor: client START+BLOCK_COMMIT (server)", Summarise(floor_server));
  Print("floor: client run incl. connect", Summarise(floor_client));
  return 0;
}
