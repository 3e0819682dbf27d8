#pragma once
// The request of one file-tree sync and its JSON form (the `file-copy` command's --arguments).
// Plain values; no threads, no I/O.
// Field names: records whose field names stand for names in output text (Go-style "%+v", JSON
// keys) keep those names; other struct fields are snake_case, class data members end in `_`.
// Here the records mirror the request's JSON members.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/result.h"

namespace agent::fscopy {

// Owner translation applied when owners are set: {id in the source, id to write instead}.
struct UserGroupMapping {
  int Uid[2] = {0, 0};
  int Gid[2] = {0, 0};
};

struct Parameters {
  std::string Source;                       // directory whose content is copied
  std::string Destination;                  // made (one level) when missing
  std::vector<std::string> Exclude;         // paths relative to the source, matched exactly
  std::vector<std::string> Include;         // empty: the whole tree
  bool Merge = false;                       // true: entries only in the destination stay
  std::optional<UserGroupMapping> Mapping;  // none: owners copied as they are
  // false: character devices are skipped with a warning, as FIFOs, sockets and block devices
  // always are (no JSON member: a restore's own choice).
  bool CopyDevices = true;
  // Paths relative to the source whose copies are left unsynced, because the caller's next step
  // rewrites and syncs them itself (a database server importing a tablespace); syncing them too
  // writes them to disk twice. A run with such names flushes each other copy on its own, not the
  // whole file system. No JSON member; the rsync route does the same (for requested files).
  std::vector<std::string> Unsynced = {};
};

// What a restore does with the destination's entries that the source lacks.
enum class Extras { kRemoved, kKept };

// The request for restoring `source_path` out of a backup mounted at `mount_point` into
// `destination`. Device nodes are not copied: a restore lands in homes that tenants use, where a
// device, whoever owns it, is a way around the host's permissions. Cannot fail.
Parameters CreateParameters(std::string_view source_path, std::string_view destination,
                            std::string_view mount_point, std::vector<std::string> include,
                            std::vector<std::string> exclude,
                            std::optional<UserGroupMapping> mapping, Extras extras);

// Decodes the JSON form: keys matched without regard to case, unknown keys ignored, missing keys
// and null values leave a field empty; "Uid"/"Gid" arrays fill their two integers in order.
// The JSON literal null (no request at all) is an error.
base::Result<Parameters> DecodeParameters(std::string_view json);

}  // namespace agent::fscopy
