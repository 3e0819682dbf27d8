// The entry backup and restore behind a local directory's "BKUP" and "RSTR" requests: the common
// chunks (file_backup.h, file_restore.h) plus the POSIX ones, extended attributes, inode flags
// and extra flags. The chunk layouts and the caller's interfaces are in backup_chunks.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/backup_context.h"

class file_identifier;
class o_dir;
class posix_dir;

// Backs up one entry of `directory` (null `entry`: the directory itself) into the context's chunks.
Common::Error PosixBackupFile(posix_dir& directory, const file_identifier* entry,
                              const BackupContext& context);
// Rebuilds the entry `name` of the directory at `directory_path` from the context's chunks. A
// failure is 0x4001a "Error occurred while recovering." with the reason as its cause, and a file
// or special node the restore created is removed again.
Common::Error PosixRestoreFile(o_dir& directory, const char16_t* directory_path,
                               const char16_t* name, const BackupContext& context);

// One lgetxattr of the attribute `name` of `path` (not following a link); `buffer` null asks for
// the value's length. The length goes to `length`.
Common::Error GetXattr(const char* path, const char* name, void* buffer, size_t buffer_size,
                       size_t& length);
