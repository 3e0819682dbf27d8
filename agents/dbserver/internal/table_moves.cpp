/*
 * Plans and runs the moving of tables in parallel. TableSizes and KeyRanges read a server's
 * catalog to tell how large tables are and how one can be cut by its primary key; ParallelMoves
 * bounds the number of workers by processors and by free connections on both servers; RunJobs
 * spreads numbered jobs over that many threads. Doubt leads to the plainer course: a table that
 * cannot be cut gives no ranges, and an unknown connection count gives one worker. Failed queries
 * for sizes or ranges are returned as errors.
 */
#include "agents/dbserver/internal/table_moves.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <set>
#include <thread>

#include "agents/base/log.h"
#include "agents/base/scope_exit.h"
#include "agents/core/db/db.h"
#include "agents/dbserver/internal/statements.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

// Caps the ranges of one table: one large enough for 1000 is cut into 256 larger ones.
constexpr std::int64_t kMaxRanges = 256;

// The first `n` columns of the first row of `sql` (none without a row), NULL as "".
Result<std::vector<std::string>> Column(core::SqlPool& pool, const std::string& sql,
                                        const std::vector<core::SqlArg>& params, std::size_t n) {
  auto rows = pool.Query(nullptr, sql, params);
  if (!rows) return rows.error();
  base::ScopeExit close_rows([&rows] { core::CloseRows(**rows); });
  std::vector<std::string> out;
  if (!(*rows)->Next()) return out;
  std::vector<std::optional<std::string>> row;
  if (Error err = (*rows)->Scan(row)) return err;
  for (std::size_t i = 0; i < n && i < row.size(); ++i) out.push_back(row[i].value_or(""));
  return out;
}

// Nothing but a whole number that fits 64 signed bits passes. The "" that Column gives for NULL is
// refused, and so is an unsigned value above the signed maximum.
std::optional<std::int64_t> ParseInt(const std::string& text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The affinity mask counts the processors this process may run on, which can be fewer than the
// machine has. The fallback may report 0 for unknown, hence the floor of 1.
std::size_t Processors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

// Connections `db`'s server takes before its limit.
Result<std::int64_t> FreeConnections(core::DB& db) {
  auto pool = db.Handler();
  if (!pool) return pool.error();
  auto limit = Column(**pool, "SELECT @@max_connections", {}, 1);
  if (!limit) return limit.error();
  auto used = Column(**pool, "SHOW GLOBAL STATUS LIKE 'Threads_connected'", {}, 2);
  if (!used) return used.error();
  const auto free = limit->size() == 1 && used->size() == 2 ? ParseInt((*limit)[0]) : std::nullopt;
  // Parsed only when `free` is set, so the one check of `busy` below covers both. The status row
  // is a name and a value, hence index 1.
  const auto busy = free ? ParseInt((*used)[1]) : std::nullopt;
  if (!busy) return base::NewError("no connection count");
  return *free - *busy;
}

}  // namespace

Result<std::map<std::string, std::int64_t>> TableSizes(core::SqlPool& pool,
                                                       const std::string& database) {
  auto rows = pool.Query(nullptr,
                         std::string("SELECT TABLE_NAME, DATA_LENGTH FROM "
                                     "information_schema.TABLES WHERE TABLE_SCHEMA=? AND ") +
                             kRowTables,
                         {database});
  if (!rows) return rows.error();
  base::ScopeExit close_rows([&rows] { core::CloseRows(**rows); });
  std::map<std::string, std::int64_t> sizes;
  std::vector<std::optional<std::string>> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    if (row.size() < 2 || !row[0] || !row[1]) continue;
    // A table whose size is NULL or no number is left out, so absence from the map does not mean
    // an empty table.
    if (const auto bytes = ParseInt(*row[1])) sizes[*row[0]] = *bytes;
  }
  return sizes;
}

// Returns conditions that together cover the table, or an empty list when it is not to be cut: too
// small, no single whole-number primary key, or too few key values. `range_bytes` must be above
// zero, as it divides the size below.
Result<std::vector<std::string>> KeyRanges(core::SqlPool& pool, const std::string& database,
                                           const std::string& table, std::int64_t range_bytes) {
  auto size = Column(pool,
                     std::string("SELECT DATA_LENGTH FROM information_schema.TABLES WHERE "
                                 "TABLE_SCHEMA=? AND TABLE_NAME=? AND ") +
                         kRowTables,
                     {database, table}, 1);
  if (!size) return size.error();
  const std::optional<std::int64_t> bytes = size->empty() ? std::nullopt : ParseInt((*size)[0]);
  const std::int64_t range = range_bytes;
  if (!bytes || *bytes < 2 * range) return std::vector<std::string>();
  auto key = Column(pool,
                    "SELECT MAX(k.COLUMN_NAME), COUNT(*), MAX(c.DATA_TYPE) FROM "
                    "information_schema.KEY_COLUMN_USAGE k JOIN information_schema.COLUMNS c ON "
                    "c.TABLE_SCHEMA=k.TABLE_SCHEMA AND c.TABLE_NAME=k.TABLE_NAME AND "
                    "c.COLUMN_NAME=k.COLUMN_NAME WHERE k.TABLE_SCHEMA=? AND k.TABLE_NAME=? AND "
                    "k.CONSTRAINT_NAME='PRIMARY'",
                    {database, table}, 3);
  if (!key) return key.error();
  static const std::set<std::string> kWholeNumbers = {"tinyint", "smallint", "mediumint", "int",
                                                      "bigint"};
  // The aggregates return a row even without a primary key, with a count of 0; a key over several
  // columns counts more than 1. Both are turned away here.
  if (key->size() != 3 || (*key)[1] != "1" || !kWholeNumbers.contains((*key)[2])) {
    return std::vector<std::string>();
  }
  const std::string column = core::QuoteIdentifier((*key)[0]);
  auto bounds = Column(pool,
                       fmt::format("SELECT MIN({0}), MAX({0}) FROM {1}.{2}", column,
                                   core::QuoteIdentifier(database), core::QuoteIdentifier(table)),
                       {}, 2);
  if (!bounds) return bounds.error();
  // A short answer or a bound that is no number (NULL for an empty table) gives no ranges.
  if (bounds->size() != 2) return std::vector<std::string>();
  const std::optional<std::int64_t> low = ParseInt((*bounds)[0]);
  const std::optional<std::int64_t> high = ParseInt((*bounds)[1]);
  if (!low || !high || *low >= *high) return std::vector<std::string>();
  // Taken in 128 bits: a bigint key running from the lowest to the highest value spans more than
  // 64 signed bits hold.
  const __int128 span = static_cast<__int128>(*high) - *low;
  // The size divided by `range`, rounded up, but no more than kMaxRanges or the span. Keeping
  // within the span makes each cut at least one above the last, so no range between two cuts is
  // empty by construction.
  const std::int64_t count =
      std::min<std::int64_t>({(*bytes + range - 1) / range, kMaxRanges,
                              static_cast<std::int64_t>(std::min<__int128>(span, kMaxRanges))});
  // One range would be a "--where" without a condition.
  if (count < 2) return std::vector<std::string>();
  std::vector<std::int64_t> cuts;
  for (std::int64_t i = 1; i < count; ++i) {
    // With keys 1 to 11 and a count of 3, the span is 10 and the cuts are 1 + 10/3 = 4 and 1 +
    // 20/3 = 7. The ranges are then below 4, from 4 to below 7, and from 7 up.
    cuts.push_back(static_cast<std::int64_t>(*low + span * i / count));
  }
  std::vector<std::string> ranges;
  // There is one range more than there are cuts. The first has no lower bound and the last no
  // upper one, so keys outside the bounds read above still fall into a range.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::string where;
    if (i > 0) where = fmt::format("{} >= {}", column, cuts[i - 1]);
    if (i < cuts.size()) {
      where += fmt::format("{}{} < {}", where.empty() ? "" : " AND ", column, cuts[i]);
    }
    ranges.push_back(std::move(where));
  }
  return ranges;
}

std::size_t ParallelMoves(restoreenv::RestoreConfigBase& config, std::size_t moves) {
  std::size_t n = std::min(moves, Processors());
  for (core::DB* db : {config.BackupDb, config.HostDb}) {
    if (n <= 1) break;
    auto free = FreeConnections(*db);
    if (!free) {
      base::LogDebug("free connections unknown, moving one table at a time: {}",
                     free.error().Message());
      return 1;
    }
    // Takes at most half of each server's free connections. For 8 moves on 4 processors, with 100
    // free on the backup's server and 6 on the host's, n goes 4, 4, 3. A count at or below zero
    // still leaves one.
    n = std::min(n, static_cast<std::size_t>(std::max<std::int64_t>(*free / 2, 1)));
  }
  return std::max<std::size_t>(n, 1);
}

// `job` is called from several threads at once when `workers` is above 1, and must allow it. After
// a failure no new job is started, but those already running finish.
Error RunJobs(std::size_t workers, std::size_t count,
              const std::function<Error(std::size_t)>& job) {
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> failed = false;
  std::vector<Error> errors(count);
  const auto work = [&] {
    // The atomic increment hands each index to one thread, so each slot of `errors` has a single
    // writer and needs no lock.
    for (std::size_t i; !failed && (i = next++) < count;) {
      errors[i] = job(i);
      if (errors[i]) failed = true;
    }
  };
  std::vector<std::jthread> threads;
  // Starts at 1 because the calling thread is a worker too; with 0 or 1 workers everything runs on
  // it.
  for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  // Destroying a jthread joins it, so every job has ended before `errors` is read.
  threads.clear();
  // The error returned is that of the lowest index, not necessarily the first to occur.
  for (Error& err : errors) {
    if (err) return err;
  }
  return {};
}

}  // namespace agent::dbserver::internal
