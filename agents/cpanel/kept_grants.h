#pragma once
// The host's grants on a database, kept while the panel deletes and creates it and until they are
// applied again: the panel's delete takes them from the host, so a run killed or cut off between
// the two would leave the next restore of that database reading none. A file in the runs' state
// directory (root's, kept across reboots), "grants/<database name, hex>.json", holding the user
// to privileges map, replaced whole and synced. Single-threaded.

#include <string>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/dbserver/privileges.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::cpanel {

class KeptGrants {
 public:
  KeptGrants(base::FileSystem& fs, const restoreenv::RestoreConfigBase& config,
             const std::string& database);

  // What an earlier run kept for the database; empty when it kept nothing. A file that is not
  // the map fails, naming it.
  base::Result<dbserver::Privileges> Load() const;
  // On disk when this returns.
  base::Error Save(const dbserver::Privileges& grants) const;
  // The grants are back on the host: the file goes (none is no error).
  base::Error Drop() const;

 private:
  base::FileSystem& fs_;
  std::string dir_;
  std::string path_;
};

// `kept` over `read`: a user an earlier run kept keeps what it held before that run.
dbserver::Privileges WithKeptGrants(dbserver::Privileges read, const dbserver::Privileges& kept);

}  // namespace agent::cpanel
