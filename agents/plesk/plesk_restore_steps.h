#pragma once
// The real operations of a Plesk restore walk (restore_steps.h) over one run's state, one file a
// step: the customer through Plesk's tools (restore_account.cpp), webspaces
// (restore_webspaces.cpp), sites (restore_domains.cpp), the private database server with the first
// database pass and phase two (restore_databases.cpp), mailboxes (restore_mailboxes.cpp) and the
// file copy (restore_files.cpp). Single-threaded, as the walk that calls it.

#include <sys/types.h>

#include <memory>

#include "agents/base/file_system.h"
#include "agents/core/db/db.h"
#include "agents/ovra/event_logger.h"
#include "agents/ovra/held_events.h"
#include "agents/plesk/database_restore.h"
#include "agents/plesk/restore_operation.h"
#include "agents/plesk/restore_steps.h"

namespace agent::plesk {

class PleskRestoreSteps final : public RestoreSteps {
 public:
  // `fs`, `config`, `backup`, `events` and `panel` must outlive the steps.
  PleskRestoreSteps(base::FileSystem& fs, RestoreConfig& config, core::DbConfig* backup,
                    ovra::EventLogger& events, DatabasePanel& panel)
      : fs_(fs), config_(config), backup_(backup), events_(events), panel_(panel) {}

  StepResult StartDatabase(const base::ContextPtr& ctx,
                           const dbserver::RequiredDatabases& needed) override;
  base::Error BackupCustomer(const Customer& customer, const std::string& archive) override;
  base::Error RestoreCustomer(const Customer& customer, const std::string& archive) override;
  base::Error BackupWebspaces(const std::string& archive,
                              const std::vector<std::string>& names) override;
  base::Error RestoreWebspaces(const std::string& archive) override;
  base::Error BackupDomains(const std::string& archive, const std::string& webspace) override;
  base::Error RestoreDomain(const std::string& archive, const std::string& webspace,
                            const std::vector<std::string>& sites) override;
  base::Error RecalculateStatistics(const std::vector<std::string>& sites) override;
  FirstPassResult DatabasesFirstPass(const base::ContextPtr& ctx, const RestoreWebSpace& selection,
                                     const WebSpace& webspace,
                                     const dbserver::RequiredDatabases& needed) override;
  MailboxesResult RecoverMailboxes(const std::optional<std::vector<std::int32_t>>& ids,
                                   const WebSpace& webspace, std::int64_t domain_id,
                                   bool delete_emails) override;
  base::Error CopyFiles(const base::ContextPtr& ctx, const fscopy::Parameters& params) override;
  base::Error UpdateMailUsage() override;
  base::Error CloseBackup() override;
  base::Error PhaseTwo(const base::ContextPtr& ctx, const dbserver::TablesToCopy& tables) override;

 private:
  base::FileSystem& fs_;
  RestoreConfig& config_;
  core::DbConfig* backup_;  // null in a run that restores nothing
  ovra::EventLogger& events_;
  ovra::HeldEvents held_{events_};  // "restore_databases", until phase two ends
  DatabasePanel& panel_;
  // The private server's, once this object's start has it running: Plesk's backup tool inside
  // the mount talks to it.
  pid_t server_pid_ = 0;
};

// `fs`, `config`, `backup`, `events` and `panel` must outlive the result.
std::unique_ptr<RestoreSteps> NewPleskRestoreSteps(base::FileSystem& fs, RestoreConfig& config,
                                                   core::DbConfig* backup,
                                                   ovra::EventLogger& events, DatabasePanel& panel);

}  // namespace agent::plesk
