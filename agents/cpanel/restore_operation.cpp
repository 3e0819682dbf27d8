/*
 * Drives one restore from the metadata to the second database phase. Nothing on the host is
 * restored until the metadata has been read, the request validated against it and the preflight
 * passed. The entries then run one after another, each ending with its first database pass. That
 * pass may replace the context, which is handed on by reference to the following entries and to
 * phase two. The backup's databases are closed once the entries are done and before phase two
 * starts, so a failing entry reaches neither.
 */
#include "agents/cpanel/restore_operation.h"

#include <algorithm>
#include <string_view>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/cpanel/panel_tools.h"
#include "agents/dbserver/dump_load.h"
#include "agents/restoreenv/file_recovery.h"
#include "agents/restoreenv/metadata_readback.h"
#include "agents/restoreenv/preflight.h"
#include "agents/restoreenv/restore_run.h"
#include "agents/restoreenv/working_area.h"

namespace agent::cpanel {
namespace {

using base::Error;

// Whether a requested path is the home's mail directory or lies inside it: such a request asks
// for mail, which a copy of the home otherwise leaves to the mailbox restore. Validation has
// written each path in its cleaned form by now ("mail/", "/mail/cur/1").
bool RequestsMail(const OptionalList& files) {
  // A missing or empty list gives false, so a copy of the whole home leaves mail out. The slash in
  // "mail/" matters: "mailing.txt" is not a request for mail.
  return files && std::any_of(files->begin(), files->end(), [](std::string_view f) {
           if (f.starts_with('/')) f.remove_prefix(1);
           return f == "mail" || f.starts_with("mail/");
         });
}

}  // namespace

Error RestoreOperation::Restore(const base::ContextPtr& parent, const std::string& member) {
  restoreenv::RunScope run(parent);
  // A reference into `run`, which therefore has to live until the end of the restore.
  const base::ContextPtr& ctx = run.ctx();

  const std::string meta_path = base::JoinPath({config_.MountPoint, config_.ClientMetaPath});
  auto read = restoreenv::ReadBackupMetadata(events_, kReadMetadataCode, fs_, member, meta_path,
                                             &UnmarshalMeta);
  if (!read) return read.error();
  Meta& meta = *read;

  if (Error e = ValidateParameters(fs_, config_.MountPoint, config_.parameters, meta)) {
    return base::Wrap(e, "parameter validation failed");
  }
  // Validation has found the accounts, the items and the files; what the first database pass would
  // stop on after the copies and the panel's delete and create of each database is judged here too.
  restoreenv::PreflightChecks checks;
  checks.databases = CollectRequiredBackupDBs(config_.parameters, meta);
  if (Error e = restoreenv::CheckBeforeFirstChange(fs_, config_.MountPoint, checks,
                                                   &dbserver::DumpFileName)) {
    return base::Wrap(e, "parameter validation failed");
  }
  if (Error e = restoreenv::SetupRestoreDirectories(fs_, config_)) {
    return base::Wrap(e, "setupRestore failed");
  }
  // Read once, before the entries; RecoverAccount uses the names to tell whether an account is
  // already on the host.
  auto accounts = ListAccounts();
  if (!accounts) return accounts.error();
  std::set<std::string> host_users;
  for (const whm::Account& a : *accounts) host_users.insert(a.User);

  // Built from the whole request, so each first pass gets the same sets, whichever entry it is
  // for.
  const dbserver::RequiredDatabases needed{CollectRequiredBackupDBs(config_.parameters, meta),
                                           CollectAllCustomerDBs(meta)};

  base::ContextPtr run_ctx = ctx;
  // Collected before any entry runs because the unmapped entry needs the homes of the others to
  // find its common path. A key without an account, such as the unmapped one, adds an empty
  // string.
  std::vector<std::string> homes;
  for (const auto& [key, params] : config_.parameters) {
    const auto account = meta.Accounts.find(key);
    homes.push_back(account == meta.Accounts.end() ? std::string() : account->second.HomeDir);
  }
  for (auto& [key, params] : config_.parameters) {
    if (key == kUnmappedKey) {
      if (Error e = RestoreUnmapped(run_ctx, needed, params, meta, homes)) return e;
      continue;
    }
    // `at` would throw for an unknown key; validation has already refused those.
    if (Error e =
            RestoreAccountEntry(run_ctx, needed, key, params, meta.Accounts.at(key), host_users)) {
      return e;
    }
  }

  // Order matters: the first passes are over at this point, and phase two has not begun.
  if (Error e = databases_.CloseBackup(config_)) return e;
  if (Error e = databases_.PhaseTwo(run_ctx, config_)) {
    return base::Wrap(e, "phase two database restore failed");
  }
  base::LogInfo("Restore successful");
  return {};
}

Error RestoreOperation::RestoreUnmapped(base::ContextPtr& ctx,
                                        const dbserver::RequiredDatabases& needed,
                                        AccountParams& params, const Meta& meta,
                                        const std::vector<std::string>& homes) {
  // An empty list would name the whole backup as the copy's source and the host's root as its
  // destination; only named paths are ever copied here.
  if (params.Files && !params.Files->empty()) {
    // The same base serves as source and destination, so "/srv/shared/data.txt" returns to that
    // very path. There is no account and so no owner mapping.
    const std::string base = restoreenv::GetCommonPath(*params.Files, homes);
    if (Error e =
            RecoverFiles(ctx, params.Files, base, base, std::nullopt, {}, params.DeleteFiles)) {
      return base::Wrap(e, "unmapped file rec failure");
    }
  } else if (params.Files) {
    base::LogWarn("unmapped recovery with an empty file list restores no files");
  }
  // Stands in for both sides of the pass: it carries the unmapped databases and has no name or
  // home.
  Account unmapped;
  unmapped.DBs = meta.UnmappedDBs;
  ContextResult r =
      databases_.FirstPass(ctx, config_, needed, kUnmappedKey, params, unmapped, unmapped);
  if (r.err) return base::Wrap(r.err, "recoverUnmappedDatabases failed");
  // Replaced only after success; the caller's context is the same object, so the next entry
  // continues with it.
  ctx = r.ctx;
  return {};
}

Error RestoreOperation::RestoreAccountEntry(base::ContextPtr& ctx,
                                            const dbserver::RequiredDatabases& needed,
                                            const std::string& key, AccountParams& params,
                                            const Account& backup,
                                            const std::set<std::string>& host_users) {
  // Comes first because it yields the host account that the later steps write to.
  auto host = RecoverAccount(params, backup, host_users);
  if (!host) return base::Wrap(host.error(), "recoverAccount failed");
  // Needs the host account to exist, since its ids are compared with the backup's. Two layers come
  // back: the result may be an error, and the optional inside is empty when the ids match. Hence
  // `*mapping` for the steps that accept none and `**mapping` for the access logs.
  auto mapping = UserGroupMapping(backup, *host);
  if (!mapping) return mapping.error();
  std::vector<std::string> exclude;
  if (!RequestsMail(params.Files)) exclude.push_back("mail");
  if (Error e = RecoverFiles(ctx, params.Files, backup.HomeDir, host->HomeDir, *mapping,
                             std::move(exclude), params.DeleteFiles)) {
    return base::WrapWithText(e, "file recovery of " + backup.Name + " failed: " + e.Message());
  }
  if (Error e = RecoverFilters(ctx, params.Filters, backup, *host, *mapping)) {
    return base::Wrap(e, "recoverFilters failed");
  }
  if (Error e = RecoverForwarders(ctx, params.Forwarders, backup, *mapping)) {
    return base::Wrap(e, "recoverForwarders failed");
  }
  if (Error e = RecoverDomains(ctx, params.Domains, backup, *host, *mapping)) {
    return base::WrapWithText(e, "recoverDomains failed with " + e.Message());
  }
  if (Error e =
          RecoverMailboxes(ctx, params.Mailboxes, backup, *host, params.DeleteEmails, *mapping)) {
    return base::Wrap(e, "recoverMailboxes failed");
  }
  ContextResult r = databases_.FirstPass(ctx, config_, needed, key, params, backup, *host);
  if (r.err) return base::Wrap(r.err, "recoverDatabasesPhaseOne failed");
  ctx = r.ctx;
  // Runs only when the ids differ, because the step takes a mapping and not an optional one.
  if (*mapping) {
    if (Error e =
            RecoverAccessLogs(ctx, backup, *host, **mapping, kAccessLogDir, params.DeleteFiles)) {
      base::LogWarn("access log recovery failed: {}", e.Message());
    }
  }
  return {};
}

}  // namespace agent::cpanel
