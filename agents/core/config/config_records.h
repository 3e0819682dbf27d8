#pragma once
// The settings records of the agents' commands and the sections of the panel extension's ini
// file, with the keys they are decoded from (see config.h). Plain values, filled once per run.
// Field names: records whose field names stand for names in output text (Go-style "%+v", JSON
// keys) keep those names; other struct fields are snake_case, class data members end in `_`.
// Here the records mirror the settings' keys (the key beside each field).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/core/config/config.h"
#include "agents/ovra/event_logger.h"

namespace agent::core {

class DB;

// [app]
struct AppConfig {
  std::string CachePath;                    // tmp_path
  std::int64_t FileSystemCacheBackups = 0;  // file_system_cache_backups
  std::string QMDMountPointPath;            // qmd_mountpoint_path
  std::string ClientMetaPath;               // client_meta_path
  bool LegacyDBRestore = false;             // legacy_db_restore
};

// [mysql]
struct MysqlSection {
  std::string StartingMode;                              // starting_mode
  std::int64_t SocketReadyTimeout = 0;                   // socket_ready_timeout, seconds
  std::optional<std::int64_t> InnodbForceRecoveryLevel;  // innodb_force_recovery_level
  std::int64_t StartingTimeout = 0;                      // starting_timeout, seconds
  // db_user_placeholder_password: the password a database user is created with before its
  // stored one is loaded from the backup (empty: the panel integration's default)
  std::string DbUserPlaceholderPassword;
};

// [server]
struct ServerConfig {
  std::string UnixSocketPath;  // unix_socket_path: the panel extension's service socket
};

// Freeze settings of both agents. A panel's own freeze record holds these fields at its top
// level and decodes them with DecodeConfig of this type.
struct FreezeConfigBase {
  std::int64_t SnapTimeout = 0;               // mysql_freeze_snapshot_timeout, seconds
  std::int64_t MysqlFreezeTimeout = 0;        // mysql_freeze_timeout, seconds
  std::int64_t FreezeAttempts = 0;            // mysql_freeze_attempts
  std::string WorkDir;                        // work_directory
  std::string MetaOutputDir;                  // meta_output
  bool FreezeMysql = false;                   // mysql_freeze
  bool OnlyMyISAM = false;                    // mysql_freeze_only_myisam
  bool DBFreezeOnly = false;                  // db_freeze_only
  AppConfig AppSection;                       // [app]
  std::string EventLogPath;                   // event_log_path
  std::string HoldId;                         // hold_id: names the hold for its thaw; empty: none
  DB* Database = nullptr;                     // not owned: set by the freeze command
  std::string FreezeLockFile;                 // set by InitFreezeConfigBase
  std::string MetaOutputFile;                 // set by InitFreezeConfigBase
  std::unique_ptr<ovra::EventLogger> Events;  // set by InitFreezeConfigBase
};

// Thaw settings of both agents.
struct ThawConfig {
  AppConfig App;              // [app]
  bool DeleteMeta = false;    // delete_meta
  std::string WorkDir;        // work_directory
  std::string MetaOutputDir;  // meta_output
  std::string EventLogPath;   // event_log_path
  std::string HoldId;         // hold_id: the one hold this thaw may end; empty: a freeze's without
  // Filled by the thaw command.
  std::unique_ptr<ovra::EventLogger> Events;
  std::string FreezeLockFile;
  std::string MetaOutputFile;
};

// Restore settings of both agents.
struct RecoveryArgs {
  std::string Arguments;                      // arguments: the selection, JSON plain or base64
  std::string MountPoint;                     // mount_point
  std::string ClientMetaPath;                 // client_meta_path
  std::string TmpPath;                        // tmp_path
  std::int64_t BarrierTimeout = 0;            // barrier_timeout, seconds; 0 = unset
  bool ParallelRestore = false;               // parallel_restore
  bool LegacyDBRestore = false;               // legacy_db_restore
  std::string EventLogPath;                   // event_log_path
  std::string StartingMode;                   // starting_mode
  std::int64_t SocketReadyTimeout = 0;        // socket_ready_timeout, seconds; 0 = unset
  std::int64_t InnodbForceRecoveryLevel = 0;  // innodb_force_recovery_level; -1 = unset
  AppConfig App;                              // [app]
  MysqlSection Mysql;                         // [mysql]
  ServerConfig Server;                        // [server]
};

// file-copy of quill-agent.
struct FileCopyInput {
  std::string Arguments;  // arguments
};

void DecodeConfig(ConfigDecoder& d, AppConfig& c);
void DecodeConfig(ConfigDecoder& d, MysqlSection& c);
void DecodeConfig(ConfigDecoder& d, ServerConfig& c);
void DecodeConfig(ConfigDecoder& d, FreezeConfigBase& c);
void DecodeConfig(ConfigDecoder& d, ThawConfig& c);
void DecodeConfig(ConfigDecoder& d, RecoveryArgs& c);
void DecodeConfig(ConfigDecoder& d, FileCopyInput& c);

inline constexpr char kFreezeLockFileName[] = "freeze_mysql.lock";
inline constexpr char kMetaFileName[] = "metadata.json";

// Completes a loaded freeze record: the lock file in the work directory, the metadata file
// (the app section's client_meta_path, else "metadata.json" in the output directory) and, when
// a factory is given, the event logger (the factory's error is returned).
base::Error InitFreezeConfigBase(base::FileSystem& fs, FreezeConfigBase& config,
                                 const ovra::LoggerCbk& logger_factory);

}  // namespace agent::core
