/*
 * Maps settings keys to record fields and completes a loaded freeze record. InitConfig calls the
 * overload for its record, which reads the fields through the decoder; Section calls the overload
 * of the nested record with a longer prefix, so tmp_path in AppConfig is looked up as
 * "app.tmp_path" there. InitFreezeConfigBase has to run after decoding, since it builds paths from
 * the decoded fields.
 */
#include "agents/core/config/config_records.h"

#include "agents/base/path.h"

namespace agent::core {

void DecodeConfig(ConfigDecoder& d, AppConfig& c) {
  d.String("tmp_path", c.CachePath);
  d.Int("file_system_cache_backups", c.FileSystemCacheBackups);
  d.String("qmd_mountpoint_path", c.QMDMountPointPath);
  d.String("client_meta_path", c.ClientMetaPath);
  d.Bool("legacy_db_restore", c.LegacyDBRestore);
}

void DecodeConfig(ConfigDecoder& d, MysqlSection& c) {
  d.String("starting_mode", c.StartingMode);
  d.Int("socket_ready_timeout", c.SocketReadyTimeout);
  // An optional field keeps "not set" apart from 0, which a plain integer that starts at 0 cannot
  // do.
  d.OptionalInt("innodb_force_recovery_level", c.InnodbForceRecoveryLevel);
  d.Int("starting_timeout", c.StartingTimeout);
  d.String("db_user_placeholder_password", c.DbUserPlaceholderPassword);
}

void DecodeConfig(ConfigDecoder& d, ServerConfig& c) {
  d.String("unix_socket_path", c.UnixSocketPath);
}

void DecodeConfig(ConfigDecoder& d, FreezeConfigBase& c) {
  d.Int("mysql_freeze_snapshot_timeout", c.SnapTimeout);
  d.Int("mysql_freeze_timeout", c.MysqlFreezeTimeout);
  d.Int("mysql_freeze_attempts", c.FreezeAttempts);
  d.String("work_directory", c.WorkDir);
  d.String("meta_output", c.MetaOutputDir);
  d.Bool("mysql_freeze", c.FreezeMysql);
  d.Bool("mysql_freeze_only_myisam", c.OnlyMyISAM);
  d.Bool("db_freeze_only", c.DBFreezeOnly);
  d.Section("app", c.AppSection);
  d.String("event_log_path", c.EventLogPath);
  d.String("hold_id", c.HoldId);
}

void DecodeConfig(ConfigDecoder& d, ThawConfig& c) {
  d.Section("app", c.App);
  d.Bool("delete_meta", c.DeleteMeta);
  d.String("work_directory", c.WorkDir);
  d.String("meta_output", c.MetaOutputDir);
  d.String("event_log_path", c.EventLogPath);
  d.String("hold_id", c.HoldId);
}

// Keys such as tmp_path exist both at the top level and under "app.", and they are stored
// separately; this code does not choose between them.
void DecodeConfig(ConfigDecoder& d, RecoveryArgs& c) {
  d.String("arguments", c.Arguments);
  d.String("mount_point", c.MountPoint);
  d.String("client_meta_path", c.ClientMetaPath);
  d.String("tmp_path", c.TmpPath);
  d.Int("barrier_timeout", c.BarrierTimeout);
  d.Bool("parallel_restore", c.ParallelRestore);
  d.Bool("legacy_db_restore", c.LegacyDBRestore);
  d.String("event_log_path", c.EventLogPath);
  d.String("starting_mode", c.StartingMode);
  d.Int("socket_ready_timeout", c.SocketReadyTimeout);
  d.Int("innodb_force_recovery_level", c.InnodbForceRecoveryLevel);
  d.Section("app", c.App);
  d.Section("mysql", c.Mysql);
  d.Section("server", c.Server);
}

void DecodeConfig(ConfigDecoder& d, FileCopyInput& c) { d.String("arguments", c.Arguments); }

// With WorkDir "/tmp" the lock file is "/tmp/freeze_mysql.lock". Both paths are set before the
// factory runs, so they are filled in even when its error is returned; without a factory, Events
// stays as it was.
base::Error InitFreezeConfigBase(base::FileSystem& fs, FreezeConfigBase& config,
                                 const ovra::LoggerCbk& logger_factory) {
  config.FreezeLockFile = base::JoinPath({config.WorkDir, kFreezeLockFileName});
  config.MetaOutputFile = !config.AppSection.ClientMetaPath.empty()
                              ? config.AppSection.ClientMetaPath
                              : base::JoinPath({config.MetaOutputDir, kMetaFileName});
  if (logger_factory) {
    auto events = logger_factory(fs, config.EventLogPath);
    if (!events) return events.error();
    config.Events = std::move(*events);
  }
  return {};
}

}  // namespace agent::core
