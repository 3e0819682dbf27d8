/*
 * Turns the command's arguments into the record a restore's steps share. NewRestoreConfigBase
 * draws a fresh identifier, has NewRestoreSettings merge and check the flags and the configuration
 * file, and has NewRestorePaths derive the working paths from the identifier. The first step that
 * fails ends the build, so a finished record has a known starting mode, a recovery level in range
 * and positive time-outs. The functions keep no state between calls.
 */
#include "agents/restoreenv/restore_config.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "agents/base/path.h"
#include "agents/base/text_format.h"

namespace agent::restoreenv {

using base::Error;
using base::Result;

namespace {

// The limit is applied in 64 bits before the cast: 5000000000 becomes 2147483647 instead of
// wrapping, and -5 becomes 3600.
std::int32_t PositiveOrDefault(std::int64_t seconds) {
  if (seconds <= 0) return kDefaultTimeoutSeconds;
  return static_cast<std::int32_t>(std::min<std::int64_t>(seconds, INT32_MAX));
}

}  // namespace

Result<std::string> ParseDBStartingMode(std::string_view mode) {
  if (mode.empty()) return std::string(kAllDatabases);
  // The match is exact, case included.
  if (mode == kAllDatabases || mode == kUseRequiredDbs) return std::string(mode);
  return base::NewError(fmt::format("invalid db starting mode {}: valid values are {}, {}",
                                    base::Quote(mode), base::Quote(kAllDatabases),
                                    base::Quote(kUseRequiredDbs)));
}

Result<std::int32_t> ParseInnodbForceRecoveryLevel(std::int64_t level) {
  // Compared before it is narrowed, so 4294967296 is refused rather than turned into 0.
  if (level >= 0 && level <= kMaxInnodbForceRecoveryLevel) return static_cast<std::int32_t>(level);
  return base::NewError(fmt::format("invalid innodb force recovery level {}: valid values are 0-{}",
                                    level, kMaxInnodbForceRecoveryLevel));
}

Result<std::string> NewRandomUuid() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal; `got` keeps
  // what has arrived and the next call fills the rest.
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SystemError("getrandom", "", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  // Each mask keeps the random low bits and fixes the high ones: 0xff becomes 0x4f here and 0xbf
  // in the next line.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string text;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4 dashes.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", b[i]);
  }
  return text;
}

Result<RestoreSettings> NewRestoreSettings(const core::RecoveryArgs& args) {
  RestoreSettings settings;
  settings.MountPoint = args.MountPoint;
  settings.TmpPath = args.TmpPath;
  settings.ClientMetaPath =
      args.App.ClientMetaPath.empty() ? args.ClientMetaPath : args.App.ClientMetaPath;
  settings.ParallelRestore = args.ParallelRestore;
  // Either place can turn this on; neither can turn off what the other has set.
  settings.LegacyDBRestore = args.LegacyDBRestore || args.App.LegacyDBRestore;
  settings.PluginServiceSocket = args.Server.UnixSocketPath;

  // Only an empty flag falls back to the section. A misspelt flag fails even when the section
  // holds a valid mode.
  auto mode =
      ParseDBStartingMode(args.StartingMode.empty() ? args.Mysql.StartingMode : args.StartingMode);
  if (!mode) return mode.error();
  settings.StartingMode = *mode;

  // Only 0 counts as unset: a flag of -5 with 120 in the file gives 3600, not 120.
  settings.SocketReadyTimeout = PositiveOrDefault(
      args.SocketReadyTimeout != 0 ? args.SocketReadyTimeout : args.Mysql.SocketReadyTimeout);

  // A flag of 0 is a real level, so -1 stands for unset here. In the section an absent value does;
  // a -1 written there is refused.
  const std::int64_t level = args.InnodbForceRecoveryLevel != -1
                                 ? args.InnodbForceRecoveryLevel
                                 : args.Mysql.InnodbForceRecoveryLevel.value_or(0);
  auto parsed_level = ParseInnodbForceRecoveryLevel(level);
  if (!parsed_level) return parsed_level.error();
  settings.InnodbForceRecoveryLevel = *parsed_level;

  settings.BarrierTimeout = PositiveOrDefault(
      args.BarrierTimeout != 0 ? args.BarrierTimeout : args.Mysql.StartingTimeout);
  return settings;
}

RestorePaths NewRestorePaths(const std::string& tmp_path, const std::string& id) {
  RestorePaths p;
  // Later paths are joined from earlier ones, so the order of these assignments matters.
  p.CacheTmpPath = base::JoinPath({tmp_path, kWorkingAreaName});
  p.NotSharedRestoreDir = base::JoinPath({p.CacheTmpPath, id});
  p.SharedDir = base::JoinPath({p.CacheTmpPath, kSharedDirName});
  p.RestoreDir = base::JoinPath({p.SharedDir, id});
  p.DumpMysqlDir = base::JoinPath({p.RestoreDir, "dumps"});
  p.AccountBackupPath = base::JoinPath({p.RestoreDir, "accounts"});
  p.MysqlTmpDir = base::JoinPath({p.NotSharedRestoreDir, "temp"});
  p.MysqldPidFile = base::JoinPath({p.MysqlTmpDir, "mysqld.pid"});
  p.MysqldLogFile = base::JoinPath({p.MysqlTmpDir, "mysqld.log"});
  return p;
}

Result<RestoreConfigBase> NewRestoreConfigBase(const core::RecoveryArgs& args,
                                               const RestoreResources& lent) {
  auto id = NewRandomUuid();
  // One retry; if that fails too, the error reported is the second one.
  if (!id) id = NewRandomUuid();
  if (!id) {
    return base::WrapWithText(id.error(), "uuid generation failed twice: " + id.error().Message());
  }
  auto settings = NewRestoreSettings(args);
  if (!settings) return settings.error();
  // Must come before the return, which moves `settings` away and TmpPath with it.
  RestorePaths paths = NewRestorePaths(settings->TmpPath, *id);
  return RestoreConfigBase{std::move(*settings), std::move(paths), lent};
}

}  // namespace agent::restoreenv
