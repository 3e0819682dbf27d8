// A database restored over its live copy (run as root), on the recovery servers of the
// integration tests: the restore beside the live database (LoadDatabaseBesideLive, the file
// route's copy and import, phase two's swap through the holding database, each step durable)
// next to the peer `<dump program> <db> | mariadb <db>` doing the same job, replacing the same
// live database, in `runs` interleaved rounds (which side goes first alternates), on
//  1. `tables` tables (default 200) with a FULLTEXT index each, which take the dump route, and
//  2. `small` small InnoDB tables (default 2,000), which take the file route;
// target: at most 1.5x the peer. Before the rounds the peer makes the live copy of each. During
// each round a sampler reads the host's process list every 10 ms; of ours it reports where the
// time went by statement kind (its first words), and what ran outside any statement (the agent's
// own work: the syncs, the file copies, the waits between checkpoint polls).
// Usage: staged_restore_bench [runs [tables [small]]]   (a count 0 skips that database). Runs
// isolated (isolated_run.h): SIGINT or SIGTERM leave nothing behind.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/log.h"
#include "agents/core/db/db.h"
#include "agents/core/db/sql.h"
#include "agents/dbserver/recovery_phase_one.h"
#include "agents/dbserver/recovery_phase_two.h"
#include "agents/dbserver/staged_restore.h"
#include "agents/dbserver/testing/backup_root.h"
#include "agents/dbserver/testing/recovery_servers.h"
#include "bench/bench_steps.h"
#include "bench/isolated_run.h"

namespace {

using namespace agent;
using bench::Check;
using bench::Shell;
using bench::Time;

constexpr double kTarget = 1.5;
constexpr auto kSampleInterval = std::chrono::milliseconds(10);

void Exec(core::SqlPool& pool, const std::string& sql) {
  auto done = pool.Exec(nullptr, sql);
  Check(done ? base::Error() : done.error(), sql);
}

// `count` tables of `db`, each with a FULLTEXT index over 100 rows of words.
void MakeFulltextTables(core::SqlPool& pool, const std::string& db, int count) {
  Exec(pool, "CREATE DATABASE " + db);
  for (int i = 0; i < count; ++i) {
    Exec(pool, fmt::format("CREATE TABLE {}.t{} (id INT PRIMARY KEY AUTO_INCREMENT, title "
                           "VARCHAR(200) NOT NULL, body TEXT NOT NULL, FULLTEXT KEY words (title, "
                           "body)) ENGINE=InnoDB",
                           db, i));
    Exec(pool, fmt::format("INSERT INTO {}.t{} (title, body) SELECT CONCAT('post ', seq), "
                           "CONCAT(REPEAT(CONCAT('word', seq % 97, ' '), 10), MD5(seq)) FROM "
                           "{}.seq_1_to_100",
                           db, i, db));
  }
}

// `count` InnoDB tables of `db`, each of ten short rows.
void MakeSmallTables(core::SqlPool& pool, const std::string& db, int count) {
  Exec(pool, "CREATE DATABASE " + db);
  for (int i = 0; i < count; ++i) {
    Exec(pool, fmt::format("CREATE TABLE {}.s{} (id INT PRIMARY KEY, v VARCHAR(32) NOT NULL) "
                           "ENGINE=InnoDB",
                           db, i));
    Exec(pool,
         fmt::format("INSERT INTO {}.s{} SELECT seq, MD5(seq) FROM {}.seq_1_to_10", db, i, db));
  }
}

// Reads the host's process list while alive and adds up, by statement kind, the time statements
// of other sessions ran; "(no statement)" is the time none did.
class StatementSampler {
 public:
  explicit StatementSampler(core::SqlPool& pool) : pool_(pool) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StatementSampler() { Stop(); }
  std::map<std::string, double> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seconds_;
  }
  // Each rename and drop seen, in order, with the time it was seen running.
  std::vector<std::pair<std::string, double>> Spans() const {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& [key, span] : spans_) out.emplace_back(key.second, span.second - span.first);
    std::sort(out.begin(), out.end(),
              [&](const auto& a, const auto& b) { return Seen(a.first) < Seen(b.first); });
    return out;
  }

 private:
  // The statement's first words: the kind, not its names.
  static std::string Kind(const std::string& sql) {
    static const std::vector<std::string> kKinds = {"RENAME TABLE",
                                                    "DROP DATABASE",
                                                    "DROP TABLE",
                                                    "DROP TRIGGER",
                                                    "CREATE DATABASE",
                                                    "CREATE TABLE",
                                                    "ALTER TABLE",
                                                    "INSERT",
                                                    "SET GLOBAL innodb_log_checkpoint_now",
                                                    "SHOW ENGINE INNODB",
                                                    "FLUSH TABLES",
                                                    "SELECT",
                                                    "SHOW",
                                                    "UNLOCK TABLES",
                                                    "CREATE",
                                                    "DROP",
                                                    "/*!40000 ALTER TABLE",
                                                    "LOCK TABLES"};
    std::string upper = sql.substr(0, 60);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const std::string& k : kKinds) {
      std::string ku = k;
      std::transform(ku.begin(), ku.end(), ku.begin(), ::toupper);
      if (upper.starts_with(ku)) return k;
    }
    return upper.substr(0, 24);
  }

  double Seen(const std::string& statement) const {
    for (const auto& [key, span] : spans_) {
      if (key.second == statement) return span.first;
    }
    return 0;
  }

  void Run() {
    const auto begin = std::chrono::steady_clock::now();
    auto last = begin;
    while (!stop_) {
      std::this_thread::sleep_for(kSampleInterval);
      const auto now = std::chrono::steady_clock::now();
      const double dt = std::chrono::duration<double>(now - last).count();
      last = now;
      auto rows = pool_.Query(nullptr,
                              "SELECT ID, INFO FROM information_schema.PROCESSLIST WHERE ID <> "
                              "CONNECTION_ID() AND INFO IS NOT NULL AND COMMAND <> 'Daemon'");
      if (!rows) continue;
      std::vector<std::string> row;
      std::map<std::string, int> kinds;
      const double at = std::chrono::duration<double>(now - begin).count();
      while ((*rows)->Next()) {
        if ((*rows)->Scan(row) || row.size() < 2) continue;
        const std::string kind = Kind(row[1]);
        ++kinds[kind];
        if (kind == "RENAME TABLE" || kind == "DROP DATABASE") {
          auto& span = spans_[{row[0], row[1].substr(0, 70)}];
          if (span.first == 0) span.first = at;
          span.second = at;
        }
      }
      core::CloseRows(**rows);
      if (kinds.empty()) seconds_["(no statement)"] += dt;
      // Statements running side by side share the interval.
      int total = 0;
      for (const auto& [k, n] : kinds) total += n;
      for (const auto& [k, n] : kinds) seconds_[k] += dt * n / total;
    }
  }

  core::SqlPool& pool_;
  std::atomic<bool> stop_ = false;
  std::map<std::string, double> seconds_;
  std::map<std::pair<std::string, std::string>, std::pair<double, double>> spans_;
  std::thread thread_;
};

// Restores the backup's `db` over the host's live `db` through both phases, as a restore does.
void RestoreOverLive(dbserver::testing::RecoveryServers& servers, const std::string& db) {
  auto& config = servers.config();
  const std::string q = core::QuoteIdentifier(db);
  auto staged = dbserver::LoadDatabaseBesideLive(
      servers.fs(), config, servers.server().innodb_file_per_table, db, db, [&] {
        // The panel's re-creation of the database.
        for (const std::string& sql : {"DROP DATABASE IF EXISTS " + q, "CREATE DATABASE " + q}) {
          if (auto done = servers.HostPool().Exec(nullptr, sql); !done) return done.error();
        }
        return base::Error();
      });
  Check(staged ? base::Error() : staged.error(), "LoadDatabaseBesideLive");
  Check(dbserver::ProcessInnoDBTables(servers.fs(), config, (*staged)->tables().innodb, db),
        "ProcessInnoDBTables");
  Check(dbserver::RecoverDatabasePhaseTwo(
            base::Context::Background(), servers.fs(), config,
            {{"acct", {{db, dbserver::ForPhaseTwo(std::move(*staged))}}}}),
        "RecoverDatabasePhaseTwo");
}

std::string Rounds(const std::vector<double>& ours, const std::vector<double>& peer) {
  std::string out;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    out += fmt::format("{}{:.2f}", i == 0 ? "" : "/", ours[i] / peer[i]);
  }
  return out;
}

std::string Verdict(const std::vector<double>& ours, const std::vector<double>& peer) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / peer[i]);
  if (bench::Median(ratios) > kTarget) return "MISSED";
  if (*std::max_element(ratios.begin(), ratios.end()) <= kTarget) return "met";
  return "unresolved: the rounds fall on both sides";
}

void Compare(dbserver::testing::RecoveryServers& servers, const std::string& dump_command,
             const std::string& db, const std::string& what, int runs) {
  const std::string peer = fmt::format("{} --single-transaction {} | mariadb --socket={} {}",
                                       dump_command, db, servers.host().Config().GetSocket(), db);
  // The live copy the rounds replace.
  Exec(servers.HostPool(), "CREATE DATABASE " + db);
  Shell(peer);
  Shell("sync -f " + servers.host_data_dir());
  const std::string load_before = bench::LoadAverage();
  std::vector<double> ours, peers;
  std::map<std::string, double> where;
  for (int i = 0; i < runs; ++i) {
    const auto ours_round = [&] {
      StatementSampler sampler(servers.HostPool());
      ours.push_back(Time([&] { RestoreOverLive(servers, db); }));
      for (const auto& [kind, s] : sampler.Stop()) where[kind] += s / runs;
      for (const auto& [statement, s] : sampler.Spans()) {
        if (s >= 0.05) fmt::print(stderr, "    {:6.2f} s  {}\n", s, statement);
      }
    };
    // The sampler's own load on the host (a query every 10 ms) meets the peer too.
    const auto peer_round = [&] {
      StatementSampler sampler(servers.HostPool());
      peers.push_back(Time([&] { Shell(peer); }));
    };
    if (i % 2 == 0) {
      ours_round();
      peer_round();
    } else {
      peer_round();
      ours_round();
    }
    Shell("sync -f " + servers.host_data_dir());
    fmt::print(stderr, "  {} round {}: ours {:.2f} s, peer {:.2f} s\n", what, i + 1, ours.back(),
               peers.back());
  }
  const double o = bench::Median(ours), p = bench::Median(peers);
  fmt::print(
      "{} (medians of {}, load {} -> {}): ours {:.2f} s, `dump | mariadb` {:.2f} s, ratio "
      "{:.2f} (rounds {}), target {}: {}\n",
      what, runs, load_before, bench::LoadAverage(), o, p, o / p, Rounds(ours, peers), kTarget,
      Verdict(ours, peers));
  std::vector<std::pair<double, std::string>> by_time;
  for (const auto& [kind, s] : where) by_time.emplace_back(s, kind);
  std::sort(by_time.rbegin(), by_time.rend());
  fmt::print("  where ours' time went (a round's mean, by the host's process list):\n");
  for (const auto& [s, kind] : by_time) {
    if (s >= 0.01) fmt::print("    {:>7.2f} s  {}\n", s, kind);
  }
}

int Measure(int runs, int fulltext_tables, int small_tables) {
  base::SetLogLevel(base::LogLevel::kError);
  dbserver::testing::RecoveryServers servers;
  dbserver::testing::RecoveryServersOptions options;
  options.backup_server_options = "innodb-buffer-pool-size=256M\ninnodb-log-file-size=256M";
  options.host_server_args = {"--innodb-buffer-pool-size=256M", "--innodb-log-file-size=256M"};
  if (std::string err = servers.Start(options); !err.empty()) {
    fmt::print(stderr, "recovery servers: {}\n", err);
    return 1;
  }
  auto dump_program = servers.backup().GetDumpCommandName();
  Check(dump_program ? base::Error() : dump_program.error(), "dump program");
  const std::string dump_command =
      fmt::format("chroot {} {} --protocol=SOCKET --socket={} --triggers --routines --events",
                  servers.root().path(), *dump_program, servers.backup().Config().GetSocket());
  if (fulltext_tables > 0) {
    fmt::print(stderr, "  making {} FULLTEXT tables...\n", fulltext_tables);
    MakeFulltextTables(servers.BackupPool(), "ft", fulltext_tables);
    Compare(servers, dump_command, "ft",
            fmt::format("{} FULLTEXT tables, dump route", fulltext_tables), runs);
  }
  if (small_tables > 0) {
    fmt::print(stderr, "  making {} small tables...\n", small_tables);
    MakeSmallTables(servers.BackupPool(), "small", small_tables);
    Compare(servers, dump_command, "small",
            fmt::format("{} small tables, file route", small_tables), runs);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int tables = argc > 2 ? std::atoi(argv[2]) : 200;
  const int small = argc > 3 ? std::atoi(argv[3]) : 2000;
  return bench::RunIsolated("staged-restore-bench", [&] { return Measure(runs, tables, small); });
}
