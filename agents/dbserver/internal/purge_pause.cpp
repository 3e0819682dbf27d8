/*
 * Holds back InnoDB's purge by keeping a consistent-snapshot transaction open on a pooled
 * connection. ForFulltextTables looks for a FULLTEXT index, lets purge catch up by polling the
 * InnoDB status, then opens the snapshot and hands the connection to the PurgePause, whose
 * destructor rolls it back. The order matters: a snapshot opened first would itself hold up the
 * purge being waited for. The pause is optional, so failures are logged at debug level and not
 * returned.
 */
#include "agents/dbserver/internal/purge_pause.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "agents/base/log.h"
#include "agents/base/scope_exit.h"
#include "agents/core/db/db.h"
#include "agents/dbserver/internal/innodb_status.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

constexpr auto kPurgeFirstPoll = std::chrono::milliseconds(5);
constexpr std::string_view kPurgeDone = "Purge done for trx's n:o < ";

Result<bool> AnyFulltextIndex(core::SqlConn& conn, const std::vector<std::string>& databases) {
  // An empty list would make IN (), which is a syntax error.
  if (databases.empty()) return false;
  std::string in;
  std::vector<core::SqlArg> args;
  for (const std::string& db : databases) {
    in += in.empty() ? "?" : ", ?";
    args.emplace_back(db);
  }
  auto rows = conn.Query(nullptr,
                         "SELECT 1 FROM information_schema.STATISTICS WHERE INDEX_TYPE='FULLTEXT' "
                         "AND TABLE_SCHEMA IN (" +
                             in + ") LIMIT 1",
                         args);
  if (!rows) return rows.error();
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  return (*rows)->Next();
}

Result<PurgeProgress> ReadPurgeProgress(core::SqlConn& conn) {
  auto status = ReadInnodbStatus(conn);
  if (!status) return status.error();
  const std::optional<PurgeProgress> progress = ParsePurgeProgress(*status);
  if (!progress) return base::NewError("the InnoDB status names no purge progress");
  return *progress;
}

// Whether purge has passed every transaction committed before `counter` was read.
bool CaughtUp(const PurgeProgress& now, std::uint64_t counter) {
  // With the counter read as 92484, purge at 92480 is behind unless the history is empty, and
  // purge at 92484 has caught up. An empty history counts by itself, as nothing is left that would
  // move purge on.
  return now.history == 0 || now.purged_below >= counter;
}

Error WaitForPurge(core::SqlConn& conn, std::chrono::milliseconds limit) {
  // The goal is the counter of this first reading. Measured against each new reading it would move
  // on with every transaction the sites start, and a busy server might never reach it.
  auto before = ReadPurgeProgress(conn);
  if (!before) return before.error();
  PurgeProgress last = *before;
  auto caught_up = PollUntil(limit, kPurgeFirstPoll, [&]() -> Result<bool> {
    auto now = ReadPurgeProgress(conn);
    if (!now) return now.error();
    // Kept outside the poll for the error below, which tells how much history was left at the last
    // reading.
    last = *now;
    return CaughtUp(last, before->trx_counter);
  });
  if (!caught_up) return caught_up.error();
  if (*caught_up) return {};
  return base::NewError(
      fmt::format("purge stayed before {} ({} in its history)", before->trx_counter, last.history));
}

}  // namespace

std::optional<PurgeProgress> ParsePurgeProgress(std::string_view status) {
  // A section that lacks one of the numbers is passed over for the next, as the heading may also
  // occur inside a quoted statement.
  for (const auto& section : InnodbStatusSections(status, "TRANSACTIONS")) {
    const auto counter = NumberAfter(section, "Trx id counter");
    const auto history = NumberAfter(section, "History list length");
    std::optional<std::uint64_t> purged;
    for (std::string_view line : section) {
      if (!line.starts_with(kPurgeDone)) continue;
      line.remove_prefix(kPurgeDone.size());
      // "<n> undo n:o < <m> state: …": the number alone.
      const std::string_view number = line.substr(0, line.find(' '));
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
      // The number must fill the whole word: 92480 is taken, while x or 92480x leaves `purged`
      // unset and the section is skipped.
      if (ec == std::errc() && end == number.data() + number.size() && !number.empty()) purged = n;
      break;
    }
    if (counter && history && purged) return PurgeProgress{*counter, *purged, *history};
  }
  return std::nullopt;
}

std::unique_ptr<PurgePause> PurgePause::ForFulltextTables(core::SqlPool& pool,
                                                          const std::vector<std::string>& databases,
                                                          std::chrono::milliseconds catch_up) {
  auto conn = pool.Conn(nullptr);
  if (!conn) {
    base::LogDebug("no pause of the host's purge: {}", conn.error().Message());
    return nullptr;
  }
  auto fulltext = AnyFulltextIndex(**conn, databases);
  if (!fulltext) {
    base::LogDebug("no pause of the host's purge: {}", fulltext.error().Message());
    return nullptr;
  }
  if (!*fulltext) return nullptr;
  // Being behind is no reason to give up: the snapshot still keeps purge from what is committed
  // after it opens.
  if (Error err = WaitForPurge(**conn, catch_up)) {
    base::LogDebug("the host's purge is behind, paused all the same: {}", err.Message());
  }
  // Only a repeatable read opens the view at once; the level holds for this transaction alone.
  for (const char* sql : {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                          "START TRANSACTION WITH CONSISTENT SNAPSHOT"}) {
    if (auto done = (*conn)->Exec(nullptr, sql); !done) {
      base::LogDebug("no pause of the host's purge: {}", done.error().Message());
      return nullptr;
    }
  }
  // The constructor is private, out of std::make_unique's reach.
  return std::unique_ptr<PurgePause>(new PurgePause(std::move(*conn)));
}

// The body runs before conn_ is destroyed, so the transaction is ended before the connection is
// given up. A destructor has no way to return an error, so a failure is only logged.
PurgePause::~PurgePause() {
  if (auto done = conn_->Exec(nullptr, "ROLLBACK"); !done) {
    base::LogDebug("ending the pause of the host's purge: {}", done.error().Message());
  }
}

}  // namespace agent::dbserver::internal
