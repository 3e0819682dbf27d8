#pragma once
// Which dumps of the dump route carry the history of a system-versioned table. The dump program
// writes it (--dump-history) and the host's server takes it as it was, each row's period
// included (system_versioning_insert_history), from MariaDB 10.11 on both sides, and only for
// history kept by time: a transaction-precise table's periods name transactions of the backup's
// server, which no dump carries (the dump program refuses such a table). Without history a dump
// carries a versioned table's current rows; each such table is named in a warning.

#include <set>
#include <string>

#include "agents/base/result.h"
#include "agents/core/db/sql.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::dbserver::internal {

class HistoryDumps {
 public:
  // The system-versioned tables of `database` on the backup (`pool`), and whether both servers
  // of `config` carry history.
  static base::Result<HistoryDumps> Read(restoreenv::RestoreConfigBase& config, core::SqlPool& pool,
                                         const std::string& database);

  // Whether the dump of `table` of the database takes --dump-history (none but a versioned table's
  // does). Warns of a versioned table's history that stays behind.
  bool Carries(const std::string& table) const;
  // Whether the dump of the whole database takes --dump-history; the transaction-precise tables
  // (TransactionPrecise) are then left out of it and dumped on their own. Warns as Carries does
  // of each versioned table whose history the whole dump leaves behind.
  bool CarriesWhole() const;
  const std::set<std::string>& TransactionPrecise() const { return transaction_precise_; }

 private:
  bool both_carry_ = false;
  std::set<std::string> timed_;
  std::set<std::string> transaction_precise_;
};

}  // namespace agent::dbserver::internal
