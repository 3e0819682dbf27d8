// Moving a database of the backup's private server into the host's server (run as root), on the
// recovery servers of the integration tests, with a database of `MiB` (default 1024) of InnoDB
// rows made on the private server first:
//  1. dump and load (DumpDefault: dump into a fast-compressed file, then into the client) next to
//     the floor `<dump program> | mariadb` with the same dump options, on that one table (target:
//     at most 1.3x) and on `tables` tables of `table MiB` each (default 200 of 5; target: at most
//     1.0x);
//  2. the compressed dump stage (DumpDatabaseTables) next to `<dump program> | gzip -6 > file`;
//     target: no slower than that pipe;
//  3. the file route of the InnoDB table (phase one: routing and export; phase two: create,
//     discard, copy by the parallel tree copy, import) next to `cp` of its .ibd file, and to
//     `cp` followed by `sync` of the copy (the route's import leaves the tablespace on disk);
//     each side starts with the source tablespace out of the page cache (dropped for that file
//     alone), then one more route timed step by step: discard, copy, import.
// Usage: dump_load_bench [MiB [runs [tables [table MiB]]]]   (2 and 3 run `runs` rounds, default
// 3, each round ours then the peer, and report the medians with the load average; MiB 0 or
// tables 0 skips that database). Runs isolated (isolated_run.h): SIGINT or SIGTERM leave nothing
// behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/log.h"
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
constexpr int kRowBytes = 1000;  // about, as stored
constexpr int kBatchRows = 50000;

void Exec(core::SqlPool& pool, const std::string& sql) {
  auto done = pool.Exec(nullptr, sql);
  Check(done ? base::Error() : done.error(), sql);
}

// Medians of `runs` rounds of `ours` then `peer`: interleaved, so that a busy spell of the shared
// machine falls on both.
std::pair<double, double> InterleavedMedians(int runs, const std::function<void()>& ours,
                                             const std::function<void()>& peer) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(Time(ours));
    b.push_back(Time(peer));
  }
  return {bench::Median(a), bench::Median(b)};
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

void ReportDumpAndLoad(const std::string& what, double ours, double floor, double mib,
                       double target) {
  fmt::print(
      "dump+load, {}: DumpDefault {:.1f} s ({:.1f} MiB/s), floor `dump | mariadb` {:.1f} s "
      "({:.1f} MiB/s), ratio {:.2f}, target {:.1f}: {}; load {}\n",
      what, ours, mib / ours, floor, mib / floor, ours / floor, target,
      ours / floor <= target ? "met" : "MISSED", bench::LoadAverage());
}

// Many tables of one database moved at once, next to the pipe of one dump of them all.
void ManyTables(dbserver::testing::RecoveryServers& servers, const std::string& dump_program,
                int tables, int table_mib) {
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
  std::string dump = fmt::format(
      "chroot {} {} --protocol=SOCKET --socket={} --triggers --routines --single-transaction "
      "--events {}",
      servers.root().path(), dump_program, servers.backup().Config().GetSocket(), kManySource);
  for (const std::string& n : names) dump += " " + n;
  const std::string client =
      fmt::format("mariadb --socket={}", servers.host().Config().GetSocket());
  Exec(host, "CREATE DATABASE many_dump");
  Exec(host, "CREATE DATABASE many_floor");
  fmt::print(stderr, "  dump and load of {} tables...\n", tables);
  const double ours = Time([&] {
    Check(
        dbserver::DumpDefault(servers.fs(), servers.config(), names, {}, kManySource, "many_dump"),
        "DumpDefault");
  });
  const double floor = Time([&] { Shell(dump + " | " + client + " many_floor"); });
  ReportDumpAndLoad(fmt::format("{} tables of {} MiB", tables, table_mib), ours, floor,
                    static_cast<double>(tables) * table_mib, 1.0);
  Exec(host, "DROP DATABASE many_dump");
  Exec(host, "DROP DATABASE many_floor");
}

int Measure(int mib, int runs, int tables, int table_mib) {
  base::SetLogLevel(base::LogLevel::kError);
  dbserver::testing::RecoveryServers servers;
  dbserver::testing::RecoveryServersOptions options;
  // Room for a bulk load: the fixture's own settings are sized for tests.
  options.backup_server_options = "innodb-buffer-pool-size=256M\ninnodb-log-file-size=256M";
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
  if (tables > 0) ManyTables(servers, *dump_program, tables, table_mib);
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

  // 1. Dump and load, once each (the loads dominate and leave a database each).
  Exec(host, "CREATE DATABASE big_dump");
  Exec(host, "CREATE DATABASE big_floor");
  fmt::print(stderr, "  dump and load...\n");
  const double ours = Time([&] {
    Check(dbserver::DumpDefault(fs, config, {"t"}, {}, kSource, "big_dump"), "DumpDefault");
  });
  const double floor = Time([&] { Shell(dump + " | " + client + " big_floor"); });
  ReportDumpAndLoad("one table", ours, floor, MiB(ibd), 1.3);
  Exec(host, "DROP DATABASE big_dump");
  Exec(host, "DROP DATABASE big_floor");

  // 2. The compressed dump stage.
  fmt::print(stderr, "  compressed dumps...\n");
  const std::string load_before = bench::LoadAverage();
  std::uintmax_t ours_size = 0;
  std::uintmax_t pipe_size = 0;
  const std::string pipe_file = dump_dir + "/pipe.sql.gz";
  const auto [gz_ours, gz_pipe] = InterleavedMedians(
      runs,
      [&] {
        auto path = dbserver::DumpDatabaseTables(fs, config, {"t"}, {}, kSource);
        Check(path ? base::Error() : path.error(), "DumpDatabaseTables");
        ours_size = FileSize(*path);
        stdfs::remove(*path);
      },
      [&] {
        Shell(dump + " | gzip -6 > " + pipe_file);
        pipe_size = FileSize(pipe_file);
        stdfs::remove(pipe_file);
      });
  fmt::print(
      "compressed dump (medians of {}, load {} -> {}): DumpDatabaseTables {:.1f} s ({:.0f} MiB), "
      "`dump | gzip -6` {:.1f} s ({:.0f} MiB), ratio {:.2f}: {}\n",
      runs, load_before, bench::LoadAverage(), gz_ours, MiB(ours_size), gz_pipe, MiB(pipe_size),
      gz_ours / gz_pipe, gz_ours <= gz_pipe ? "met" : "MISSED");

  // 3. The file route of the table, next to copying its tablespace: its files copied by the
  // parallel tree copy, as the agents copy them unless told to use rsync.
  fmt::print(stderr, "  file route...\n");
  config.ParallelRestore = true;
  const std::string route_load_before = bench::LoadAverage();
  const std::string copy = servers.host_data_dir() + "/cp-baseline.ibd";
  const std::string source_ibd = data_dir + "/big/t.ibd";
  // Phase one for `target`: the routed tables, exported.
  const auto phase_one = [&](const std::string& target) {
    Exec(host, "DROP DATABASE IF EXISTS " + target);
    Exec(host, "CREATE DATABASE " + target);
    auto routed = dbserver::DatabaseRecoveryPhaseOnePrep(
        fs, config, servers.server().innodb_file_per_table, target, kSource);
    Check(routed ? base::Error() : routed.error(), "phase one");
    Check(dbserver::ProcessInnoDBTables(fs, config, routed->innodb, kSource), "export");
    return dbserver::DatabaseTables{kSource, routed->innodb, /*Staging=*/""};
  };
  std::vector<double> one, two, cp, cp_sync;
  for (int i = 0; i < runs; ++i) {
    DropFromPageCache(source_ibd);
    dbserver::DatabaseTables tables;
    one.push_back(Time([&] { tables = phase_one("big_files"); }));
    two.push_back(Time([&] {
      Check(dbserver::RecoverDatabasePhaseTwo(base::Context::Background(), fs, config,
                                              {{"bench", {{"big_files", tables}}}}),
            "phase two");
    }));
    DropFromPageCache(source_ibd);
    cp.push_back(Time([&] { Shell(fmt::format("cp {} {}", source_ibd, copy)); }));
    stdfs::remove(copy);
    DropFromPageCache(source_ibd);
    cp_sync.push_back(
        Time([&] { Shell(fmt::format("cp {} {} && sync {}", source_ibd, copy, copy)); }));
    stdfs::remove(copy);
  }
  std::vector<double> route;
  for (int i = 0; i < runs; ++i) route.push_back(one[i] + two[i]);
  const double cp_median = bench::Median(cp);
  const double cp_sync_median = bench::Median(cp_sync);
  const double route_median = bench::Median(route);
  fmt::print(
      "file route (medians of {}, load {} -> {}): phase one {:.2f} s + phase two {:.2f} s, "
      "together {:.2f} s; cp of t.ibd {:.2f} s ({:.0f} MiB/s), ratio {:.2f}; cp and sync "
      "{:.2f} s, ratio {:.2f}\n",
      runs, route_load_before, bench::LoadAverage(), bench::Median(one), bench::Median(two),
      route_median, cp_median, MiB(ibd) / cp_median, route_median / cp_median, cp_sync_median,
      route_median / cp_sync_median);
  // The rounds themselves: the disk's backlog moves single rounds far from the medians.
  std::string rounds;
  for (int i = 0; i < runs; ++i) {
    rounds += fmt::format(" {:.2f}/{:.2f}/{:.2f}", route[i], cp[i], cp_sync[i]);
  }
  fmt::print("file route rounds (route/cp/cp and sync s):{}\n", rounds);

  // Phase two's steps on their own, as RecoverDatabasePhaseTwo takes them for this table.
  DropFromPageCache(source_ibd);
  const dbserver::DatabaseTables steps = phase_one("big_steps");
  Check(steps.Tables.size() == 1 ? base::Error() : base::NewError("one table expected"), "steps");
  auto conn = host.Conn(base::Context::Background());
  Check(conn ? base::Error() : conn.error(), "connection");
  const dbserver::TableData& table = steps.Tables[0];
  const double create =
      Time([&] { Check(dbserver::DropAndCreateTable("big_steps", **conn, table), "create"); });
  const auto statement = [&](const std::string& sql) {
    auto done = (*conn)->Exec(nullptr, sql);
    Check(done ? base::Error() : done.error(), sql);
  };
  const double discard = Time([&] { statement("ALTER TABLE big_steps.t DISCARD TABLESPACE"); });
  fscopy::Parameters params = fscopy::CreateParameters(
      std::string(dbserver::testing::kFixtureDataDir) + "/big",
      servers.host_data_dir() + "/big_steps", root, {"t.ibd", "t.cfg"}, {}, std::nullopt, true);
  params.Unsynced = {"t.ibd"};
  const double copied =
      Time([&] { Check(fscopy::Sync(base::Context::Background(), fs, params), "copy"); });
  const double imported = Time([&] { statement("ALTER TABLE big_steps.t IMPORT TABLESPACE"); });
  (void)(*conn)->Close();
  Exec(host, "DROP DATABASE big_steps");
  fmt::print(
      "file route phase two, step by step (load {}): create {:.2f} s, discard {:.2f} s, copy "
      "{:.2f} s, import {:.2f} s\n",
      bench::LoadAverage(), create, discard, copied, imported);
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
