#pragma once
// The host's InnoDB purge kept off the tables a restore renames and drops. Before each FULLTEXT
// table's RENAME or DROP, InnoDB pauses its purge of FULLTEXT tables and waits, in 50 ms sleeps,
// until no purge worker holds any of the table's auxiliary tables, while a worker that holds one
// waits for the pause to end (MariaDB 10.11): one RENAME TABLE of 200 such tables took 3-25 s,
// their drop 15-50 s. Once purge has caught up with what was committed before, a read view held
// open on a connection of its own leaves it nothing it may purge, so it opens none of them: 0.7-1.5
// s a statement. The view changes nothing and takes no lock; while it is held the server keeps
// the history of the site's changes, purged once it ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/core/db/sql.h"

namespace agent::dbserver::internal {

// How long a pause waits for purge to catch up before it opens its view all the same: the purge
// of a restore's load takes seconds, while a server whose purge lags minutes behind would keep the
// restore waiting longer than the stalls it saves.
inline constexpr std::chrono::milliseconds kPurgeCatchUp = std::chrono::seconds(10);

struct PurgeProgress {
  std::uint64_t trx_counter = 0;   // "Trx id counter"
  std::uint64_t purged_below = 0;  // "Purge done for trx's n:o <"
  std::uint64_t history = 0;       // "History list length"
};

// The three numbers of the first TRANSACTIONS section of SHOW ENGINE INNODB STATUS that has them
// all; none when no section has. A session's statement quoted there can only change how long a
// pause waits.
std::optional<PurgeProgress> ParsePurgeProgress(std::string_view status);

class PurgePause {
 public:
  // A pause on a connection of `pool` when any of `databases` holds a FULLTEXT index (no other
  // table's RENAME or DROP waits on purge so); else, or when it cannot be had, none, the reason
  // logged: the statements then run as they would without it. It waits for at most `catch_up`
  // until purge has passed what was committed before the call, or has no history left.
  static std::unique_ptr<PurgePause> ForFulltextTables(
      core::SqlPool& pool, const std::vector<std::string>& databases,
      std::chrono::milliseconds catch_up = kPurgeCatchUp);
  // The view ends and the connection goes back to the pool.
  ~PurgePause();
  PurgePause(const PurgePause&) = delete;
  PurgePause& operator=(const PurgePause&) = delete;

 private:
  explicit PurgePause(std::unique_ptr<core::SqlConn> conn) : conn_(std::move(conn)) {}

  std::unique_ptr<core::SqlConn> conn_;
};

}  // namespace agent::dbserver::internal
