// The files step of a restore, the owner mapping of an account and the host's rsync version.

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string_view>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/strconv.h"
#include "agents/base/strings.h"
#include "agents/cpanel/restore_steps.h"
#include "agents/exec/run.h"
#include "agents/restoreenv/file_recovery.h"

namespace agent::cpanel {
namespace {

using base::Error;
using base::NewError;

// Copies an account's files from the mounted backup, and supplies two things that restore steps
// rely on: the mapping from the backup's owner ids to the host's, and the rsync version found on
// the host. The mapping is built from the host's user database and stays unset when the ids
// already agree. A backup without the home directory makes the file copy a logged no-op.
struct HostUser {
  uid_t uid;
  gid_t gid;
};

base::Result<HostUser> LookupUser(const std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns its error code directly, and an unknown name is a zero return with a null
  // result. The strings in pw point into buf, so only the numeric ids are taken out.
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::SystemError("user: lookup username", name, rc);
  if (found == nullptr) return NewError("user: unknown user " + name);
  return HostUser{pw.pw_uid, pw.pw_gid};
}

}  // namespace

base::Result<OwnerMapping> UserGroupMapping(const Account& backup, const Account& host) {
  auto user = LookupUser(host.Name);
  if (!user) return user.error();
  const std::string uid = std::to_string(user->uid);
  const std::string gid = std::to_string(user->gid);
  // The backup's uid is text, so the comparison is made on strings. Equal ids need no mapping.
  if (uid == backup.Id && gid == std::to_string(backup.Gid)) return OwnerMapping();
  auto old_uid = base::Atoi(backup.Id);
  if (!old_uid) return old_uid.error();
  fscopy::UserGroupMapping m;
  // Slot 0 is the backup's id and slot 1 the host's: a backup owner 1001:1003 and a host user
  // 1005:1007 give Uid {1001, 1005} and Gid {1003, 1007}.
  m.Uid[0] = *old_uid;
  m.Uid[1] = static_cast<int>(user->uid);
  m.Gid[0] = backup.Gid;
  m.Gid[1] = static_cast<int>(user->gid);
  return OwnerMapping(m);
}

bool RestoreSteps::BackupHasDir(const std::string& home) {
  auto info = fs_.Stat(base::JoinPath({config_.MountPoint, home}));
  // Any Stat failure counts as "no directory", so callers skip their copy instead of failing.
  return info.ok() && info->IsDir();
}

Error RestoreSteps::RecoverFiles(const base::ContextPtr& ctx, const OptionalList& files,
                                 const std::string& source, const std::string& destination,
                                 const OwnerMapping& mapping, std::vector<std::string> exclude,
                                 bool delete_files) {
  // Unset means that files were not asked for; an empty list goes on to the copy and covers the
  // whole source.
  if (!files) return {};
  if (!BackupHasDir(source)) {
    base::LogWarn("Account with no backed up home dir: {}", source);
    return {};
  }
  base::LogInfo("File recovery start");
  Error err = events_.Wrap(kRestoreCategory, "restore_files", kRestoreFilesCode, [&] {
    const fscopy::Parameters params = fscopy::CreateParameters(
        source, destination, config_.MountPoint, *files, std::move(exclude), mapping,
        delete_files ? fscopy::Extras::kRemoved : fscopy::Extras::kKept);
    return restoreenv::RecoverFilesLocked(ctx, fs_, config_, params, record_);
  });
  if (err) return base::Wrap(err, "RecoverFiles failed");
  base::LogInfo("File recovery end");
  return {};
}

base::Result<std::string> RsyncVersion() {
  auto out = exec::RunCommand("rsync", {"--version"});
  if (!out) return out.error();
  // Three numeric parts are required, so in "rsync  version 3.1.2  protocol version 31" only
  // "version 3.1.2" matches, and its second field is the result.
  static const std::regex kVersion(R"(version\s+(\d+\.){2}\d+)");
  for (const std::string_view line : base::Lines(*out)) {
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(line.begin(), line.end(), m, kVersion)) {
      const std::string match = m.str(0);  // outlives the views Fields returns
      const auto fields = base::Fields(match);
      if (fields.size() >= 2) return std::string(fields[1]);
    }
  }
  return NewError("no version found in rsync --version output");
}

}  // namespace agent::cpanel
