#include "agents/plesk/plesk_restore_steps.h"

#include "agents/dbserver/recovery_phase_one.h"
#include "agents/dbserver/recovery_phase_two.h"
#include "agents/dbserver/server_start.h"
#include "agents/exec/run.h"
#include "agents/plesk/mailbox_restore.h"
#include "agents/plesk/native_backup.h"
#include "agents/restoreenv/file_recovery.h"

namespace agent::plesk {
namespace {

using base::ContextPtr;
using base::Error;

constexpr char kSwEnginePleskrun[] = "/usr/local/psa/bin/sw-engine-pleskrun";
constexpr char kMailUsageScript[] = "/usr/local/psa/admin/plib/DailyMaintainance/script.php";

class PleskRestoreSteps final : public RestoreSteps {
 public:
  PleskRestoreSteps(base::FileSystem& fs, RestoreConfig& config, core::DbConfig& backup,
                    ovra::EventLogger& events, DatabasePanel& panel)
      : fs_(fs), config_(config), backup_(backup), events_(events), panel_(panel) {}

  StepResult StartDatabase(const ContextPtr& ctx,
                           const dbserver::RequiredDatabases& needed) override {
    dbserver::StartResult r = dbserver::StartDatabase(ctx, events_, backup_, config_, needed);
    if (!r.err) server_pid_ = r.server.pid;
    return {r.ctx, r.err};
  }
  Error BackupCustomer(const Customer& customer, const std::string& archive) override {
    return plesk::BackupCustomer(fs_, config_.MountPoint, customer, archive, server_pid_);
  }
  Error RestoreCustomer(const Customer& customer, const std::string& archive) override {
    return plesk::RestoreCustomer(customer, archive);
  }
  Error BackupWebspaces(const std::string& archive,
                        const std::vector<std::string>& names) override {
    return plesk::BackupWebspaces(fs_, config_.MountPoint, archive, names, server_pid_);
  }
  Error RestoreWebspaces(const std::string& archive) override {
    return plesk::RestoreWebspaces(archive);
  }
  Error BackupDomains(const std::string& archive, const std::string& webspace) override {
    return plesk::BackupDomains(fs_, config_.MountPoint, archive, webspace, server_pid_);
  }
  Error RestoreDomain(const std::string& archive, const std::string& webspace,
                      const std::vector<std::string>& sites) override {
    return plesk::RestoreDomain(archive, webspace, sites);
  }
  Error RecalculateStatistics(const std::vector<std::string>& sites) override {
    return plesk::RecalculateStatistics(sites);
  }
  PhaseOneResult DatabasesPhaseOne(const ContextPtr& ctx, const RestoreWebSpace& selection,
                                   const WebSpace& webspace,
                                   const dbserver::RequiredDatabases& needed) override {
    const DatabaseRestoreContext run{&fs_, &config_, &backup_, &events_, &panel_, needed};
    return RecoverDatabasesPhaseOne(run, ctx, selection, webspace);
  }
  MailboxesResult RecoverMailboxes(const std::optional<std::vector<std::int32_t>>& ids,
                                   const WebSpace& webspace, std::int64_t domain_id,
                                   bool delete_emails) override {
    const MailboxRestoreContext run{config_.MountPoint, config_.psa.Maildirs, &events_};
    MailboxesRestored r = plesk::RecoverMailboxes(run, ids, webspace, domain_id, delete_emails);
    return {r.restored, r.err};
  }
  Error CopyFiles(const ContextPtr& ctx, const fscopy::Parameters& params) override {
    return restoreenv::RecoverFiles(ctx, fs_, config_, params, false);
  }
  Error UpdateMailUsage() override {
    auto output = exec::RunCommand(kSwEnginePleskrun, {kMailUsageScript, "-f", "MailUsage"});
    return output.error();
  }
  Error CloseBackup() override { return dbserver::CloseBackupDatabaseWrapped(backup_, events_); }
  Error PhaseTwo(const ContextPtr& ctx, const dbserver::TablesToCopy& tables) override {
    return dbserver::RecoverDatabasePhaseTwo(ctx, fs_, config_, tables);
  }

 private:
  base::FileSystem& fs_;
  RestoreConfig& config_;
  core::DbConfig& backup_;
  ovra::EventLogger& events_;
  DatabasePanel& panel_;
  // The private server's, once this object's start has it running: Plesk's backup tool inside
  // the mount talks to it.
  pid_t server_pid_ = 0;
};

}  // namespace

std::unique_ptr<RestoreSteps> NewPleskRestoreSteps(base::FileSystem& fs, RestoreConfig& config,
                                                   core::DbConfig& backup,
                                                   ovra::EventLogger& events,
                                                   DatabasePanel& panel) {
  return std::make_unique<PleskRestoreSteps>(fs, config, backup, events, panel);
}

}  // namespace agent::plesk
