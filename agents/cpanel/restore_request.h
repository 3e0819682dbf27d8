#pragma once
// The restore request of `quill-agent restore`: per account (keyed by its uid text; "0" for what
// belongs to no account) the selection of domains, files, mailboxes, databases, mail filters and
// forwarders, and the flags of each step. Decoding refuses unknown keys, wrongly typed values,
// unsafe file paths and database suffixes that are not plain identifiers; validation checks the
// selection against the backup's metadata before anything is restored. Plain values.
// Field names: records whose field names stand for names in output text (Go-style "%+v", JSON
// keys) keep those names; here the record mirrors the request's keys.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/cpanel/metadata.h"
#include "agents/restoreenv/file_recovery.h"

namespace agent::cpanel {

inline constexpr char kUnmappedKey[] = "0";

using restoreenv::VerifyFilesRestoreArg;

// A list is unset (the key was absent: nothing of that kind) or set, possibly empty (all of that
// kind where the step says so).
using OptionalList = std::optional<std::vector<std::string>>;

struct AccountParams {
  OptionalList Domains;
  OptionalList Files;
  OptionalList Mailboxes;
  OptionalList Databases;
  OptionalList Filters;
  OptionalList Forwarders;
  bool DeleteEmails = false;
  bool DeleteFiles = false;
  bool SkipAccountDBs = false;
  bool SkipHomeDir = false;
  bool RecoverDbUsers = false;
  std::string NewIP;
  std::string NewUsername;
  std::string DatabaseSuffix;  // only letters, digits and "_"

  // Whether any of the six lists is set (else the entry selects the whole account).
  bool AnyListSet() const;
};

// Request keys in ascending numeric order (the order in which entries are restored); keys that
// are not decimal numbers follow in byte order.
struct RequestKeyLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using RestoreRequest = std::map<std::string, AccountParams, RequestKeyLess>;

// One entry from its JSON value (an object; null gives an empty entry).
base::Result<AccountParams> UnmarshalAccountParams(const nlohmann::json& value);

// The whole request from its JSON text (an object of entries; null gives an empty request).
base::Result<RestoreRequest> UnmarshalRestoreRequest(std::string_view text);

// Checks every entry against `meta`; requested paths are looked up below `mount_point`, and
// those that are directories there get a final "/" in `request`.
base::Error ValidateParameters(base::FileSystem& fs, const std::string& mount_point,
                               RestoreRequest& request, const Meta& meta);

// The backup databases the request needs, sorted.
std::vector<std::string> CollectRequiredBackupDBs(const RestoreRequest& request, const Meta& meta);
// Every database of every account and of no account in `meta`, sorted.
std::vector<std::string> CollectAllCustomerDBs(const Meta& meta);

}  // namespace agent::cpanel
