// Partitioned and subpartitioned tables of every engine the file route takes, restored beside the
// live database by each route: the server discards and imports no partitioned tablespace, so
// they travel through the dump whatever the others do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/scope_exit.h"
#include "agents/base/testing/log_capture.h"
#include "agents/dbserver/recovery_phase_one.h"
#include "agents/dbserver/recovery_phase_two.h"
#include "agents/dbserver/staged_restore.h"
#include "agents/dbserver/testing/recovery_test_fixture.h"

namespace agent::dbserver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Lines = std::vector<std::string>;

// Reduces the tables to their names, in order, so that a route can be compared with a plain list.
std::vector<std::string> RoutedNames(const std::vector<TableData>& tables) {
  std::vector<std::string> out;
  for (const TableData& t : tables) out.push_back(t.Name);
  return out;
}

// Fills a backup database with three partitioned tables and one plain table, which shows that
// unpartitioned InnoDB still takes its own route. The database is dropped both before and after
// each test, so leftovers of an aborted run do no harm.
class PartitionedTablesTest : public testing::RecoveryServersTest {
 protected:
  static inline const Lines kTables = {"byrange", "bysub", "byhash", "plain"};

  void SetUp() override {
    RecoveryServersTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // code below would use servers that may not exist.
    if (HasFatalFailure()) return;
    core::SqlPool& backup = servers_->BackupPool();
    Exec(backup, "DROP DATABASE IF EXISTS parts");
    Exec(backup, "CREATE DATABASE parts");
    // A partition name in capitals: its file name keeps them.
    Exec(backup,
         "CREATE TABLE parts.byrange (id INT PRIMARY KEY, v CHAR(32)) ENGINE=InnoDB PARTITION BY "
         "RANGE (id) (PARTITION p0 VALUES LESS THAN (100), PARTITION Later VALUES LESS THAN "
         "MAXVALUE)");
    // The primary key includes v because the server requires every unique key to contain all
    // partitioning columns, and v is the subpartition hash.
    Exec(backup,
         "CREATE TABLE parts.bysub (id INT, v INT, PRIMARY KEY (id, v)) ENGINE=InnoDB PARTITION "
         "BY RANGE (id) SUBPARTITION BY HASH (v) SUBPARTITIONS 2 (PARTITION a VALUES LESS THAN "
         "(100), PARTITION b VALUES LESS THAN MAXVALUE)");
    Exec(backup,
         "CREATE TABLE parts.byhash (id INT PRIMARY KEY, v CHAR(32)) ENGINE=MyISAM PARTITION BY "
         "HASH (id) PARTITIONS 3");
    Exec(backup, "CREATE TABLE parts.plain (id INT PRIMARY KEY, v CHAR(32)) ENGINE=InnoDB");
    // seq_1_to_300 is a virtual table of MariaDB's SEQUENCE engine holding 1 to 300. In byrange,
    // ids 1 to 99 fall in p0 and 100 to 300 in Later, so no partition stays empty; byhash gets 100
    // rows in each of its three.
    for (const char* t : {"byrange", "byhash", "plain"}) {
      Exec(backup,
           std::string("INSERT INTO parts.") + t + " SELECT seq, MD5(seq) FROM parts.seq_1_to_300");
    }
    // seq * 7 is odd or even just as seq is, so both hash subpartitions of each range receive
    // rows.
    Exec(backup, "INSERT INTO parts.bysub SELECT seq, seq * 7 FROM parts.seq_1_to_300");
  }
  // TearDown runs even when SetUp failed, hence the null check.
  void TearDown() override {
    if (servers_ != nullptr) Exec(servers_->BackupPool(), "DROP DATABASE IF EXISTS parts");
  }
  static core::SqlPool& Host() { return servers_->HostPool(); }
};

// byhash is MyISAM and would otherwise belong with the file copies; being partitioned outweighs
// the engine, which leaves that list empty.
TEST_F(PartitionedTablesTest, PartitionedTablesTakeTheDumpRoute) {
  auto tables = ReadTableEngine(servers_->BackupPool(), "parts");
  ASSERT_TRUE(tables.ok()) << tables.error().Message();
  base::testing::LogCapture log;
  auto split = SplitTables(servers_->config(), true, *tables, "parts_live", "parts");
  ASSERT_TRUE(split.ok()) << split.error().Message();
  EXPECT_THAT(RoutedNames(split->dump), UnorderedElementsAre("byrange", "bysub", "byhash"));
  EXPECT_THAT(RoutedNames(split->innodb), ElementsAre("plain"));
  EXPECT_THAT(RoutedNames(split->files), ::testing::IsEmpty());
  EXPECT_THAT(log.Text(), HasSubstr("Table bysub is partitioned, routing to mysqldump"));
}

// With the InnoDB tables by file (the private server's innodb_file_per_table) or by dump, and in
// the legacy restore of the whole database's dump: the live database gets the backup's tables,
// partitions and all.
TEST_F(PartitionedTablesTest, PartitionedAndSubpartitionedTablesRestoreByEachRoute) {
  auto& config = servers_->config();
  ASSERT_TRUE(servers_->server().innodb_file_per_table);
  for (const char* route : {"file", "dump", "legacy"}) {
    SCOPED_TRACE(route);
    config.LegacyDBRestore = std::string(route) == "legacy";
    // config is a reference to the fixture's shared configuration. The guard resets the flag at
    // the end of each pass, and also when an ASSERT returns early.
    base::ScopeExit modern([&] { config.LegacyDBRestore = false; });
    Exec(Host(), "DROP DATABASE IF EXISTS parts_live");
    Exec(Host(), "CREATE DATABASE parts_live");
    // The live byrange differs on purpose in partitioning and rows. Both versions have two
    // partitions, so the count below could not tell them apart; the checksum reveals a table that
    // was left or merged.
    Exec(Host(),
         "CREATE TABLE parts_live.byrange (id INT PRIMARY KEY, v CHAR(32)) ENGINE=InnoDB "
         "PARTITION BY HASH (id) PARTITIONS 2");
    Exec(Host(), "INSERT INTO parts_live.byrange SELECT seq, 'live' FROM parts_live.seq_1_to_9");
    auto staged = LoadDatabaseBesideLive(servers_->fs(), config, std::string(route) != "dump",
                                         "parts_live", "parts", [] {
                                           // The callback empties the live database by dropping
                                           // and recreating it, which also discards the old
                                           // byrange.
                                           Exec(Host(), "DROP DATABASE parts_live");
                                           Exec(Host(), "CREATE DATABASE parts_live");
                                           return base::Error();
                                         });
    ASSERT_TRUE(staged.ok()) << staged.error().Message();
    // This reads the InnoDB list from the staged restore, so it must come before phase two, where
    // the staged object is moved away.
    ASSERT_FALSE(ProcessInnoDBTables(servers_->fs(), config, (*staged)->tables().innodb, "parts"));
    const base::Error err =
        RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(), config,
                                {{"acct", {{"parts_live", ForPhaseTwo(std::move(*staged))}}}});
    ASSERT_FALSE(err) << err.Message();
    for (const std::string& t : kTables) {
      SCOPED_TRACE(t);
      EXPECT_EQ(Checksum(Host(), "parts_live", t), Checksum(servers_->BackupPool(), "parts", t));
    }
    // An unpartitioned table still has one row in PARTITIONS, and COUNT skips NULL subpartition
    // names, so plain gives 1 and 0. bysub has two ranges of two subpartitions, giving 4 and 4.
    EXPECT_EQ(Rows(Host(),
                   "SELECT TABLE_NAME, COUNT(*), COUNT(SUBPARTITION_NAME) FROM "
                   "information_schema.PARTITIONS WHERE TABLE_SCHEMA='parts_live' GROUP BY 1 "
                   "ORDER BY 1"),
              (Lines{"byhash|3|0", "byrange|2|0", "bysub|4|4", "plain|1|0"}));
    // Four backslashes here reach the server as two, which its string literal turns into one, so
    // LIKE takes the underscore literally and not as a wildcard. The empty result means no
    // database with that prefix is left behind.
    EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\\\_tarvo\\\\_%'"), Lines{});
  }
}

}  // namespace
}  // namespace agent::dbserver
