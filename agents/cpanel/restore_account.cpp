// The whole-account step of a restore: pkgacct inside the mounted backup, restorepkg on the host.

#include "agents/base/log.h"
#include "agents/base/one_file_system.h"
#include "agents/base/path.h"
#include "agents/base/strings.h"
#include "agents/core/config/version.h"
#include "agents/core/files/file_helpers.h"
#include "agents/cpanel/account_collection.h"
#include "agents/cpanel/panel_tools.h"
#include "agents/cpanel/quill_command.h"
#include "agents/cpanel/restore_steps.h"
#include "agents/restoreenv/run_record.h"

namespace agent::cpanel {
namespace {

using base::Error;

// Rebuilds a whole account on the host by packing it with pkgacct and unpacking the archive with
// restorepkg, unless the request already lists single items. The suspension state is read before
// the tools run and applied again after them. A successful run widens the request in place, so
// that what the archive left out is asked of the later steps. The account handed back carries the
// name and home directory used on the host.
constexpr char kSuspendedAccountsDir[] = "/var/cpanel/suspended";
constexpr mode_t kAccountBackupDirMode = 0751;

// The host account a whole-account restore makes or refills: the new name when one is asked
// for. The backup's own name may belong to another live account there, which this restore never
// touches.
const std::string& HostAccountName(const Account& backup, const AccountParams& params) {
  return params.NewUsername.empty() ? backup.Name : params.NewUsername;
}

// Where a suspension file waits while suspendacct runs: a directory of the runs' state, root's
// alone and kept across reboots, where the next run finds one that a run killed or cut off
// meanwhile left.
std::string KeptSuspensionsDir(const restoreenv::RestoreConfigBase& config) {
  return base::JoinPath({config.RunStateDir, "suspended"});
}

}  // namespace

// An empty string stands for a version that could not be read. It counts as too old, as does one
// that does not parse, and the home directory then travels in the archive.
bool CompareRsyncVersions(const std::string& version) {
  if (version.empty()) return false;
  auto parsed = core::Version::Parse(version);
  if (!parsed) return false;
  base::LogInfo("host rsync version: {}", parsed->String());
  return MinRsyncVersion().Check(*parsed);
}

// The home directory is looked up under the new name, so RecoverAccount calls this only once the
// account has been restored. A renamed result has just its name and home directory filled in; the
// other fields keep their defaults, so code that needs domains or ids must take them from the
// backup's record.
base::Result<Account> UpdateAccountInfo(const Account& account, const std::string& new_username) {
  if (new_username.empty()) return account;
  auto home = GetAccountHomeDir(new_username);
  if (!home) return home.error();
  base::LogDebug("Account name change occured : {} -> {}", account.Name, new_username);
  Account renamed;
  renamed.Name = new_username;
  renamed.HomeDir = *home;
  return renamed;
}

// In these lists an unset value means "skip" and a set but empty one means "everything", so
// assigning the empty list turns a step on in full. With a new enough rsync, BackupAccount leaves
// the home directory out of the archive and the files and domains steps must bring it over. With
// an older one Files and Domains stay as they were, since the archive holds the home, but
// Mailboxes is still set.
void WidenRequest(AccountParams& params, const Account& backup, bool new_rsync) {
  const std::vector<std::string> all;
  if (!params.SkipHomeDir && new_rsync) {
    params.Files = all;
    params.Domains = all;
  }
  if (new_rsync) {
    params.Forwarders = all;
    params.Filters = all;
  }
  params.Mailboxes = all;
  // pkgacct runs with --skipacctdb, so the databases are asked for separately, and their users
  // with them.
  if (!params.SkipAccountDBs && !backup.DBs.empty()) {
    params.Databases = all;
    params.RecoverDbUsers = true;
  }
}

base::Result<Account> RestoreSteps::RecoverAccount(AccountParams& params, const Account& backup,
                                                   const std::set<std::string>& host_users) {
  // A request that lists anything is a partial one: the account itself is left alone and the
  // backup's record is returned as it is.
  if (params.AnyListSet()) return backup;
  Error err = events_.Wrap(kRestoreCategory, "restore_account", kRestoreAccountCode,
                           [&] { return AccountRestoreStep(params, backup, host_users); });
  if (err) return err;
  return UpdateAccountInfo(backup, params.NewUsername);
}

Error RestoreSteps::AccountRestoreStep(AccountParams& params, const Account& backup,
                                       const std::set<std::string>& host_users) {
  base::LogInfo("Restore of account {} started", backup.Name);
  const std::string& host_name = HostAccountName(backup, params);
  const std::string kept_dir = KeptSuspensionsDir(config_);
  // A live run's suspendacct may be running with it aside: that run puts it back. One that an
  // earlier version kept in the working area's root comes back too.
  const std::string earlier_kept_dir = base::JoinPath({config_.CacheTmpPath, "suspended"});
  const bool others_live = record_ != nullptr && record_->OthersLive();
  // This has to come before the Stat below. With its suspension file still set aside, a suspended
  // account would look active and be unsuspended at the end of the restore.
  for (const std::string& dir : {kept_dir, earlier_kept_dir}) {
    // A directory that does not pass CheckRootDir is skipped without failing the restore.
    if (others_live || base::CheckRootDir(fs_, dir)) continue;
    auto put_back = PutBackKeptSuspension(fs_, host_name, dir);
    if (!put_back) return base::Wrap(put_back.error(), "failed to put back a kept suspension");
    if (*put_back) {
      base::LogWarn("Put back the suspension file of {} that an interrupted restore set aside",
                    host_name);
    }
  }
  auto suspended = fs_.Stat(base::JoinPath({kSuspendedAccountsDir, host_name}));
  // Only a missing file means "not suspended". Any other failure leaves the state unknown, so the
  // restore stops before packing.
  if (!suspended && !base::Is(suspended.error(), base::kNotExist)) return suspended.error();
  const bool was_suspended = suspended.ok();

  auto version = RsyncVersion();
  if (!version) base::LogWarn("Error while parsing rsync version: {}", version.error().Message());
  const bool new_rsync = CompareRsyncVersions(version ? *version : std::string());

  if (Error err = BackupAccount(backup, params, new_rsync)) return err;
  if (Error err = RestoreAccount(backup, params, host_users)) return err;

  // Reached only when both tools succeeded, so a failed restore leaves the lists as the caller
  // sent them.
  WidenRequest(params, backup, new_rsync);

  // The account is already in place here, so a failure to set its suspension state is logged and
  // the step still succeeds.
  if (was_suspended) {
    Error err = restoreenv::MakeRunStateDir(fs_, kept_dir);
    if (!err) err = SuspendAccount(fs_, host_name, kept_dir);
    if (err) {
      base::LogWarn("Error while suspending account: {}", err.Message());
    }
  } else if (Error err = UnsuspendAccount(host_name)) {
    base::LogWarn("Error while unsuspending account: {}", err.Message());
  }
  base::LogInfo("Restore of account {} successful", backup.Name);
  return {};
}

Error RestoreSteps::BackupAccount(const Account& backup, const AccountParams& params,
                                  bool new_rsync) {
  auto made = core::CreateIfMissing(
      fs_, base::JoinPath({config_.MountPoint, config_.AccountBackupPath}), kAccountBackupDirMode);
  if (!made) return made.error();
  std::vector<std::string> args = {"--skipdnszones", "--skipacctdb"};
  // The home directory stays out either because the request skips it or because the files step
  // will copy it with rsync.
  if (params.SkipHomeDir || new_rsync) args.push_back("--skiphomedir");
  args.push_back(backup.Name);
  args.push_back(config_.AccountBackupPath);
  std::string out;
  if (Error err = Pkgacct(config_.MountPoint, std::move(args), out)) return err;
  base::LogDebug("{} pkgacct output: \n{}", backup.Name, out);
  return {};
}

Error RestoreSteps::RestoreAccount(const Account& backup, const AccountParams& params,
                                   const std::set<std::string>& host_users) {
  std::vector<std::string> args = {"--allow_reseller", "--disable=OldHomedirs"};
  // The check uses the name on the host: restoring bob as alice looks for alice, and an existing
  // alice is refilled, not created.
  if (host_users.contains(HostAccountName(backup, params))) args.push_back("--skipaccount");
  if (!params.NewIP.empty()) args.push_back("--ip=" + params.NewIP);
  if (!params.NewUsername.empty()) args.push_back("--newuser=" + params.NewUsername);
  // The archive keeps the backup's name even on a rename: bob restored as alice is still read from
  // cpmove-bob.tar.gz.
  args.push_back(base::JoinPath({config_.AccountBackupPath, "cpmove-" + backup.Name + ".tar.gz"}));
  std::string out;
  if (Error err = Restorepkg(std::move(args), out)) return err;
  // restorepkg reports this refusal with a successful exit status.
  const std::string refusal =
      "Sorry, the home directory for this user ( " + backup.HomeDir + " ) already exists";
  // The refusal may sit anywhere in a line, and the full line becomes the error text.
  for (const std::string_view line : base::Lines(out)) {
    if (line.find(refusal) != std::string_view::npos) return base::NewError(std::string(line));
  }
  base::LogDebug("restorepkg {} output: \n{}", backup.Name, out);
  return {};
}

}  // namespace agent::cpanel
