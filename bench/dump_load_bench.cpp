// Moving a database of the backup's private server into the host's server (run as root), on the
// recovery servers of the integration tests, with a database of `MiB` (default 1024) of InnoDB
// rows in one table and one of `tables` tables of `table MiB` each (default 200 of 5), made on
// the private server first:
//  1. dump and load (DumpDefault: each dump into a gzip file that the client loads while it is
//     written, stored uncompressed for a table below twice the range size, fast-compressed
//     otherwise) next to the floor `<dump program> | mariadb` with the same dump options, in
//     `runs` interleaved rounds: on the one table (target: at most 1.3x), and on the many tables
//     next to that, to as many `<dump program> <table> | mariadb` pipes at once as DumpDefault
//     moves tables (target: at most 1.0x the pipes in every round), and to as many
//     `<dump program> --tab` at once followed by `mariadb-import --use-threads` of that width;
//     with the CPU seconds that DumpDefault and each peer cost (this process's own threads, the
//     programs, each server), this process's context switches and the machine's disk stall,
//     each round's and their medians;
//  2. the compressed dump stage (DumpDatabaseTables, the fastest level) next to `<dump program> |
//     gzip -1 > file` (target: no slower in every round) and `... | gzip -6`;
//  3. the file route of each database (phase one: routing and export; phase two: create,
//     discard, copy by the parallel tree copy, import) next to `cp` of its .ibd files, and to
//     `cp` followed by `sync` of the copies (the route's import leaves the tablespaces on disk);
//     each side starts with the source tablespaces out of the page cache (dropped for those
//     files alone), then one more phase two timed step by step (create, discard, copy, import)
//     with the host server's CPU time and disk reads during the imports.
// Usage: dump_load_bench [MiB [runs [tables [table MiB]]]]   (1 on the many tables, 2 and 3 run
// `runs` rounds, default 3, each round ours then the peers (on the many tables ours and the
// pipes first in turns, ours first in even rounds, after an untimed move of the pipes), and report
// the medians and each round's ratio with the load average; MiB 0 or tables 0 skips that database).
// The width is the processors the bench may use (taskset). Environment: DUMP_LOAD_BENCH_FILES_ONLY
// skips 1 and 2; DUMP_LOAD_BENCH_DUMPS_ONLY skips 3; DUMP_LOAD_BENCH_PIPES_ONLY leaves only the
// parallel pipes beside ours on the many tables; DUMP_LOAD_BENCH_MANY_VARIANTS adds to 1 on the
// many tables pipes run in other ways (the client with --comments as ours, one client a lane
// for all its tables, each table one transaction, through gzip, the dumps alone);
// DUMP_LOAD_BENCH_VARIANTS adds `runs` interleaved rounds of phase two's copy and import run in
// other ways (kImportVariants); DUMP_LOAD_BENCH_PROFILE runs a command on the host server during
// the step-by-step imports (see Profiled). Runs isolated (isolated_run.h): SIGINT or SIGTERM leave
// nothing behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/log.h"
#include "agents/core/db/db.h"
#include "agents/core/db/sql.h"
#include "agents/dbserver/dump_load.h"
#include "agents/dbserver/recovery_phase_one.h"
#include "agents/dbserver/recovery_phase_two.h"
#include "agents/dbserver/testing/backup_root.h"
#include "agents/dbserver/testing/recovery_servers.h"
#include "agents/exec/run.h"
#include "agents/fscopy/parameters.h"
#include "agents/fscopy/sync.h"
#include "bench/bench_steps.h"
#include "bench/isolated_run.h"

namespace {

namespace stdfs = std::filesystem;
using namespace agent;
using bench::Check;
using bench::Shell;
using bench::Time;

constexpr char kSource[] = "big";
constexpr char kManySource[] = "many";
// Where the private server may write files (SELECT ... INTO OUTFILE), inside its root.
constexpr char kServerFilesDir[] = "/tmp";
constexpr int kRowBytes = 1000;  // about, as stored
constexpr int kBatchRows = 50000;

void Exec(core::SqlPool& pool, const std::string& sql) {
  auto done = pool.Exec(nullptr, sql);
  Check(done ? base::Error() : done.error(), sql);
}

std::uintmax_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  return ec ? 0 : size;
}

// Drops `path`'s pages from the page cache (written back first, so that all of them go): the
// next reader reads from the disk, and no other file's cache is touched.
void DropFromPageCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Check(fd < 0 ? base::SystemError("open", path, errno) : base::Error(), "drop from cache");
  const bool ok = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  Check(ok ? base::Error() : base::NewError("fdatasync or fadvise failed"), path);
}

// Writes back what the file system holds dirty and commits its journal: on a file system mounted
// with "discard", the blocks of a file deleted before are trimmed at the next commit, which would
// otherwise fall into the next side's sync.
void Settle(const std::string& dir) { Shell("sync -f " + dir); }

// The time `move` takes to fill `target`, a database of the host's made for it and dropped after;
// the drop is settled outside the time.
double TimeIntoNewDatabase(core::SqlPool& host, const std::string& data_dir,
                           const std::string& target, const std::function<void()>& move) {
  Exec(host, "CREATE DATABASE " + target);
  const double seconds = Time(move);
  Exec(host, "DROP DATABASE " + target);
  Settle(data_dir);
  return seconds;
}

double MiB(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Fills `db`.`table` with `rows` rows of about kRowBytes.
void MakeRows(core::SqlPool& pool, const std::string& db, const std::string& table,
              std::int64_t rows) {
  Exec(pool, fmt::format("CREATE TABLE {}.{} (id BIGINT PRIMARY KEY, k INT NOT NULL, a CHAR(32) "
                         "NOT NULL, b TEXT NOT NULL, KEY k (k)) ENGINE=InnoDB",
                         db, table));
  for (std::int64_t from = 1; from <= rows; from += kBatchRows) {
    // Seven different hashes: text that compresses about as well as hexadecimal does.
    Exec(pool, fmt::format("INSERT INTO {}.{} SELECT seq, seq % 1000, MD5(seq), CONCAT("
                           "SHA2(seq, 512), SHA2(seq + 1e9, 512), SHA2(seq + 2e9, 512), "
                           "SHA2(seq + 3e9, 512), SHA2(seq + 4e9, 512), SHA2(seq + 5e9, 512), "
                           "SHA2(seq + 6e9, 512)) FROM {}.seq_{}_to_{}",
                           db, table, db, from, std::min(rows, from + kBatchRows - 1)));
  }
}

// The last column of the first row of `sql` ("" without rows).
std::string Value(core::SqlPool& pool, const std::string& sql) {
  auto rows = pool.Query(nullptr, sql);
  Check(rows ? base::Error() : rows.error(), sql);
  std::vector<std::string> row;
  std::string out;
  if ((*rows)->Next() && !(*rows)->Scan(row) && !row.empty()) out = row.back();
  core::CloseRows(**rows);
  return out;
}

// Has the server write out the pages its last statements left dirty (the rows just made), which
// it would otherwise do during the first round, at the cost of whichever side runs first.
void FlushDirtyPages(core::SqlPool& pool, const std::string& data_dir) {
  const std::string pct = Value(pool, "SELECT @@GLOBAL.innodb_max_dirty_pages_pct");
  Exec(pool, "SET GLOBAL innodb_max_dirty_pages_pct=0");
  for (int i = 0; i < 1200; ++i) {
    const std::string dirty = Value(pool,
                                    "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                    "WHERE VARIABLE_NAME='INNODB_BUFFER_POOL_PAGES_DIRTY'");
    if (dirty.empty() || std::stoll(dirty) < 64) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Exec(pool, "SET GLOBAL innodb_max_dirty_pages_pct=" + pct);
  Settle(data_dir);
}

// Ratios ours / peer of interleaved rounds, as "a/b/c".
std::string Rounds(const std::vector<double>& ours, const std::vector<double>& peer) {
  std::string out;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    out += fmt::format("{}{:.2f}", i == 0 ? "" : "/", ours[i] / peer[i]);
  }
  return out;
}

// Met when every round meets `target`, missed when the median of the rounds does not; between
// the two the spread of the rounds cannot tell.
std::string Verdict(const std::vector<double>& ours, const std::vector<double>& peer,
                    double target) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / peer[i]);
  if (bench::Median(ratios) > target) return "MISSED";
  if (*std::max_element(ratios.begin(), ratios.end()) <= target) return "met";
  return "unresolved: the rounds fall on both sides";
}

// Runs job(0) ... job(count - 1) on `width` threads at once, each taking the next job.
void OnThreads(std::size_t width, std::size_t count, const std::function<void(std::size_t)>& job) {
  std::atomic<std::size_t> next = 0;
  const auto work = [&] {
    for (std::size_t i; (i = next++) < count;) job(i);
  };
  std::vector<std::jthread> others;
  for (std::size_t w = 1; w < width; ++w) others.emplace_back(work);
  work();
}

// CPU seconds spent during a step: by this process's own threads, by the programs it ran and
// reaped (the dump and client programs, the peers' shells and theirs), and by the two servers;
// and this process's context switches; and the seconds in which every task of the machine waited
// on the disk (the kernel's pressure stall, "full"), which other users of the disk raise.
struct StepCpu {
  double self = 0;
  double programs = 0;
  double host = 0;
  double backup = 0;
  long switches = 0;
  double disk_stall = 0;
};

double ProcessCpu(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  if (line.empty()) return 0;
  // utime and stime are the 14th and 15th fields; the 2nd, the command, ends with ')'.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int PidOf(const std::string& pid_file) {
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  return pid;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// The machine's total "full" disk stall so far, in seconds; 0 without pressure accounting.
double DiskStall() {
  std::ifstream psi("/proc/pressure/io");
  for (std::string line; std::getline(psi, line);) {
    const std::size_t total = line.find("total=");
    if (line.starts_with("full ") && total != std::string::npos) {
      return std::stod(line.substr(total + 6)) / 1e6;
    }
  }
  return 0;
}

StepCpu CpuNow(int host_pid, int backup_pid) {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {Seconds(self.ru_utime) + Seconds(self.ru_stime),
          Seconds(children.ru_utime) + Seconds(children.ru_stime),
          ProcessCpu(host_pid),
          ProcessCpu(backup_pid),
          self.ru_nvcsw + self.ru_nivcsw,
          DiskStall()};
}

StepCpu operator-(const StepCpu& a, const StepCpu& b) {
  return {a.self - b.self,     a.programs - b.programs, a.host - b.host,
          a.backup - b.backup, a.switches - b.switches, a.disk_stall - b.disk_stall};
}

// A way of moving the tables other than DumpDefault, timed in the rounds beside it.
struct ManyPeer {
  std::string name;
  std::function<void(const std::string& target)> move;
};

// Many tables of one database moved at once, in interleaved rounds, next to the peers: a dump
// piped into a client per table, as many pipes at once as DumpDefault moves tables (each pipe a
// connection of both servers, as each of its moves), the same options on both; one dump of them
// all piped into one client; and what an administrator would run for speed, dumps as tab-separated
// files (`--tab`, as many at once) loaded by `mariadb-import --use-threads` of the same width.
// With DUMP_LOAD_BENCH_MANY_VARIANTS, pipes run in other ways show where the time goes.
void ManyTables(dbserver::testing::RecoveryServers& servers, const std::string& dump_program,
                int tables, int table_mib, bool dump_and_load, int runs) {
  core::SqlPool& backup = servers.BackupPool();
  core::SqlPool& host = servers.HostPool();
  const std::int64_t rows = static_cast<std::int64_t>(table_mib) * 1024 * 1024 / kRowBytes;
  fmt::print(stderr, "  making {} tables of {} rows in `{}`...\n", tables, rows, kManySource);
  Exec(backup, fmt::format("CREATE DATABASE {}", kManySource));
  std::vector<std::string> names;
  const double made = Time([&] {
    for (int i = 0; i < tables; ++i) {
      names.push_back(fmt::format("t{}", i));
      MakeRows(backup, kManySource, names.back(), rows);
    }
  });
  fmt::print("database: {} tables of {} rows, made in {:.1f} s\n", tables, rows, made);
  if (!dump_and_load) return;
  FlushDirtyPages(backup, servers.root().path() + dbserver::testing::kFixtureDataDir);
  const std::string dump_command =
      fmt::format("chroot {} {} --protocol=SOCKET --socket={}", servers.root().path(), dump_program,
                  servers.backup().Config().GetSocket());
  std::string dump =
      dump_command + " --triggers --routines --single-transaction --events " + kManySource;
  for (const std::string& n : names) dump += " " + n;
  const std::string socket = servers.host().Config().GetSocket();
  const std::string client = fmt::format("mariadb --socket={}", socket);
  const std::size_t width = dbserver::TablesMovedAtOnce(servers.config(), names.size());
  // Table by table: the routines and events with the first, as DumpDefault's first dump.
  const auto table_dump = [&](std::size_t i) {
    return fmt::format("{} --triggers{} --single-transaction {} {}", dump_command,
                       i == 0 ? " --routines --events" : "", kManySource, names[i]);
  };
  const auto pipes = [&](const std::string& target, const std::string& before,
                         const std::string& after, const std::string& between,
                         const std::string& client_options = "") {
    OnThreads(width, names.size(), [&](std::size_t i) {
      Shell(fmt::format("{{ {}{}{}; }}{} | {}{} {}", before, table_dump(i), after, between, client,
                        client_options, target));
    });
  };
  // The tab-separated files are written by the private server itself, inside its root, where
  // Measure lets it write files.
  const std::string tab_dir = std::string(kServerFilesDir) + "/tab";
  const std::string tab_files = servers.root().path() + tab_dir;
  const auto tab_peer = [&](const std::string& target) {
    stdfs::create_directories(tab_files);
    stdfs::permissions(tab_files, stdfs::perms::all);
    OnThreads(width, names.size(), [&](std::size_t i) {
      Shell(fmt::format("{} --triggers --single-transaction --tab={} {} {}", dump_command, tab_dir,
                        kManySource, names[i]));
    });
    Shell(fmt::format("cat {}/*.sql | {} {}", tab_files, client, target));
    Shell(fmt::format("mariadb-import --socket={} --local --use-threads={} {} {}/*.txt", socket,
                      width, target, tab_files));
    stdfs::remove_all(tab_files);
  };
  std::vector<ManyPeer> peers = {
      {fmt::format("{} pipes `dump <table> | mariadb` at once", width),
       [&](const std::string& target) { pipes(target, "", "", ""); }},
      {"one `dump | mariadb`",
       [&](const std::string& target) { Shell(dump + " | " + client + " " + target); }},
      {fmt::format("{} `dump --tab` at once, then `mariadb-import --use-threads={}`", width, width),
       tab_peer},
  };
  if (std::getenv("DUMP_LOAD_BENCH_PIPES_ONLY") != nullptr) peers.resize(1);
  if (std::getenv("DUMP_LOAD_BENCH_MANY_VARIANTS") != nullptr) {
    peers.push_back({"pipes, the client with --comments",
                     [&](const std::string& target) { pipes(target, "", "", "", " --comments"); }});
    peers.push_back({"pipes, one client a lane", [&](const std::string& target) {
                       OnThreads(width, width, [&](std::size_t lane) {
                         std::string dumps;
                         for (std::size_t i = lane; i < names.size(); i += width) {
                           dumps += table_dump(i) + "; ";
                         }
                         Shell(fmt::format("{{ {}}} | {} {}", dumps, client, target));
                       });
                     }});
    peers.push_back({"pipes, each table one transaction", [&](const std::string& target) {
                       pipes(target, "echo 'SET autocommit=0;'; ", "; echo 'COMMIT;'", "");
                     }});
    peers.push_back({"pipes through `gzip -1 | gzip -d`", [&](const std::string& target) {
                       pipes(target, "", "", " | gzip -1 | gzip -d");
                     }});
    peers.push_back({"dumps only, into /dev/null", [&](const std::string&) {
                       OnThreads(width, names.size(),
                                 [&](std::size_t i) { Shell(table_dump(i) + " > /dev/null"); });
                     }});
    peers.push_back({"dumps only, through `gzip -1` into /dev/null", [&](const std::string&) {
                       OnThreads(width, names.size(), [&](std::size_t i) {
                         Shell(table_dump(i) + " | gzip -1 > /dev/null");
                       });
                     }});
  }
  const auto timed = [&](const std::string& target, const std::function<void()>& move) {
    return TimeIntoNewDatabase(host, servers.host_data_dir(), target, move);
  };
  fmt::print(stderr, "  dump and load of {} tables, {} wide, {} rounds...\n", tables, width, runs);
  const std::string load_before = bench::LoadAverage();
  std::vector<double> ours;
  std::vector<std::vector<double>> theirs(peers.size());
  std::vector<std::string> loads;
  // Where the CPU goes, in ours and in each peer.
  const int host_pid = PidOf(servers.host_pid_file());
  const int backup_pid = PidOf(servers.root().path() + servers.config().MysqldPidFile);
  std::vector<StepCpu> ours_cpu;
  std::vector<std::vector<StepCpu>> theirs_cpu(peers.size());
  const auto cpu_of = [&](std::vector<StepCpu>& into, const std::function<double()>& step) {
    const StepCpu before = CpuNow(host_pid, backup_pid);
    const double seconds = step();
    into.push_back(CpuNow(host_pid, backup_pid) - before);
    return seconds;
  };
  const auto run_ours = [&](int i) {
    ours.push_back(cpu_of(ours_cpu, [&] {
      return timed("many_dump", [&] {
        Check(dbserver::DumpDefault(servers.fs(), servers.config(), names, {}, kManySource,
                                    "many_dump"),
              "DumpDefault");
      });
    }));
    fmt::print(stderr, "    round {}: DumpDefault {:.1f} s\n", i, ours.back());
  };
  const auto run_peer = [&](std::size_t p) {
    const auto move = [&] { return timed("many_peer", [&] { peers[p].move("many_peer"); }); };
    theirs[p].push_back(cpu_of(theirs_cpu[p], move));
    fmt::print(stderr, "    {}: {:.1f} s\n", peers[p].name, theirs[p].back());
  };
  // The first move after the making pays for what is cold (both servers' first reads and files
  // of these tables): an untimed move of the pipes takes it for both sides.
  timed("many_peer", [&] { peers[0].move("many_peer"); });
  // Ours and the pipes side by side, the first of the two alternating from round to round, so
  // that neither side always meets the load the other leaves; the other peers after both.
  for (int i = 0; i < runs; ++i) {
    loads.push_back(bench::LoadAverage());
    if (i % 2 == 0) {
      run_ours(i);
      run_peer(0);
    } else {
      run_peer(0);
      run_ours(i);
    }
    for (std::size_t p = 1; p < peers.size(); ++p) run_peer(p);
  }
  const double mib = static_cast<double>(tables) * table_mib;
  const double o = bench::Median(ours);
  fmt::print(
      "dump+load, {} tables of {} MiB, {} wide (medians of {}, load {} -> {}, at each round's "
      "start {}): DumpDefault {:.1f} s ({:.1f} MiB/s)\n",
      tables, table_mib, width, runs, load_before, bench::LoadAverage(), fmt::join(loads, "/"), o,
      mib / o);
  for (std::size_t p = 0; p < peers.size(); ++p) {
    const double t = bench::Median(theirs[p]);
    fmt::print("  {}: {:.1f} s, ratio {:.2f} (rounds {}){}\n", peers[p].name, t, o / t,
               Rounds(ours, theirs[p]),
               p == 0 ? ", target 1.0: " + Verdict(ours, theirs[p], 1.0) : "");
  }
  const auto cpu_line = [](const std::string& name, const std::vector<StepCpu>& rounds) {
    const auto median = [&](double StepCpu::*field) {
      std::vector<double> v;
      for (const StepCpu& c : rounds) v.push_back(c.*field);
      return bench::Median(v);
    };
    std::vector<double> switches;
    for (const StepCpu& c : rounds) switches.push_back(static_cast<double>(c.switches));
    std::string own;
    for (const StepCpu& c : rounds) {
      own += fmt::format("{}{:.2f}/{:.2f}/{:.2f}/{}/{:.1f}", own.empty() ? "" : " ", c.self,
                         c.programs, c.host, c.switches, c.disk_stall);
    }
    fmt::print(
        "  CPU s of {} (medians): own threads {:.2f}, programs {:.2f}, host server {:.2f}, "
        "backup server {:.2f}; own context switches {:.0f}; machine's disk stall {:.1f} s "
        "(rounds, own/programs/host server CPU s, switches, disk stall s: {})\n",
        name, median(&StepCpu::self), median(&StepCpu::programs), median(&StepCpu::host),
        median(&StepCpu::backup), bench::Median(switches), median(&StepCpu::disk_stall), own);
  };
  cpu_line("DumpDefault", ours_cpu);
  for (std::size_t p = 0; p < peers.size(); ++p) cpu_line(peers[p].name, theirs_cpu[p]);
}

// What a process has spent: CPU seconds, and bytes the disk read for it (what the page cache
// did not hold). Bytes written are left out: a page the copy left dirty and the server rewrites
// counts for neither.
struct ServerUsage {
  double cpu = 0;
  std::uint64_t read = 0;
  ServerUsage operator-(const ServerUsage& o) const { return {cpu - o.cpu, read - o.read}; }
};

// A server process, by its pid file.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& pid_file) { std::ifstream(pid_file) >> pid_; }
  ServerUsage Usage() const {
    ServerUsage u;
    u.cpu = ProcessCpu(pid_);
    std::ifstream io(fmt::format("/proc/{}/io", pid_));
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
      if (key == "read_bytes:") u.read = value;
    }
    return u;
  }

  int pid() const { return pid_; }

 private:
  int pid_ = 0;
};

// Runs `command` (bash; "{pid}" stands for `pid`: `perf record -g -p {pid} -o FILE`, say) while
// `step` runs, then interrupts it.
void Profiled(int pid, const char* command, const std::function<void()>& step) {
  if (command == nullptr) return step();
  std::string script = command;
  script.replace(script.find("{pid}"), 5, std::to_string(pid));
  const pid_t perf = ::fork();
  if (perf == 0) {
    ::setpgid(0, 0);
    ::execlp("bash", "bash", "-c", ("exec " + script).c_str(), nullptr);
    ::_exit(127);
  }
  ::sleep(1);  // the profiler attached
  step();
  ::kill(perf, SIGINT);
  int status = 0;
  ::waitpid(perf, &status, 0);
}

struct Steps {
  double create = 0, discard = 0, copy = 0, import = 0;
  ServerUsage usage;
};

// How phase two's copy and import can be run; the first is the route's own. (Without the ".cfg"
// the server refuses to import a table with a secondary index, as the bench's tables have.)
struct ImportVariant {
  const char* name;
  bool synced_copy = false;               // the copy synced before the import
  bool unsynced_frm = false;              // the ".frm" copied without a sync
  bool cold_copy = false;                 // the copy out of the page cache when the import reads it
  std::vector<std::string> session = {};  // statements on the import's session first
  const char* profile = nullptr;          // a command run on the server during the imports
};

const ImportVariant kImportVariants[] = {
    {.name = "route"},
    {.name = "copy synced", .synced_copy = true},
    {.name = ".frm unsynced", .unsynced_frm = true},
    {.name = "copy out of cache", .cold_copy = true},
    {.name = "unique_checks=0", .session = {"SET SESSION unique_checks=0"}},
};

// Phase one of `source` into a new `target`: the routed tables, exported.
dbserver::DatabaseTables PhaseOne(dbserver::testing::RecoveryServers& servers,
                                  const std::string& source, const std::string& target) {
  core::SqlPool& host = servers.HostPool();
  Exec(host, "DROP DATABASE IF EXISTS " + target);
  Exec(host, "CREATE DATABASE " + target);
  auto routed = dbserver::DatabaseRecoveryPhaseOnePrep(
      servers.fs(), servers.config(), servers.server().innodb_file_per_table, target, source);
  Check(routed ? base::Error() : routed.error(), "phase one");
  Check(dbserver::ProcessInnoDBTables(servers.fs(), servers.config(), routed->innodb, source),
        "export");
  return dbserver::DatabaseTables{source, routed->innodb, /*Staged=*/nullptr};
}

// Phase two's steps for the tables of `source`, as RecoverDatabasePhaseTwo takes them (all
// created and discarded, all files copied at once, then each imported), with what the host's
// server spends on the imports.
Steps PhaseTwoSteps(dbserver::testing::RecoveryServers& servers, const std::string& source,
                    const ImportVariant& variant) {
  const std::string target = source + "_steps";
  const std::string source_dir =
      servers.root().path() + dbserver::testing::kFixtureDataDir + "/" + source;
  const std::string target_dir = servers.host_data_dir() + "/" + target;
  const dbserver::DatabaseTables routed = PhaseOne(servers, source, target);
  for (const dbserver::TableData& t : routed.Tables) {
    DropFromPageCache(source_dir + "/" + t.Name + ".ibd");
  }
  const ServerProcess host_server(servers.host_pid_file());
  auto conn = servers.HostPool().Conn(base::Context::Background());
  Check(conn ? base::Error() : conn.error(), "connection");
  const auto statement = [&](const std::string& sql) {
    auto done = (*conn)->Exec(nullptr, sql);
    Check(done ? base::Error() : done.error(), sql);
  };
  for (const std::string& sql : variant.session) statement(sql);
  Steps out;
  std::vector<std::string> files;
  for (const dbserver::TableData& t : routed.Tables) {
    out.create += Time([&] { Check(dbserver::DropAndCreateTable(target, **conn, t), "create"); });
    out.discard += Time(
        [&] { statement(fmt::format("ALTER TABLE {}.{} DISCARD TABLESPACE", target, t.Name)); });
    files.push_back(t.Name + ".frm");
    files.push_back(t.Name + ".ibd");
    files.push_back(t.Name + ".cfg");
  }
  fscopy::Parameters params =
      fscopy::CreateParameters(std::string(dbserver::testing::kFixtureDataDir) + "/" + source,
                               target_dir, servers.root().path(), files, {}, std::nullopt,
                               fscopy::Extras::kRemoved);
  // As the route: the ".frm" synced, what the import rewrites or only reads left to it.
  for (const std::string& f : files) {
    if (variant.synced_copy || (f.ends_with(".frm") && !variant.unsynced_frm)) continue;
    params.Unsynced.push_back(f);
  }
  out.copy =
      Time([&] { Check(fscopy::Sync(base::Context::Background(), servers.fs(), params), "copy"); });
  if (variant.cold_copy) {
    for (const dbserver::TableData& t : routed.Tables) {
      DropFromPageCache(target_dir + "/" + t.Name + ".ibd");
    }
  }
  const ServerUsage before = host_server.Usage();
  Profiled(host_server.pid(), variant.profile, [&] {
    out.import = Time([&] {
      for (const dbserver::TableData& t : routed.Tables) {
        statement(fmt::format("ALTER TABLE {}.{} IMPORT TABLESPACE", target, t.Name));
      }
    });
  });
  out.usage = host_server.Usage() - before;
  (void)(*conn)->Close();
  Exec(servers.HostPool(), "DROP DATABASE " + target);
  Settle(servers.host_data_dir());
  return out;
}

// The file route of the tables of `source`, next to copying their tablespaces, in `runs`
// interleaved rounds; then phase two step by step. The route's files are copied by the parallel
// tree copy, as the agents copy them unless told to use rsync.
void FileRoute(dbserver::testing::RecoveryServers& servers, const std::string& source, int runs) {
  fmt::print(stderr, "  file route of `{}`...\n", source);
  servers.config().ParallelRestore = true;
  const std::string source_dir =
      servers.root().path() + dbserver::testing::kFixtureDataDir + "/" + source;
  const std::string copies_parent = servers.host_data_dir();
  const std::string copies = copies_parent + "/cp-baseline";
  const std::string target = source + "_files";
  std::vector<std::string> ibds;
  std::uintmax_t bytes = 0;
  for (const auto& entry : stdfs::directory_iterator(source_dir)) {
    if (entry.path().extension() != ".ibd") continue;
    ibds.push_back(entry.path().string());
    bytes += entry.file_size();
  }
  const auto drop_sources = [&] {
    for (const std::string& f : ibds) DropFromPageCache(f);
  };
  const std::string what = ibds.size() == 1 ? "t.ibd" : fmt::format("{} .ibd files", ibds.size());
  const std::string load_before = bench::LoadAverage();
  std::vector<double> one, two, cp, cp_sync;
  Settle(copies_parent);
  for (int i = 0; i < runs; ++i) {
    drop_sources();
    dbserver::DatabaseTables tables;
    one.push_back(Time([&] { tables = PhaseOne(servers, source, target); }));
    two.push_back(Time([&] {
      Check(dbserver::RecoverDatabasePhaseTwo(base::Context::Background(), servers.fs(),
                                              servers.config(), {{"bench", {{target, tables}}}}),
            "phase two");
    }));
    Exec(servers.HostPool(), "DROP DATABASE " + target);
    Settle(copies_parent);
    drop_sources();
    stdfs::create_directories(copies);
    cp.push_back(Time([&] { Shell(fmt::format("cp {}/*.ibd {}/", source_dir, copies)); }));
    stdfs::remove_all(copies);
    Settle(copies_parent);
    drop_sources();
    stdfs::create_directories(copies);
    cp_sync.push_back(Time(
        [&] { Shell(fmt::format("cp {}/*.ibd {}/ && sync {}/*", source_dir, copies, copies)); }));
    stdfs::remove_all(copies);
    Settle(copies_parent);
  }
  std::vector<double> route;
  for (int i = 0; i < runs; ++i) route.push_back(one[i] + two[i]);
  const double cp_median = bench::Median(cp);
  const double cp_sync_median = bench::Median(cp_sync);
  const double route_median = bench::Median(route);
  fmt::print(
      "file route of `{}` (medians of {}, load {} -> {}): phase one {:.2f} s + phase two {:.2f} "
      "s, together {:.2f} s; cp of {} {:.2f} s ({:.0f} MiB/s), ratio {:.2f}; cp and sync {:.2f} "
      "s, ratio {:.2f}\n",
      source, runs, load_before, bench::LoadAverage(), bench::Median(one), bench::Median(two),
      route_median, what, cp_median, MiB(bytes) / cp_median, route_median / cp_median,
      cp_sync_median, route_median / cp_sync_median);
  // The rounds themselves: the disk's backlog moves single rounds far from the medians.
  std::string rounds;
  for (int i = 0; i < runs; ++i) {
    rounds += fmt::format(" {:.2f}/{:.2f}/{:.2f}", route[i], cp[i], cp_sync[i]);
  }
  fmt::print("file route rounds (route/cp/cp and sync s):{}\n", rounds);

  ImportVariant first = kImportVariants[0];
  first.profile = std::getenv("DUMP_LOAD_BENCH_PROFILE");
  const Steps steps = PhaseTwoSteps(servers, source, first);
  fmt::print(
      "file route phase two of `{}`, step by step (load {}): create {:.2f} s, discard {:.2f} s, "
      "copy {:.2f} s, import {:.2f} s (server CPU {:.2f} s, disk read {:.0f} MiB)\n",
      source, bench::LoadAverage(), steps.create, steps.discard, steps.copy, steps.import,
      steps.usage.cpu, MiB(steps.usage.read));
  if (std::getenv("DUMP_LOAD_BENCH_VARIANTS") == nullptr) return;
  std::vector<std::vector<Steps>> rounds_of(std::size(kImportVariants));
  const std::string variants_load = bench::LoadAverage();
  for (int i = 0; i < runs; ++i) {
    for (std::size_t v = 0; v < std::size(kImportVariants); ++v) {
      rounds_of[v].push_back(PhaseTwoSteps(servers, source, kImportVariants[v]));
    }
  }
  for (std::size_t v = 0; v < std::size(kImportVariants); ++v) {
    std::vector<double> copy, import, cpu;
    for (const Steps& s : rounds_of[v]) {
      copy.push_back(s.copy);
      import.push_back(s.import);
      cpu.push_back(s.usage.cpu);
    }
    fmt::print(
        "import variant {} (medians of {}, load {} -> {}): copy {:.2f} s, import {:.2f} s, copy "
        "and import {:.2f} s, server CPU {:.2f} s\n",
        kImportVariants[v].name, runs, variants_load, bench::LoadAverage(), bench::Median(copy),
        bench::Median(import), bench::Median(copy) + bench::Median(import), bench::Median(cpu));
  }
}

int Measure(int mib, int runs, int tables, int table_mib) {
  base::SetLogLevel(base::LogLevel::kError);
  dbserver::testing::RecoveryServers servers;
  dbserver::testing::RecoveryServersOptions options;
  // Room for a bulk load: the fixture's own settings are sized for tests.
  options.backup_server_options =
      fmt::format("innodb-buffer-pool-size=256M\ninnodb-log-file-size=256M\nsecure-file-priv={}",
                  kServerFilesDir);
  options.host_server_args = {"--innodb-buffer-pool-size=256M", "--innodb-log-file-size=256M"};
  if (std::string err = servers.Start(options); !err.empty()) {
    fmt::print(stderr, "recovery servers: {}\n", err);
    return 1;
  }
  core::SqlPool& backup = servers.BackupPool();
  core::SqlPool& host = servers.HostPool();
  auto& config = servers.config();
  base::FileSystem& fs = servers.fs();
  const std::string root = servers.root().path();
  const std::string data_dir = root + dbserver::testing::kFixtureDataDir;

  auto dump_program = servers.backup().GetDumpCommandName();
  Check(dump_program ? base::Error() : dump_program.error(), "dump program");
  const bool files_only = std::getenv("DUMP_LOAD_BENCH_FILES_ONLY") != nullptr;
  const bool dumps_only = std::getenv("DUMP_LOAD_BENCH_DUMPS_ONLY") != nullptr;
  if (tables > 0) {
    ManyTables(servers, *dump_program, tables, table_mib, !files_only, runs);
    if (!dumps_only) FileRoute(servers, kManySource, runs);
  }
  if (mib <= 0) return 0;

  const std::int64_t rows = static_cast<std::int64_t>(mib) * 1024 * 1024 / kRowBytes;
  fmt::print(stderr, "  making {} rows in `{}`.`t` on the private server...\n", rows, kSource);
  Exec(backup, fmt::format("CREATE DATABASE {}", kSource));
  const double made = Time([&] { MakeRows(backup, kSource, "t", rows); });
  const std::uintmax_t ibd = FileSize(data_dir + "/big/t.ibd");
  fmt::print("database: {} rows, t.ibd {:.0f} MiB, made in {:.1f} s\n", rows, MiB(ibd), made);

  const std::string dump = fmt::format(
      "chroot {} {} --protocol=SOCKET --socket={} --triggers --routines --single-transaction "
      "--events {} t",
      root, *dump_program, servers.backup().Config().GetSocket(), kSource);
  const std::string client =
      fmt::format("mariadb --socket={}", servers.host().Config().GetSocket());
  const std::string dump_dir = servers.DumpDir();

  if (!files_only) {
    // 1. Dump and load in interleaved rounds, each into a database made for it.
    fmt::print(stderr, "  dump and load...\n");
    const std::string load_before = bench::LoadAverage();
    std::vector<double> ours, floor;
    const auto timed = [&](const std::string& target, const std::function<void()>& move) {
      return TimeIntoNewDatabase(host, servers.host_data_dir(), target, move);
    };
    for (int i = 0; i < runs; ++i) {
      ours.push_back(timed("big_dump", [&] {
        Check(dbserver::DumpDefault(fs, config, {"t"}, {}, kSource, "big_dump"), "DumpDefault");
      }));
      floor.push_back(timed("big_floor", [&] { Shell(dump + " | " + client + " big_floor"); }));
    }
    const double o = bench::Median(ours), f = bench::Median(floor);
    fmt::print(
        "dump+load, one table (medians of {}, load {} -> {}): DumpDefault {:.1f} s ({:.1f} "
        "MiB/s), `dump | mariadb` {:.1f} s ({:.1f} MiB/s), ratio {:.2f} (rounds {}), target 1.3: "
        "{}\n",
        runs, load_before, bench::LoadAverage(), o, MiB(ibd) / o, f, MiB(ibd) / f, o / f,
        Rounds(ours, floor), Verdict(ours, floor, 1.3));

    // 2. The compressed dump stage.
    fmt::print(stderr, "  compressed dumps...\n");
    const std::string gz_load_before = bench::LoadAverage();
    std::uintmax_t ours_size = 0;
    std::uintmax_t pipe_size[2] = {0, 0};
    std::vector<double> gz_ours, gz_pipe[2];
    constexpr int kPipeLevels[2] = {1, 6};
    for (int i = 0; i < runs; ++i) {
      gz_ours.push_back(Time([&] {
        auto path = dbserver::DumpDatabaseTables(fs, config, {"t"}, {}, kSource);
        Check(path ? base::Error() : path.error(), "DumpDatabaseTables");
        ours_size = FileSize(*path);
        stdfs::remove(*path);
      }));
      for (int level = 0; level < 2; ++level) {
        const std::string pipe_file = fmt::format("{}/pipe-{}.sql.gz", dump_dir, level);
        gz_pipe[level].push_back(Time([&] {
          Shell(fmt::format("{} | gzip -{} > {}", dump, kPipeLevels[level], pipe_file));
        }));
        pipe_size[level] = FileSize(pipe_file);
        stdfs::remove(pipe_file);
      }
    }
    const double ours_median = bench::Median(gz_ours);
    fmt::print(
        "compressed dump (medians of {}, load {} -> {}): DumpDatabaseTables {:.1f} s ({:.0f} "
        "MiB); `dump | gzip -1` {:.1f} s ({:.0f} MiB), ratio {:.2f} (rounds {}), target 1.0 in "
        "every round: {}; `dump | gzip -6` {:.1f} s ({:.0f} MiB), ratio {:.2f} (rounds {})\n",
        runs, gz_load_before, bench::LoadAverage(), ours_median, MiB(ours_size),
        bench::Median(gz_pipe[0]), MiB(pipe_size[0]), ours_median / bench::Median(gz_pipe[0]),
        Rounds(gz_ours, gz_pipe[0]), Verdict(gz_ours, gz_pipe[0], 1.0) == "met" ? "met" : "MISSED",
        bench::Median(gz_pipe[1]), MiB(pipe_size[1]), ours_median / bench::Median(gz_pipe[1]),
        Rounds(gz_ours, gz_pipe[1]));
  }

  // 3. The file route of the table.
  if (!dumps_only) FileRoute(servers, kSource, runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 1024;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int tables = argc > 3 ? std::atoi(argv[3]) : 200;
  const int table_mib = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  return bench::RunIsolated("dump-load-bench",
                            [&] { return Measure(mib, runs, tables, table_mib); });
}
