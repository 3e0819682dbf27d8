// What a hosting customer feels of a snapshot: how long a site's writes wait. Four writer
// connections each INSERT 100 times a second into a private MariaDB server while cycles run:
//
//   agent   "<agent> freeze" and "<agent> thaw" run through "/bin/bash -c" as the plug-in runs
//           them (log and event files, " 2>&1", output captured), a fixed snapshot pause between
//   direct  the same two command lines started by posix_spawn of the agent itself, without the
//           shell, standard output and error into one captured pipe as " 2>&1" gives: what the
//           agent would cost if the plug-in's command line did not go through bash
//   bare    "BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT", the pause, "BACKUP STAGE END" on a
//           connection of this program: the floor any freeze can reach
//
// The kinds take turns, so all meet the same load. The writers keep staggered slots (one every
// 2.5 ms across the four, as independent visitors would), and one held up drops its missed slots
// instead of bursting; so while nothing holds the server, some write completes every few
// milliseconds.
//
// A cycle's stall is the longest interval in which no write completed, across all writers, less
// the pause. That is the outage a site sees: every write issued in it waits to its end, and it
// counts what blocks writes around the pause too, measured the same way for both kinds: for the
// agent, freeze's steps from taking the block to returning and thaw's from starting to the
// release; for the bare cycle, the block's own round trips and the release's. The writers'
// spacing and the commit of the writes that waited are in both alike. (The longest single INSERT
// would not do: a write issued after the block began waits less than the block lasts, so the bare
// cycle's figure would sit below the pause and say nothing.)
//
// The stall splits in two at the pause: the lead-in, from the last write to complete before the
// pause to the pause's start (freeze returning, or "BLOCK_COMMIT" answering), and the release,
// from the pause's end (thaw starting, or "BACKUP STAGE END" sent) to the first write to complete
// after it. Also printed: freeze's and thaw's own wall times, the stall ratio (agent over bare),
// and what the command shape alone costs: "/bin/bash -c '/bin/true 2>&1'" started the same way.
//
// The cycles run in rounds of an agent, a bare and a direct cycle, their order turning from round
// to round, the shell alone after the first. The thaw's own start is judged per round: the agent
// cycle's release less the round's shell alone and less the round's bare release. Both releases end
// the same way (the server ends the stage and the waiting writes commit), so what is left is the
// agent's part: its start and its steps up to the freeze child's "BACKUP STAGE END". The stall a
// site feels comes first, for the agent and the direct start, against the bare cycle's (the
// agent's: target 3×, "met" or "MISSED"; bench/README.md says what it is made of), then that part:
// its median with a 95% confidence interval (order statistics of the rounds), quartiles and range,
// and a verdict against the 2 ms target: "MISSED" when the whole interval lies above it, "met" when
// it lies within plus or minus the target.
//
// Usage: write_stall_bench [rounds] [pause_ms] [agent]   (root; starts its own server and places
//        the panel stand-ins in a private mount namespace; agent: another quill-agent build to
//        time, such as an earlier one, instead of this build's). Pinned figures: run it under
//        `taskset -c <cpus>`; the server, the writers and every command started inherit the set.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/base/log.h"
#include "agents/core/db/sql.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/exec/backend.h"
#include "agents/exec/cmd.h"
#include "tests/panel/testing/panel_sandbox.h"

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

enum class Kind { kAgent, kDirect, kBare };

struct Cycle {
  Kind kind;
  Clock::time_point begin;
  Clock::time_point end;
  Clock::time_point paused;   // when freeze returned (or "BACKUP STAGE BLOCK_COMMIT" answered)
  Clock::time_point release;  // when thaw (or "BACKUP STAGE END") began
  double freeze_ms = 0;       // agent and direct cycles only
  double thaw_ms = 0;
};

// An agent cycle, the shell alone, a bare and a direct cycle run one after another.
struct Round {
  Cycle agent{};
  Cycle bare{};
  Cycle direct{};
  double shell_ms = 0;
};

// One cycle's outage as the writers saw it.
struct Outage {
  double stall = 0;    // the longest interval without a completed write, less the pause
  double lead_in = 0;  // last completion before the pause -> the pause's start
  double release = 0;  // the pause's end -> first completion after it
};

// `ends` holds every write's completion, sorted.
Outage MeasureOutage(const Cycle& c, const std::vector<Clock::time_point>& ends) {
  Outage o;
  double longest = 0;
  for (std::size_t i = 1; i < ends.size(); ++i) {
    if (ends[i] > c.begin && ends[i - 1] < c.end) {
      longest = std::max(longest, Millis(ends[i] - ends[i - 1]).count());
    }
  }
  const double pause = Millis(c.release - c.paused).count();
  o.stall = longest - pause;
  const auto after = std::upper_bound(ends.begin(), ends.end(), c.release);
  if (after != ends.end()) o.release = Millis(*after - c.release).count();
  const auto before = std::lower_bound(ends.begin(), ends.end(), c.paused);
  if (before != ends.begin()) o.lead_in = Millis(c.paused - *std::prev(before)).count();
  return o;
}

struct Stats {
  double median = 0;
  double max = 0;
};

// The middle, quartiles and ends of a sample.
struct Spread {
  double min = 0, q1 = 0, median = 0, q3 = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto at = [&v](double q) { return v[static_cast<std::size_t>(q * (v.size() - 1) + 0.5)]; };
  return {v.front(), at(0.25), at(0.5), at(0.75), v.back()};
}

// A distribution-free 95% confidence interval of the median: the k-th smallest and k-th largest
// of n values, k the largest rank with P(Binomial(n, 1/2) < k) <= 2.5%. Fewer than 6 values
// give none (the whole range, infinite ends).
std::pair<double, double> MedianInterval(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  double below = 0;                                     // P(X < k), X ~ Binomial(n, 1/2)
  double term = std::pow(0.5, static_cast<double>(n));  // P(X = 0)
  std::size_t k = 0;
  while (k < n / 2 && below + term <= 0.025) {
    below += term;
    term = term * static_cast<double>(n - k) / static_cast<double>(k + 1);
    ++k;
  }
  if (k == 0) return {-HUGE_VAL, HUGE_VAL};
  return {v[k - 1], v[n - k]};
}

Stats Summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

void Print(const char* label, const Stats& s) {
  std::printf("%-46s median %8.1f ms   longest %8.1f ms\n", label, s.median, s.max);
}

nlohmann::json Replies() {
  using panel_testing::JsonReply;
  using panel_testing::WhmOk;
  nlohmann::json replies = panel_testing::LocalServerReplies();
  replies.update({
      {"whmapi1 listaccts --output=json", JsonReply(WhmOk({{"acct", nlohmann::json::array()}}))},
      {"whmapi1 get_domain_info --output=json",
       JsonReply(WhmOk({{"domains", nlohmann::json::array()}}))},
      {"whmapi1 list_databases --output=json",
       JsonReply(WhmOk({{"payload", nlohmann::json::array()}}))},
      {"findmnt *", {{"stdout", ""}}},
  });
  return replies;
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

// Runs a command line without the shell: posix_spawn of `args[0]`, standard output and error into
// one pipe read to its end; its wall time, or a negative value on failure.
double RunDirect(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t got; spawned == 0 && (got = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  ::close(pipe_ends[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: %s (status %d)\n%s\n", args[0].c_str(),
                 spawned != 0 ? std::strerror(spawned) : "failed", status, output.c_str());
    return -1;
  }
  return Millis(Clock::now() - start).count();
}

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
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

  const std::string agent = argc > 3 ? argv[3] : QUILL_AGENT_PATH;
  const std::vector<std::string> dirs = {"--work-directory", t + "/work",        "--meta-output",
                                         t + "/meta",        "--event-log-path", t + "/events.log"};
  std::vector<std::string> freeze_args = {agent, "freeze", "--log-output", t + "/freeze.log"};
  freeze_args.insert(freeze_args.end(), dirs.begin(), dirs.end());
  freeze_args.insert(freeze_args.end(), {"--mount-point", t + "/mnt"});
  std::vector<std::string> thaw_args = {agent, "thaw", "--delete-meta", "--log-output",
                                        t + "/thaw.log"};
  thaw_args.insert(thaw_args.end(), dirs.begin(), dirs.end());
  const std::string freeze = Joined(freeze_args);
  const std::string thaw = Joined(thaw_args);

  std::atomic<bool> stop = false;
  std::atomic<bool> failed = false;
  std::vector<std::vector<Write>> writes(kWriters);
  std::vector<std::thread> writers;
  const auto first_slot = Clock::now() + std::chrono::milliseconds(50);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto pool = core::SqlPool::Open(core::SqlParams{"root", "", "", "", socket});
      if (!pool) {
        failed = true;
        return;
      }
      auto next = first_slot + w * kWriteInterval / kWriters;
      while (!stop) {
        std::this_thread::sleep_until(next);
        const auto start = Clock::now();
        if (!(*pool)->Exec(base::Context::Background(), "INSERT INTO shop.orders VALUES (1)")) {
          failed = true;
          return;
        }
        writes[w].push_back({start, Clock::now()});
        // A writer held up does not burst afterwards: missed slots are dropped, and it keeps
        // its own place between the others'.
        next += kWriteInterval;
        if (const auto now = Clock::now(); next < now) {
          next += (now - next) / kWriteInterval * kWriteInterval + kWriteInterval;
        }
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
  // One round: an agent cycle, the shell alone, a bare and a direct cycle; the three cycles in
  // turns first, so that a drift of the load falls on all alike.
  const auto run_cycle = [&](Kind kind) -> std::optional<Cycle> {
    Cycle cycle{kind, Clock::now(), {}, {}, {}};
    if (kind != Kind::kBare) {
      const bool shell = kind == Kind::kAgent;
      cycle.freeze_ms = shell ? RunAsPlugin(freeze) : RunDirect(freeze_args);
      if (cycle.freeze_ms < 0) return std::nullopt;
      cycle.paused = Clock::now();
      std::this_thread::sleep_for(pause);
      cycle.release = Clock::now();
      cycle.thaw_ms = shell ? RunAsPlugin(thaw) : RunDirect(thaw_args);
      if (cycle.thaw_ms < 0) return std::nullopt;
    } else {
      if (!(*bare)->Exec(bg, "BACKUP STAGE START") ||
          !(*bare)->Exec(bg, "BACKUP STAGE BLOCK_COMMIT")) {
        return std::nullopt;
      }
      cycle.paused = Clock::now();
      std::this_thread::sleep_for(pause);
      cycle.release = Clock::now();
      if (!(*bare)->Exec(bg, "BACKUP STAGE END")) return std::nullopt;
    }
    cycle.end = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // writers settle
    return cycle;
  };
  std::vector<Round> rounds;
  constexpr Kind kTurns[] = {Kind::kAgent, Kind::kBare, Kind::kDirect};
  for (int i = 0; i < cycles && !failed; ++i) {
    Round round;
    bool whole = true;
    for (int k = 0; k < 3 && whole; ++k) {
      const std::optional<Cycle> cycle = run_cycle(kTurns[(i + k) % 3]);
      if (!cycle) {
        whole = false;
        break;
      }
      (cycle->kind == Kind::kAgent    ? round.agent
       : cycle->kind == Kind::kDirect ? round.direct
                                      : round.bare) = *cycle;
      // What the command shape costs by itself, between the cycles, under the same load.
      if (k == 0 && (round.shell_ms = RunAsPlugin("/bin/true")) < 0) whole = false;
    }
    if (!whole) break;
    rounds.push_back(round);
  }
  stop = true;
  for (std::thread& w : writers) w.join();
  (void)(*bare)->Close();
  (void)(*bare_pool)->Close();
  if (failed || rounds.size() != static_cast<std::size_t>(cycles)) {
    std::fprintf(stderr, "the run failed (see above)\n");
    return 1;
  }

  std::vector<Clock::time_point> ends;
  for (const auto& list : writes) {
    for (const Write& w : list) ends.push_back(w.end);
  }
  std::sort(ends.begin(), ends.end());
  struct Kind {
    std::vector<double> stall, lead_in, release;
    void Add(const Outage& o) {
      stall.push_back(o.stall);
      lead_in.push_back(o.lead_in);
      release.push_back(o.release);
    }
  } agent_kind, bare_kind, direct_kind;
  std::vector<double> freeze_ms, thaw_ms, direct_freeze_ms, direct_thaw_ms, shell_ms,
      release_over_shell, agents_part;
  for (const Round& r : rounds) {
    const Outage agent_outage = MeasureOutage(r.agent, ends);
    const Outage bare_outage = MeasureOutage(r.bare, ends);
    agent_kind.Add(agent_outage);
    bare_kind.Add(bare_outage);
    direct_kind.Add(MeasureOutage(r.direct, ends));
    freeze_ms.push_back(r.agent.freeze_ms);
    thaw_ms.push_back(r.agent.thaw_ms);
    direct_freeze_ms.push_back(r.direct.freeze_ms);
    direct_thaw_ms.push_back(r.direct.thaw_ms);
    shell_ms.push_back(r.shell_ms);
    release_over_shell.push_back(agent_outage.release - r.shell_ms);
    agents_part.push_back(agent_outage.release - r.shell_ms - bare_outage.release);
  }
  std::printf(
      "writer stall per cycle, %d rounds of an agent, a bare and a direct cycle, pause %.0f ms, %d "
      "writers "
      "at %lld/s, %zu writes\n",
      cycles, Millis(pause).count(), kWriters,
      static_cast<long long>(1000 / kWriteInterval.count()), ends.size());
  const Spread a = SpreadOf(agent_kind.stall);
  const Spread b = SpreadOf(bare_kind.stall);
  const Spread d = SpreadOf(direct_kind.stall);
  // The stall a site feels through the plug-in's command line, at most this many bare cycles'.
  constexpr double kStallTarget = 3;
  const double stall_ratio = b.median > 0 ? a.median / b.median : HUGE_VAL;
  std::printf(
      "the stall a site feels (no write completes, less the pause): agent median %.1f ms "
      "(quartiles %.1f to %.1f, longest %.1f), direct median %.1f ms (quartiles %.1f to %.1f, "
      "longest %.1f), bare median %.1f ms (quartiles %.1f to %.1f, longest %.1f); ratio of "
      "medians to bare: agent %.2f (target <= %.0f: %s), direct %.2f\n",
      a.median, a.q1, a.q3, a.max, d.median, d.q1, d.q3, d.max, b.median, b.q1, b.q3, b.max,
      stall_ratio, kStallTarget, stall_ratio <= kStallTarget ? "met" : "MISSED",
      b.median > 0 ? d.median / b.median : 0.0);
  const Spread part = SpreadOf(agents_part);
  const auto [low, high] = MedianInterval(agents_part);
  // No part can be below zero: an interval reaching below minus the target says the times
  // subtracted vary by more than the target, and then no verdict stands.
  constexpr double kTargetMs = 2;
  const char* verdict = low > kTargetMs                          ? "MISSED"
                        : high <= kTargetMs && low >= -kTargetMs ? "met"
                                                                 : "unresolved: the interval is "
                                                                   "wider than the target";
  std::printf(
      "the agent's part (thaw's release less the shell alone and the round's bare release): "
      "median %+.1f ms, 95%% interval %+.1f to %+.1f ms, quartiles %+.1f to %+.1f ms, range "
      "%+.1f to %+.1f ms (%zu rounds); target <= 2 ms: %s\n",
      part.median, low, high, part.q1, part.q3, part.min, part.max, agents_part.size(), verdict);
  Print("agent lead-in: last write -> freeze returned", Summarise(agent_kind.lead_in));
  Print("direct lead-in: last write -> freeze returned", Summarise(direct_kind.lead_in));
  Print("bare lead-in: last write -> BLOCK_COMMIT done", Summarise(bare_kind.lead_in));
  Print("agent release: thaw start -> writes flow", Summarise(agent_kind.release));
  Print("direct release: thaw start -> writes flow", Summarise(direct_kind.release));
  Print("bare release: END sent -> writes flow", Summarise(bare_kind.release));
  Print("agent freeze wall time", Summarise(freeze_ms));
  Print("agent thaw wall time", Summarise(thaw_ms));
  Print("direct freeze wall time", Summarise(direct_freeze_ms));
  Print("direct thaw wall time", Summarise(direct_thaw_ms));
  Print("bash -c '/bin/true 2>&1' wall time", Summarise(shell_ms));
  const Spread over = SpreadOf(release_over_shell);
  std::printf(
      "thaw's release less the shell alone, per round: median %+.1f ms, quartiles %+.1f to "
      "%+.1f ms, range %+.1f to %+.1f ms\n",
      over.median, over.q1, over.q3, over.min, over.max);
  stdfs::remove_all(t);
  return 0;
}
