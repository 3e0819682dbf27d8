/*
 * Drives the panel's command-line tools and turns their answers into typed results or errors. Most
 * functions build an argument list, run whmapi1, uapi or a panel script, and give the output to a
 * whm or uapi parser, so a failed run and an unusable reply both reach the caller as an error.
 * Databases of no account are handled with plain SQL through the caller's pool instead. Suspension
 * also moves a file aside and back around the script, with both names synced to disk.
 */
#include "agents/cpanel/panel_tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "agents/base/copy_contents.h"
#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/strconv.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/core/files/file_helpers.h"
#include "agents/exec/backend.h"
#include "agents/exec/run.h"

namespace agent::cpanel {

using base::Error;
using base::Result;

// CreateMysqlUser and DeleteMysqlDatabase return these fixed errors when the tool's text names
// exactly that condition, so a caller can treat it apart from other failures.
const Error kErrDatabaseNotExist = base::NewError("database does not exist");
const Error kErrMysqlUserExists = base::NewError("mysql user already exist");

namespace {

constexpr char kWhmapi[] = "whmapi1";
constexpr char kUapi[] = "uapi";
constexpr char kOutputJson[] = "--output=json";
constexpr char kSuspendedDir[] = "/var/cpanel/suspended";
constexpr char kMaskedPassword[] = "********";
constexpr char kProfilesFile[] = "/var/cpanel/mysql/remote_profiles/profiles.json";

// An empty directory gives the bare name, and a trailing slash is not doubled: "/tmp" and "/tmp/"
// with "web1" both give "/tmp/web1".
std::string JoinDirName(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Runs a tool with its streams apart ("Split"): standard error is logged at warning level with
// `prefix` whatever the outcome.
struct SplitRun {
  std::unique_ptr<exec::Cmd> cmd;
  exec::LimitedBuffer out;
  Error err;
};

std::unique_ptr<SplitRun> RunSplit(const std::string& program, std::vector<std::string> args,
                                   std::string_view prefix) {
  // The command keeps a pointer to the out buffer of this same object, so the object lives on the
  // heap, where its address stays the same when the result is handed to the caller.
  auto run = std::make_unique<SplitRun>();
  run->cmd = exec::Command(program, std::move(args));
  exec::LimitedBuffer err_out;
  run->cmd->stdout_to = &run->out;
  run->cmd->stderr_to = &err_out;
  run->err = run->cmd->Run();
  exec::LogCommandOutput(err_out, base::LogLevel::kWarning, prefix);
  return run;
}

// Runs a tool with its output combined ("Combined"); a failure becomes the command error with
// `context`. `masked_arg`, when set, is shown as asterisks in that error's command line.
Result<std::string> RunCombined(const std::string& program, std::vector<std::string> args,
                                std::string_view context, int masked_arg = -1) {
  auto cmd = exec::Command(program, std::move(args));
  std::string output;
  if (Error err = cmd->CombinedOutput(output)) {
    if (masked_arg >= 0) {
      // The command's own list starts with the program name, hence the + 1: masked_arg 5 reaches
      // element 6, and "password=abc" becomes "password=********". An argument without '=' is
      // replaced whole, since npos + 1 wraps to 0. The change comes after the run, so the tool
      // itself received the real value.
      std::string& arg = cmd->args[static_cast<std::size_t>(masked_arg) + 1];
      arg = arg.substr(0, arg.find('=') + 1) + kMaskedPassword;
    }
    return exec::FormatCommandError(*cmd, err, output, context);
  }
  return output;
}

// Only empty fields are filled, so what the server's configuration files say wins.
void FillCredentials(const whm::Mysql& profile, core::DatabaseServer& client) {
  // Each field is decided on its own, so the result can mix sources: a user from the configuration
  // file may end up with the password from the panel's profile.
  if (client.password.empty()) {
    base::LogDebug("no password found in config, using the one from the utility");
    client.password = profile.Password;
  }
  if (client.user.empty()) client.user = profile.User;
  if (client.host.empty()) client.host = profile.Host;
  if (client.port.empty()) client.port = profile.Port;
}

}  // namespace

Error MysqlServer(core::DatabaseServer& client) {
  auto out = exec::RunCommandLogStderr(kWhmapi, {"remote_mysql_read_profiles", kOutputJson});
  if (!out) return out.error();
  auto profile = whm::NewMySqlServer(*out);
  if (!profile) return profile.error();
  FillCredentials(*profile, client);
  return {};
}

// Has the same parameters as GetMysqlServerInformation, so either can be used where a function of
// that shape is wanted. The file system and the root are ignored, because the tool always reports
// on the running system.
Error WrappedMysqlServer(base::FileSystem&, const std::string&, core::DatabaseServer& client) {
  return MysqlServer(client);
}

// Reads the panel's profile file under `root` instead of running the tool, so it can also look
// into a file tree that is not the running system. The constant path starts with a slash and is
// simply appended, so an empty root means the system itself.
Error GetMysqlServerInformation(base::FileSystem& fs, const std::string& root,
                                core::DatabaseServer& client) {
  auto bytes = base::ReadFile(fs, root + kProfilesFile);
  if (!bytes) return bytes.error();
  auto profile = NewMySqlServer(*bytes);
  if (!profile) return profile.error();
  FillCredentials(*profile, client);
  return {};
}

Result<whm::Mysql> NewMySqlServer(std::string_view profiles) {
  auto decoded = whm::NewMysqlProfiles(profiles);
  if (!decoded) {
    return base::WrapWithText(decoded.error(), "unmarshall failed:" + decoded.error().Message());
  }
  // A profile must be both active and local: an active one for a remote host is passed over, as is
  // an inactive one for localhost. The first match in the collection's order wins.
  for (const auto& [name, profile] : *decoded) {
    if (profile.Active == 1 && profile.Host == "localhost") return profile;
  }
  return base::NewError("there is no active local mysql server");
}

namespace {

// What "getent group" answers for a key, asked in-process: a decimal key is a group id, any
// other a name. Empty when no such group is found or the lookup failed.
std::optional<gid_t> LookUpGroup(const std::string& key) {
  // strtoul reports trouble only by setting errno, so an old value has to be cleared first. The
  // key counts as an id only if the parse reached its end: "1001" is looked up by id, "web1" and
  // "12ab" by name.
  errno = 0;
  char* end = nullptr;
  const unsigned long number = std::strtoul(key.c_str(), &end, 10);
  const bool by_id = errno != EINVAL && !key.empty() && *end == '\0';
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, and the fixed size then serves as a start.
  // It is only a hint either way, which is why the loop below exists.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  group entry{};
  group* found = nullptr;
  int rc;
  while (true) {
    rc = by_id ? ::getgrgid_r(static_cast<gid_t>(number), &entry, buf.data(), buf.size(), &found)
               : ::getgrnam_r(key.c_str(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the group's entry, with its member list, did not fit. The buffer doubles and
    // the lookup is repeated until it fits or ends in another way.
    if (rc != ERANGE) break;
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) return std::nullopt;
  // The strings in entry point into buf and die with it; the id is a plain value and can be
  // returned.
  return entry.gr_gid;
}

// The id as getent prints it, read back as the callers always read it.
Result<int> GroupIDFromGetent(const std::string& group) {
  auto out = exec::RunCommand("getent", {"group", group});
  if (!out) return out.error();
  // A line such as "web1:x:1001:" has the id in its third field. The fields are views into the
  // tool's output, so that text must stay alive until the number is read. Newlines are trimmed for
  // the case where the id ends the line.
  const std::vector<std::string_view> fields = base::Split(*out, ':');
  if (fields.size() < 3) return base::NewError("getent faulty return");
  std::string_view gid = fields[2];
  while (!gid.empty() && gid.front() == '\n') gid.remove_prefix(1);
  while (!gid.empty() && gid.back() == '\n') gid.remove_suffix(1);
  return base::Atoi(gid);
}

}  // namespace

Result<int> GroupID(const std::string& group) {
  // Found in-process, which saves a process per account; anything else is left to getent
  // itself, so that a failure reads exactly as it always has.
  if (const auto gid = LookUpGroup(group)) {
    // gid_t is unsigned and reaches beyond int: 3000000000 is a possible id but cannot be
    // returned, so it takes the path below, where the conversion reports the failure.
    if (*gid <= static_cast<gid_t>(std::numeric_limits<int>::max())) return static_cast<int>(*gid);
    return base::Atoi(std::to_string(*gid));  // getent's answer would not fit either
  }
  return GroupIDFromGetent(group);
}

Error CreateSubDomain(const std::string& document_root, const std::string& domain,
                      const std::string& home_dir) {
  std::string relative = document_root;
  // The tool is given the document root relative to the home directory: "/home/web1/shop" under
  // "/home/web1" becomes "shop". The slash in the prefix matters, as without it "/home/web10/shop"
  // would match too. A path outside the home directory is passed on unchanged.
  if (const std::string prefix = home_dir + "/"; relative.starts_with(prefix)) {
    relative.erase(0, prefix.size());
  }
  auto out = exec::RunCommandLogStderr(
      kWhmapi, {"create_subdomain", "domain=" + domain, "document_root=" + relative, kOutputJson});
  if (!out) return out.error();
  // A clean exit does not settle the matter; the metadata in the tool's reply is checked as well.
  return whm::NewResponseMetadata(*out);
}

Error CreateAddonDomain(const std::string& account, const std::string& document_root,
                        const std::string& sub_domain, const std::string& domain,
                        const std::string& home_dir) {
  // The sub domain must exist first, because the parked domain below is attached to its virtual
  // host. One that is already controlled is accepted, so the call can be repeated after an earlier
  // attempt got only this far. The test relies on the wording of the tool's message.
  if (Error err = CreateSubDomain(document_root, sub_domain, home_dir);
      err && err.Message().find("already controls") == std::string::npos) {
    return err;
  }
  auto out = exec::RunCommandLogStderr(
      kWhmapi, {"create_parked_domain_for_user", "domain=" + domain, "username=" + account,
                "web_vhost_domain=" + sub_domain, kOutputJson});
  if (!out) return out.error();
  return whm::NewResponseMetadata(*out);
}

Result<std::map<std::string, std::vector<whm::DomainInfo>>> GetDomainInfo() {
  auto out = exec::RunCommandLogStderr(kWhmapi, {"get_domain_info", kOutputJson});
  if (!out) return out.error();
  return whm::NewDomainInfo(*out);
}

Result<uapi::ListDomainsData> ListDomains(const std::string& account) {
  auto run = RunSplit(kUapi, {"--user=" + account, "DomainInfo", "list_domains", kOutputJson},
                      "uapi list_domains stderr:");
  if (run->err) {
    // The returned error gets no context of its own here, so the command line is logged to show
    // which account's call failed.
    base::LogInfo("{}", run->cmd->String());
    return run->err;
  }
  return uapi::NewListDomainsData(run->out.String());
}

Result<std::vector<std::string>> ListAccountEmails(const std::string& account) {
  auto out = exec::RunCommandLogStderr(kWhmapi, {"list_pops_for", "user=" + account, kOutputJson});
  if (!out) return out.error();
  return whm::NewListPopsFor(*out);
}

Error CreateEmailAddress(const std::string& account, const std::string& address,
                         const std::string& quota, const std::string& password_hash) {
  const auto at = address.find('@');
  if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) {
    return base::NewError("malformed email");
  }
  auto run = RunSplit(kUapi,
                      {"--user=" + account, "Email", "add_pop", "email=" + address.substr(0, at),
                       "domain=" + address.substr(at + 1), "password_hash=" + password_hash,
                       "quota=" + quota, kOutputJson},
                      "createEmailAddress stderr: ");
  if (run->err) return base::Wrap(run->err, "createEmailAddress failed");
  return uapi::NewUapiResult(run->out.String());
}

Result<std::vector<whm::Account>> ListAccounts() {
  auto out = exec::RunCommandLogStderr(kWhmapi, {"listaccts", kOutputJson});
  if (!out) return out.error();
  return whm::NewAccounts(*out);
}

Result<whm::Account> GetAccountSummary(const std::string& account) {
  auto out = exec::RunCommandLogStderr(kWhmapi, {"accountsummary", "user=" + account, kOutputJson});
  if (!out) return out.error();
  return whm::NewAccountSummary(*out);
}

Result<std::vector<std::map<std::string, std::string>>> ListDatabases() {
  auto out = exec::RunCommandLogStderr(kWhmapi, {"list_databases", kOutputJson});
  if (!out) return base::Wrap(out.error(), "listDatabases failed to get list of databases");
  return whm::NewPayload(*out);
}

Error RevokeAccessToDatabase(const std::string& account, const std::string& db_user,
                             const std::string& database) {
  auto out = exec::RunCommand(kUapi, {"--user=" + account, "Mysql", "revoke_access_to_database",
                                      "user=" + db_user, "database=" + database, kOutputJson});
  if (!out) {
    return base::Wrap(out.error(),
                      "uapi revoke_access_to_database failed, check "
                      "/usr/local/cpanel/logs/error_log");
  }
  base::LogDebug("revokeAcess output: {}", *out);
  return {};
}

Error SetUserPrivilege(const std::string& account, const std::string& db_user,
                       const std::string& database, const std::string& privileges) {
  auto out = exec::RunCommand(
      kUapi, {"--user=" + account, "Mysql", "set_privileges_on_database", "user=" + db_user,
              "database=" + database, "privileges=" + privileges, kOutputJson});
  if (!out) {
    return base::Wrap(out.error(),
                      "uapi set_privileges_on_database failed, check "
                      "/usr/local/cpanel/logs/error_log");
  }
  base::LogDebug("setPriv output: {}", *out);
  return {};
}

Error CreateMysqlUser(const std::string& account, const std::string& db_user,
                      const std::string& password) {
  // The password is the sixth argument; it never reaches an error text or a log.
  auto out = RunCombined(kUapi,
                         {kOutputJson, "--user=" + account, "Mysql", "create_user",
                          "name=" + db_user, "password=" + password},
                         "uapi create_user failed", /*masked_arg=*/5);
  if (!out) return out.error();
  base::LogDebug("createMysqlUser output: {}", *out);
  // Looked for before the reply is parsed, because the parser would otherwise report an existing
  // user as just another failure.
  if (out->find("already exists") != std::string::npos) return kErrMysqlUserExists;
  return uapi::NewUapiResult(*out);
}

Error CreateMysqlDatabase(const std::string& account, const std::string& database,
                          core::SqlPool& pool) {
  // Without an account there is no panel user to act for, so the database is created directly with
  // SQL. IF NOT EXISTS makes an existing one count as success.
  if (account.empty()) {
    auto done = pool.Exec(base::Context::Background(),
                          "CREATE DATABASE IF NOT EXISTS " + QuoteIdentifier(database) +
                              " DEFAULT CHARACTER SET utf8 DEFAULT COLLATE utf8_general_ci");
    if (!done) return base::Wrap(done.error(), fmt::format("create database {} failed", database));
    return {};
  }
  auto out = exec::RunCommandLogStderr(
      kUapi, {kOutputJson, "--user=" + account, "Mysql", "create_database", "name=" + database});
  if (!out) {
    // The tool's error output is already part of the run's error.
    return base::WrapWithText(
        out.error(), fmt::format("uapi create_database {} failed: {} with output: ", database,
                                 out.error().Message()));
  }
  base::LogDebug("createMysqlDatabase output: {}", *out);
  return uapi::NewUapiResult(*out);
}

Error DeleteMysqlDatabase(const std::string& account, const std::string& database,
                          core::SqlPool& pool) {
  // The two ways differ for a database that is not there: the SQL form succeeds because of IF
  // EXISTS, while the panel form returns kErrDatabaseNotExist. Callers that serve both kinds must
  // accept either answer.
  if (account.empty()) {
    auto done = pool.Exec(base::Context::Background(),
                          "DROP DATABASE IF EXISTS " + QuoteIdentifier(database));
    if (!done) return base::Wrap(done.error(), fmt::format("drop database {} failed", database));
    return {};
  }
  auto out = RunCombined(
      kUapi, {kOutputJson, "--user=" + account, "Mysql", "delete_database", "name=" + database},
      "uapi delete_database failed");
  if (!out) return out.error();
  base::LogDebug("deleteMysqlDatabase output: {}", *out);
  if (out->find("does not control a MySQL database") != std::string::npos) {
    return kErrDatabaseNotExist;
  }
  return uapi::NewUapiResult(*out);
}

Error RefreshMaildirSize(const std::string& account) {
  // The mail server's index files are removed before the size files are generated anew; if the
  // removal fails, the second script is not started.
  auto removed = exec::RunCommand("/scripts/remove_dovecot_index_files", {"--user", account});
  if (!removed) return removed.error();
  auto cmd =
      exec::Command("/usr/local/cpanel/scripts/generate_maildirsize", {"--confirm", account});
  base::LogInfo("{}", cmd->String());
  std::string output;
  if (Error err = cmd->CombinedOutput(output)) {
    return exec::FormatCommandError(*cmd, err, output, "refresh maildir size failed");
  }
  return {};
}

namespace {

Error RunAccountScript(std::unique_ptr<exec::Cmd> cmd, std::string_view log_prefix,
                       std::string& output) {
  exec::LimitedBuffer out;
  cmd->stdout_to = &out;
  base::LogInfo("{}{}", log_prefix, cmd->String());
  Error err = cmd->Run();
  // Filled before the error is looked at, so the caller has the script's output after a failed run
  // too.
  output = out.String();
  if (err) return exec::FormatCommandError(*cmd, err, output, "failed");
  return {};
}

}  // namespace

Error Pkgacct(const std::string& root, std::vector<std::string> args, std::string& output) {
  auto cmd = exec::Command("/usr/local/cpanel/scripts/pkgacct", std::move(args));
  // The script runs with `root` as its root directory, so its own path and the paths in args are
  // resolved inside that tree, unlike Restorepkg, which works on the running system.
  cmd->sys_proc_attr.chroot = root;
  return RunAccountScript(std::move(cmd), "pkgacct command: ", output);
}

Error Restorepkg(std::vector<std::string> args, std::string& output) {
  return RunAccountScript(exec::Command("/usr/local/cpanel/scripts/restorepkg", std::move(args)),
                          "recoverAccount command: ", output);
}

Error DbIndex() {
  auto out = exec::RunCommand("/usr/local/cpanel/bin/dbindex");
  if (!out) return base::Wrap(out.error(), "dbIndexCmd failed");
  return {};
}

namespace {

// Puts a copy of the regular file `from`, with its mode and owner, in place of `to`.
Error CopyFileOver(base::FileSystem& fs, const std::string& from, const std::string& to) {
  auto info = fs.Lstat(from);
  if (!info) return info.error();
  // Lstat does not follow links, so a symbolic link is refused here; O_NOFOLLOW makes the open
  // fail if the name turns into a link after this check.
  if (!info->IsRegular()) return base::NewError(from + " is not a regular file");
  auto in = fs.OpenFile(from, O_RDONLY | O_NOFOLLOW, 0);
  if (!in) return in.error();
  base::ScopeExit close_in([&] { core::CloseFile(in->get()); });
  auto out = fs.CreateReplacement(to, info->Perm());
  if (!out) return out.error();
  if (Error err = base::CopyContents(**in, **out)) return err;
  close_in.Run();
  // The owner is set before the mode because changing the owner can clear the set-user-ID and
  // set-group-ID bits, which the fchmod below then restores.
  if (::fchown((*out)->Fd(), info->uid, info->gid) != 0) {
    return base::SystemError("fchown", to, errno);
  }
  if (::fchmod((*out)->Fd(), info->Perm()) != 0) return base::SystemError("fchmod", to, errno);
  // The source goes once this returns: the copy must be on the disk first.
  if (Error err = (*out)->Sync()) return err;
  return (*out)->Commit();
}

// Renames `from` to `to`, or, when they lie on different file systems (the temporary directory
// is often a mount of its own), copies the file and removes `from`. "rename(from, to) failed: "
// and the cause on failure.
Error MoveFile(base::FileSystem& fs, const std::string& from, const std::string& to) {
  Error err = fs.Rename(from, to);
  // Only EXDEV, the answer for two different file systems, leads to the copy; any other rename
  // error is kept and reported. In the copy case the source is removed only once the copy has
  // succeeded.
  if (const auto* code = base::As<base::Errno>(err); code != nullptr && code->code == EXDEV) {
    err = CopyFileOver(fs, from, to);
    if (!err) err = fs.Remove(from);
  }
  // Both names on disk: a power cut must not bring back the one the run went on without.
  for (const std::string& dir : {base::DirName(to), base::DirName(from)}) {
    // The syncs run only while nothing has failed, so the first error is the one reported. An
    // error here fails the move even though the file already has its new name.
    if (!err) err = base::SyncPath(fs, dir, O_RDONLY | O_DIRECTORY);
  }
  if (!err) return {};
  return base::WrapWithText(err, fmt::format("rename({}, {}) failed: {}", from, to, err.Message()));
}

}  // namespace

Error SuspendAccount(base::FileSystem& fs, const std::string& account, const std::string& tmp_dir) {
  const std::string suspension = JoinDirName(kSuspendedDir, account);
  const std::string kept = JoinDirName(tmp_dir, account);
  // The account must already have a suspension file. For web1 it moves from
  // /var/cpanel/suspended/web1 to web1 in tmp_dir; if that fails, suspendacct is not run at all.
  if (Error err = MoveFile(fs, suspension, kept)) return err;
  // The suspension file holds the reason: it goes back in place however suspendacct ends.
  auto out = RunCombined("/usr/local/cpanel/scripts/suspendacct", {"--force", account},
                         "suspendacct failed");
  if (out) base::LogDebug("suspendacct output: {}", *out);
  // The move replaces any file suspendacct has written under that name, so the original reason
  // stands.
  Error back = MoveFile(fs, kept, suspension);
  if (back) core::RemoveFile(fs, kept);
  // The script's failure takes precedence: a failed move back is then only logged. When the script
  // succeeded, the result of the move is the result of the whole call.
  if (!out) {
    if (back) base::LogWarn("{}", back.Message());
    return out.error();
  }
  return back;
}

// Finishes the second half of SuspendAccount when the suspension file is still in tmp_dir, which
// must be the directory used then. The result is true when a file was put back and false when none
// was kept, so calling it again is harmless; other lookup errors are returned as errors.
base::Result<bool> PutBackKeptSuspension(base::FileSystem& fs, const std::string& account,
                                         const std::string& tmp_dir) {
  const std::string kept = JoinDirName(tmp_dir, account);
  auto info = fs.Lstat(kept);
  if (!info) {
    if (base::Is(info.error(), base::kNotExist)) return false;
    return info.error();
  }
  if (!info->IsRegular()) return base::NewError(kept + " is not a regular file");
  if (Error err = MoveFile(fs, kept, JoinDirName(kSuspendedDir, account))) return err;
  return true;
}

Error UnsuspendAccount(const std::string& account) {
  auto out =
      RunCombined("/usr/local/cpanel/scripts/unsuspendacct", {account}, "unsuspendacct failed");
  if (!out) return out.error();
  base::LogDebug("unsuspendacct output: {}", *out);
  return {};
}

}  // namespace agent::cpanel
