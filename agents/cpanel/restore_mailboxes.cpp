// The mailbox step of a restore: addresses the host lacks are created from the backup's password
// hash, each mailbox is imported by doveadm, and the messages doveadm could not read are copied
// byte for byte.

#include <fcntl.h>

#include <climits>
#include <cstdlib>
#include <functional>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/core/files/file_helpers.h"
#include "agents/cpanel/panel_tools.h"
#include "agents/cpanel/restore_steps.h"
#include "agents/doveadm/mail_user.h"
#include "agents/doveadm/mailbox_import.h"
#include "agents/exec/run.h"
#include "agents/restoreenv/file_recovery.h"

namespace agent::cpanel {
namespace {

using base::Error;
using base::NewError;

// Looked up in the "mail" directory of a home, on the host and in the mounted backup alike.
constexpr char kMailboxFormatFile[] = "mailbox_format.cpanel";
// Removed from the front of a shadow's hash field, so a locked mailbox still yields its hash:
// "*LOCKED*$6$ab" becomes "$6$ab".
constexpr char kLockedPrefix[] = "*LOCKED*";
// Limit for one line in ScanLines: 65536 bytes pass, 65537 end the scan with an error.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr std::size_t kMaxFormatFileBytes = 4096;
constexpr std::size_t kMaxShadowBytes = 16 * 1024 * 1024;

// The mailbox format a home's override file names. The file is the account's own: a link, a FIFO
// or a large file there is ignored with a warning (its text would reach doveadm's arguments), and
// the format comes from the account's settings as when there is no file.
base::Result<std::string> ReadFormatOverride(base::FileSystem& fs, const std::string& path) {
  // The error is returned in each failing case, so EmailPaths takes its fallback whether the file
  // is absent, too large or of the wrong kind. Absence is the normal case and stays out of the
  // warnings.
  auto format = base::ReadTenantFile(fs, path, kMaxFormatFileBytes);
  if (!format && !base::Is(format.error(), base::kNotExist)) {
    base::LogWarn("ignoring mailbox format override file: {}", format.error().Message());
  }
  return format;
}

// Calls `line` for each line of `content` until it returns true; a line longer than
// kMaxLineBytes fails the scan.
Error ScanLines(const base::Result<std::string>& content,
                const std::function<bool(std::string_view)>& line) {
  // The read's result is handed in unopened, so a failed read and a failed scan reach the caller
  // through the same return value.
  if (!content) return content.error();
  for (std::string_view one : base::Lines(*content)) {
    // Checked before the callback sees the line. Lines after the one that ended the scan are not
    // looked at, so an overlong line there does no harm.
    if (one.size() > kMaxLineBytes) return NewError("bufio.Scanner: token too long");
    if (line(one)) return {};
  }
  return {};
}

// An entry without '@' counts as the main mailbox even when it matches neither account name. Both
// names are accepted because RecoverMailboxes may already have replaced the backup's name by the
// host's.
bool IsMainMailbox(const std::string& entry, const Account& backup, const Account& host) {
  return entry.find('@') == std::string::npos || entry == backup.Name || entry == host.Name;
}

std::string MailDir(const std::string& home, const std::string& entry, bool main) {
  if (main) return base::JoinPath({home, "mail"});
  const auto at = entry.find('@');
  return base::JoinPath({home, "mail", entry.substr(at + 1), entry.substr(0, at)});
}

// Hands the backup's mail directory to the host user while doveadm reads it; the function gives
// it back.
base::Result<std::function<void()>> ChownBackupMailDir(const fscopy::UserGroupMapping& m,
                                                       const std::string& dir) {
  // In the mapping, index 1 holds the host's ids and index 0 the backup's.
  auto out = exec::RunCommand("chown", {"-R", fmt::format("{}:{}", m.Uid[1], m.Gid[1]), dir});
  if (!out) return out.error();
  base::LogDebug("Changed ownership of mail directory: {} to {}", dir,
                 fmt::format("{}:{}", m.Uid[1], m.Gid[1]));
  // The mapping and the path are captured by copy, since the function runs after this call has
  // returned. It runs from a scope exit and has no way to return an error, so a failing chown is
  // only logged.
  return std::function<void()>([m, dir] {
    auto back = exec::RunCommand("chown", {"-R", fmt::format("{}:{}", m.Uid[0], m.Gid[0]), dir});
    if (!back)
      base::LogWarn("Failed to change ownership of mail directory: {}", back.error().Message());
    base::LogDebug("Reverted ownership of mail directory: {}", dir);
  });
}

}  // namespace

base::Result<std::string> GetMailboxFormatFromBackup(base::FileSystem& fs,
                                                     const std::string& mount_point,
                                                     const std::string& account) {
  const std::string path = base::JoinPath({mount_point, "/var/cpanel/users", account});
  // Opened once just to give a missing or unreadable file its own "open" message; the content is
  // read separately by path below.
  auto file = fs.OpenFile(path, O_RDONLY, 0);
  if (!file)
    return base::WrapWithText(file.error(), "open " + path + ": " + file.error().Message());
  core::CloseFile(file->get());
  std::optional<std::string> format;
  Error err = ScanLines(base::ReadFile(fs, path), [&](std::string_view line) {
    if (!line.starts_with("MAILBOX_FORMAT=")) return false;
    // A line with a second '=' is passed over and the scan goes on. "MAILBOX_FORMAT=maildir" gives
    // "maildir", while "MAILBOX_FORMAT=a=b" gives nothing.
    if (std::count(line.begin(), line.end(), '=') != 1) return false;
    format = std::string(base::TrimSpace(line.substr(line.find('=') + 1)));
    return true;
  });
  if (err) return base::WrapWithText(err, "scan " + path + ": " + err.Message());
  // The optional tells a missing key from an empty value: "MAILBOX_FORMAT=" succeeds with an empty
  // string, and only a file without a fitting line fails.
  if (!format) return NewError("MAILBOX_FORMAT not found in " + path);
  return *format;
}

// Turns the absolute paths doveadm reported into paths relative to the home, keeping their order.
// With prefix "/mnt/b/home/alice/", "/mnt/b/home/alice/mail/cur/1" becomes "mail/cur/1". A path
// elsewhere is dropped with a warning and does not fail the step.
std::vector<std::string> RebaseBackupMailPaths(const std::vector<std::string>& paths,
                                               const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (p.starts_with(prefix)) {
      out.push_back(p.substr(prefix.size()));
    } else {
      base::LogWarn("unreadable mail {} is not under {}; not copied", p, prefix);
    }
  }
  return out;
}

Error RestoreSteps::RecoverMailboxes(const base::ContextPtr& ctx, const OptionalList& mailboxes,
                                     const Account& backup, const Account& host, bool delete_emails,
                                     const OwnerMapping& mapping) {
  // No list means that mailboxes were not asked for; an empty list is a different request and is
  // widened below.
  if (!mailboxes) return {};
  if (!BackupHasDir(backup.HomeDir)) {
    base::LogWarn("Mailbox recovery of account with no backed up home dir: {}", backup.Name);
    return {};
  }
  return events_.Wrap(kRestoreCategory, "restore_mailboxes", kRestoreMailboxesCode, [&]() -> Error {
    base::LogInfo("Mailbox recovery start");
    std::vector<std::string> entries = *mailboxes;
    // An empty list stands for the addresses in the backup's metadata.
    if (entries.empty()) {
      for (const EmailInfo& e : backup.Emails) entries.push_back(e.Email);
    }
    base::LogDebug("emails to recover: {}", base::FormatList(entries));
    std::function<void()> give_back;
    // Declared after `give_back`, so it is destroyed first and can still call it. It covers the
    // early returns as well as the normal end, and does nothing while `give_back` is unset, as it
    // is without a mapping.
    base::ScopeExit run_give_back([&] {
      if (give_back) give_back();
    });
    if (mapping) {
      auto back = ChownBackupMailDir(*mapping,
                                     base::JoinPath({config_.MountPoint, backup.HomeDir, "mail"}));
      if (!back) return back.error();
      give_back = std::move(*back);
    }
    auto listed = ListAccountEmails(host.Name);
    if (!listed) return NewError("listAccountEmails(" + host.Name + ") failed");
    const std::set<std::string> host_addresses(listed->begin(), listed->end());
    std::map<std::string, EmailInfo> by_address;
    // Keyed by full address for the quota lookup in RestoreMailbox; if an address occurs twice,
    // the later entry wins.
    for (const EmailInfo& e : backup.Emails) by_address[e.Email] = e;
    base::LogDebug("hostEmailsSet: {}", base::FormatList(host_addresses));

    std::vector<std::string> unreadable;
    for (std::string entry : entries) {
      // The main mailbox goes by the account's name, which may differ on the host: when "alice" is
      // restored into "bob", the entry "alice" is handled as "bob" from here on. That is why
      // `entry` is a copy.
      if (entry == backup.Name) entry = host.Name;
      if (mapping) {
        if (Error err = doveadm::FlushCache(entry)) return err;
      }
      auto paths = RestoreMailbox(entry, backup, host, delete_emails, host_addresses, by_address);
      if (!paths) return paths.error();
      // Collected over the mailboxes so that one copy run after the loop handles them together.
      unreadable.insert(unreadable.end(), paths->begin(), paths->end());
    }
    if (Error err = RecoverUnreadableMail(ctx, backup, host, unreadable, mapping)) return err;
    base::LogInfo("Mailbox recovery complete");
    return {};
  });
}

// Restores one entry: creates the address if the host lacks it, works out both directories and
// formats, then imports. The result lists messages that could not be read and is empty when there
// were none or the mailbox was skipped; an error ends the whole mailbox step.
base::Result<std::vector<std::string>> RestoreSteps::RestoreMailbox(
    const std::string& entry, const Account& backup, const Account& host, bool delete_emails,
    const std::set<std::string>& host_addresses,
    const std::map<std::string, EmailInfo>& backup_emails) {
  // The main mailbox belongs to the account itself and is not in need of creation, so its absence
  // from the address list is no reason to create it.
  if (entry != backup.Name && entry != host.Name && !host_addresses.contains(entry)) {
    const auto info = backup_emails.find(entry);
    // The metadata's quota is divided by 1024 for the creation call. An address named in the
    // request but absent from the metadata gets "0".
    const std::string quota =
        info == backup_emails.end() ? "0" : std::to_string(info->second.Quota / 1024);
    auto hash = GetEmailAccountPasswdHash(backup, entry);
    if (!hash) {
      return base::WrapWithText(hash.error(), "getEmailAccountPasswdHash(" + entry +
                                                  ") failed: " + hash.error().Message());
    }
    // Without a usable hash the address is skipped with a warning and the other mailboxes go on,
    // whereas a failed lookup above is an error. An entry that was only "*LOCKED*" arrives here
    // empty, and "!!" fails the "$" test.
    if (hash->empty() || !hash->starts_with("$")) {
      base::LogWarn("mailbox {}: backup shadow holds no usable password hash; skipping", entry);
      return std::vector<std::string>();
    }
    if (Error err = CreateEmailAddress(host.Name, entry, quota, *hash)) {
      return base::WrapWithText(err, "createEmailAddress(" + entry + ") failed: " + err.Message());
    }
  }
  auto paths = EmailPaths(backup, host, entry);
  if (!paths) return base::Wrap(paths.error(), "emailPaths failed");
  // Host before backup, in the directories and in the formats; swapping a pair would reverse the
  // import or misread the mail.
  auto unreadable =
      doveadm::RecoverMailbox(paths->host_dir, paths->backup_dir, paths->host_format,
                              paths->backup_format, entry, kMailboxFormatSkipped, delete_emails);
  if (!unreadable) {
    return base::WrapWithText(unreadable.error(), "recoverMailbox(" + entry +
                                                      ") failed: " + unreadable.error().Message());
  }
  // Called with the account's name, not the entry, after each import; a failure here fails the
  // mailbox.
  if (Error err = RefreshMaildirSize(host.Name)) return err;
  return unreadable;
}

// Finds where an entry's mail lies on each side and in which format. The format is settled per
// side: the home's override file first, then the account's own settings. Only a failure of the
// settings is returned as an error.
base::Result<RestoreSteps::MailboxPaths> RestoreSteps::EmailPaths(const Account& backup,
                                                                  const Account& host,
                                                                  const std::string& entry) {
  base::LogInfo("Restoring email {}", entry);
  const bool main = IsMainMailbox(entry, backup, host);
  MailboxPaths p;
  p.host_dir = MailDir(host.HomeDir, entry, main);
  // Only the backup side gets the mount point in front: for a backup at "/mnt/b" this gives
  // "/mnt/b/home/alice/mail/alice.test/info".
  p.backup_dir = base::JoinPath({config_.MountPoint, MailDir(backup.HomeDir, entry, main)});
  const std::string host_file = base::JoinPath({host.HomeDir, "mail", kMailboxFormatFile});
  if (auto format = ReadFormatOverride(fs_, host_file)) {
    p.host_format = *format;
  } else {
    base::LogDebug("host mailbox format override file {} not found, getting from user settings",
                   host_file);
    // The panel is asked only when no override could be read.
    auto summary = GetAccountSummary(host.Name);
    if (!summary) return summary.error();
    p.host_format = summary->MailboxFormat;
  }
  const std::string backup_file =
      base::JoinPath({config_.MountPoint, backup.HomeDir, "mail", kMailboxFormatFile});
  if (auto format = ReadFormatOverride(fs_, backup_file)) {
    p.backup_format = *format;
  } else {
    base::LogDebug("backup mailbox format override file {} not found, getting from user settings",
                   backup_file);
    // The panel knows nothing of the backup's settings, so the backup's own users file is read,
    // under the backup's account name.
    auto format_from_user = GetMailboxFormatFromBackup(fs_, config_.MountPoint, backup.Name);
    if (!format_from_user) return format_from_user.error();
    p.backup_format = *format_from_user;
  }
  return p;
}

// Looks up the password hash of one address in the backup: splits the address, resolves its
// domain's shadow file, keeps the path inside the backup and takes the first line for the local
// part. The hash may come back empty; RestoreMailbox decides what is usable.
base::Result<std::string> RestoreSteps::GetEmailAccountPasswdHash(const Account& backup,
                                                                  const std::string& address) {
  const auto at = address.find('@');
  // Exactly one '@' is accepted, so "a@b@c" is refused and the split below is unambiguous.
  if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) {
    return NewError("email " + address + " must have proper format");
  }
  const std::string local = address.substr(0, at);
  const std::string domain = address.substr(at + 1);
  // The address's own domain: addon and sub-domain addresses keep their shadow there.
  const std::string shadow =
      base::JoinPath({config_.MountPoint, backup.HomeDir, "/etc/", domain, "shadow"});
  char resolved_buf[PATH_MAX];
  // Links are followed here from the host's root, not the backup's, so an absolute link inside the
  // backup resolves to a host path. The file has to exist, or the call fails.
  if (::realpath(shadow.c_str(), resolved_buf) == nullptr) {
    return base::SystemError("lstat", shadow, errno);
  }
  const std::string resolved = resolved_buf;
  // Tested on the resolved path before the mount point is put in front, so a link to either the
  // host's or the backup's system password file is refused.
  if (resolved == "/etc/shadow" ||
      resolved == base::JoinPath({config_.MountPoint, "/etc/shadow"})) {
    return NewError("srcFilePath evaluates to /etc/shadow");
  }
  std::string path = resolved;
  // Whole components: a link to /mnt/bc/... from a backup mounted at /mnt/b leaves the backup.
  const std::string mount_point = base::CleanPath(config_.MountPoint);
  if (resolved != mount_point && !resolved.starts_with(mount_point + "/")) {
    // An absolute link was written for the system that was backed up.
    // "/home2/alice/etc/alice.test/shadow" is therefore read below the mount point, as
    // "/mnt/b/home2/alice/etc/alice.test/shadow".
    path = base::JoinPath({config_.MountPoint, resolved});
    base::LogInfo("evaluated backupShadowFile: {}", path);
  }
  // The shadow lies in the account's home: a FIFO or a device planted there (the restore binds
  // the host's /dev into the backup) must neither hang the restore nor fill its memory.
  std::optional<std::string> hash;
  const auto content = base::ReadTenantFile(fs_, path, kMaxShadowBytes);
  Error err = ScanLines(content, [&](std::string_view line) {
    const std::vector<std::string_view> fields = base::Split(line, ':', 3);
    // For local part "info", the line "info:$6$ab:19000" matches and gives "$6$ab". Lines without
    // a second field are passed over.
    if (fields.size() < 2 || fields[0] != local) return false;
    std::string_view h = fields[1];
    if (h.starts_with(kLockedPrefix)) h.remove_prefix(std::string_view(kLockedPrefix).size());
    hash = std::string(h);
    return true;
  });
  if (err) return base::WrapWithText(err, "scan " + path + ": " + err.Message());
  if (!hash) return NewError("no shadow entry for mailbox " + base::Quote(local) + " in " + path);
  return *hash;
}

Error RestoreSteps::RecoverUnreadableMail(const base::ContextPtr& ctx, const Account& backup,
                                          const Account& host,
                                          const std::vector<std::string>& paths,
                                          const OwnerMapping& mapping) {
  // The trailing slash keeps a neighbour such as "/home/alice2" from matching "/home/alice" and
  // leaves the remainders without a leading slash.
  const std::string prefix = base::JoinPath({config_.MountPoint, backup.HomeDir}) + "/";
  std::vector<std::string> relative = RebaseBackupMailPaths(paths, prefix);
  // Also reached when each path was dropped by the rebase. It must end here, because an empty file
  // list elsewhere in the restore asks for the whole home.
  if (relative.empty()) return {};
  base::LogInfo("copying {} unreadable message(s) byte-for-byte to preserve them", relative.size());
  const fscopy::Parameters params =
      fscopy::CreateParameters(backup.HomeDir, host.HomeDir, config_.MountPoint,
                               std::move(relative), {}, mapping, fscopy::Extras::kKept);
  return restoreenv::RecoverFilesLocked(ctx, fs_, config_, params, record_);
}

}  // namespace agent::cpanel
