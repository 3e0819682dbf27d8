#pragma once
// The steps around a private database server's process that work on files: the backup's own
// "mysql" user, the directories the server needs inside the mounted backup, the old socket files,
// the diagnostics of a failed server (the tail of its error log and its standard error), the
// native-AIO test of the error log, the removal of the restore's shared directory inside the
// mount, and the question whether the server keeps one file per InnoDB table. Paths named "as the
// server sees it" are relative to the mount point, the server's root directory. Stateless.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/db/sql.h"
#include "agents/exec/limited_buffer.h"

namespace agent::dbserver {

// How much of the server's error log the diagnostics show.
inline constexpr std::size_t kLogTailBytes = 4096;

// "mysqld failed to run with native AIO error"
extern const base::Error kNativeAioError;

// The user id and group id of the first "mysql:" line of <root>/etc/passwd. Errors: the read
// error, a parse error, "mysql user not found in %s/etc/passwd", and "mysql user line of
// %s/etc/passwd has fewer than four fields".
base::Result<std::pair<uid_t, gid_t>> LookupMysqlUserInBackup(base::FileSystem& fs,
                                                              const std::string& root);

// Creates the server's temporary and socket directories (as the server sees them) inside the
// backup, mode 0750, owned by the backup's "mysql" user when created.
base::Error PrepareMySQL(base::FileSystem& fs, const std::string& root, const std::string& tmp_dir,
                         const std::string& socket_dir);

// Removes the socket S and S.lock as "rm -f S S.lock" chrooted into `root` would, without a
// process: the directories on the way (links, absolute ones and ".." included) resolve inside
// `root` and never lead out of it, the files themselves are removed and not followed, and missing
// ones are no error. Kernels without openat2 (before Linux 5.6) run that "rm". Errors: the
// removal's, a path ending in "/", "." or "..", and the failed command's.
base::Error RmOldMysqlFiles(const std::string& root, const std::string& socket);
// Makes RmOldMysqlFiles take the way of kernels without openat2.
void TEST_SetWithoutOpenat2(bool without);

// Logs at error level the tail of the server's log (none for an empty `log_path`) and what the
// server wrote to its standard error (none without a buffer).
void LogMysqldDiagnostics(base::FileSystem& fs, const std::string& log_path,
                          const std::string& program, const exec::LimitedBuffer* stderr_buffer);

// The last kLogTailBytes of `content`, not starting inside a UTF-8 character (unless four
// continuation bytes in a row make that impossible).
std::string_view LogTail(std::string_view content);

// kNativeAioError when a line of the log holds "[InnoDB] Cannot initialize AIO sub-system"; no
// error for a missing log or one without the line; a read error or a line over 64 KiB otherwise.
base::Error CheckLogErrors(base::FileSystem& fs, const std::string& log_path);

// Removes <root>/<dir> without leaving its file system.
base::Error MySQLCleanUp(base::FileSystem& fs, const std::string& root, const std::string& dir);

// Whether the server reports innodb_file_per_table as "ON" (false for "OFF" or no such row).
base::Result<bool> InnoDBFilePerTableCheck(core::SqlPool& pool);

}  // namespace agent::dbserver
