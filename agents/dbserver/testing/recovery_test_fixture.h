#pragma once
// A test suite over one pair of recovery servers (see recovery_servers.h), started once for the
// suite, with small helpers for looking at either server.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/core/db/sql.h"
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

  static inline RecoveryServers* servers_ = nullptr;
};

}  // namespace agent::dbserver::testing
