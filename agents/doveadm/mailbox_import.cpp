/*
 * Merges a backup mailbox into a live one by a fixed chain of doveadm runs, driven by
 * RecoverMailbox. The Dovecot version is read first because it decides how both mailbox locations
 * and the import arguments are written. The host's folders are listed before missing ones are
 * created, and that early list later decides what is deduplicated. A failing step ends the chain,
 * and what earlier steps changed on the host stays changed. Unreadable messages are the exception:
 * their paths travel back as the result.
 */
#include "agents/doveadm/mailbox_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "agents/base/log.h"
#include "agents/base/strings.h"
#include "agents/exec/backend.h"
#include "agents/exec/limited_buffer.h"
#include "agents/exec/run.h"

namespace agent::doveadm {

using base::Error;
using base::Result;

// DeduplicateMailbox returns this object unwrapped so that DeduplicateImportedMailboxes can
// recognise it and retry.
const Error kTemporaryFailure = base::NewError("doveadm migration failed temporarily");

namespace {

constexpr char kDoveadm[] = "doveadm";
constexpr int kExitAlreadyExists = 65;
constexpr int kImportExitTempFail = 75;
constexpr std::string_view kUnreadableMark = "zlib.read(";
constexpr std::string_view kUnreadableEnd = "): ";
const DovecotVersion kMailPathVersion{{2, 4, 0}};

// Gives -1 for an error without an exit status, which equals none of the statuses tested here.
int ExitCode(const Error& err) {
  const auto* exit = base::As<exec::ExitError>(err);
  return exit != nullptr ? exit->exit_code : -1;
}

// A doveadm run with its output captured together ("together") or each stream apart.
struct Run {
  std::unique_ptr<exec::Cmd> cmd;
  exec::LimitedBuffer out;
  exec::LimitedBuffer err_out;
  Error err;
};

// The command keeps the addresses of the buffers inside the Run, so the Run is made on the heap
// and does not move when it is returned. `apart` matters where standard output is parsed: a
// warning mixed into a listing would be taken for a folder name.
std::unique_ptr<Run> RunDoveadm(std::vector<std::string> args, bool apart) {
  auto run = std::make_unique<Run>();
  run->cmd = exec::Command(kDoveadm, std::move(args));
  run->cmd->stdout_to = &run->out;
  run->cmd->stderr_to = apart ? &run->err_out : &run->out;
  base::LogInfo("{}", run->cmd->String());
  run->err = run->cmd->Run();
  return run;
}

Error CommandError(const Run& run, std::string_view output, std::string_view context) {
  return exec::FormatCommandError(*run.cmd, run.err, output, context);
}

Result<DovecotVersion> GetDovecotVersion() {
  auto out = exec::RunCommand("dovecot", {"--version"});
  if (!out) {
    return base::WrapWithText(out.error(),
                              "failed to get dovecot version: " + out.error().Message());
  }
  const auto fields = base::Fields(*out);
  // The output must hold a second word after the version: "2.4.1 (abc)" gives "2.4.1", while
  // "2.4.1" alone is an error.
  if (fields.size() < 2) {
    return base::NewError("unexpected dovecot version output: " + *out);
  }
  base::LogInfo("Dovecot version: {}", fields[0]);
  return ParseDovecotVersion(fields[0]);
}

Result<std::string> ListMailboxes(const std::string& user, const std::string& location) {
  auto run = RunDoveadm({"-o", location, "mailbox", "list", "-u", user}, true);
  if (run->err) return CommandError(*run, run->err_out.Bytes(), "list mailboxes failed");
  return run->out.String();
}

Error ExpungeMailbox(const std::string& location, const std::string& user,
                     const std::string& folder) {
  auto run = RunDoveadm({"-o", location, "expunge", "-u", user, "mailbox", folder, "all"}, false);
  if (run->err) return CommandError(*run, run->out.Bytes(), "expunge failed");
  return {};
}

Error CreateMailbox(const std::string& location, const std::string& user, const std::string& folder,
                    const std::string& skipped) {
  auto run = RunDoveadm({"-o", location, "mailbox", "create", "-u", user, folder}, false);
  if (!run->err) return {};
  // FetchKeysAndExistingMailbox leaves the skipped folder out of the host's set, so it is created
  // here even if the host has it. Status 65 is therefore expected for that folder; for another one
  // it is an error.
  if (ExitCode(run->err) == kExitAlreadyExists && !skipped.empty() && folder == skipped) {
    base::LogInfo("createMailbox({}): mailbox already exists, ignoring", folder);
    return {};
  }
  return CommandError(*run, run->out.Bytes(), "create failed");
}

Error DeduplicateMailbox(const std::string& user, const std::string& folder) {
  auto run = RunDoveadm({"deduplicate", "-u", user, "mailbox", folder}, true);
  if (!run->err) return {};
  if (ExitCode(run->err) == kImportExitTempFail) return kTemporaryFailure;
  return CommandError(*run, run->err_out.Bytes(), "deduplicate failed");
}

// Lines of a listing, empty ones left out.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string_view raw : base::Lines(text)) {
    const std::string_view line = base::TrimCarriageReturn(raw);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

// The same names twice: the list keeps the order of the listing for deduplication, the set answers
// whether a backup folder already exists.
struct HostFolders {
  std::vector<std::string> list;
  std::set<std::string> set;
};

Result<HostFolders> FetchKeysAndExistingMailbox(const std::string& user,
                                                const std::string& location, bool expunge,
                                                const std::string& skipped) {
  auto listing = ListMailboxes(user, location);
  if (!listing) {
    return base::WrapWithText(listing.error(), fmt::format("host listMailboxes for {} failed: {}",
                                                           user, listing.error().Message()));
  }
  HostFolders folders;
  for (std::string& line : Lines(*listing)) {
    // Must stand before the expunge, or the skipped folder would lose its messages.
    if (!skipped.empty() && line == skipped) {
      base::LogInfo("This mailbox is of INBOX.mailbox_format format and was skipped: {}", line);
      continue;
    }
    if (expunge) {
      if (Error err = ExpungeMailbox(location, user, line)) {
        return base::Wrap(err, fmt::format("expungeMailbox({}) failed", line));
      }
    }
    // The set takes its copy first, because the next line moves the string away.
    folders.set.insert(line);
    folders.list.push_back(std::move(line));
  }
  return folders;
}

Error CreateMissingMailboxes(const std::string& user, const std::string& backup_location,
                             const std::string& host_location, const HostFolders& host,
                             const std::string& skipped) {
  auto listing = ListMailboxes(user, backup_location);
  if (!listing) {
    return base::Wrap(listing.error(), fmt::format("backup listMailboxes for {} failed", user));
  }
  for (const std::string& folder : Lines(*listing)) {
    // With host folders INBOX and Sent, and backup folders INBOX and Work, only Work is created.
    if (host.set.contains(folder)) continue;
    if (Error err = CreateMailbox(host_location, user, folder, skipped)) {
      return base::Wrap(err, "createMailbox failed");
    }
  }
  return {};
}

Result<std::vector<std::string>> ImportMailboxes(const std::string& user,
                                                 const MailboxRecoveryArguments& args,
                                                 const DovecotVersion& version,
                                                 const std::vector<std::string>& extra) {
  // The extra options go before the subcommand. For a maildir at /b, 2.4 gives "-o
  // mailbox_list_utf8=yes import -u USER -p mailbox_list_utf8=yes maildir:/b INBOX all", and an
  // older version gives "import -u USER maildir:/b:UTF-8 INBOX all".
  std::vector<std::string> argv = extra;
  argv.insert(argv.end(), {"import", "-u", user});
  std::string source = args.BackupFormat + ":" + args.BackupPath;
  if (version.UsesMailPath()) {
    argv.insert(argv.end(), {"-p", "mailbox_list_utf8=yes"});
  } else {
    source += ":UTF-8";
  }
  argv.insert(argv.end(), {source, "INBOX", "all"});
  auto run = RunDoveadm(std::move(argv), false);
  if (!run->err) return std::vector<std::string>();
  // Status 75 alone is a failure; it is tolerated only if the output also names an unreadable
  // file. Both streams share one buffer here, so the mark is found on either. The list may still
  // be empty if no complete path follows the mark.
  if (ExitCode(run->err) == kImportExitTempFail &&
      run->out.Bytes().find(kUnreadableMark) != std::string_view::npos) {
    auto paths = ParseUnreadableMailPaths(run->out.Bytes());
    base::LogWarn("doveadm import skipped {} unreadable message(s) for {}", paths.size(), user);
    return paths;
  }
  return base::Wrap(CommandError(*run, run->out.Bytes(), ""), "importMailboxes failed");
}

Error DeduplicateImportedMailboxes(const std::vector<std::string>& folders,
                                   const std::string& user) {
  for (const std::string& folder : folders) {
    Error err = DeduplicateMailbox(user, folder);
    // Repeats the command once and without a pause. A second status 75 leaves the error set and
    // ends the restore.
    if (base::Is(err, kTemporaryFailure)) {
      base::LogWarn(
          "doveadm deduplicate failed with exit code 75, retrying the same deduplicate command");
      err = DeduplicateMailbox(user, folder);
    }
    if (err) return base::Wrap(err, "deduplicateMailbox failed");
  }
  return {};
}

Error ForceResyncMailbox(const std::string& user) {
  auto run = RunDoveadm({"force-resync", "-u", user, "INBOX"}, false);
  if (run->err) {
    return base::Wrap(CommandError(*run, run->out.Bytes(), "doveadm force-resync failed"),
                      fmt::format("forceResyncMailbox({}) failed", user));
  }
  if (run->out.Len() > 0) base::LogInfo("doveadm force-resync out: {}", run->out.String());
  return {};
}

}  // namespace

bool DovecotVersion::UsesMailPath() const {
  // Missing parts count as 0, so 2.4 equals 2.4.0 and gives true. The first differing part
  // decides: 2.3.21 is already lower at the second part, whatever follows.
  const std::size_t n = std::max(parts.size(), kMailPathVersion.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int a = i < parts.size() ? parts[i] : 0;
    const int b = i < kMailPathVersion.parts.size() ? kMailPathVersion.parts[i] : 0;
    if (a != b) return a > b;
  }
  return true;
}

Result<DovecotVersion> ParseDovecotVersion(std::string_view text) {
  DovecotVersion v;
  for (const std::string_view part : base::Split(text, '.')) {
    // Nine digits at most keep the value within int, so std::stoi cannot throw. An empty part
    // rejects "2..4" and "2.4.", and the digit test rejects "2.4.0-rc1".
    if (part.empty() || part.size() > 9 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return base::NewError(fmt::format("Malformed version: {}", text));
    }
    v.parts.push_back(std::stoi(std::string(part)));
  }
  return v;
}

RecoveryOptions GenerateEmailRecoveryOpts(const MailboxRecoveryArguments& args,
                                          const DovecotVersion& version) {
  // With "mail_path=" the format is left out of both locations. The older form carries it together
  // with the UTF-8 marker, as in "mail_location=maildir:/b:UTF-8".
  if (version.UsesMailPath()) {
    return {"mail_path=" + args.HostPath,
            "mail_path=" + args.BackupPath,
            {"-o", "mailbox_list_utf8=yes"}};
  }
  return {"mail_location=" + args.HostFormat + ":" + args.HostPath + ":UTF-8",
          "mail_location=" + args.BackupFormat + ":" + args.BackupPath + ":UTF-8",
          {}};
}

// Paths keep the order of their first appearance. "zlib.read(/m/a): x" gives "/m/a", and a later
// repeat of it is dropped by the set.
std::vector<std::string> ParseUnreadableMailPaths(std::string_view output) {
  std::vector<std::string> paths;
  std::set<std::string, std::less<>> seen;
  std::size_t from = 0;
  while ((from = output.find(kUnreadableMark, from)) != std::string_view::npos) {
    const std::size_t start = from + kUnreadableMark.size();
    // The shortest run of at least one character (a line end is none) before "): ".
    const std::size_t end = output.find(kUnreadableEnd, start + 1);
    const std::size_t line_end = output.find('\n', start);
    // The closing text is missing or lies on a later line, so this mark yields no path. The search
    // resumes right behind the mark, which moves it forward and still finds further marks on the
    // same line.
    if (end == std::string_view::npos || (line_end != std::string_view::npos && line_end < end)) {
      from = start;
      continue;
    }
    const std::string_view path = output.substr(start, end - start);
    if (seen.insert(std::string(path)).second) paths.emplace_back(path);
    from = end + kUnreadableEnd.size();
  }
  return paths;
}

Result<std::vector<std::string>> RecoverMailbox(const std::string& host_path,
                                                const std::string& backup_path,
                                                const std::string& host_format,
                                                const std::string& backup_format,
                                                const std::string& user, const std::string& skipped,
                                                bool expunge) {
  // The values are assigned by position and all are strings, so a changed field order in the
  // struct would still compile and swap them silently.
  const MailboxRecoveryArguments args{host_path, backup_path, host_format, backup_format};
  auto version = GetDovecotVersion();
  if (!version) return version.error();
  const RecoveryOptions opts = GenerateEmailRecoveryOpts(args, *version);
  auto host = FetchKeysAndExistingMailbox(user, opts.host_location, expunge, skipped);
  if (!host) return host.error();
  if (Error err =
          CreateMissingMailboxes(user, opts.backup_location, opts.host_location, *host, skipped)) {
    return err;
  }
  auto unreadable = ImportMailboxes(user, args, *version, opts.import_options);
  if (!unreadable) return unreadable.error();
  // This list was taken before the missing folders were created, so folders new to the host are
  // not deduplicated, and neither is the skipped one.
  if (Error err = DeduplicateImportedMailboxes(host->list, user)) return err;
  if (Error err = ForceResyncMailbox(user)) return err;
  return unreadable;
}

}  // namespace agent::doveadm
