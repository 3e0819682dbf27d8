#pragma once
// The record one restore command's steps share (RestoreConfigBase), used by both agents'
// restores and by the private database server: settings, working paths and what the command lends
// the steps, all set when the record is built. What a step learns as it goes stays with that step
// and reaches later steps as an argument. A record is owned by its command; the database handles
// and the task counter it points at are too.

#include <cstdint>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/base/wait_group.h"
#include "agents/core/config/config_records.h"

namespace agent::core {
class DB;
}

namespace agent::restoreenv {

inline constexpr char kAllDatabases[] = "all_databases";
inline constexpr char kUseRequiredDbs[] = "use_required_dbs";
inline constexpr int kMaxInnodbForceRecoveryLevel = 6;
// What a time-out of 0 or less becomes.
inline constexpr std::int32_t kDefaultTimeoutSeconds = 3600;
inline constexpr char kWorkingAreaName[] = "Velmora";
inline constexpr char kSharedDirName[] = "Shared";
// The key of the names a database restore uses on the host (agents/dbserver/staged_restore.h).
inline constexpr char kRestoreKeyFile[] = "/var/lib/Velmora/restore.key";
// Where runs leave what the next one must finish (agents/restoreenv/run_record.h): not the
// temporary directory, which the host empties at boot, so a power cut loses none of it.
inline constexpr char kRunStateDir[] = "/var/lib/Velmora/runs";

// The settings of one restore, from its flags and configuration file; complete once built.
struct RestoreSettings {
  std::string MountPoint;                     // where the backup is mounted
  std::string ClientMetaPath;                 // the metadata archive, below MountPoint
  std::string TmpPath;                        // the host's temporary directory
  std::string PluginServiceSocket;            // the panel extension's service socket
  std::int32_t SocketReadyTimeout = 0;        // seconds to wait for the backup server to be free
  std::int32_t InnodbForceRecoveryLevel = 0;  // 0 to 6
  std::int32_t BarrierTimeout = 0;            // seconds to wait for the private server's socket
  bool ParallelRestore = false;               // files by the parallel sync (else rsync)
  bool LegacyDBRestore = false;               // databases only through the dump tool
  std::string StartingMode;                   // kAllDatabases or kUseRequiredDbs
  // Root's own, the same in every run: a run finds by its names what a killed one left.
  std::string RestoreKeyFile = kRestoreKeyFile;
  std::string RunStateDir = kRunStateDir;  // root's own, the same in every run
};

// The working paths of one restore, all named by its identifier; complete once built.
struct RestorePaths {
  std::string AccountBackupPath;    // RestoreDir/accounts: panel account archives
  std::string CacheTmpPath;         // TmpPath/Velmora: root of the working area
  std::string RestoreDir;           // SharedDir/<id>: this restore's shared part
  std::string NotSharedRestoreDir;  // CacheTmpPath/<id>: private, only below MountPoint
  std::string MysqlTmpDir;          // NotSharedRestoreDir/temp: private server run files
  std::string DumpMysqlDir;         // RestoreDir/dumps
  std::string SharedDir;            // CacheTmpPath/Shared: bound into the backup
  std::string MysqldPidFile;        // MysqlTmpDir/mysqld.pid
  std::string MysqldLogFile;        // MysqlTmpDir/mysqld.log
};

// What the command lends a run's steps; none of it owned.
struct RestoreResources {
  core::DB* HostDb = nullptr;     // the host's database server
  core::DB* BackupDb = nullptr;   // the backup's private server
  base::WaitGroup* Wg = nullptr;  // tasks a restore step leaves running
};

// The record the restore steps share. Field names are the ones the steps use throughout.
struct RestoreConfigBase : RestoreSettings, RestorePaths, RestoreResources {};

// "" gives kAllDatabases; the two modes are returned as given; anything else fails with
// "invalid db starting mode %q: valid values are %q, %q".
base::Result<std::string> ParseDBStartingMode(std::string_view mode);

// 0 to 6 as given; anything else fails with "invalid innodb force recovery level %d: valid
// values are 0-6".
base::Result<std::int32_t> ParseInnodbForceRecoveryLevel(std::int64_t level);

// A random (version 4) UUID in its 36-character lower-case text form.
base::Result<std::string> NewRandomUuid();

// The settings from `args`: flags first, then the configuration file's sections (its metadata
// path wins over the flag); time-outs of 0 or less become kDefaultTimeoutSeconds.
base::Result<RestoreSettings> NewRestoreSettings(const core::RecoveryArgs& args);

// The working paths of the restore `id` below the host's temporary directory `tmp_path`.
RestorePaths NewRestorePaths(const std::string& tmp_path, const std::string& id);

// The settings and the working paths from `args` for a new restore identifier, with what the
// command lends. Creates nothing on disk.
base::Result<RestoreConfigBase> NewRestoreConfigBase(const core::RecoveryArgs& args,
                                                     const RestoreResources& lent);

}  // namespace agent::restoreenv
