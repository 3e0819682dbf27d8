// The forwarder step of a restore: a tree copy of the selected domains' alias files out of the
// mounted backup, as a mirror.

#include "agents/base/log.h"
#include "agents/base/text_format.h"
#include "agents/cpanel/restore_steps.h"
#include "agents/restoreenv/file_recovery.h"

namespace agent::cpanel {

using base::Error;

// Mirrors the mail alias files of the selected domains from the backup's /etc into the host's. An
// empty selection stands for the main domain and its sub-domains, and an unset one skips the step.
// No home directory is checked, since these files live outside it.
Error RestoreSteps::RecoverForwarders(const base::ContextPtr& ctx, const OptionalList& forwarders,
                                      const Account& backup, const OwnerMapping& mapping) {
  if (!forwarders) return {};
  return events_.Wrap(
      kRestoreCategory, "restore_mail_forwarders", kRestoreForwardersCode, [&]() -> Error {
        base::LogInfo("Forwarder recovery start");
        std::vector<std::string> domains = *forwarders;
        if (domains.empty()) {
          domains.push_back(backup.Domain);
          domains.insert(domains.end(), backup.SubDomains.begin(), backup.SubDomains.end());
        }
        std::vector<std::string> include;
        for (const std::string& domain : domains) {
          // Two files are named for each domain: example.com gives valiases/example.com and
          // vdomainaliases/example.com.
          include.push_back("valiases/" + domain);
          include.push_back("vdomainaliases/" + domain);
        }
        base::LogDebug("forwardersPaths: {}", base::FormatList(include));
        // Source and destination are the same path, and the mount point tells them apart. The
        // include list matters here, because /etc/ is shared by the whole host and the copy
        // deletes extras.
        const fscopy::Parameters params =
            fscopy::CreateParameters("/etc/", "/etc/", config_.MountPoint, std::move(include), {},
                                     mapping, fscopy::Extras::kRemoved);
        if (Error err = restoreenv::RecoverFiles(ctx, fs_, config_, params)) return err;
        base::LogInfo("Forwarder recovery end");
        return {};
      });
}

}  // namespace agent::cpanel
