#pragma once
// The operations a Plesk restore walk is made of, behind one interface so the walk does not
// depend on how they are carried out: the private database server, Plesk's own backup and
// restore tools, the database passes, the mailbox import and the file copy. The walk
// (restore_operation.h) calls them on its one thread; PleskRestoreSteps (plesk_restore_steps.h)
// is the real implementation.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/dbserver/isolated_data_dir.h"
#include "agents/dbserver/recovery_phase_two.h"
#include "agents/fscopy/parameters.h"
#include "agents/plesk/metadata.h"
#include "agents/plesk/restore_request.h"

namespace agent::plesk {

// The context later steps use: it carries the mark of a started private server.
struct [[nodiscard]] StepResult {
  base::ContextPtr ctx;
  base::Error err;
};

// The first database pass over one webspace: target database -> the tables phase two copies at file
// level.
using WebspaceTables = std::map<std::string, dbserver::DatabaseTables>;
struct [[nodiscard]] FirstPassResult {
  base::ContextPtr ctx;
  WebspaceTables tables;
  base::Error err;
};

class RestoreSteps {
 public:
  virtual ~RestoreSteps() = default;

  // Starts the backup's private database server, showing it `needed`, unless `ctx` carries the
  // mark already.
  virtual StepResult StartDatabase(const base::ContextPtr& ctx,
                                   const dbserver::RequiredDatabases& needed) = 0;

  // Plesk's backup tool inside the mounted backup, writing `archive`; the restore tool on the
  // host reading it.
  virtual base::Error BackupCustomer(const Customer& customer, const std::string& archive) = 0;
  virtual base::Error RestoreCustomer(const Customer& customer, const std::string& archive) = 0;
  virtual base::Error BackupWebspaces(const std::string& archive,
                                      const std::vector<std::string>& names) = 0;
  virtual base::Error RestoreWebspaces(const std::string& archive) = 0;
  virtual base::Error BackupDomains(const std::string& archive, const std::string& webspace) = 0;
  // Also has the sites' statistics recalculated.
  virtual base::Error RestoreDomain(const std::string& archive, const std::string& webspace,
                                    const std::vector<std::string>& sites) = 0;
  virtual base::Error RecalculateStatistics(const std::vector<std::string>& sites) = 0;

  // The first pass over the selected databases of `webspace` (nothing unless the selection wants
  // it); a private server it starts is shown `needed`.
  virtual FirstPassResult DatabasesFirstPass(const base::ContextPtr& ctx,
                                             const RestoreWebSpace& selection,
                                             const WebSpace& webspace,
                                             const dbserver::RequiredDatabases& needed) = 0;
  // The mailboxes `ids` (empty: all) of the site `domain_id`; how many were restored, also when
  // it fails after some.
  struct MailboxesResult {
    std::size_t restored = 0;
    base::Error err;
  };
  virtual MailboxesResult RecoverMailboxes(const std::optional<std::vector<std::int32_t>>& ids,
                                           const WebSpace& webspace, std::int64_t domain_id,
                                           bool delete_emails) = 0;
  // One file-tree copy out of the backup.
  virtual base::Error CopyFiles(const base::ContextPtr& ctx, const fscopy::Parameters& params) = 0;

  // After the walk: Plesk's mail usage recount, the backup server's connection closed, phase two.
  virtual base::Error UpdateMailUsage() = 0;
  virtual base::Error CloseBackup() = 0;
  virtual base::Error PhaseTwo(const base::ContextPtr& ctx,
                               const dbserver::TablesToCopy& tables) = 0;
};

}  // namespace agent::plesk
