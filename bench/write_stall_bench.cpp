// What a hosting customer feels of a snapshot: how long a site's writes wait. Four writer
// connections each INSERT 100 times a second into a private MariaDB server while cycles run:
//
//   agent   "<agent> freeze" and "<agent> thaw" run through "/bin/bash -c" as the plug-in runs
//           them (log and event files, " 2>&1", output captured), a fixed snapshot pause between
//   bare    "BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT", the pause, "BACKUP STAGE END" on a
//           connection of this program: the floor any freeze can reach
//
// The two kinds alternate, so both meet the same load. A cycle's stall is the longest INSERT that
// started during it, less the pause; the release's share of it is the time from the release's
// start (thaw, or "BACKUP STAGE END") to the end of the last write that waited. Also printed:
// freeze's and thaw's own wall times and the stall ratios (agent over bare).
//
// Usage: write_stall_bench [cycles] [pause_ms]   (root; starts its own server and places the
//        panel stand-ins in a private mount namespace)

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/base/log.h"
#include "agents/core/sql.h"
#include "agents/core/testing/mariadb_test_server.h"
#include "agents/exec/backend.h"
#include "agents/exec/cmd.h"
#include "platform/panel/testing/panel_sandbox.h"

namespace {

namespace stdfs = std::filesystem;
using namespace agent;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr int kWriters = 4;
constexpr auto kWriteInterval = std::chrono::milliseconds(10);  // 100 a second each

struct Write {
  Clock::time_point start;
  Clock::time_point end;
};

struct Cycle {
  bool agent;
  Clock::time_point begin;
  Clock::time_point end;
  Clock::time_point release;  // when thaw (or "BACKUP STAGE END") began
  double freeze_ms = 0;       // agent cycles only
  double thaw_ms = 0;
};

struct Stats {
  double median = 0;
  double max = 0;
};

Stats Summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

void Print(const char* label, const Stats& s) {
  std::printf("%-34s median %8.1f ms   longest %8.1f ms\n", label, s.median, s.max);
}

nlohmann::json Replies() {
  using panel_testing::JsonReply;
  using panel_testing::WhmOk;
  return {
      {"whmapi1 version --output=json", JsonReply(WhmOk({{"version", "11.118.0.5"}}))},
      {"whmapi1 remote_mysql_read_profiles --output=json",
       JsonReply(WhmOk({{"localhost",
                         {{"active", 1},
                          {"mysql_host", "localhost"},
                          {"mysql_port", "3306"},
                          {"mysql_user", "root"}}}}))},
      {"whmapi1 listaccts --output=json", JsonReply(WhmOk({{"acct", nlohmann::json::array()}}))},
      {"whmapi1 get_domain_info --output=json",
       JsonReply(WhmOk({{"domains", nlohmann::json::array()}}))},
      {"whmapi1 list_databases --output=json",
       JsonReply(WhmOk({{"payload", nlohmann::json::array()}}))},
      {"findmnt *", {{"stdout", ""}}},
  };
}

// Runs a command text as the plug-in does; its wall time, or a negative value on failure.
double RunAsPlugin(const std::string& text) {
  auto cmd = exec::Command("/bin/bash", {"-c", text + " 2>&1"});
  std::string output;
  const auto start = Clock::now();
  if (base::Error err = cmd->Output(output)) {
    std::fprintf(stderr, "%s: %s\n%s\n", text.c_str(), err.Message().c_str(), output.c_str());
    return -1;
  }
  return Millis(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const auto pause = std::chrono::milliseconds(argc > 2 ? std::max(0, std::atoi(argv[2])) : 200);
  base::SetLogLevel(base::LogLevel::kError);

  core::testing::MariadbTestServerOptions options;
  options.init_sql = "CREATE DATABASE shop;\nCREATE TABLE shop.orders (id INT) ENGINE=InnoDB;\n";
  auto server = core::testing::MariadbTestServer::Start(options);
  if (!server) {
    std::fprintf(stderr, "server start failed: %s\n", server.error().Message().c_str());
    return 1;
  }
  const std::string socket = (*server)->SocketPath();
  char tmpl[] = "/tmp/write-stall-bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string t = tmpl;
  stdfs::create_directories(t + "/work");
  stdfs::create_directories(t + "/meta");
  std::ofstream(t + "/my.cnf") << "[client]\nuser=root\nsocket=" << socket
                               << "\n[mysqld]\ndatadir=" << (*server)->DataDir()
                               << "\nsocket=" << socket << "\n";
  std::ofstream(t + "/empty") << "";

  // The agent finds the panel's stand-ins and this server's options in a private namespace.
  panel_testing::PanelSandbox sandbox;
  panel_testing::PanelSandbox::Options sandbox_options;
  sandbox_options.tools = "whmapi1 uapi doveadm findmnt";
  if (std::string err = sandbox.Enter({{"replies", Replies()}}, sandbox_options); !err.empty()) {
    std::fprintf(stderr, "sandbox: %s\n", err.c_str());
    return 1;
  }
  if (::mount((t + "/my.cnf").c_str(), "/etc/mysql/my.cnf", nullptr, MS_BIND, nullptr) != 0) {
    std::perror("bind my.cnf");
    return 1;
  }
  for (const char* hidden : {"/etc/my.cnf", "/root/.my.cnf"}) {
    if (stdfs::exists(hidden)) {
      (void)::mount((t + "/empty").c_str(), hidden, nullptr, MS_BIND, nullptr);
    }
  }

  const std::string agent = QUILL_AGENT_PATH;
  const std::string dirs = " --work-directory " + t + "/work --meta-output " + t +
                           "/meta --event-log-path " + t + "/events.log";
  const std::string freeze =
      agent + " freeze --log-output " + t + "/freeze.log" + dirs + " --mount-point " + t + "/mnt";
  const std::string thaw = agent + " thaw --delete-meta --log-output " + t + "/thaw.log" + dirs;

  std::atomic<bool> stop = false;
  std::atomic<bool> failed = false;
  std::vector<std::vector<Write>> writes(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto pool = core::SqlPool::Open(core::SqlParams{"root", "", "", "", socket});
      if (!pool) {
        failed = true;
        return;
      }
      auto next = Clock::now();
      while (!stop) {
        std::this_thread::sleep_until(next);
        const auto start = Clock::now();
        if (!(*pool)->Exec(base::Context::Background(), "INSERT INTO shop.orders VALUES (1)")) {
          failed = true;
          return;
        }
        writes[w].push_back({start, Clock::now()});
        // A writer held up does not burst afterwards: missed slots are dropped.
        next = std::max(next + kWriteInterval, Clock::now());
      }
      (void)(*pool)->Close();
    });
  }

  auto bare_pool = core::SqlPool::Open(core::SqlParams{"root", "", "", "", socket});
  if (!bare_pool) return 1;
  auto bare = (*bare_pool)->Conn(base::Context::Background());
  if (!bare) return 1;
  const auto& bg = base::Context::Background();

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // writers reach their pace
  std::vector<Cycle> done;
  for (int i = 0; i < 2 * cycles && !failed; ++i) {
    Cycle cycle{i % 2 == 0, Clock::now(), {}, {}};
    if (cycle.agent) {
      cycle.freeze_ms = RunAsPlugin(freeze);
      if (cycle.freeze_ms < 0) break;
      std::this_thread::sleep_for(pause);
      cycle.release = Clock::now();
      cycle.thaw_ms = RunAsPlugin(thaw);
      if (cycle.thaw_ms < 0) break;
    } else {
      if (!(*bare)->Exec(bg, "BACKUP STAGE START") ||
          !(*bare)->Exec(bg, "BACKUP STAGE BLOCK_COMMIT")) {
        break;
      }
      std::this_thread::sleep_for(pause);
      cycle.release = Clock::now();
      if (!(*bare)->Exec(bg, "BACKUP STAGE END")) break;
    }
    cycle.end = Clock::now();
    done.push_back(cycle);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // writers settle
  }
  stop = true;
  for (std::thread& w : writers) w.join();
  (void)(*bare)->Close();
  (void)(*bare_pool)->Close();
  if (failed || done.size() != static_cast<std::size_t>(2 * cycles)) {
    std::fprintf(stderr, "the run failed (see above)\n");
    return 1;
  }

  std::vector<double> agent_stall, bare_stall, agent_release, bare_release, freeze_ms, thaw_ms;
  const double pause_ms = Millis(pause).count();
  for (const Cycle& c : done) {
    double longest = 0;
    double released = 0;  // from the release's start to the last waiting write's end
    for (const auto& list : writes) {
      for (const Write& w : list) {
        if (w.start >= c.begin && w.start <= c.end) {
          longest = std::max(longest, Millis(w.end - w.start).count());
        }
        if (w.start < c.release && w.end > c.release) {
          released = std::max(released, Millis(w.end - c.release).count());
        }
      }
    }
    (c.agent ? agent_stall : bare_stall).push_back(std::max(0.0, longest - pause_ms));
    (c.agent ? agent_release : bare_release).push_back(released);
    if (c.agent) {
      freeze_ms.push_back(c.freeze_ms);
      thaw_ms.push_back(c.thaw_ms);
    }
  }
  std::size_t total = 0;
  for (const auto& list : writes) total += list.size();
  std::printf(
      "writer stall per cycle, %d agent and %d bare cycles alternating, pause %.0f ms, "
      "%d writers at %lld/s, %zu writes\n",
      cycles, cycles, pause_ms, kWriters, static_cast<long long>(1000 / kWriteInterval.count()),
      total);
  const Stats a = Summarise(agent_stall);
  const Stats b = Summarise(bare_stall);
  Print("agent stall (less the pause)", a);
  Print("bare stall (less the pause)", b);
  Print("agent: thaw start -> writes flow", Summarise(agent_release));
  Print("bare: END sent -> writes flow", Summarise(bare_release));
  Print("agent freeze wall time", Summarise(freeze_ms));
  Print("agent thaw wall time", Summarise(thaw_ms));
  std::printf("stall ratio agent/bare: median %.2f, longest %.2f (target <= 3)\n",
              b.median > 0 ? a.median / b.median : 0.0, b.max > 0 ? a.max / b.max : 0.0);
  stdfs::remove_all(t);
  return 0;
}
