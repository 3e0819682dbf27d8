#pragma once
// The steps of a `quill-agent restore`, each over one entry of the request and the run's state:
// the whole account (restore_account.cpp), files (restore_files.cpp), mail filters
// (restore_filters.cpp), forwarders (restore_forwarders.cpp), domains (restore_domains.cpp),
// mailboxes (restore_mailboxes.cpp) and access logs (restore_access_logs.cpp); the databases go
// through DatabaseRecovery (database_restore.h). The driver (restore_operation.h) runs them in that
// order. Each step but the access logs' is recorded in the event log. Single-threaded; the copies
// start their own workers.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/cpanel/metadata.h"
#include "agents/cpanel/restore_request.h"
#include "agents/dbserver/isolated_data_dir.h"
#include "agents/fscopy/parameters.h"
#include "agents/ovra/event_logger.h"
#include "agents/restoreenv/restore_config.h"
#include "agents/restoreenv/restore_run.h"
#include "agents/restoreenv/run_record.h"

namespace agent::cpanel {

using restoreenv::kRestoreCategory;
inline constexpr std::int64_t kRestoreCode = 5001001000;
inline constexpr std::int64_t kReadMetadataCode = 5001001001;
inline constexpr std::int64_t kRestoreAccountCode = 5001001002;
inline constexpr std::int64_t kRestoreFilesCode = 5001001003;
inline constexpr std::int64_t kRestoreFiltersCode = 5001001004;
inline constexpr std::int64_t kRestoreForwardersCode = 5001001005;
inline constexpr std::int64_t kRestoreDomainsCode = 5001001006;
inline constexpr std::int64_t kRestoreDatabasesCode = 5001001007;
inline constexpr std::int64_t kRestoreMailboxesCode = 5001001008;

inline constexpr char kAccessLogDir[] = "/etc/apache2/logs/domlogs";
inline constexpr char kMailboxFormatSkipped[] = "INBOX.mailbox_format";

// The restore state of one run: the common settings and paths, and the request.
struct RestoreConfig : restoreenv::RestoreConfigBase {
  RestoreRequest parameters;
};

// Owner translation of an account whose ids differ between the backup and the host.
using OwnerMapping = std::optional<fscopy::UserGroupMapping>;

struct [[nodiscard]] ContextResult {
  base::ContextPtr ctx;  // the context later steps use (it may mark a started private server)
  base::Error err;
};

// The database passes of a restore, two in all. The first pass is the recovery's phase one
// (agents/dbserver/recovery_phase_one.h), run per entry: it may start the private server on the
// backup, loads each database beside the live one (agents/dbserver/staged_restore.h) and keeps
// what is copied at file level. Then the backup's connections are closed, and the second pass,
// `PhaseTwo`, is the recovery's phase two (recovery_phase_two.h), run once on the host for every
// entry.
class DatabaseRecovery {
 public:
  virtual ~DatabaseRecovery() = default;
  // `config` is the run's state (the driver's own), `needed` the databases the run requires.
  virtual ContextResult FirstPass(const base::ContextPtr& ctx, RestoreConfig& config,
                                  const dbserver::RequiredDatabases& needed, const std::string& key,
                                  const AccountParams& params, const Account& backup,
                                  const Account& host) = 0;
  virtual base::Error CloseBackup(RestoreConfig& config) = 0;
  virtual base::Error PhaseTwo(const base::ContextPtr& ctx, RestoreConfig& config) = 0;
};

class RestoreSteps {
 public:
  // `fs`, `events`, `databases` and `record` must outlive the steps. The run's `record` notes
  // each destination a copy takes from its owner; without one nothing is noted.
  RestoreSteps(base::FileSystem& fs, RestoreConfig config, ovra::EventLogger& events,
               DatabaseRecovery& databases, restoreenv::RunRecord* record = nullptr)
      : fs_(fs),
        config_(std::move(config)),
        events_(events),
        databases_(databases),
        record_(record) {}

  // The steps, in the order the driver runs them for an account.

  // A whole-account restore through the panel's package tools when no list is set (widening
  // `params` so the later steps bring the rest back); the account as the later steps see it on
  // the host.
  base::Result<Account> RecoverAccount(AccountParams& params, const Account& backup,
                                       const std::set<std::string>& host_users);
  base::Error BackupAccount(const Account& backup, const AccountParams& params, bool new_rsync);
  base::Error RestoreAccount(const Account& backup, const AccountParams& params,
                             const std::set<std::string>& host_users);

  base::Error RecoverFiles(const base::ContextPtr& ctx, const OptionalList& files,
                           const std::string& source, const std::string& destination,
                           const OwnerMapping& mapping, std::vector<std::string> exclude,
                           bool delete_files);
  base::Error RecoverFilters(const base::ContextPtr& ctx, const OptionalList& filters,
                             const Account& backup, const Account& host,
                             const OwnerMapping& mapping);
  base::Error RecoverForwarders(const base::ContextPtr& ctx, const OptionalList& forwarders,
                                const Account& backup, const OwnerMapping& mapping);
  base::Error RecoverDomains(const base::ContextPtr& ctx, const OptionalList& domains,
                             const Account& backup, const Account& host,
                             const OwnerMapping& mapping);
  base::Error RecoverMailboxes(const base::ContextPtr& ctx, const OptionalList& mailboxes,
                               const Account& backup, const Account& host, bool delete_emails,
                               const OwnerMapping& mapping);
  base::Error RecoverAccessLogs(const base::ContextPtr& ctx, const Account& backup,
                                const Account& host, const fscopy::UserGroupMapping& mapping,
                                const std::string& log_dir, bool delete_files);

  // Pieces of the mailbox step.
  struct MailboxPaths {
    std::string host_dir, backup_dir, host_format, backup_format;
  };
  base::Result<MailboxPaths> EmailPaths(const Account& backup, const Account& host,
                                        const std::string& entry);
  base::Result<std::string> GetEmailAccountPasswdHash(const Account& backup,
                                                      const std::string& address);
  base::Result<std::vector<std::string>> RestoreMailbox(
      const std::string& entry, const Account& backup, const Account& host, bool delete_emails,
      const std::set<std::string>& host_addresses,
      const std::map<std::string, EmailInfo>& backup_emails);
  base::Error RecoverUnreadableMail(const base::ContextPtr& ctx, const Account& backup,
                                    const Account& host, const std::vector<std::string>& paths,
                                    const OwnerMapping& mapping);

  const RestoreConfig& Config() const { return config_; }

 protected:
  base::FileSystem& fs_;
  RestoreConfig config_;
  ovra::EventLogger& events_;
  DatabaseRecovery& databases_;
  restoreenv::RunRecord* record_;

 private:
  // Whether the backup holds `home` as a directory.
  bool BackupHasDir(const std::string& home);
  base::Error AccountRestoreStep(AccountParams& params, const Account& backup,
                                 const std::set<std::string>& host_users);
};

// The host user's ids against the backup's: none when both are equal.
base::Result<OwnerMapping> UserGroupMapping(const Account& backup, const Account& host);

// After a whole-account restore, what the package left out, set to "every item" for the later
// steps: the home directory's files and domains, filters and forwarders when the host's rsync
// takes over the home (new_rsync), the mailboxes always, and the databases with their users.
void WidenRequest(AccountParams& params, const Account& backup, bool new_rsync);

// The dotted version of "rsync --version".
base::Result<std::string> RsyncVersion();
// Whether `version` parses and satisfies MinRsyncVersion().
bool CompareRsyncVersions(const std::string& version);

// The account renamed to `new_username` (only its name and home on the host), or unchanged.
base::Result<Account> UpdateAccountInfo(const Account& account, const std::string& new_username);

// The include and exclude lists (relative to the home directory) of a domain copy.
std::pair<std::vector<std::string>, std::vector<std::string>> PreparePaths(
    const Account& account, const std::vector<std::string>& domains,
    const std::vector<std::string>& failed);

// The include list of the filter copy for the chosen filters.
std::vector<std::string> FilterPaths(const Account& account, const std::vector<Filter>& filters);

// The format named by MAILBOX_FORMAT= in the backup's user file of `account`.
base::Result<std::string> GetMailboxFormatFromBackup(base::FileSystem& fs,
                                                     const std::string& mount_point,
                                                     const std::string& account);

// The paths below `prefix`, made relative to it; others are dropped with a warning.
std::vector<std::string> RebaseBackupMailPaths(const std::vector<std::string>& paths,
                                               const std::string& prefix);

}  // namespace agent::cpanel
