/*
 * Wraps the plesk command-line tool, lsof and a few panel files in calls that return a value or an
 * error. A typical wrapper builds an argument vector, runs it through the exec backend and hands
 * stdout to a parser that walks it with internal::ScanLines; several parsers are public on their
 * own and work on plain text. Database credentials are put together from the server list, then the
 * shadow file, then the admin query, and the first failure ends the chain. Calls share no mutable
 * state.
 */
#include "agents/plesk/panel_tools.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/strconv.h"
#include "agents/base/strings.h"
#include "agents/core/config/event_identity.h"
#include "agents/core/config/version.h"
#include "agents/core/freeze/freeze_process.h"
#include "agents/exec/backend.h"
#include "agents/exec/run.h"
#include "agents/plesk/internal/lines.h"

namespace agent::plesk {

using base::Error;

// The two delete functions return these objects themselves, not wrapped copies of the tool's
// error, because callers compare by identity and not by text.
const Error kErrDatabaseNotFound = base::NewError("specified database was not found");
const Error kErrDatabaseUserNotFound = base::NewError("specified database user not found");

namespace {

constexpr std::string_view kProductVersion = "Product version";
// Run with -N, so the client prints no header line and the output is data from its first line on.
constexpr char kAdminLoginQuery[] = "SELECT c.login FROM clients AS c WHERE c.type = 'admin';";
constexpr char kAdminRowQuery[] =
    "SELECT c.id, c.login,c.pname, c.email, c.cr_date, c.guid FROM clients AS c WHERE c.type = "
    "'admin';";
// Must equal the number of columns kAdminRowQuery selects, since ParseAdminRows rejects a line
// with another count. The column order of that query is also the index order of AdminRow.
constexpr std::size_t kAdminRowColumns = 6;
// Type, address and one more word, as in "mysql localhost:3306 ok".
constexpr std::size_t kServerLineWords = 3;
// The longest wait after each SIGTERM. With the default of 50 attempts, a process that ignores the
// signal gets about 5 seconds before SIGKILL.
constexpr auto kKillInterval = std::chrono::milliseconds(100);

Error UnexpectedFields(std::string_view line) {
  return base::NewError("unexpected number of fields in line: " + std::string(line));
}

// The agent's environment with one more variable; the value never reaches a log.
std::vector<std::string> EnvironWith(const exec::Cmd& cmd, const std::string& name,
                                     const std::string& value) {
  std::vector<std::string> env = cmd.Environ();
  // An inherited entry of the same name goes first, so the child finds exactly one value. The "="
  // in the prefix keeps PSA_PASSWORD from also removing a longer name that merely starts with it.
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
  env.push_back(name + "=" + value);
  return env;
}

}  // namespace

base::Result<std::string> VendorVersion() {
  if (base::Error missing = core::CheckPanelTool("Plesk", kPleskTool)) return missing;
  auto output = exec::RunCommand(kPleskTool, {"version"});
  if (!output) return output.error();
  return ParseVendorVersion(*output);
}

base::Result<std::string> ParseVendorVersion(std::string_view output) {
  for (std::string_view line : internal::ScanLines(output)) {
    // The first matching line decides the outcome: if it is malformed, its error is returned and
    // later lines are not tried.
    if (!line.starts_with(kProductVersion)) continue;
    // The limit of 3 puts whatever follows a second colon into a part of its own. " Plesk Obsidian
    // 18.0.61:extra" therefore leaves parts[1] as " Plesk Obsidian 18.0.61"; with a limit of 2 the
    // version word would carry ":extra".
    const std::vector<std::string_view> parts = base::Split(line, ':', 3);
    if (parts.size() < 2) {
      return base::NewError("no colon in product version line: " + std::string(line));
    }
    const std::vector<std::string_view> words = base::Fields(parts[1]);
    if (words.size() < 3) {
      return base::NewError("too few words in product version line: " + std::string(line));
    }
    // Parsing and printing again brings the word into canonical form, for example "18.0" becomes
    // "18.0.0".
    auto version = core::Version::Parse(words[2]);
    if (!version) return version.error();
    return version->String();
  }
  return base::NewError("no product version line in plesk version command output");
}

base::Error MysqlServer(base::FileSystem& fs, core::DatabaseServer& client) {
  auto output = exec::RunCommand(kPleskTool, {"bin", "database-server", "-l"});
  if (!output) return output.error();
  // The empty root makes both the shadow file and the admin login come from the live system, so
  // the two belong together.
  auto server = ParseDatabaseServerListOutput(fs, *output, "");
  if (!server) return server.error();
  // Assigned last, so on failure the caller's object keeps its earlier contents.
  client = std::move(*server);
  return {};
}

base::Error WrappedMysqlServer(base::FileSystem& fs, const std::string& /*root*/,
                               core::DatabaseServer& client) {
  return MysqlServer(fs, client);
}

base::Result<core::DatabaseServer> ParseDatabaseServerListOutput(base::FileSystem& fs,
                                                                 std::string_view output,
                                                                 const std::string& root) {
  for (std::string_view line : internal::ScanLines(output)) {
    const std::vector<std::string_view> words = base::Fields(line);
    // This check comes before the filter below, so a blank line or an odd line of another server
    // type ahead of the match fails the whole parse. Lines after the match are not looked at.
    if (words.size() != kServerLineWords) return UnexpectedFields(line);
    if (line.find("localhost") == std::string_view::npos || words[0] != "mysql") continue;
    // Read before the admin query, so a missing or unreadable shadow file fails without starting
    // the tool.
    auto shadow =
        base::ReadFile(fs, root.empty() ? kPsaShadow : base::JoinPath({root, kPsaShadow}));
    if (!shadow) return shadow.error();
    auto login = FetchAdminLogin(root);
    if (!login) return login.error();
    const std::string_view address = words[1];
    // "localhost:3306:extra" gives port 3306 because the third part is dropped. "localhost:"
    // passes with an empty port, while "localhost" has one part and is refused.
    const std::vector<std::string_view> host_port = base::Split(address, ':', 3);
    if (host_port.size() < 2) {
      return base::NewError("database server address has no port: " + std::string(address));
    }
    return core::DatabaseServer{*login, std::string(base::TrimSpace(*shadow)),
                                std::string(host_port[0]), std::string(host_port[1])};
  }
  return base::NewError("no local mysql server found");
}

base::Result<std::string> FetchAdminLogin(const std::string& root) {
  auto cmd = exec::Command(kPleskTool, {"db", "-Ne", kAdminLoginQuery});
  // The tool then runs with `root` as its root directory, which makes it the plesk found there and
  // not the host's.
  if (!root.empty()) cmd->sys_proc_attr.chroot = root;
  // Two buffers keep the client's warnings on stderr out of stdout, which becomes the login as it
  // stands.
  exec::LimitedBuffer out;
  exec::LimitedBuffer err_out;
  cmd->stdout_to = &out;
  cmd->stderr_to = &err_out;
  base::LogInfo("fetchAdminLogin cmd: {}", cmd->String());
  const Error err = cmd->Run();
  // Logged before the error check, so warnings are recorded whether the command succeeded or
  // failed.
  exec::LogCommandOutput(err_out, base::LogLevel::kWarning, "fetchAdminLogin stderr:");
  if (err) return base::WrapWithText(err, "fetchAdminLogin failed with " + err.Message());
  return std::string(base::TrimSpace(out.Bytes()));
}

base::Result<std::vector<AdminRow>> QueryAdminRows() {
  auto output = exec::RunCommandLogStderr(kPleskTool, {"db", "-Ne", kAdminRowQuery});
  if (!output) return output.error();
  return ParseAdminRows(*output);
}

base::Result<std::vector<AdminRow>> ParseAdminRows(std::string_view output) {
  std::vector<AdminRow> rows;
  for (std::string_view line : internal::ScanLines(output)) {
    // Splitting at tabs and not at blanks keeps a contact name of several words in one column. The
    // client's escapes are undone afterwards, so an escaped tab does not split a column.
    std::vector<std::string> columns = internal::SplitBatchRow(line);
    // One bad line discards the rows gathered so far. Output without lines gives an empty list,
    // not an error.
    if (columns.size() != kAdminRowColumns) return UnexpectedFields(line);
    rows.push_back(std::move(columns));
  }
  return rows;
}

base::Result<std::set<std::string>> ListAllMailboxes() {
  auto output = exec::RunCommand(kPleskTool, {"bin", "mail", "-l"});
  if (!output) return output.error();
  std::set<std::string> addresses;
  for (std::string_view line : internal::ScanLines(*output)) {
    for (std::string_view word : base::Fields(line)) {
      if (word.find('@') != std::string_view::npos) {
        addresses.emplace(word);
        break;
      }
    }
  }
  return addresses;
}

std::vector<std::string> CreateEmailArgs(const std::string& address, bool encrypted,
                                         std::int64_t quota) {
  // -1 goes through bare, while other values get the suffix for bytes: 1048576 becomes "1048576B".
  const std::string quota_text = quota == -1 ? "-1" : std::to_string(quota) + "B";
  // The password argument stays empty because CreateEmail supplies the value in the environment.
  // `encrypted` picks the type here and the variable name there, so both must receive the same
  // flag.
  return {"bin",      "mail", "--create",     address,
          "-passwd",  "",     "-passwd_type", encrypted ? "encrypted" : "plain",
          "-mailbox", "true", "-mbox_quota",  quota_text};
}

Error CreateEmail(const std::string& address, const std::string& password, bool encrypted,
                  std::int64_t quota) {
  auto cmd = exec::Command(kPleskTool, CreateEmailArgs(address, encrypted, quota));
  cmd->env = EnvironWith(*cmd, encrypted ? "PSA_CRYPTED_PASSWORD" : "PSA_PASSWORD", password);
  base::LogInfo("{}", cmd->String());
  std::string output;
  // The tool's combined output goes into the error, as the exit status alone does not tell why the
  // creation failed.
  if (Error err = cmd->CombinedOutput(output)) {
    return base::WrapWithText(
        err, "failed to create email " + address + ": " + err.Message() + ", output: " + output);
  }
  base::LogInfo("Created email: {}", address);
  return {};
}

Error DeleteMysqlDatabase(const std::string& name) {
  auto output = exec::RunCommand(kPleskTool, {"bin", "database", "--remove", name});
  if (!output) {
    const Error err = output.error();
    // The tool's wording is what separates this case from other failures. Should the text not
    // match, the caller gets the wrapped general error instead.
    if (err.Message().find("Specified database was not found") != std::string::npos) {
      return kErrDatabaseNotFound;
    }
    return base::WrapWithText(err, "deleteMysqlDatabase failed with " + err.Message());
  }
  if (!output->empty()) base::LogDebug("deleteMysqlDatabase output: {}", *output);
  return {};
}

Error CreateMysqlDatabaseForDomain(const std::string& domain, const std::string& name) {
  auto output = exec::RunCommand(
      kPleskTool, {"bin", "database", "--create", name, "-domain", domain, "-type", "mysql"});
  if (!output) {
    return base::WrapWithText(
        output.error(), "createMysqlDatabaseForDomain failed with " + output.error().Message());
  }
  if (!output->empty()) base::LogDebug("createMysqlDatabaseForDomain output: {}", *output);
  return {};
}

std::vector<std::string> CreateMysqlUserArgs(const std::string& database, const std::string& domain,
                                             const std::string& privileges,
                                             const std::string& login, std::int64_t database_id) {
  // The empty -passwd is filled from PSA_CRYPTED_PASSWORD, which CreateMysqlUserForDatabase sets.
  // The server is fixed, so the user is created on the local one at port 3306.
  std::vector<std::string> args = {"bin",
                                   "database",
                                   "--create-dbuser",
                                   login,
                                   "-passwd",
                                   "",
                                   "-passwd-type",
                                   "sym",
                                   "-server",
                                   "localhost:3306",
                                   "-domain",
                                   domain,
                                   "-set-privileges",
                                   privileges};
  // The id is just a switch and is not passed on: "wp" with id 12 gives "-database wp", while id 0
  // gives "-any-database" and leaves the name unused.
  if (database_id != 0) {
    args.insert(args.end(), {"-database", database});
  } else {
    args.push_back("-any-database");
  }
  return args;
}

Error CreateMysqlUserForDatabase(const std::string& database, const std::string& domain,
                                 const std::string& privileges, const std::string& login,
                                 const std::string& encrypted_password, std::int64_t database_id) {
  auto cmd = exec::Command(kPleskTool,
                           CreateMysqlUserArgs(database, domain, privileges, login, database_id));
  cmd->env = EnvironWith(*cmd, "PSA_CRYPTED_PASSWORD", encrypted_password);
  if (Error err = cmd->Run()) {
    return base::WrapWithText(err, "database user creation failed with " + err.Message());
  }
  return {};
}

Error DeleteMysqlUserForDatabase(const std::string& login) {
  auto output =
      exec::RunCommand(kPleskTool, {"bin", "database", "--remove-dbuser", login, "-type", "mysql"});
  if (!output) {
    const Error err = output.error();
    // The login is part of the expected text, so the message must be about this very user.
    if (err.Message().find("Database user '" + login + "' is not found") != std::string::npos) {
      return kErrDatabaseUserNotFound;
    }
    return base::WrapWithText(err, "deleteMysqlUserForDatabase failed with " + err.Message());
  }
  return {};
}

// Processes are handled one after another, so each stubborn one delays the next by up to
// term_attempts waits. Trouble with a single process is skipped or logged; an error comes back
// when lsof fails or prints a line that is not a number.
Error KillDanglingPleskProcesses(base::FileSystem& fs, const std::string& root,
                                 const std::string& dir, pid_t spared, int term_attempts) {
  // With -t lsof prints bare process ids, one a line, which is what Atoi below relies on.
  auto cmd = exec::Command("lsof", {"-t", dir});
  exec::LimitedBuffer out;
  exec::LimitedBuffer err_out;
  cmd->stdout_to = &out;
  cmd->stderr_to = &err_out;
  if (Error err = cmd->Run()) {
    // lsof ends with status 1 and says nothing when nothing holds the directory open.
    const auto* exit = base::As<exec::ExitError>(err);
    // Anything other than a silent status 1 is a real failure: lsof not starting, another status,
    // or text on either stream, such as the message for a path that does not exist.
    if (exit == nullptr || exit->exit_code != 1 || !base::TrimSpace(out.Bytes()).empty() ||
        !base::TrimSpace(err_out.Bytes()).empty()) {
      return exec::FormatCommandError(*cmd, err, base::TrimSpace(err_out.Bytes()),
                                      exec::kCommandFailedMessage);
    }
    return {};
  }
  for (std::string_view line : internal::ScanLines(out.Bytes())) {
    auto pid = base::Atoi(line);
    if (!pid) return pid.error();
    if (*pid == spared) {
      base::LogInfo("Skipping backup mysqld pid: {}", *pid);
      continue;
    }
    // The descriptor before the root: once taken, the id cannot pass to a newcomer, so a root
    // read while it still runs is its own and the signals reach no one else.
    auto process = core::ProcessHandle::Open(static_cast<pid_t>(*pid));
    // A process that cannot be opened is skipped; it may well have ended since lsof listed it.
    if (!process) continue;
    auto process_root = fs.ReadLink("/proc/" + std::to_string(*pid) + "/root");
    // Signal 0 delivers nothing and just tests that the process still exists. It has to follow the
    // link read, because it confirms that the link belonged to this process. `root` is compared as
    // text, so it must be spelled as the kernel reports it, without a trailing slash or symlink.
    if (!process_root || *process_root != root || process->Signal(0)) continue;
    bool ended = false;
    for (int attempt = 0; attempt < term_attempts && !ended; ++attempt) {
      base::LogDebug("killing pid: {}", *pid);
      // A failed SIGTERM counts as the end of this process, so neither further attempts nor
      // SIGKILL follow.
      if (Error err = process->Signal(SIGTERM)) {
        base::LogInfo("{}", err.Message());
        ended = true;
        break;
      }
      // Returns early once the process has gone, so a cooperative one does not cost the full
      // interval.
      ended = process->WaitExited(kKillInterval);
    }
    // With term_attempts 0 the loop is skipped and SIGKILL is sent at once. Its effect is not
    // awaited, so the process may still be vanishing when this function returns.
    if (!ended) {
      base::LogWarn("pid {} outlived {} SIGTERMs, sending SIGKILL", *pid, term_attempts);
      if (Error err = process->Signal(SIGKILL)) base::LogInfo("{}", err.Message());
    }
  }
  return {};
}

base::Result<std::map<std::string, std::string>> ParsePsaConf(base::FileSystem& fs,
                                                              const std::string& path) {
  auto text = base::ReadFile(fs, path);
  if (!text) return text.error();
  std::map<std::string, std::string> store;
  for (std::string_view line : internal::ScanLines(*text)) {
    // The empty check must come first, since front() is undefined on an empty view.
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> words = base::Fields(line);
    // Exactly two words are needed, so a value containing a blank is left out and not cut short.
    if (words.size() == 2) store[base::ToLower(words[0])] = std::string(words[1]);
  }
  return store;
}

Error ReadPleskConfig(base::FileSystem& fs, PsaConfig& config) {
  auto store = ParsePsaConf(fs, kPsaConf);
  if (!store) return store.error();
  // The names are in lower case because ParsePsaConf stores them so. A missing key is no error and
  // leaves the field as the caller set it.
  if (auto it = store->find("httpd_vhosts_d"); it != store->end()) config.VhostDir = it->second;
  if (auto it = store->find("plesk_mailnames_d"); it != store->end()) config.Maildirs = it->second;
  return {};
}

Error VerifyPlesk(base::FileSystem& fs) {
  for (const char* dir : kPleskDirs) {
    auto info = fs.Stat(dir);
    // One directory is enough. A failed Stat and a plain file both just move on to the next
    // candidate.
    if (info && info->IsDir()) {
      base::LogInfo("Plesk instance confirmed");
      return {};
    }
  }
  return base::NewError("neither plesk directory present");
}

}  // namespace agent::plesk
