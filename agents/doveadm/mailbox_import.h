#pragma once
// Restoring one mailbox: the messages of its copy in a mounted backup are imported into the live
// mailbox on the host through Dovecot's "doveadm" (folders the host lacks are created first,
// the folders the host had are optionally emptied before and deduplicated after, and the INBOX
// is resynchronised at the end). Message files doveadm cannot read do not fail the restore:
// their paths are returned. Stateless; each call runs its tools one after the other on the
// caller's thread.

#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"

namespace agent::doveadm {

// Exit status 75 of a deduplication; tested by identity.
extern const base::Error kTemporaryFailure;  // "doveadm migration failed temporarily"

// Where one mailbox lives on the host and in the backup, and its formats ("maildir").
struct MailboxRecoveryArguments {
  std::string HostPath;
  std::string BackupPath;
  std::string HostFormat;
  std::string BackupFormat;
};

// A dotted version number as "dovecot --version" prints it.
struct DovecotVersion {
  std::vector<int> parts;
  // Whether the mail server takes "mail_path=" locations (2.4.0 and later).
  bool UsesMailPath() const;
};
// "Malformed version: %s" for anything but digits separated by single dots.
base::Result<DovecotVersion> ParseDovecotVersion(std::string_view text);

// The "-o" values naming the two mailboxes, and what the import adds for this version.
struct RecoveryOptions {
  std::string host_location;
  std::string backup_location;
  std::vector<std::string> import_options;
};
RecoveryOptions GenerateEmailRecoveryOpts(const MailboxRecoveryArguments& args,
                                          const DovecotVersion& version);

// The paths inside doveadm's output that match `zlib.read(<path>): `, each once.
std::vector<std::string> ParseUnreadableMailPaths(std::string_view output);

// Imports the backup mailbox of `user` into the host mailbox. `skipped` names a folder that is
// neither emptied nor deduplicated and whose creation may find it existing ("" matches none).
// `expunge` empties the host's folders before the import. Returns the unreadable message paths.
base::Result<std::vector<std::string>> RecoverMailbox(const std::string& host_path,
                                                      const std::string& backup_path,
                                                      const std::string& host_format,
                                                      const std::string& backup_format,
                                                      const std::string& user,
                                                      const std::string& skipped, bool expunge);

}  // namespace agent::doveadm
