// The mailbox step of a Plesk restore (mailbox_restore.h), and Plesk's mail usage recounted after
// the walk when mailboxes came back.

#include "agents/exec/run.h"
#include "agents/plesk/mailbox_restore.h"
#include "agents/plesk/plesk_restore_steps.h"

namespace agent::plesk {
namespace {

constexpr char kSwEnginePleskrun[] = "/usr/local/psa/bin/sw-engine-pleskrun";
constexpr char kMailUsageScript[] = "/usr/local/psa/admin/plib/DailyMaintainance/script.php";

}  // namespace

RestoreSteps::MailboxesResult PleskRestoreSteps::RecoverMailboxes(
    const std::optional<std::vector<std::int32_t>>& ids, const WebSpace& webspace,
    std::int64_t domain_id, bool delete_emails) {
  const MailboxRestoreContext run{config_.MountPoint, config_.psa.Maildirs, &events_};
  MailboxesRestored r = plesk::RecoverMailboxes(run, ids, webspace, domain_id, delete_emails);
  return {r.restored, r.err};
}

base::Error PleskRestoreSteps::UpdateMailUsage() {
  auto output = exec::RunCommand(kSwEnginePleskrun, {kMailUsageScript, "-f", "MailUsage"});
  return output.error();
}

}  // namespace agent::plesk
