/*
 * Runs doveadm once for each question and reduces the outcome to a bool or an error: a failed home
 * lookup is logged and swallowed, a failed flush goes back to the caller.
 */
#include "agents/doveadm/mail_user.h"

#include "agents/base/log.h"
#include "agents/base/strings.h"
#include "agents/exec/backend.h"
#include "agents/exec/run.h"

namespace agent::doveadm {

namespace {
constexpr std::string_view kMigratedHome = "/USER_IS_MIGRATED";
}  // namespace

bool CheckIfIsRemote(const std::string& address) {
  auto cmd = exec::Command("doveadm", {"user", "-f", "home", "-u", address});
  exec::LimitedBuffer out;
  cmd->stdout_to = &out;
  if (base::Error err = cmd->Run()) {
    base::LogWarn("Failed to check mailbox {} residence: {}", address, err.Message());
    return false;
  }
  // The tool may end the home with a line break, so "/USER_IS_MIGRATED\n" is equal only after
  // trimming.
  return base::TrimSpace(out.Bytes()) == kMigratedHome;
}

base::Error FlushCache(const std::string& user) {
  auto out = exec::RunCommand("doveadm", {"auth", "cache", "flush", user});
  if (!out) return base::Wrap(out.error(), "failed to flush cache for " + user);
  base::LogDebug("flushed cache for {}: {}", user, *out);
  return {};
}

}  // namespace agent::doveadm
