// The database steps of a Plesk restore: the backup's private server started, the first pass over
// each webspace's databases, the backup's connection closed and phase two on the host.

#include "agents/dbserver/recovery_phase_two.h"
#include "agents/dbserver/server_start.h"
#include "agents/plesk/plesk_restore_steps.h"

namespace agent::plesk {

StepResult PleskRestoreSteps::StartDatabase(const base::ContextPtr& ctx,
                                            const dbserver::RequiredDatabases& needed) {
  if (backup_ == nullptr) return {ctx, base::NewError("the restore has no database handles")};
  dbserver::StartResult r = dbserver::StartDatabase(ctx, events_, *backup_, config_, needed);
  if (!r.err) server_pid_ = r.server.pid;
  return {r.ctx, r.err};
}

FirstPassResult PleskRestoreSteps::DatabasesFirstPass(const base::ContextPtr& ctx,
                                                      const RestoreWebSpace& selection,
                                                      const WebSpace& webspace,
                                                      const dbserver::RequiredDatabases& needed) {
  const DatabaseRestoreContext run{&fs_, &config_, backup_, &events_, &panel_, needed, &held_};
  return RecoverDatabasesFirstPass(run, ctx, selection, webspace);
}

base::Error PleskRestoreSteps::CloseBackup() {
  if (backup_ == nullptr) return {};
  return dbserver::CloseBackupDatabaseWrapped(*backup_, events_);
}

base::Error PleskRestoreSteps::PhaseTwo(const base::ContextPtr& ctx,
                                        const dbserver::TablesToCopy& tables) {
  // The databases are restored only now: their first pass's events end with this.
  base::Error err = dbserver::RecoverDatabasePhaseTwo(ctx, fs_, config_, tables);
  held_.Finish(err);
  return err;
}

}  // namespace agent::plesk
