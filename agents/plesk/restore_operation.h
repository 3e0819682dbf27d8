#pragma once
// One run of `brisk-agent restore`: reads the backup's metadata back, checks the request against
// it, sets the working area up and walks the request customer by customer in ascending id order.
// Customers, webspaces and sites restored whole travel through Plesk's own backup and restore
// tools; databases, mailboxes and files are brought back by the agent (RestoreSteps). After the
// walk the mail usage is recounted when mailboxes came back, the backup server's connection is
// closed and phase two of the database recovery runs on the host. The first failure ends the run;
// nothing done is undone. Every step is recorded in the event log. Single-threaded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/ovra/event_logger.h"
#include "agents/plesk/metadata.h"
#include "agents/plesk/panel_tools.h"
#include "agents/plesk/restore_request.h"
#include "agents/plesk/restore_steps.h"
#include "agents/restoreenv/restore_config.h"
#include "agents/restoreenv/restore_run.h"

namespace agent::plesk {

using restoreenv::kRestoreCategory;
inline constexpr std::int64_t kRestoreCode = 5002001000;
inline constexpr std::int64_t kReadMetadataCode = 5002001001;
inline constexpr std::int64_t kRestoreAccountCode = 5002001002;
inline constexpr std::int64_t kRestoreDomainsCode = 5002001003;
inline constexpr std::int64_t kRestoreMailboxesCode = 5002001004;
inline constexpr std::int64_t kRestoreFilesCode = 5002001005;
inline constexpr std::int64_t kRestoreDatabasesCode = 5002001006;

// The state of one run: the common settings and paths, Plesk's paths and the request.
struct RestoreConfig : restoreenv::RestoreConfigBase {
  RestoreRequest parameters;
  PsaConfig psa;
};

// A site restored whole. `files_root` is the tree of the site's own files: its document root,
// or its home path when the metadata names no document root. Every site of a subscription
// shares the subscription's home, so the home would take its sibling sites along.
struct FullSite {
  std::int64_t id = 0;
  std::string name;
  std::string files_root;
  bool delete_files = false;
  bool delete_emails = false;
};

class RestoreOperation {
 public:
  // `fs`, `config`, `events` and `steps` must outlive the operation.
  RestoreOperation(base::FileSystem& fs, RestoreConfig& config, ovra::EventLogger& events,
                   RestoreSteps& steps)
      : fs_(fs), config_(config), events_(events), steps_(steps) {}

  // The whole run, `member` naming the metadata inside the archive.
  base::Error Restore(const base::ContextPtr& ctx, const std::string& member);

  // The run once the metadata is read, checked and the working area is up.
  base::Error RunWalk(const base::ContextPtr& ctx, const Metadata& metadata);

 private:
  StepResult RecoverCustomers(const base::ContextPtr& ctx, const Metadata& metadata,
                              dbserver::TablesToCopy& tables);
  base::Error RecoverPlainFiles(const base::ContextPtr& ctx, const RestoreClient& client,
                                const std::vector<RestoreClient>& clients,
                                const Metadata& metadata);
  StepResult RecoverCustomer(const base::ContextPtr& ctx, const RestoreClient& client,
                             const Customer& customer, dbserver::TablesToCopy& tables);
  StepResult RecoverWebspaces(const base::ContextPtr& ctx,
                              const std::vector<RestoreWebSpace>& selection,
                              const Customer& customer, dbserver::TablesToCopy& tables);
  StepResult RestoreWebspacesWrapper(const base::ContextPtr& ctx,
                                     const std::vector<const WebSpace*>& webspaces,
                                     const Customer& customer, const std::string& archive,
                                     dbserver::TablesToCopy& tables,
                                     const std::vector<RestoreWebSpace>& selection);
  StepResult RecoverWebspaceSubData(const base::ContextPtr& ctx,
                                    const std::vector<const WebSpace*>& webspaces,
                                    dbserver::TablesToCopy& tables,
                                    const std::vector<RestoreWebSpace>& selection);
  StepResult RecoverDomains(const base::ContextPtr& ctx,
                            const std::vector<RestoreDomainData>& selection,
                            const WebSpace& webspace);
  base::Result<std::vector<std::int64_t>> ProcessDomainsRestore(
      const base::ContextPtr& ctx, const std::vector<RestoreDomainData>& selection,
      const WebSpace& webspace);
  FirstPassResult DatabasesFirstPass(const base::ContextPtr& ctx, const RestoreWebSpace& selection,
                                     const WebSpace& webspace, dbserver::TablesToCopy& tables);
  base::Error RecoverMailboxes(const std::optional<std::vector<std::int32_t>>& ids,
                               const WebSpace& webspace, std::int64_t domain_id,
                               bool delete_emails);
  base::Error RecoverFiles(const base::ContextPtr& ctx, const std::string& home,
                           const std::optional<std::vector<std::string>>& paths, bool delete_files);

  base::FileSystem& fs_;
  RestoreConfig& config_;
  ovra::EventLogger& events_;
  RestoreSteps& steps_;
  bool update_mail_usage_ = false;
  // The walk's, from the request and the metadata; every start of the private server gets it.
  dbserver::RequiredDatabases needed_;
};

// The sites of `ids` found among the webspace's sites and subdomains, in that order, with the
// delete flags of their entries in `selection` (none: both false). A document root that is not
// an absolute path without "." or ".." components fails.
base::Result<std::vector<FullSite>> ResolveFullSites(
    const WebSpace& webspace, const std::vector<std::int64_t>& ids,
    const std::vector<RestoreDomainData>& selection);

// Before the first change: every site whose files the walk of `clients` (ClientsToRestore's list)
// copies has a place to copy them to, and every site it restores whole a clean document root.
// Fails with the words the walk's step would have ended with ("no home path to restore the files
// into", ResolveFullSites' error).
base::Error CheckSiteRoots(const Metadata& metadata, const std::vector<RestoreClient>& clients);

// The home path of every site entry of every webspace entry of every client, in request order;
// "" where the metadata has none.
std::vector<std::string> GetClientHomeDirectories(const std::vector<RestoreClient>& clients,
                                                  const Metadata& metadata);

// The archive names of the three whole-object routes.
std::string CustomerArchiveName(const Customer& customer);
std::string WebspacesArchiveName(const Customer& customer);
std::string DomainsArchiveName(const WebSpace& webspace);

}  // namespace agent::plesk
