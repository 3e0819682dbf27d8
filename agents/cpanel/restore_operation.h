#pragma once
// One run of `quill-agent restore`: the restore state and steps (restore_steps.h) and the run
// itself, whose driver `Restore` reads the backup's metadata back, validates the request and
// restores entry after entry, in ascending numeric key order: for an account its whole-account
// step, files, filters, forwarders, domains, mailboxes, databases and access logs; for the
// unmapped entry "0" its files and databases. The first failing step ends the run (the access-log
// step only warns). The database passes come through DatabaseRecovery, so the driver does not
// depend on how databases are moved. Single-threaded; the copies start their own workers.

#include <set>
#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/cpanel/metadata.h"
#include "agents/cpanel/restore_request.h"
#include "agents/cpanel/restore_steps.h"
#include "agents/dbserver/isolated_data_dir.h"

namespace agent::cpanel {

class RestoreOperation : public RestoreSteps {
 public:
  using RestoreSteps::RestoreSteps;

  // The driver: everything of the run, `member` naming the metadata inside the archive.
  base::Error Restore(const base::ContextPtr& ctx, const std::string& member);

 private:
  base::Error RestoreUnmapped(base::ContextPtr& ctx, const dbserver::RequiredDatabases& needed,
                              AccountParams& params, const Meta& meta,
                              const std::vector<std::string>& homes);
  base::Error RestoreAccountEntry(base::ContextPtr& ctx, const dbserver::RequiredDatabases& needed,
                                  const std::string& key, AccountParams& params,
                                  const Account& backup, const std::set<std::string>& host_users);
};

}  // namespace agent::cpanel
