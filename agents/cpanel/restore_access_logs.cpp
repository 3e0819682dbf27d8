// The access-log step of a restore: the account's logs copied under the host's name, and its
// "access-logs" link pointed at them.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/cpanel/restore_steps.h"
#include "agents/fscopy/file.h"
#include "agents/restoreenv/file_recovery.h"

namespace agent::cpanel {

using base::Error;

// Copies the account's logs out of the mounted backup into a directory named for the host account,
// then replaces the "access-logs" link in the host home and gives the link to the host owner. Each
// step runs only when the one before it succeeded. The log directory stays open throughout, and a
// failure to close it is logged without changing the result.
Error RestoreSteps::RecoverAccessLogs(const base::ContextPtr& ctx, const Account& backup,
                                      const Account& host, const fscopy::UserGroupMapping& mapping,
                                      const std::string& log_dir, bool delete_files) {
  auto dir = fscopy::File::Open(log_dir, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return dir.error();
  const std::string source = base::JoinPath({log_dir, backup.Name});
  const std::string destination = base::JoinPath({log_dir, host.Name});
  const fscopy::Parameters params =
      fscopy::CreateParameters(source, destination, config_.MountPoint, {}, {}, mapping,
                               delete_files ? fscopy::Extras::kRemoved : fscopy::Extras::kKept);
  Error err = restoreenv::RecoverFiles(ctx, fs_, config_, params);
  if (!err) {
    const std::string link = base::JoinPath({host.HomeDir, "access-logs"});
    err = (*dir)->RemoveAt(link);
    // A link that was never there counts as removed, so the new one can still be made.
    if (base::Is(err, base::kNotExist)) err = {};
    if (!err) err = (*dir)->SymlinkAt(destination, link);
    if (!err) {
      int rc;
      do {
        // lchown changes the link itself and not the directory behind it; slot 1 of the mapping
        // holds the host's ids.
        rc = ::lchown(link.c_str(), static_cast<uid_t>(mapping.Uid[1]),
                      static_cast<gid_t>(mapping.Gid[1]));
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) err = base::SystemError("lchown", link, errno);
    }
  }
  if (Error close_err = (*dir)->Close()) base::LogWarn("{}", close_err.Message());
  return err;
}

}  // namespace agent::cpanel
