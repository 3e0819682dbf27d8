/*
 * Drives a restore from the backup's metadata: checks first, then the working directories, then a
 * walk over the customers, and phase two of the databases at the end. The shape of the request
 * picks the path below a customer: an absent list restores that level whole through an archive, an
 * empty one takes everything below it, a filled one narrows it down. Each step's returned context
 * is handed to the next, since starting the database may replace it. Along the way the walk
 * gathers the tables for phase two and a flag for the mail recount, both used once the customers
 * are done.
 */
#include "agents/plesk/restore_operation.h"

#include <fmt/format.h>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/text_format.h"
#include "agents/dbserver/dump_load.h"
#include "agents/plesk/database_selection.h"
#include "agents/plesk/restore_validation.h"
#include "agents/restoreenv/file_recovery.h"
#include "agents/restoreenv/metadata_readback.h"
#include "agents/restoreenv/restore_run.h"
#include "agents/restoreenv/working_area.h"

namespace agent::plesk {

using base::ContextPtr;
using base::Error;

namespace {

// The first match wins if an id is listed twice. The result points into the caller's vector and
// lives no longer than it. An empty selection gives null, which callers read as default flags.
const RestoreWebSpace* FindSelection(const std::vector<RestoreWebSpace>& selection,
                                     std::int64_t id) {
  for (const RestoreWebSpace& w : selection) {
    if (w.Id == id) return &w;
  }
  return nullptr;
}

// Null means the site was chosen without an entry of its own, as with an empty domain list;
// callers then leave both delete flags off.
const RestoreDomainData* FindDomainSelection(const std::vector<RestoreDomainData>& selection,
                                             std::int64_t id) {
  for (const RestoreDomainData& d : selection) {
    if (d.Id == id) return &d;
  }
  return nullptr;
}

// An absolute path other than "/" without "." or ".." elements.
bool IsCleanSiteRoot(std::string_view path) {
  if (!path.starts_with('/')) return false;
  bool named = false;
  // Compares whole elements, so "/a/../b" is refused at ".." while "/a/..b" passes. Doubled
  // slashes give empty elements, which are skipped: "//" never sets named and is refused like "/".
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element == "." || element == "..") return false;
    if (!element.empty()) named = true;
    // A trailing slash leaves an empty rest, which ends the loop: "/srv/" is judged by "srv"
    // alone.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return named;
}

// Shared by the check ahead of the run and by the copy itself, so both report a missing home in
// the same words.
constexpr char kNoHomePath[] = "no home path to restore the files into";

// The walk copies the home of every site of a webspace restored whole.
Error CheckWholeWebspaceHomes(const std::vector<const WebSpace*>& webspaces) {
  for (const WebSpace* webspace : webspaces) {
    for (const DomainInfo* d : AllDomains(*webspace)) {
      if (d->HomePath.empty()) return base::NewError(kNoHomePath);
    }
  }
  return {};
}

// Phase two's tables of one webspace, added to what earlier steps kept for it.
void Keep(dbserver::TablesToCopy& tables, std::int64_t webspace_id, WebspaceTables kept) {
  auto& entry = tables[std::to_string(webspace_id)];
  // Assignment overwrites: if a target was already kept for this webspace, the later database
  // wins, and targets not named again stay as they were.
  for (auto& [target, database] : kept) entry[target] = std::move(database);
}

}  // namespace

// With Type "client" and Id 7 this gives client_7.tar, and the webspaces archive below gives
// webspaceofclient_7.tar. The prefix matters because both kinds are placed in the same directory.
std::string CustomerArchiveName(const Customer& customer) {
  return fmt::format("{}_{}.tar", customer.Type, customer.Id);
}
std::string WebspacesArchiveName(const Customer& customer) {
  return fmt::format("webspaceof{}_{}.tar", customer.Type, customer.Id);
}
// Named by webspace rather than customer, because one customer can have sites restored from
// several webspaces in a run, each with an archive of its own.
std::string DomainsArchiveName(const WebSpace& webspace) {
  return fmt::format("domains_{}.tar", webspace.Id);
}

// Nothing is restored until the checks have passed; each failure is returned at once. The metadata
// lives in a local here, and the walk works with pointers into it, so it has to stay in place
// until RunWalk returns.
Error RestoreOperation::Restore(const ContextPtr& parent, const std::string& member) {
  base::LogInfo("Restore started");
  restoreenv::RunScope run(parent);
  const base::ContextPtr& ctx = run.ctx();

  const std::string meta_path = base::JoinPath({config_.MountPoint, config_.ClientMetaPath});
  auto read = restoreenv::ReadBackupMetadata(events_, kReadMetadataCode, fs_, member, meta_path,
                                             &UnmarshalMetadata);
  if (!read) return read.error();
  const Metadata& metadata = *read;

  if (Error e = ValidateMetadata(metadata, config_.parameters.Clients)) {
    return base::Wrap(e, "validateMetadata failed");
  }
  // What a later step would stop on, after earlier customers had been restored, stops the run
  // here, before anything changed.
  if (config_.parameters.Clients) {
    // Expanded by the same call RecoverCustomers makes, so the check sees the same clients as the
    // walk.
    const std::vector<RestoreClient> clients =
        ClientsToRestore(*config_.parameters.Clients, metadata);
    if (Error e = CheckSiteRoots(metadata, clients)) {
      return base::Wrap(e, "validateMetadata failed");
    }
  }
  if (Error e = restoreenv::CheckBeforeFirstChange(
          fs_, config_.MountPoint, GatherPreflightChecks(metadata, config_.parameters.Clients),
          &dbserver::DumpFileName)) {
    return base::Wrap(e, "validateMetadata failed");
  }
  // Placed after the checks so that a refused request ends before the working directories are set
  // up.
  if (Error e = restoreenv::SetupRestoreDirectories(fs_, config_)) {
    return base::Wrap(e, "setupRestore failed");
  }
  return RunWalk(ctx, metadata);
}

// Runs the customers, the mail recount, the closing of the backup's database and phase two in that
// order. The first error ends the sequence, so a failed walk never reaches phase two. A request
// without clients still goes through the closing steps, with no tables gathered.
Error RestoreOperation::RunWalk(const ContextPtr& ctx, const Metadata& metadata) {
  // Worked out once for the entire request, so that whichever step starts the database server
  // first already passes on what later customers need.
  needed_ = {CollectRequiredBackupDBs(config_.parameters.Clients, metadata),
             CollectAllCustomerDBs(metadata)};

  dbserver::TablesToCopy tables;
  StepResult walked = RecoverCustomers(ctx, metadata, tables);
  if (walked.err) return base::Wrap(walked.err, "recoverCustomer failed");
  // One recount covers the whole run. It waits until the last customer is done, so mailboxes
  // restored late are included.
  if (update_mail_usage_) {
    if (Error e = steps_.UpdateMailUsage()) return e;
  }
  // The first passes read from the backup's server, so its connection can be closed only after the
  // walk. Phase two then works from the tables the walk kept.
  if (Error e = steps_.CloseBackup()) return e;
  if (Error e = steps_.PhaseTwo(walked.ctx, tables)) {
    return base::Wrap(e, "recoverDatabasePhaseTwo failed");
  }
  base::LogInfo("Restore successful");
  return {};
}

// Restores the clients in list order and stops at the first error; customers already restored stay
// restored and later ones are not touched. The returned context is the latest one, also on
// failure.
StepResult RestoreOperation::RecoverCustomers(const ContextPtr& parent, const Metadata& metadata,
                                              dbserver::TablesToCopy& tables) {
  // Absent and empty differ: no client list restores nothing, while an empty list restores all
  // clients.
  if (!config_.parameters.Clients) {
    base::LogInfo("Nothing to restore");
    return {parent, {}};
  }
  const std::vector<RestoreClient> clients =
      ClientsToRestore(*config_.parameters.Clients, metadata);
  if (config_.parameters.Clients->empty()) base::LogInfo("Restoring all clients");
  ContextPtr ctx = parent;
  for (const RestoreClient& client : clients) {
    // Id 0 stands for no customer: its entry carries plain file paths, so it is handled before the
    // metadata lookup, which could otherwise fail on it.
    if (client.Id == 0) {
      if (Error err = RecoverPlainFiles(ctx, client, clients, metadata)) return {ctx, err};
      continue;
    }
    const auto customer = metadata.Customers.find(std::to_string(client.Id));
    if (customer == metadata.Customers.end()) {
      return {ctx,
              base::NewError("account " + std::to_string(client.Id) + " not found in metadata")};
    }
    StepResult r = RecoverCustomer(ctx, client, customer->second, tables);
    ctx = r.ctx;
    if (r.err) return r;
  }
  return {ctx, {}};
}

// Restores files that are not tied to a site. The paths are read from the first domain of the
// first webspace only; further entries are ignored. The full client list is passed in because the
// homes of the other clients' requested sites also go into choosing the common directory.
Error RestoreOperation::RecoverPlainFiles(const ContextPtr& ctx, const RestoreClient& client,
                                          const std::vector<RestoreClient>& clients,
                                          const Metadata& metadata) {
  // Stays null when there is no webspace or domain entry to read from. Together with an absent and
  // an empty list that makes three forms of "no files", all treated as success below.
  const std::optional<std::vector<std::string>>* files = nullptr;
  if (client.WebSpaces && !client.WebSpaces->empty()) {
    const RestoreWebSpace& first = client.WebSpaces->front();
    if (first.Domains && !first.Domains->empty()) files = &first.Domains->front().Files;
  }
  // An empty list would make the copy start at the root of the file system.
  if (files == nullptr || !*files || (*files)->empty()) {
    base::LogInfo("No files to restore for client 0");
    return {};
  }
  // A copy, because the check can mark directories in the list it is given. Unlike in
  // RecoverFiles, the marked list is the one used from here on.
  std::vector<std::string> paths = **files;
  if (Error err = restoreenv::ValidateFiles(fs_, paths, config_.MountPoint, "")) return err;
  const std::string dir =
      restoreenv::GetCommonPath(paths, GetClientHomeDirectories(clients, metadata));
  // The common directory takes the place of a site's home, and the false keeps files on the host
  // that the backup does not have.
  return RecoverFiles(ctx, dir, paths, false);
}

StepResult RestoreOperation::RecoverCustomer(const ContextPtr& parent, const RestoreClient& client,
                                             const Customer& customer,
                                             dbserver::TablesToCopy& tables) {
  // Only an absent list leads to the whole-customer restore below. A present but empty one goes to
  // RecoverWebspaces, which takes it as all webspaces.
  if (client.WebSpaces) return RecoverWebspaces(parent, *client.WebSpaces, customer, tables);
  ContextPtr ctx = parent;
  // The lambda captures ctx by reference, so the context replaced inside it is still the one
  // returned after the event has been closed.
  Error err = events_.Wrap(kRestoreCategory, "restore_account", kRestoreAccountCode, [&] {
    base::LogInfo("customer recovery start");
    // Has to come before BackupCustomer, since Plesk's backup tool inside the mount talks to this
    // server.
    StepResult started = steps_.StartDatabase(ctx, needed_);
    ctx = started.ctx;
    if (started.err) return started.err;
    const std::string archive =
        base::JoinPath({config_.AccountBackupPath, CustomerArchiveName(customer)});
    if (Error e = steps_.BackupCustomer(customer, archive)) return e;
    // Reads the archive that the line above has just written, so the two cannot be swapped.
    if (Error e = steps_.RestoreCustomer(customer, archive)) return e;
    std::vector<const WebSpace*> webspaces;
    std::vector<std::string> sites;
    for (const WebSpace* webspace : ById(customer.Webspaces)) {
      webspaces.push_back(webspace);
      for (const DomainInfo* d : AllDomains(*webspace)) sites.push_back(d->Name);
    }
    // The empty selection means no skipped databases and no delete flags: a whole-customer restore
    // carries no options per webspace.
    StepResult sub = RecoverWebspaceSubData(ctx, webspaces, tables, {});
    ctx = sub.ctx;
    if (sub.err) return sub.err;
    if (Error e = steps_.RecalculateStatistics(sites)) return e;
    base::LogInfo("customer recovery complete");
    return Error();
  });
  return {ctx, err};
}

// Handles filled entries one by one and collects those that name neither databases nor domains,
// which are then restored together from one archive after the loop. An entry may name both: with
// databases and two sites listed, the first pass runs first, then the sites, and the webspace
// itself is not restored whole.
StepResult RestoreOperation::RecoverWebspaces(const ContextPtr& parent,
                                              const std::vector<RestoreWebSpace>& selection,
                                              const Customer& customer,
                                              dbserver::TablesToCopy& tables) {
  const std::string archive =
      base::JoinPath({config_.AccountBackupPath, WebspacesArchiveName(customer)});
  ContextPtr ctx = parent;
  std::vector<const WebSpace*> whole;
  if (selection.empty()) {
    whole = ById(customer.Webspaces);
    if (whole.empty()) {
      base::LogInfo("No webspace found for client {}", customer.Id);
      // A customer without webspaces counts as success, and the database server is not started for
      // it.
      return {ctx, {}};
    }
    return RestoreWebspacesWrapper(ctx, whole, customer, archive, tables, selection);
  }
  for (const RestoreWebSpace& entry : selection) {
    // The id has to name a webspace of this customer, as at throws when the key is absent.
    const WebSpace& webspace = customer.Webspaces.at(std::to_string(entry.Id));
    if (entry.Databases) {
      FirstPassResult r = DatabasesFirstPass(ctx, entry, webspace, tables);
      ctx = r.ctx;
      if (r.err) return {ctx, r.err};
    }
    if (!entry.Domains && !entry.Databases) whole.push_back(&webspace);
    if (entry.Domains) {
      StepResult r = RecoverDomains(ctx, *entry.Domains, webspace);
      ctx = r.ctx;
      if (r.err) return r;
    }
  }
  if (whole.empty()) return {ctx, {}};
  StepResult r = RestoreWebspacesWrapper(ctx, whole, customer, archive, tables, selection);
  if (r.err) return {r.ctx, base::Wrap(r.err, "recoverWebspace failed")};
  return r;
}

// Takes whatever webspaces the caller chose, all or a selection, through a single archive, then
// adds their databases, mail and files. The server start comes first because the backup tool needs
// it running.
StepResult RestoreOperation::RestoreWebspacesWrapper(
    const ContextPtr& parent, const std::vector<const WebSpace*>& webspaces,
    const Customer& customer, const std::string& archive, dbserver::TablesToCopy& tables,
    const std::vector<RestoreWebSpace>& selection) {
  StepResult started = steps_.StartDatabase(parent, needed_);
  if (started.err) return started;
  base::LogInfo("Restoring all webspaces for client {}", customer.Id);
  std::vector<std::string> names;
  for (const WebSpace* w : webspaces) names.push_back(w->Name);
  if (Error e = steps_.BackupWebspaces(archive, names)) return {started.ctx, e};
  if (Error e = steps_.RestoreWebspaces(archive)) return {started.ctx, e};
  return RecoverWebspaceSubData(started.ctx, webspaces, tables, selection);
}

// Brings back the contents of webspaces restored whole: for each one the databases, then site by
// site the mailboxes and the files. An error stops at that site, leaving the remaining sites and
// webspaces undone.
StepResult RestoreOperation::RecoverWebspaceSubData(const ContextPtr& parent,
                                                    const std::vector<const WebSpace*>& webspaces,
                                                    dbserver::TablesToCopy& tables,
                                                    const std::vector<RestoreWebSpace>& selection) {
  ContextPtr ctx = parent;
  for (const WebSpace* webspace : webspaces) {
    const RestoreWebSpace* entry = FindSelection(selection, webspace->Id);
    RestoreWebSpace databases;
    databases.Id = static_cast<std::int32_t>(webspace->Id);
    // Makes the list present but empty, the form that means everything at the other levels of the
    // request. Left absent, it would read as no databases asked for. Of the caller's entry only
    // SkipDatabases is carried over.
    databases.Databases.emplace();
    databases.SkipDatabases = entry != nullptr && entry->SkipDatabases;
    FirstPassResult r = DatabasesFirstPass(ctx, databases, *webspace, tables);
    ctx = r.ctx;
    if (r.err) return {ctx, r.err};
    for (const DomainInfo* domain : AllDomains(*webspace)) {
      const RestoreDomainData* flags = nullptr;
      if (entry != nullptr && entry->Domains)
        flags = FindDomainSelection(*entry->Domains, domain->Id);
      const bool delete_emails = flags != nullptr && flags->DeleteEmails;
      const bool delete_files = flags != nullptr && flags->DeleteFiles;
      // The empty vector is deliberate: it arrives as a present list and so passes the check in
      // RecoverMailboxes, where an absent one would skip the mail.
      if (Error e =
              RecoverMailboxes(std::vector<std::int32_t>(), *webspace, domain->Id, delete_emails)) {
        return {ctx, e};
      }
      if (Error e = RecoverFiles(ctx, domain->HomePath, std::vector<std::string>(), delete_files)) {
        return {ctx, e};
      }
    }
  }
  return {ctx, {}};
}

// Does the partial restores on the spot and returns only the ids of sites to restore whole, which
// RecoverDomains handles afterwards. With sites 3 (whole) and 5 (files only) selected, the files
// of 5 are copied here and {3} is returned. An empty selection returns every site of the webspace.
base::Result<std::vector<std::int64_t>> RestoreOperation::ProcessDomainsRestore(
    const ContextPtr& ctx, const std::vector<RestoreDomainData>& selection,
    const WebSpace& webspace) {
  std::vector<std::int64_t> whole;
  if (selection.empty()) {
    for (const DomainInfo* d : AllDomains(webspace)) whole.push_back(d->Id);
    return whole;
  }
  for (const RestoreDomainData& entry : selection) {
    if (entry.RestoresWholeSite()) {
      whole.push_back(entry.Id);
      continue;
    }
    const DomainInfo* domain = FindDomain(webspace, entry.Id);
    // An unknown site gets an empty home. That fails in RecoverFiles if files were requested and
    // does no harm if they were not, because the absent list is checked first.
    if (Error e =
            RecoverFiles(ctx, domain ? domain->HomePath : "", entry.Files, entry.DeleteFiles)) {
      return e;
    }
    if (Error e = RecoverMailboxes(entry.Mailboxes, webspace, entry.Id, entry.DeleteEmails)) {
      return e;
    }
  }
  return whole;
}

// Partial entries are restored before the "restore_domains" event opens, so that event covers
// whole sites only. If there are none, the server is not started and no archive is made.
StepResult RestoreOperation::RecoverDomains(const ContextPtr& parent,
                                            const std::vector<RestoreDomainData>& selection,
                                            const WebSpace& webspace) {
  auto whole = ProcessDomainsRestore(parent, selection, webspace);
  if (!whole) return {parent, whole.error()};
  if (whole->empty()) {
    base::LogInfo("No domains to recover");
    return {parent, {}};
  }
  ContextPtr ctx = parent;
  Error err = events_.Wrap(kRestoreCategory, "restore_domains", kRestoreDomainsCode, [&] {
    base::LogInfo("Domain recovery start");
    StepResult started = steps_.StartDatabase(ctx, needed_);
    ctx = started.ctx;
    if (started.err) return started.err;
    // Ids without a site in the metadata drop out here, so the names, mailboxes and files below
    // all follow the resolved list and not the requested ids.
    auto resolved = ResolveFullSites(webspace, *whole, selection);
    if (!resolved) return resolved.error();
    const std::vector<FullSite>& sites = *resolved;
    const std::string archive =
        base::JoinPath({config_.AccountBackupPath, DomainsArchiveName(webspace)});
    std::vector<std::string> names;
    for (const FullSite& site : sites) names.push_back(site.name);
    // The backup covers the webspace by name; which of its sites come back is decided by the names
    // given to RestoreDomain.
    if (Error e = steps_.BackupDomains(archive, webspace.Name)) return e;
    if (Error e = steps_.RestoreDomain(archive, webspace.Name, names)) return e;
    for (const FullSite& site : sites) {
      if (Error e = RecoverMailboxes(std::vector<std::int32_t>(), webspace, site.id,
                                     site.delete_emails)) {
        return e;
      }
    }
    // A separate loop from the mailboxes: a mailbox failure on any site ends the step before the
    // first site's files are copied.
    for (const FullSite& site : sites) {
      base::LogInfo("Recovering files for domain from {}", site.files_root);
      if (Error e =
              RecoverFiles(ctx, site.files_root, std::vector<std::string>(), site.delete_files)) {
        return e;
      }
    }
    base::LogInfo("Domain recovery complete");
    return Error();
  });
  return {ctx, err};
}

// Wraps the step of the same name to store its tables for phase two. They are stored only on
// success and moved out of the result, so callers may rely on its context and error alone.
FirstPassResult RestoreOperation::DatabasesFirstPass(const ContextPtr& ctx,
                                                     const RestoreWebSpace& selection,
                                                     const WebSpace& webspace,
                                                     dbserver::TablesToCopy& tables) {
  FirstPassResult r = steps_.DatabasesFirstPass(ctx, selection, webspace, needed_);
  if (!r.err) Keep(tables, webspace.Id, std::move(r.tables));
  return r;
}

Error RestoreOperation::RecoverMailboxes(const std::optional<std::vector<std::int32_t>>& ids,
                                         const WebSpace& webspace, std::int64_t domain_id,
                                         bool delete_emails) {
  // Absent ids mean that no mail was asked for. An empty list is passed on to the step.
  if (!ids) return {};
  RestoreSteps::MailboxesResult r =
      steps_.RecoverMailboxes(ids, webspace, domain_id, delete_emails);
  // Looks at the count before the error is returned, and once set the flag stays set: one site
  // with restored mailboxes is enough for the recount after the walk.
  if (r.restored > 0) update_mail_usage_ = true;
  return r.err;
}

// Copies one home, or the listed paths below it, out of the mounted backup. An absent list returns
// before the event is opened, so sites without requested files leave no "restore_files" event
// behind.
Error RestoreOperation::RecoverFiles(const ContextPtr& ctx, const std::string& home,
                                     const std::optional<std::vector<std::string>>& paths,
                                     bool delete_files) {
  if (!paths) return {};
  return events_.Wrap(kRestoreCategory, "restore_files", kRestoreFilesCode, [&]() -> Error {
    // Without a home the copy would start at the root of the file system.
    if (home.empty()) return base::NewError(kNoHomePath);
    // A path the backup lacks would copy nothing and pass for restored. The copy's list stays
    // as requested; only the check marks directories.
    if (!paths->empty()) {
      std::vector<std::string> checked = *paths;
      if (Error e = restoreenv::ValidateFiles(fs_, checked, config_.MountPoint, home)) {
        return base::Wrap(e, "files " + base::FormatList(*paths) + " below " +
                                 base::Quote(base::JoinPath({config_.MountPoint, home})));
      }
    }
    base::LogInfo("File recovery start");
    // An empty list skips the check above and copies the home as a whole. Files found only on the
    // host are removed or kept according to delete_files.
    const fscopy::Parameters params =
        fscopy::CreateParameters(home, home, config_.MountPoint, *paths, {}, std::nullopt,
                                 delete_files ? fscopy::Extras::kRemoved : fscopy::Extras::kKept);
    if (Error e = steps_.CopyFiles(ctx, params)) return e;
    base::LogInfo("File recovery complete");
    return {};
  });
}

// Turns site ids into what the copy needs: name, directory and delete flags. The result keeps the
// order of the ids but can be shorter, since unknown ids are skipped without an error. The first
// unusable document root fails the whole list.
base::Result<std::vector<FullSite>> ResolveFullSites(
    const WebSpace& webspace, const std::vector<std::int64_t>& ids,
    const std::vector<RestoreDomainData>& selection) {
  std::vector<FullSite> sites;
  for (std::int64_t id : ids) {
    const DomainInfo* domain = FindDomain(webspace, id);
    if (domain == nullptr) continue;
    const std::string& root = domain->DocumentRoot;
    // From the backup, and it names where files are written on the host, deletions included.
    if (!root.empty() && !IsCleanSiteRoot(root)) {
      return base::NewError(fmt::format(
          "document root '{}' of domain {} is not a clean absolute path below /", root, id));
    }
    // The document root wins over the home: with root "/srv/a/web" and home "/srv/a" the files
    // come from "/srv/a/web". An empty root falls back to the home, and if that is empty too
    // files_root stays empty, which CheckSiteRoots refuses.
    FullSite site{id, domain->Name, root.empty() ? domain->HomePath : root, false, false};
    if (const RestoreDomainData* entry = FindDomainSelection(selection, id)) {
      site.delete_files = entry->DeleteFiles;
      site.delete_emails = entry->DeleteEmails;
    }
    sites.push_back(std::move(site));
  }
  return sites;
}

// Goes through the request as the walk would, without changing anything, and returns the first
// missing home or bad document root. It has to follow the same branches as RecoverWebspaces and
// ProcessDomainsRestore; a new case there needs its match here, or the error shows up halfway
// through a restore.
Error CheckSiteRoots(const Metadata& metadata, const std::vector<RestoreClient>& clients) {
  for (const RestoreClient& client : clients) {
    const auto customer = metadata.Customers.find(std::to_string(client.Id));
    // Plain files have no site to check, and an unknown customer is reported by RecoverCustomers.
    if (client.Id == 0 || customer == metadata.Customers.end()) continue;
    const Customer& c = customer->second;
    if (!client.WebSpaces || client.WebSpaces->empty()) {
      // Checks homes and not document roots, because whole webspaces are copied from HomePath in
      // RecoverWebspaceSubData.
      if (Error e = CheckWholeWebspaceHomes(ById(c.Webspaces))) return e;
      continue;
    }
    for (const RestoreWebSpace& entry : *client.WebSpaces) {
      const auto found = c.Webspaces.find(std::to_string(entry.Id));
      if (found == c.Webspaces.end()) continue;
      const WebSpace& webspace = found->second;
      if (!entry.Domains) {
        // An entry with databases only copies no files, so a missing home does not matter to it.
        if (entry.Databases) continue;
        if (Error e = CheckWholeWebspaceHomes({&webspace})) return e;
        continue;
      }
      // As ProcessDomainsRestore and RecoverDomains take the entry's sites.
      std::vector<std::int64_t> whole;
      if (entry.Domains->empty()) {
        for (const DomainInfo* d : AllDomains(webspace)) whole.push_back(d->Id);
      }
      for (const RestoreDomainData& d : *entry.Domains) {
        if (d.RestoresWholeSite()) {
          whole.push_back(d.Id);
          continue;
        }
        const DomainInfo* domain = FindDomain(webspace, d.Id);
        // A partial entry copies below HomePath, never the document root. Without Files there is
        // nothing to copy, and the missing home is accepted.
        if (d.Files && (domain == nullptr || domain->HomePath.empty())) {
          return base::NewError(kNoHomePath);
        }
      }
      // Uses the walk's own resolver, so a document root accepted here is accepted again in
      // RecoverDomains.
      auto sites = ResolveFullSites(webspace, whole, *entry.Domains);
      if (!sites) return sites.error();
      for (const FullSite& site : *sites) {
        if (site.files_root.empty()) return base::NewError(kNoHomePath);
      }
    }
  }
  return {};
}

// Gives one home for each domain entry in the request, in request order and with repeats kept.
// Clients without a webspace list and webspaces without a domain list add nothing.
std::vector<std::string> GetClientHomeDirectories(const std::vector<RestoreClient>& clients,
                                                  const Metadata& metadata) {
  std::vector<std::string> homes;
  for (const RestoreClient& client : clients) {
    if (!client.WebSpaces) continue;
    const auto customer = metadata.Customers.find(std::to_string(client.Id));
    for (const RestoreWebSpace& entry : *client.WebSpaces) {
      if (!entry.Domains) continue;
      const WebSpace* webspace = nullptr;
      if (customer != metadata.Customers.end()) {
        const auto found = customer->second.Webspaces.find(std::to_string(entry.Id));
        if (found != customer->second.Webspaces.end()) webspace = &found->second;
      }
      for (const RestoreDomainData& d : *entry.Domains) {
        const DomainInfo* domain = webspace ? FindDomain(*webspace, d.Id) : nullptr;
        // A site the metadata lacks still adds an empty string: for entries 5 (home "/srv/a") and
        // 9 (unknown) the result is "/srv/a" and "".
        homes.push_back(domain ? domain->HomePath : "");
      }
    }
  }
  return homes;
}

}  // namespace agent::plesk
