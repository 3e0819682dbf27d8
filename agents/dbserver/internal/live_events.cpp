/*
 * Moves a database's events into another database and waits out the runs of them that had already
 * begun. MoveEvents reads the events and the session's character set first, then renames the
 * events one by one, each under its own definer, character set and collation. WaitForEventRuns
 * belongs after that move, as it counts on later runs no longer finding the events; it polls the
 * process list and follows thread ids. Both work on the caller's connection, so each result set is
 * closed before the next statement is sent.
 */
#include "agents/dbserver/internal/live_events.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <thread>

#include "agents/base/log.h"
#include "agents/base/scope_exit.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/core/db/db.h"
#include "agents/dbserver/internal/statements.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

constexpr auto kRunsPoll = std::chrono::milliseconds(50);

// Returned by reference, so that TEST_SetEventRunsLimit can overwrite the limit that
// WaitForEventRuns reads at its start.
std::chrono::milliseconds& RunsLimit() {
  static std::chrono::milliseconds limit = std::chrono::minutes(2);
  return limit;
}

// How ALTER EVENT writes a status that information_schema.EVENTS shows.
Result<std::string> StatusClause(const std::string& status) {
  if (status == "ENABLED") return std::string("ENABLE");
  if (status == "DISABLED") return std::string("DISABLE");
  if (status == "SLAVESIDE_DISABLED") return std::string("DISABLE ON SLAVE");
  // An unknown status is an error rather than an omitted clause, which would silently leave the
  // event with the status it has.
  return base::NewError("unknown event status " + base::Quote(status));
}

// "`user`@`host`" of a definer as information_schema shows it ("user@host").
std::string QuotedDefiner(const std::string& definer) {
  // Split at the last @, since a user name may hold one itself: a@b@localhost becomes
  // `a@b`@`localhost`. A definer with no @ is quoted whole, with no host part.
  const std::size_t at = definer.rfind('@');
  if (at == std::string::npos) return core::QuoteIdentifier(definer);
  return core::QuoteIdentifier(definer.substr(0, at)) + "@" +
         core::QuoteIdentifier(definer.substr(at + 1));
}

struct Run {
  std::uint64_t thread = 0;
  std::optional<std::string> database;  // none until the run has loaded its event
};

// The threads of the server's event runs: their command stays "Connect" (a client's is "Sleep"
// or "Query" once it is in), their database the event's once it is loaded. Seeing the other
// logins' threads takes PROCESS, which the checkpoint wait needs too.
Result<std::vector<Run>> ListRuns(core::SqlConn& conn) {
  auto rows = conn.Query(nullptr,
                         "SELECT ID, DB FROM information_schema.PROCESSLIST WHERE "
                         "COMMAND='Connect' AND ID <> CONNECTION_ID()");
  if (!rows) return base::Wrap(rows.error(), "listing the runs of the host's events failed");
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  std::vector<Run> runs;
  std::vector<std::optional<std::string>> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    if (row.size() != 2 || !row[0]) continue;
    runs.push_back({std::stoull(*row[0]), row[1]});
  }
  return runs;
}

std::string Threads(const std::set<std::uint64_t>& threads) {
  std::string out;
  for (std::uint64_t t : threads) out += (out.empty() ? "" : ", ") + std::to_string(t);
  return out;
}

}  // namespace

// Those listed now in `database` are waited for to their end (a run that calls another database's
// routine shows that one meanwhile), those not yet in any until they show one.
Error WaitForEventRuns(core::SqlConn& conn, const std::string& database) {
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::milliseconds limit = RunsLimit();
  // The threads still waited for: in_it holds those seen in the database at some listing, unloaded
  // those that have shown no database so far. A thread is in at most one of them after each round.
  std::set<std::uint64_t> in_it, unloaded;
  bool said = false;
  for (bool first = true;; first = false) {
    auto runs = ListRuns(conn);
    if (!runs) return runs.error();
    std::set<std::uint64_t> listed, still_unloaded;
    for (const Run& r : *runs) {
      listed.insert(r.thread);
      const bool known = in_it.contains(r.thread) || unloaded.contains(r.thread);
      // A thread that first appears after the first listing was handed out once the events had
      // been moved away, so it is not waited for. Counting such threads could keep the wait going
      // for as long as other databases' events start.
      if (!known && !first) continue;
      // A run without a database compares unequal here. Say 7 shows the database and 9 none: in_it
      // is {7} and unloaded {9}. If 9 then shows another database it enters neither set and is
      // dropped, while 7 stays in in_it whatever it shows, until it is no longer listed.
      if (r.database == database) {
        in_it.insert(r.thread);
      } else if (!r.database && !in_it.contains(r.thread)) {
        still_unloaded.insert(r.thread);
      }
    }
    std::erase_if(in_it, [&listed](std::uint64_t t) { return !listed.contains(t); });
    // Rebuilt from this listing alone, so a thread that has ended or loaded an event since the
    // last one falls out by itself.
    unloaded = std::move(still_unloaded);
    if (in_it.empty() && unloaded.empty()) {
      if (said) base::LogInfo("the events' runs under way in {} have ended", database);
      return {};
    }
    // Tested after the listing, so even a limit of zero looks once and succeeds when nothing is
    // under way.
    if (std::chrono::steady_clock::now() - start >= limit) {
      return base::NewError(fmt::format(
          "runs of the events of {} were still under way after {} (threads {}{}{}); try again "
          "once they have ended",
          database, base::FormatDuration(limit), Threads(in_it),
          in_it.empty() || unloaded.empty() ? "" : "; ",
          unloaded.empty() ? "" : "not yet started: " + Threads(unloaded)));
    }
    if (!said) {
      base::LogInfo("waiting for {} run(s) of the events of {} under way",
                    in_it.size() + unloaded.size(), database);
      said = true;
    }
    std::this_thread::sleep_for(kRunsPoll);
  }
}

// Stops at the first event that fails; those before it in name order have been moved by then and
// stay moved.
Error MoveEvents(core::SqlConn& conn, const std::string& from, const std::string& to,
                 const EventStatuses& statuses, const std::string& otherwise) {
  struct Event {
    std::string name, definer, charset, collation;
  };
  // Collected in full before anything is altered, because the ALTERs run on the same connection
  // and change the very rows being read.
  std::vector<Event> events;
  {
    auto rows = conn.Query(nullptr,
                           "SELECT EVENT_NAME, DEFINER, CHARACTER_SET_CLIENT, "
                           "COLLATION_CONNECTION FROM information_schema.EVENTS WHERE "
                           "EVENT_SCHEMA=? ORDER BY EVENT_NAME",
                           {from});
    if (!rows) return rows.error();
    base::ScopeExit close([&rows] { core::CloseRows(**rows); });
    std::vector<std::string> row;
    while ((*rows)->Next()) {
      if (Error err = (*rows)->Scan(row)) return err;
      events.push_back({row[0], row[1], row[2], row[3]});
    }
  }
  if (events.empty()) return {};
  // The session's own settings, read before the loop changes them, to be put back after each
  // event.
  auto session = conn.Query(nullptr,
                            "SELECT @@SESSION.character_set_client, "
                            "@@SESSION.collation_connection");
  if (!session) return session.error();
  std::vector<std::string> own;
  {
    base::ScopeExit close([&session] { core::CloseRows(**session); });
    if (!(*session)->Next()) return base::NewError("no session character set");
    if (Error err = (*session)->Scan(own)) return err;
  }
  constexpr char kSetCharset[] = "SET SESSION character_set_client=?, collation_connection=?";
  for (const Event& e : events) {
    const std::string moved = core::QuoteIdentifier(to) + "." + core::QuoteIdentifier(e.name);
    // For an event e1 of `site` moved to `aside` with the status DISABLED this builds: ALTER
    // DEFINER=`app`@`localhost` EVENT `site`.`e1` RENAME TO `aside`.`e1` DISABLE.
    std::string alter = "ALTER DEFINER=" + QuotedDefiner(e.definer) + " EVENT " +
                        core::QuoteIdentifier(from) + "." + core::QuoteIdentifier(e.name) +
                        " RENAME TO " + moved;
    const auto kept = statuses.find(e.name);
    const std::string status = kept != statuses.end() ? kept->second : otherwise;
    if (!status.empty()) {
      // Resolved before the DROP below, so that an unknown status fails while the event of that
      // name in `to` is still there.
      auto clause = StatusClause(status);
      if (!clause) return clause.error();
      alter += " " + *clause;
    }
    // The rename fails when the name is taken in `to`.
    if (Error err = Exec(conn, "DROP EVENT IF EXISTS " + moved)) return err;
    // The statement's text goes into a user variable while the session still has its own character
    // set, so the names in it are read rightly. What is sent under the event's character set
    // afterwards is plain ASCII.
    if (Error err = Exec(conn, "SET @tarvo_event_move=?", {alter})) return err;
    if (Error err = Exec(conn, kSetCharset, {e.charset, e.collation})) return err;
    Error err = Exec(conn, "PREPARE tarvo_event_move FROM @tarvo_event_move");
    if (!err) err = Exec(conn, "EXECUTE tarvo_event_move");
    if (!err) err = Exec(conn, "DEALLOCATE PREPARE tarvo_event_move");
    // Run after a failure too, so that the caller's connection does not keep an event's character
    // set. When both fail, the move's error is the one returned.
    Error back = Exec(conn, kSetCharset, {own[0], own[1]});
    if (err || back) return base::Wrap(err ? err : back, "moving event " + e.name + " failed");
  }
  return {};
}

void TEST_SetEventRunsLimit(std::chrono::milliseconds limit) { RunsLimit() = limit; }

}  // namespace agent::dbserver::internal
