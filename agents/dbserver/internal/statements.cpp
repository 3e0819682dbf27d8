/*
 * Runs SQL on the caller's connection and puts the start of a failed statement in front of its
 * error. Exec and Column each keep a SlowStatementNotice alive for the length of the call, whose
 * own thread logs while the server has not answered. DatabaseExists is built on Column and
 * CreateEmpty on Exec, so they share this handling. The test hook and the slow interval are
 * process-wide and read without a lock: set them while no other thread runs statements.
 */
#include "agents/dbserver/internal/statements.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "agents/base/log.h"
#include "agents/base/scope_exit.h"
#include "agents/core/db/db.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

constexpr std::size_t kStatementInErrorChars = 120;

std::function<void(const std::string&)>& BeforeStatement() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

std::string Shown(const std::string& sql) {
  return sql.size() <= kStatementInErrorChars ? sql : sql.substr(0, kStatementInErrorChars) + "…";
}

Error Failed(const Error& err, const std::string& sql) { return base::Wrap(err, Shown(sql)); }

std::chrono::milliseconds& SlowAfter() {
  static std::chrono::milliseconds after = std::chrono::seconds(30);
  return after;
}

// While alive, says every SlowAfter() that `sql` still runs: a run waiting on the host's server
// is not taken for a hung one, and the log says what it waits for.
class SlowStatementNotice {
 public:
  // The thread gets its own copy of `sql` and starts inside the constructor, so the members it
  // uses must be initialized by then.
  explicit SlowStatementNotice(const std::string& sql) : thread_([this, sql] { Watch(sql); }) {}
  ~SlowStatementNotice() {
    {
      // Set under the lock, so that the change cannot fall between the watcher's check of done_
      // and its sleep; the wake-up would then be lost and the join would last up to a whole
      // interval.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  SlowStatementNotice(const SlowStatementNotice&) = delete;
  SlowStatementNotice& operator=(const SlowStatementNotice&) = delete;

 private:
  void Watch(const std::string& sql) {
    const auto start = std::chrono::steady_clock::now();
    // Every event statement and every firing of an event takes the table lock of mysql.event.
    const bool on_events =
        sql.find("EVENT") != std::string::npos || sql.find("tarvo_event_move") != std::string::npos;
    std::unique_lock lock(mu_);
    // wait_for returns done_: false means the interval passed with the statement still running, so
    // a notice is logged and the wait starts again.
    while (!wake_.wait_for(lock, SlowAfter(), [this] { return done_; })) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      base::LogWarn("still waiting for the host's server after {:.1f} s{}: {}",
                    static_cast<double>(waited.count()) / 1000,
                    on_events ? " (for the table lock of mysql.event, which each run of any of "
                                "the server's events takes too)"
                              : "",
                    Shown(sql));
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;
  // Declared last because members are initialized in this order: the thread uses the three above
  // at once.
  std::thread thread_;
};

}  // namespace

Error Exec(core::SqlConn& conn, const std::string& sql, const std::vector<core::SqlArg>& args) {
  // Called before the notice exists, so time spent in the hook is not counted as waiting. Column
  // does not call the hook.
  if (BeforeStatement()) BeforeStatement()(sql);
  SlowStatementNotice notice(sql);
  auto done = conn.Exec(nullptr, sql, args);
  if (done) return {};
  return Failed(done.error(), sql);
}

void TEST_SetBeforeStatement(std::function<void(const std::string& sql)> hook) {
  BeforeStatement() = std::move(hook);
}

void TEST_SetSlowStatementAfter(std::chrono::milliseconds after) { SlowAfter() = after; }

Result<std::vector<std::string>> Column(core::SqlConn& conn, const std::string& sql,
                                        const std::vector<core::SqlArg>& args) {
  SlowStatementNotice notice(sql);
  auto rows = conn.Query(nullptr, sql, args);
  if (!rows) return Failed(rows.error(), sql);
  // Runs before `notice` is destroyed, so a slow close of the rows is still reported.
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  std::vector<std::string> out;
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return Failed(err, sql);
    out.push_back(row[0]);
  }
  return out;
}

Result<bool> DatabaseExists(core::SqlConn& conn, const std::string& database) {
  auto found = Column(
      conn, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME=?", {database});
  if (!found) return found.error();
  return !found->empty();
}

Error CreateEmpty(core::SqlConn& conn, const std::string& database) {
  const std::string quoted = core::QuoteIdentifier(database);
  // Whatever the database held is lost here. If the CREATE then fails, no database of that name is
  // left.
  if (Error err = Exec(conn, "DROP DATABASE IF EXISTS " + quoted)) return err;
  return Exec(conn, "CREATE DATABASE " + quoted);
}

}  // namespace agent::dbserver::internal
