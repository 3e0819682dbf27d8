#pragma once
// The settings and working paths of one restore command (RestoreConfigBase), shared by both
// agents' restores and by the private database server, and the function that fills them from
// the restore's settings. Field names are the ones the restore steps use throughout. A record is
// owned by its command; the database handles and the task counter it points at are too.

#include <cstdint>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/base/wait_group.h"
#include "agents/core/config_records.h"

namespace agent::core {
class DB;
}

namespace agent::restoreenv {

class RunRecord;

inline constexpr char kAllDatabases[] = "all_databases";
inline constexpr char kUseRequiredDbs[] = "use_required_dbs";
inline constexpr int kMaxInnodbForceRecoveryLevel = 6;
// What a time-out of 0 or less becomes.
inline constexpr std::int32_t kDefaultTimeoutSeconds = 3600;
inline constexpr char kWorkingAreaName[] = "Velmora";
inline constexpr char kSharedDirName[] = "Shared";

struct RestoreConfigBase {
  std::string MountPoint;                     // where the backup is mounted
  std::string AccountBackupPath;              // RestoreDir/accounts: panel account archives
  std::string ClientMetaPath;                 // the metadata archive, below MountPoint
  std::string TmpPath;                        // the host's temporary directory
  std::string CacheTmpPath;                   // TmpPath/Velmora: root of the working area
  std::string RestoreDir;                     // SharedDir/<id>: this restore's shared part
  std::string NotSharedRestoreDir;            // CacheTmpPath/<id>: private, only below MountPoint
  std::string MysqlTmpDir;                    // NotSharedRestoreDir/temp: private server run files
  std::string DumpMysqlDir;                   // RestoreDir/dumps
  std::string SharedDir;                      // CacheTmpPath/Shared: bound into the backup
  std::string MysqldPidFile;                  // MysqlTmpDir/mysqld.pid
  std::string MysqldLogFile;                  // MysqlTmpDir/mysqld.log
  std::string PluginServiceSocket;            // the panel extension's service socket
  std::int32_t SocketReadyTimeout = 0;        // seconds to wait for the backup server to be free
  std::int32_t InnodbForceRecoveryLevel = 0;  // 0 to 6
  bool MysqlAIONativeOff = false;             // start the private server without native AIO
  std::int32_t BarrierTimeout = 0;            // seconds to wait for the private server's socket
  std::int32_t BackupConnPid = 0;             // the private server's process id
  bool ParallelRestore = false;               // files by the parallel sync (else rsync)
  bool LegacyDBRestore = false;               // databases only through the dump tool
  bool InnoDbFilePerTable = false;            // the backup keeps InnoDB tables one file per table
  core::DB* HostDb = nullptr;                 // not owned: the host's database server
  core::DB* BackupDb = nullptr;               // not owned: the backup's private server
  base::WaitGroup* Wg = nullptr;              // not owned: tasks a restore step leaves running
  RunRecord* Run = nullptr;                   // not owned: the run's record, when it keeps one
  std::string StartingMode;                   // kAllDatabases or kUseRequiredDbs
  std::string IsolatedDataDir;                // set when an isolated data directory is built
  std::vector<std::string> RequiredDBs;       // backup databases the restore needs
  std::vector<std::string> AllCustomerDBs;    // all databases of the restored customers
};

// "" gives kAllDatabases; the two modes are returned as given; anything else fails with
// "invalid db starting mode %q: valid values are %q, %q".
base::Result<std::string> ParseDBStartingMode(std::string_view mode);

// 0 to 6 as given; anything else fails with "invalid innodb force recovery level %d: valid
// values are 0-6".
base::Result<std::int32_t> ParseInnodbForceRecoveryLevel(std::int64_t level);

// A random (version 4) UUID in its 36-character lower-case text form.
base::Result<std::string> NewRandomUuid();

// Fills the settings, the time-outs and the working paths of `config` from `args` (flags first,
// then the configuration file's sections) for a new restore identifier; leaves the fields that
// others fill untouched. Creates nothing on disk.
base::Error NewRestoreConfigBase(const core::RecoveryArgs& args, base::WaitGroup& wg,
                                 RestoreConfigBase& config);

}  // namespace agent::restoreenv
