#include "agents/dbserver/internal/innodb_checkpoint.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "agents/base/duration.h"
#include "agents/base/log.h"
#include "agents/core/db/db.h"
#include "agents/dbserver/internal/innodb_status.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

// A requested checkpoint of a restore's changes mostly lands within milliseconds: the many waits
// of one restore should not each lose most of a poll.
constexpr auto kFirstPoll = std::chrono::milliseconds(2);
// A server built without the checkpoint switch (ER_UNKNOWN_SYSTEM_VARIABLE), and a login that may
// not set it (ER_SPECIFIC_ACCESS_DENIED_ERROR).
constexpr unsigned int kUnknownVariable = 1193;
constexpr unsigned int kAccessDenied = 1227;
// A checkpoint logs a record of its own after it (16 bytes from MariaDB 10.5 on, 9 before; none
// in MySQL 8), which no later checkpoint covers while nothing else is logged.
constexpr std::uint64_t kCheckpointRecordBytes = 16;

// Whether everything logged up to `target` is behind the checkpoint: the checkpoint has passed it,
// or nothing but the checkpoint's own record has been logged since. Every change of a restore
// logs more than a record's size, so what it logged last is never taken for one.
bool Passed(const InnodbLog& log, std::uint64_t target) {
  return log.checkpoint >= target ||
         (log.lsn == target && log.lsn - log.checkpoint <= kCheckpointRecordBytes);
}

Result<InnodbLog> ReadLog(core::SqlConn& conn) {
  auto status = ReadInnodbStatus(conn);
  if (!status) return status.error();
  const std::optional<InnodbLog> log = ParseInnodbLog(*status);
  if (!log) return base::NewError("the InnoDB status names no log sequence number or checkpoint");
  return *log;
}

// SET GLOBAL innodb_log_checkpoint_now to `value`. A server built without the switch is left to
// checkpoint on its own; a login that may not set it is refused with what to grant, since no
// checkpoint would come in time without it (an idle server makes none).
Error AskForCheckpoint(core::SqlConn& conn, const char* value) {
  auto done = conn.Exec(nullptr, fmt::format("SET GLOBAL innodb_log_checkpoint_now={}", value));
  if (done) return {};
  const core::SqlError* sql = base::As<core::SqlError>(done.error());
  if (sql != nullptr && sql->code == kUnknownVariable) {
    base::LogDebug("no checkpoint on request ({}); waiting for the server's own",
                   done.error().Message());
    return {};
  }
  if (sql == nullptr || sql->code != kAccessDenied) {
    return base::Wrap(done.error(), "asking the host's InnoDB for a checkpoint failed");
  }
  auto user = conn.Query(nullptr, "SELECT CURRENT_USER()");
  std::string login = "the host's database login";
  if (user) {
    std::vector<std::string> row;
    if ((*user)->Next() && !(*user)->Scan(row) && !row.empty()) login = row[0];
    core::CloseRows(**user);
  }
  // Advice only: never run.
  const std::size_t at = login.rfind('@');
  const std::string grantee =
      at == std::string::npos ? login
                              : fmt::format("'{}'@'{}'", login.substr(0, at), login.substr(at + 1));
  return base::WrapWithText(
      kCheckpointRefused,
      fmt::format("the host's database login {} may not set innodb_log_checkpoint_now, which the "
                  "restore needs so that what it restores is safe from a crash of the server; "
                  "grant it the SUPER privilege (GRANT SUPER ON *.* TO {}) and restore again",
                  login, grantee));
}

}  // namespace

const Error kCheckpointRefused = base::NewError("checkpoint refused to the login");

std::optional<InnodbLog> ParseInnodbLog(std::string_view status) {
  // Only the last LOG section is the server's: the sections before it quote the sessions'
  // statements verbatim, the ones after it hold the server's numbers alone.
  const auto sections = InnodbStatusSections(status, "LOG");
  if (sections.empty()) return std::nullopt;
  const auto lsn = NumberAfter(sections.back(), "Log sequence number");
  const auto checkpoint = NumberAfter(sections.back(), "Last checkpoint at");
  if (!lsn || !checkpoint) return std::nullopt;
  return InnodbLog{*lsn, *checkpoint};
}

Error CheckCheckpointSwitch(core::SqlConn& conn) {
  // OFF asks for nothing: only the right to set it is tried.
  return AskForCheckpoint(conn, "OFF");
}

Error WaitForCheckpoint(core::SqlConn& conn, std::chrono::milliseconds limit) {
  auto before = ReadLog(conn);
  if (!before) return base::Wrap(before.error(), "reading the host's InnoDB log position failed");
  const std::uint64_t target = before->lsn;
  if (Passed(*before, target)) return {};
  if (Error err = AskForCheckpoint(conn, "ON")) return err;
  InnodbLog last = *before;
  auto passed = PollUntil(limit, kFirstPoll, [&]() -> Result<bool> {
    auto now = ReadLog(conn);
    if (!now) return base::Wrap(now.error(), "reading the host's InnoDB checkpoint failed");
    last = *now;
    return Passed(last, target);
  });
  if (!passed) return passed.error();
  if (*passed) return {};
  return base::NewError(fmt::format(
      "the host's InnoDB checkpoint stayed at {}, before {}, for {}: what was restored is not yet "
      "safe from a crash of the server",
      last.checkpoint, target, base::FormatDuration(limit)));
}

}  // namespace agent::dbserver::internal
