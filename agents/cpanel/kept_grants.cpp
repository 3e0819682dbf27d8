/*
 * Stores one database's map of users to privileges as a JSON file, reads it back and removes it.
 * Save writes a replacement and commits it after a sync, Load takes a missing file as an empty map
 * but a malformed one as an error, and WithKeptGrants lays one map over another.
 */
#include "agents/cpanel/kept_grants.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agents/base/path.h"
#include "agents/restoreenv/run_record.h"

namespace agent::cpanel {
namespace {

using base::Error;

constexpr std::size_t kMaxKeptBytes = 1 << 20;

// Two hex digits per byte, so "a/b" becomes "612f62": a slash in a name cannot lead out of the
// directory, and different names give different text.
std::string Hex(const std::string& text) {
  std::string hex;
  for (const unsigned char c : text) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace

KeptGrants::KeptGrants(base::FileSystem& fs, const restoreenv::RestoreConfigBase& config,
                       const std::string& database)
    : fs_(fs),
      dir_(base::JoinPath({config.RunStateDir, "grants"})),
      path_(base::JoinPath({dir_, Hex(database) + ".json"})) {}

base::Result<dbserver::Privileges> KeptGrants::Load() const {
  auto text = base::ReadTenantFile(fs_, path_, kMaxKeptBytes);
  if (!text) {
    if (base::Is(text.error(), base::kNotExist)) return dbserver::Privileges();
    return base::Wrap(text.error(), "cannot read the kept grants " + path_);
  }
  // With exceptions off, bad JSON gives a discarded value, which is not an object and fails the
  // check below.
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  dbserver::Privileges grants;
  if (doc.is_object()) {
    for (const auto& [user, granted] : doc.items()) {
      // Stopping early leaves `grants` smaller than `doc`, which the size comparison below turns
      // into the error.
      if (!granted.is_string()) break;
      grants[user] = granted.get<std::string>();
    }
  }
  if (!doc.is_object() || grants.size() != doc.size()) {
    return base::NewError("the kept grants " + path_ +
                          " are not a map of users to privileges; move it away and restore again");
  }
  return grants;
}

Error KeptGrants::Save(const dbserver::Privileges& grants) const {
  if (Error err = restoreenv::MakeRunStateDir(fs_, dir_)) return err;
  auto file = fs_.CreateReplacement(path_, 0600);
  if (!file) return file.error();
  const std::string text = nlohmann::json(grants).dump() + "\n";
  if (Error err = (*file)->Write(std::as_bytes(std::span(text.data(), text.size())))) return err;
  // The contents have to be on disk before Commit, or a crash could leave an incomplete file under
  // the final name.
  if (Error err = (*file)->Sync()) return err;
  return (*file)->Commit();
}

Error KeptGrants::Drop() const {
  if (Error err = fs_.Remove(path_)) {
    if (base::Is(err, base::kNotExist)) return {};
    return err;
  }
  // Without this a crash could bring the removed file back.
  return base::SyncPath(fs_, dir_, O_RDONLY | O_DIRECTORY);
}

dbserver::Privileges WithKeptGrants(dbserver::Privileges read, const dbserver::Privileges& kept) {
  for (const auto& [user, granted] : kept) read[user] = granted;
  return read;
}

}  // namespace agent::cpanel
