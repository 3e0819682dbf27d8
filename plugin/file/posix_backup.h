// The entry backup and restore behind a local directory's "BKUP" and "RSTR" requests. Neither is
// available yet: both answer 0x4000e (not supported).
#pragma once

#include "platform/hostcommon/error.h"
#include "plugin/file/backup_context.h"

class file_identifier;
class o_dir;
class posix_dir;

// Backs up one entry of `directory` (null `entry`: the directory itself) into the context's chunks.
Common::Error PosixBackupFile(posix_dir& directory, const file_identifier* entry,
                              const BackupContext& context);
// Rebuilds the entry `name` of the directory at `directory_path` from the context's chunks.
Common::Error PosixRestoreFile(o_dir& directory, const char16_t* directory_path,
                               const char16_t* name, const BackupContext& context);
