/*
 * Handles the files around a private database server that runs with a mounted backup as its root
 * directory. Most functions take that root and a path as the server sees it, and join the two.
 * StartSteps in server_start.cpp sets the order: PrepareMySQL creates the directories for the
 * owner found in the backup's passwd file, RmOldMysqlFiles clears the old socket, and
 * CheckLogErrors reads the log after a failed start. Removal of the socket works on directory
 * descriptors and changes to a chrooted rm when openat2 is refused. The functions share no state
 * but a test switch.
 */
#include "agents/dbserver/server_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "agents/base/log.h"
#include "agents/base/one_file_system.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/strconv.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/base/unique_fd.h"
#include "agents/core/db/db.h"
#include "agents/core/files/file_helpers.h"
#include "agents/exec/backend.h"
#include "agents/exec/run.h"

namespace agent::dbserver {

using base::Error;
using base::Result;

// Of the results of CheckLogErrors, this one alone makes StartSteps start the server a second
// time, then with --innodb_use_native_aio=OFF. It is recognised with base::Is.
const Error kNativeAioError = base::NewError("mysqld failed to run with native AIO error");

namespace {

// Searched for anywhere in a line, so a timestamp or severity in front of it does not matter.
constexpr std::string_view kAioFailure = "[InnoDB] Cannot initialize AIO sub-system";
// A line of exactly 65536 bytes is still read; one byte more is an error.
constexpr std::size_t kMaxLogLineBytes = 64 * 1024;
constexpr mode_t kServerDirMode = 0750;

// This kernel cannot resolve a path inside a root directory (openat2 came with Linux 5.6), or a
// seccomp filter refuses the call.
const Error kNoResolveInRoot = base::NewError("openat2 with RESOLVE_IN_ROOT is not available");
// Process-wide, so a test that sets it must also put it back.
std::atomic<bool> g_test_without_openat2{false};

// The directory `dir` as a process chrooted into `root_fd` sees it: links, absolute ones
// included, and ".." resolve inside the root, so nothing outside it is ever reached.
int OpenDirInRoot(int root_fd, const std::string& dir) {
  // Must start zeroed: openat2 fails with EINVAL when a mode is given without O_CREAT.
  open_how how{};
  // O_PATH yields a mere handle on the directory, which is enough for unlinkat.
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // Magic links, such as those in /proc/self/fd, jump to their object without walking a path, so
  // they are refused outright.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  int fd;
  // EAGAIN: a rename or mount raced the resolution of a "..", which is then tried again.
  for (int tries = 0; tries < 16; ++tries) {
    fd = static_cast<int>(::syscall(SYS_openat2, root_fd, dir.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  // On failure this is -1 with errno from the last try, EAGAIN if all 16 were raced, so the caller
  // must read errno first.
  return fd;
}

// Removes `path` as `rm -f` chrooted into `root` would: the directories on the way resolve
// inside the root, the last name is removed itself (a link is never followed) and a missing file
// or directory is no error. True when something was removed.
Result<bool> RemoveInRoot(const std::string& root, const std::string& path) {
  // For "/run/mysqld/mysqld.sock" the last slash is at 11 and the first other character at 1,
  // which gives the name "mysqld.sock" and the directory "run/mysqld".
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return base::NewError(fmt::format("refusing to remove {} inside {}", base::Quote(path), root));
  }
  const std::size_t dir_start = path.find_first_not_of('/');
  // "." is the root itself, used for a bare name and for a file directly below the root: in
  // "/mysqld.sock" the slash is at 0, before dir_start at 1.
  const std::string dir = slash == std::string::npos || dir_start >= slash
                              ? std::string(".")
                              : path.substr(dir_start, slash - dir_start);
  // The root's own path resolves in the ordinary way; the confinement applies to what is looked up
  // beneath this descriptor.
  base::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.Valid()) return base::SystemError("open", root, errno);
  base::UniqueFd dir_fd(OpenDirInRoot(root_fd.Get(), dir));
  if (!dir_fd.Valid()) {
    const int e = errno;
    // Both mean that the call itself is unavailable, not that the path is bad; RmOldMysqlFiles
    // answers this error with the chrooted rm.
    if (e == ENOSYS || e == EPERM) return kNoResolveInRoot;
    // Without its directory the file cannot exist either, so there is nothing to remove. A loop of
    // links (ELOOP) is still reported below.
    if (e == ENOENT || e == ENOTDIR) return false;
    return base::SystemError("open", base::JoinPath({root, dir}), e);
  }
  // Flags of 0 mean unlink and not rmdir, so a directory under this name is an error and stays.
  if (::unlinkat(dir_fd.Get(), name.c_str(), 0) != 0) {
    const int e = errno;
    if (e == ENOENT) return false;
    return base::SystemError("remove", base::JoinPath({root, path}), e);
  }
  return true;
}

// The way of kernels without openat2: "rm -f" run chrooted into the root.
Error RmChrooted(const std::string& root, const std::string& socket) {
  auto cmd = exec::Command("rm", {"-f", socket, socket + ".lock"});
  cmd->sys_proc_attr.chroot = root;
  exec::LimitedBuffer out;
  exec::LimitedBuffer err_out;
  cmd->stdout_to = &out;
  cmd->stderr_to = &err_out;
  Error err = cmd->Run();
  if (!err) base::LogInfo("{}", cmd->String());
  // Both outputs are logged before the error is returned, so a failed rm leaves its own message in
  // the log.
  exec::LogCommandOutput(err_out, base::LogLevel::kWarning, "rm command stderr: ");
  exec::LogCommandOutput(out, base::LogLevel::kInfo, "rm command output: ");
  if (err) return exec::FormatCommandError(*cmd, err, "");
  return {};
}

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while the leading byte
// 0xC3 gives 0xC0.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Result<std::pair<uid_t, gid_t>> LookupMysqlUserInBackup(base::FileSystem& fs,
                                                        const std::string& root) {
  const std::string path = base::JoinPath({root, "etc", "passwd"});
  auto content = base::ReadFile(fs, path);
  if (!content) return content.error();
  for (const std::string_view raw : base::Lines(*content)) {
    const std::string_view line = base::TrimSpace(raw);
    // The colon keeps out longer names such as "mysqlx". The first match decides: if it is
    // malformed, the function fails and does not look at later lines.
    if (!line.starts_with("mysql:")) continue;
    const std::vector<std::string_view> fields = base::Split(line, ':');
    // The ids are fields 2 and 3 counted from 0, so four fields are the least that will do;
    // "mysql:x:107" has three.
    if (fields.size() < 4) {
      return base::NewError(
          fmt::format("mysql user line of {}/etc/passwd has fewer than four fields", root));
    }
    const auto id = [&](std::size_t field, std::string_view what) -> Result<std::int64_t> {
      auto n = base::ParseInt(fields[field], 10, 64);
      if (!n) {
        return base::Wrap(n.error(), fmt::format("the {} of the mysql user in {}/etc/passwd is "
                                                 "no number",
                                                 what, root));
      }
      return n;
    };
    auto uid = id(2, "user id");
    if (!uid) return uid.error();
    auto gid = id(3, "group id");
    if (!gid) return gid.error();
    return std::make_pair(static_cast<uid_t>(*uid), static_cast<gid_t>(*gid));
  }
  return base::NewError(fmt::format("mysql user not found in {}/etc/passwd", root));
}

// The owner is looked up before anything is created, so a backup without a mysql user is left
// unchanged.
Error PrepareMySQL(base::FileSystem& fs, const std::string& root, const std::string& tmp_dir,
                   const std::string& socket_dir) {
  auto owner = LookupMysqlUserInBackup(fs, root);
  if (!owner) return base::Wrap(owner.error(), "lookupMysqlUserInBackup failed");
  for (const std::string& dir : {tmp_dir, socket_dir}) {
    if (Error err = core::CreateIfMissingWithPermsAndOwner(fs, base::JoinPath({root, dir}),
                                                           kServerDirMode, *owner)) {
      return err;
    }
  }
  return {};
}

Error RmOldMysqlFiles(const std::string& root, const std::string& socket) {
  if (g_test_without_openat2) return RmChrooted(root, socket);
  for (const std::string& path : {socket, socket + ".lock"}) {
    auto removed = RemoveInRoot(root, path);
    // The fallback handles both names again, even if the socket is already gone; rm -f does not
    // mind a missing file.
    if (!removed && base::Is(removed.error(), kNoResolveInRoot)) return RmChrooted(root, socket);
    if (!removed) return removed.error();
    if (*removed) base::LogInfo("Removed {} inside {}", path, root);
  }
  return {};
}

void TEST_SetWithoutOpenat2(bool without) { g_test_without_openat2 = without; }

std::string_view LogTail(std::string_view content) {
  if (content.size() <= kLogTailBytes) return content;
  std::string_view tail = content.substr(content.size() - kLogTailBytes);
  // A UTF-8 character has at most three continuation bytes, so a cut inside one is passed within
  // four looks. If all four are continuation bytes, the text is not UTF-8 and the tail is returned
  // whole.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!IsContinuationByte(tail[i])) return tail.substr(i);
  }
  return tail;
}

void LogMysqldDiagnostics(base::FileSystem& fs, const std::string& log_path,
                          const std::string& program, const exec::LimitedBuffer* stderr_buffer) {
  if (!log_path.empty()) {
    auto content = base::ReadFile(fs, log_path);
    // An unreadable log costs only a warning, so that the standard error below is still logged.
    if (!content) {
      base::LogWarn("could not read the mysqld log {}, its content is not logged below: {}",
                    log_path, content.error().Message());
    } else if (content->size() > kLogTailBytes) {
      base::LogError("{} (tail) : {}... [total {} bytes]", log_path, LogTail(*content),
                     content->size());
    } else if (!content->empty()) {
      base::LogError("{} : {}", log_path, *content);
    }
  }
  if (stderr_buffer != nullptr) {
    exec::LogCommandOutput(*stderr_buffer, base::LogLevel::kError, program + " STDERR:");
  }
}

Error CheckLogErrors(base::FileSystem& fs, const std::string& log_path) {
  auto content = base::ReadFile(fs, log_path);
  // A server that failed before it wrote a log gives no error here, and StartSteps then returns
  // the start's own error.
  if (!content) return base::Is(content.error(), base::kNotExist) ? Error() : content.error();
  for (const std::string_view line : base::Lines(*content)) {
    // Checked before the search, so an overlong line ends the scan even if it holds the message; a
    // match on an earlier line has already returned.
    if (line.size() > kMaxLogLineBytes) return base::NewError("bufio.Scanner: token too long");
    if (line.find(kAioFailure) != std::string_view::npos) return kNativeAioError;
  }
  return {};
}

Error MySQLCleanUp(base::FileSystem& fs, const std::string& root, const std::string& dir) {
  const std::string path = base::JoinPath({root, dir});
  auto real = fs.RealPath(path);
  // A directory that is already gone counts as removed, so the clean-up can be repeated.
  if (!real) return base::Is(real.error(), base::kNotExist) ? Error() : real.error();
  if (Error err = base::RemoveAllOneFileSystem(*real)) return err;
  base::LogDebug("Removed {}", path);
  return {};
}

Result<bool> InnoDBFilePerTableCheck(core::SqlPool& pool) {
  auto rows = pool.Query(base::Context::Background(),
                         "SHOW GLOBAL VARIABLES LIKE 'innodb_file_per_table';");
  if (!rows) return rows.error();
  // Runs on every way out, including the returns from the middle of the loop.
  base::ScopeExit close_rows([&rows] { core::CloseRows(**rows); });
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    if (row.size() < 2) return base::NewError("innodb_file_per_table row has too few columns");
    base::LogInfo("{}: {}", row[0], row[1]);
    if (row[1] == "ON") return true;
    // Any other value is passed over; when the rows run out the answer is false, as for a missing
    // setting.
    if (row[1] == "OFF") return false;
  }
  base::LogInfo("innodb_file_per_table global setting not found");
  return false;
}

}  // namespace agent::dbserver
