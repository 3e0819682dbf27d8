#pragma once
// The version record of an agent build: filled once at start from build settings and shared
// read-only by the root command, the `version` command and the event log. Plain value.

#include <string>
#include <string_view>

#include "agents/base/error.h"

namespace agent::ovra {

struct VersionInfo {
  std::string Version;
  std::string BuildNumber;
  std::string BuildDate;
  std::string CommitHash;
  std::string BranchName;

  // `1.0.0-22, built at "2026-08-31T09:37:47Z" from "<commit>"`; the branch is not part of it.
  std::string String() const;

  // The JSON string "<Version>-<BuildNumber>", the two parts inserted without escaping (the
  // event log's "version" member).
  std::string MarshalJSON() const;

  // Reads a JSON string (null counts as ""), splits it at every "-": the first piece is
  // Version, the second, when there is one, BuildNumber; further pieces and the other fields are
  // left alone. Any other JSON value is an error.
  base::Error UnmarshalJSON(std::string_view json);
};

}  // namespace agent::ovra
