#pragma once
// The restore request of `brisk-agent restore`: a tree of customers, their webspaces and their
// sites, each keyed by its Plesk id, saying what of each to bring back. Lists are optional: an
// absent list and an empty one mean different things (see each field). Entries are kept in
// ascending id order, the order in which the restore walks them. Plain values.
// Field names mirror the request's meaning as the restore steps name it (printed in "%+v" form).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/result.h"

namespace agent::plesk {

struct RestoreDomainData {
  std::int32_t Id = 0;
  // Paths relative to the site's home; empty: the whole home; absent: no files.
  std::optional<std::vector<std::string>> Files;
  // Mailbox ids; empty: every mailbox of the site; absent: none.
  std::optional<std::vector<std::int32_t>> Mailboxes;
  bool DeleteEmails = false;  // empty the restored mailboxes before the import
  bool DeleteFiles = false;   // delete host files the backup lacks under the restored paths

  // Neither files nor mailboxes: the site is restored whole.
  bool RestoresWholeSite() const { return !Files && !Mailboxes; }
};

struct RestoreWebSpace {
  std::int32_t Id = 0;
  // Present: these sites; present and empty: every site of the webspace.
  std::optional<std::vector<RestoreDomainData>> Domains;
  // Present and not empty: these databases; empty: every database; absent: none.
  std::optional<std::vector<std::int32_t>> Databases;
  bool SkipDatabases = false;
  std::string DatabaseSuffix;  // appended to each database name on the host
  bool RecoverDbUsers = false;

  bool WantsDatabaseRecovery() const { return !SkipDatabases && Databases.has_value(); }
  bool HasExplicitDatabases() const { return Databases && !Databases->empty(); }
};

struct RestoreClient {
  std::int32_t Id = 0;  // 0: no customer, a plain list of absolute paths
  // Absent: the whole customer; present and empty: every webspace, each whole.
  std::optional<std::vector<RestoreWebSpace>> WebSpaces;
};

struct RestoreRequest {
  // Absent: nothing; present and empty: every customer but the administrator.
  std::optional<std::vector<RestoreClient>> Clients;
};

// Decodes the request's JSON text. Errors: the JSON reader's for a text that is no object of
// decimal 32-bit keys at some level; "wrong format of account parameters received: %s" for a
// webspace object with a key it does not know; "wrong format of the '%s' received: %s" for a
// webspace value of the wrong type; "wrong format of the 'files' received: %q" for an unsafe
// path.
base::Result<RestoreRequest> UnmarshalRestoreRequest(std::string_view text);

}  // namespace agent::plesk
