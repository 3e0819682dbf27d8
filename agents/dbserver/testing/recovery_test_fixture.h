#pragma once
// A test suite over one pair of recovery servers (see recovery_servers.h), started once for the
// suite, with small helpers for looking at either server and for restoring a database from one
// into the other.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/scope_exit.h"
#include "agents/core/db/sql.h"
#include "agents/dbserver/recovery_phase_one.h"
#include "agents/dbserver/recovery_phase_two.h"
#include "agents/dbserver/staged_restore.h"
#include "agents/dbserver/testing/fingerprint.h"
#include "agents/dbserver/testing/recovery_servers.h"

namespace agent::dbserver::testing {

class RecoveryServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartServers(); }
  // A suite whose servers need options defines its own SetUpTestSuite that calls this.
  static void StartServers(const RecoveryServersOptions& options = {}) {
    servers_ = new RecoveryServers();
    const std::string err = servers_->Start(options);
    if (!err.empty()) {
      delete servers_;
      servers_ = nullptr;
      FAIL() << err;
    }
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(servers_, nullptr); }

  // Every row of `sql`, its columns joined by "|", NULL as "NULL".
  static std::vector<std::string> Rows(core::SqlPool& pool, const std::string& sql) {
    std::vector<std::string> out;
    auto rows = pool.Query(nullptr, sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
    if (!rows.ok()) return out;
    std::vector<std::optional<std::string>> row;
    while ((*rows)->Next()) {
      EXPECT_FALSE((*rows)->Scan(row));
      std::string line;
      for (const auto& v : row) line += (line.empty() ? "" : "|") + v.value_or("NULL");
      out.push_back(line);
    }
    return out;
  }
  static void Exec(core::SqlPool& pool, const std::string& sql) {
    auto done = pool.Exec(nullptr, sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
  }
  // Runs `statements` in order on one connection of `pool` (so that SET NAMES and USE hold for
  // those after them), which goes back to the pool as it came.
  static void Run(core::SqlPool& pool, const std::vector<std::string>& statements) {
    auto conn = pool.Conn(nullptr);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    for (const std::string& sql : statements) {
      auto done = (*conn)->Exec(nullptr, sql);
      ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
    }
    auto reset = (*conn)->Exec(nullptr, "SET NAMES utf8mb4, SESSION sql_mode=DEFAULT");
    ASSERT_TRUE(reset.ok());
  }
  // CHECKSUM TABLE of `table` in `db`, its value only.
  static std::string Checksum(core::SqlPool& pool, const std::string& db,
                              const std::string& table) {
    auto rows = Rows(
        pool, "CHECKSUM TABLE " + core::QuoteIdentifier(db) + "." + core::QuoteIdentifier(table));
    return rows.empty() ? "" : rows[0].substr(rows[0].rfind('|') + 1);
  }

  // Restores the backup's `source` as the host's `target` through both phases, by each table's
  // route or by one dump of the whole database (`legacy`); the panel's recreate drops and creates
  // `target`, after `while_aside` (with the staged tables loaded and the live ones aside).
  static base::Error RestoreBesideLive(const std::string& source, const std::string& target,
                                       bool legacy = false,
                                       const std::function<void()>& while_aside = {}) {
    auto& config = servers_->config();
    config.LegacyDBRestore = legacy;
    base::ScopeExit modern([&] { config.LegacyDBRestore = false; });
    const std::string q = core::QuoteIdentifier(target);
    auto staged = LoadDatabaseBesideLive(
        servers_->fs(), config, servers_->server().innodb_file_per_table, target, source, [&] {
          if (while_aside) while_aside();
          for (const std::string& sql : {"DROP DATABASE IF EXISTS " + q, "CREATE DATABASE " + q}) {
            if (auto done = servers_->HostPool().Exec(nullptr, sql); !done) return done.error();
          }
          return base::Error();
        });
    if (!staged) return staged.error();
    if (base::Error err =
            ProcessInnoDBTables(servers_->fs(), config, (*staged)->tables().innodb, source)) {
      return err;
    }
    return RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(), config,
                                   {{"acct", {{target, ForPhaseTwo(std::move(*staged))}}}});
  }

  // The fingerprint of `database` (fingerprint.h); a failure to read it fails the test.
  static std::vector<std::string> Fingerprint(core::SqlPool& pool, const std::string& database) {
    auto print = testing::Fingerprint(pool, database);
    EXPECT_TRUE(print.ok()) << print.error().Message();
    return print.ok() ? *print : std::vector<std::string>{};
  }
  // Expects the fingerprints `restored` and `backup` equal; a failure shows the lines that differ
  // alone.
  static void ExpectSameFingerprint(const std::vector<std::string>& restored,
                                    const std::vector<std::string>& backup) {
    const auto only_in = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
      std::vector<std::string> out;
      for (const std::string& line : a) {
        if (std::find(b.begin(), b.end(), line) == b.end()) out.push_back(line);
      }
      return out;
    };
    EXPECT_EQ(only_in(restored, backup), std::vector<std::string>{}) << "only in the restored";
    EXPECT_EQ(only_in(backup, restored), std::vector<std::string>{}) << "only in the backup";
  }

  static inline RecoveryServers* servers_ = nullptr;
};

}  // namespace agent::dbserver::testing
