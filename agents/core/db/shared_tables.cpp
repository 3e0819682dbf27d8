/*
 * Hands out constant tables as references to function-local statics, which are built on the first
 * call and shared by all callers afterwards. Beside them stand a hand-written scan for the process
 * state and two replaceable function objects around the open-file limit.
 */
#include "agents/core/db/shared_tables.h"

#include <cctype>
#include <cerrno>

namespace agent::core {
namespace {

// Text that does not parse yields a default-constructed set instead of an error, so a new literal
// needs checking by hand.
VersionConstraints MustParse(const char* text) {
  auto parsed = VersionConstraints::Parse(text);
  return parsed ? *parsed : VersionConstraints();
}

}  // namespace

const VersionConstraints& BackupStageVersions() {
  static const VersionConstraints kSet = MustParse(">=10.4.1");
  return kSet;
}

const VersionConstraints& MariaDb104Versions() {
  static const VersionConstraints kSet = MustParse(">=10.4");
  return kSet;
}

const VersionConstraints& ClientProgramVersions() {
  static const VersionConstraints kSet = MustParse(">=10.5");
  return kSet;
}

const VersionConstraints& HistoryDumpVersions() {
  static const VersionConstraints kSet = MustParse(">=10.11");
  return kSet;
}

const VersionConstraints& DumpProgramVersions() {
  static const VersionConstraints kSet = MustParse(">=11.0.1");
  return kSet;
}

// Names match by exact spelling. MyRocks has an entry with an empty list, which a lookup can tell
// from an unknown engine.
const std::map<std::string, std::vector<std::string>>& StorageEngineExtensions() {
  static const std::map<std::string, std::vector<std::string>> kTable = {
      {"MyISAM", {".MYD", ".MYI"}},       {"InnoDB", {".frm", ".ibd", ".cfg"}},
      {"Aria", {".MAI", ".frm", ".MAD"}}, {"Archive", {".ARZ"}},
      {"CSV", {".CSM", ".CSV"}},          {"MyRocks", {}},
  };
  return kTable;
}

// At least one blank must follow the label: "State:\tS (sleeping)" gives 'S', "State:S" gives
// nothing. A label that fails the test does not end the search.
std::optional<char> MatchProcessState(std::string_view status) {
  constexpr std::string_view kLabel = "State:";
  constexpr std::string_view kStates = "DISRTZ";
  for (std::size_t at = status.find(kLabel); at != std::string_view::npos;
       at = status.find(kLabel, at + 1)) {
    std::size_t i = at + kLabel.size();
    const std::size_t blanks_start = i;
    while (i < status.size() && std::isspace(static_cast<unsigned char>(status[i]))) ++i;
    if (i > blanks_start && i < status.size() &&
        kStates.find(status[i]) != std::string_view::npos) {
      return status[i];
    }
  }
  return std::nullopt;
}

std::function<base::Result<FileLimit>()> GetFileLimit = []() -> base::Result<FileLimit> {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::SystemError("getrlimit", "", errno);
  return FileLimit{lim.rlim_cur, lim.rlim_max};
};

// Raising the hard limit needs privilege, and an unprivileged process cannot undo lowering it.
std::function<base::Error(const FileLimit&)> SetFileLimit = [](const FileLimit& limit) {
  const rlimit lim{limit.soft, limit.hard};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return base::SystemError("setrlimit", "", errno);
  return base::Error();
};

}  // namespace agent::core
