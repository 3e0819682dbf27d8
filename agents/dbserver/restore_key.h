#pragma once
// The names one target database's restore uses on the host, and the agent's restore key that
// makes them. The lock and the databases beside the target are named by a digest of the target
// keyed by a secret of the agent, so that no tenant can compute them, take them first or share
// them through a database of a colliding name. The same key names the same holding and outgoing
// databases in every run, and a staging database's name starts the same way (each run has its
// own), so a run finds what a killed one left. The names are plain (letters, digits, "_"), within
// the server's 64 characters. Copyable; thread-safe.

#include <cstddef>
#include <string>
#include <utility>

#include "agents/base/error.h"
#include "agents/base/result.h"

namespace agent::dbserver {

// A key file that is not root's own regular file of mode 0600 with one link, or not 32 bytes, or
// one in a directory that others may change.
extern const base::Error kUntrustedRestoreKey;

class RestoreNames {
 public:
  // The key at `key_file`, made (32 random bytes, mode 0600, missing directories 0700) when there
  // is none there; refused (kUntrustedRestoreKey) unless it is root's own regular file of mode
  // 0600 with one link, read never through a link, in a directory whose every directory up to
  // "/" is root's, no link and writable by root alone (or sticky).
  static base::Result<RestoreNames> Load(const std::string& key_file);

  std::string Lock(const std::string& target) const;
  std::string Hold(const std::string& target) const;
  std::string Outgoing(const std::string& target) const;
  // Where the target's views, routines and triggers wait while the panel re-creates it.
  std::string Kept(const std::string& target) const;
  // A staging database of `target` is this, "_" and 16 hexadecimal digits of its run.
  std::string StagingPrefix(const std::string& target) const;
  // A LIKE pattern of every staging database of `target`.
  std::string StagingLike(const std::string& target) const;
  // The name of the `i`th live table of `target` while it gives way to the backup's, in `target`
  // itself; a LIKE pattern of every such name.
  std::string OutgoingTable(const std::string& target, std::size_t i) const;
  std::string OutgoingTablesLike(const std::string& target) const;
  // The name of a new run's staging database of `target`.
  base::Result<std::string> NewStaging(const std::string& target) const;

  // The names of earlier versions, unkeyed: only looked for, so that what a killed run of such a
  // version left is still put back or dropped.
  static std::string LegacyHold(const std::string& target);
  static std::string LegacyOutgoing(const std::string& target);
  static std::string LegacyStaging(const std::string& target);

 private:
  explicit RestoreNames(std::string key) : key_(std::move(key)) {}
  std::string Name(const char* prefix, const std::string& target) const;

  std::string key_;
};

}  // namespace agent::dbserver
