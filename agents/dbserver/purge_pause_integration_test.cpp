// The pause of the host's purge around a restore's renames: taken only where a FULLTEXT table
// moves, holding back purge while it lasts, and leaving nothing held once it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "agents/dbserver/internal/purge_pause.h"
#include "agents/dbserver/testing/recovery_test_fixture.h"

namespace agent::dbserver {
namespace {

class PurgePauseTest : public testing::RecoveryServersTest {
 protected:
  void SetUp() override {
    RecoveryServersTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* sql :
         {"DROP DATABASE IF EXISTS pp_words", "DROP DATABASE IF EXISTS pp_plain",
          "CREATE DATABASE pp_words", "CREATE DATABASE pp_plain",
          "CREATE TABLE pp_words.t (id INT PRIMARY KEY, body TEXT, FULLTEXT KEY (body)) "
          "ENGINE=InnoDB",
          "CREATE TABLE pp_plain.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB",
          "INSERT INTO pp_plain.t SELECT seq, 0 FROM pp_plain.seq_1_to_1000"}) {
      Exec(Host(), sql);
    }
  }
  void TearDown() override {
    if (servers_ == nullptr) return;
    Exec(Host(), "DROP DATABASE IF EXISTS pp_words");
    Exec(Host(), "DROP DATABASE IF EXISTS pp_plain");
  }
  static core::SqlPool& Host() { return servers_->HostPool(); }
  static long History() {
    const auto rows = Rows(Host(),
                           "SELECT COUNT FROM information_schema.INNODB_METRICS WHERE "
                           "NAME='trx_rseg_history_len'");
    return rows.size() == 1 ? std::stol(rows[0]) : -1;
  }
  // Whether the history empties within `limit`.
  static bool Drains(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (History() != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
};

TEST_F(PurgePauseTest, HoldsPurgeBackOnlyWhileFulltextTablesMove) {
  EXPECT_EQ(internal::PurgePause::ForFulltextTables(Host(), {"pp_plain", "pp_gone"}), nullptr);
  ASSERT_TRUE(Drains(std::chrono::seconds(60))) << History();
  {
    const auto pause = internal::PurgePause::ForFulltextTables(Host(), {"pp_plain", "pp_words"});
    ASSERT_NE(pause, nullptr);
    // Changes committed after the view have a history that purge may not take while it lasts.
    Exec(Host(), "UPDATE pp_plain.t SET v = v + 1");
    EXPECT_FALSE(Drains(std::chrono::seconds(3))) << "purge ran past the pause";
    // The pause's connection holds no lock: the moves it is for go on beside it.
    Exec(Host(), "RENAME TABLE pp_words.t TO pp_plain.w, pp_plain.w TO pp_words.t");
  }
  // Nothing stays held, nor on the connection the pause gave back to the pool.
  EXPECT_TRUE(Drains(std::chrono::seconds(60))) << History();
  EXPECT_EQ(Rows(Host(), "SELECT COUNT(*) FROM pp_plain.t WHERE v = 1"),
            std::vector<std::string>{"1000"});
}

}  // namespace
}  // namespace agent::dbserver
