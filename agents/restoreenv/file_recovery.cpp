#include "agents/restoreenv/file_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/exec/backend.h"
#include "agents/exec/limited_buffer.h"
#include "agents/exec/run.h"
#include "agents/fscopy/sync.h"
#include "agents/restoreenv/internal/destination_flush.h"
#include "agents/restoreenv/internal/owner_guard.h"
#include "agents/restoreenv/internal/rsync_excludes.h"
#include "agents/restoreenv/internal/rsync_links.h"

namespace agent::restoreenv {

using base::Error;

namespace {

constexpr char kRsync[] = "rsync";
constexpr char kNameEnd = '\0';

// The feeder's own end of rsync's standard input: the command's copy is closed at once, so the
// input ends exactly when the feeder closes this one, and the two threads never share a
// descriptor.
class FeederInput {
 public:
  explicit FeederInput(int fd) : writer_(fd) {}
  Error Write(const std::string& name) {
    std::string entry = name;
    entry += kNameEnd;
    auto n = writer_.Write(entry);
    return n ? Error() : n.error();
  }
  Error Close() { return writer_.Close(); }

 private:
  exec::PipeWriter writer_;
};

// Runs `feed`, then ends rsync's input. What it ends with is set before the input ends, so an
// rsync that read its input to the end finds it set.
void Feed(base::WaitGroup& wg, FeederInput& input, std::promise<Error>& fed,
          const std::function<Error()>& feed) {
  fed.set_value(feed());
  wg.Done();
  if (Error err = input.Close()) base::LogError("Cannot close {} STDIN: {}", kRsync, err.Message());
}

Error LoadFilesToStdin(const std::vector<std::string>& paths, FeederInput& input) {
  base::LogDebug("files to restore: {}", base::FormatList(paths));
  for (const std::string& path : paths) {
    if (Error err = input.Write(path)) {
      return base::Wrap(
          err, fmt::format("failed to pass a path ({}) to copy to {}", base::Quote(path), kRsync));
    }
  }
  return {};
}

// Depth first, the root first, each directory's entries in byte order; links are not followed.
// `name` is the path below the root ("" for the root), listed with the root's text cut off.
// Neither what `exclude` takes nor anything below it is listed, as rsync's own recursion would
// leave them out: without -r rsync checks each listed name alone, and a name below an excluded
// directory would bring that directory in as part of its path (a receiver reading from a daemon
// refuses the whole list for it: "rejecting excluded file-list name").
Error Walk(base::FileSystem& fs, const std::vector<std::string>& exclude, const std::string& path,
           const std::string& name, FeederInput& input) {
  if (Error err = input.Write(name.empty() ? name : "/" + name)) return err;
  auto info = fs.Lstat(path);
  if (!info) return info.error();
  if (!info->IsDir()) return {};
  auto entries = fs.ReadDir(path);
  if (!entries) return entries.error();
  for (const base::FileInfo& entry : *entries) {
    const std::string below = name.empty() ? entry.name : name + "/" + entry.name;
    if (internal::ExcludedByRsync(exclude, below, entry.IsDir())) continue;
    if (Error err = Walk(fs, exclude, path + "/" + entry.name, below, input)) return err;
  }
  return {};
}

// rsync copies only the names it is given: a walk that stops short must fail the run, not end a
// list of part of the tree. Only an entry gone while its directory was listed is passed over
// (FileSystem::ReadDir), as the tree copy passes it over; one gone after it was listed fails the
// run here, as it fails the tree copy's open of it.
Error WalkToStdin(FeederInput& input, base::FileSystem& fs, const std::string& root,
                  const std::vector<std::string>& exclude) {
  if (Error err = Walk(fs, exclude, root, "", input)) {
    return base::Wrap(err, fmt::format("walking {} for {} failed", root, kRsync));
  }
  return {};
}

// rsync's failure with its reason: what it wrote to its standard error (else to its standard
// output), as much of it as a log line of it holds.
Error RsyncFailure(const exec::Cmd& cmd, const Error& cause, const exec::LimitedBuffer& out,
                   const exec::LimitedBuffer& err_out) {
  std::string_view said = base::TrimSpace(err_out.Bytes());
  if (said.empty()) said = base::TrimSpace(out.Bytes());
  std::string reason(exec::RuneTruncate(said));
  if (reason.size() < said.size()) reason += "...";
  return exec::FormatCommandError(cmd, cause, reason, "rsync failed");
}

// rsync's line for each device, FIFO or socket it passed over, as a warning.
void WarnSkipped(std::string_view out) {
  constexpr std::string_view kSkipped = "skipping non-regular file ";
  for (const std::string_view line : base::Lines(out)) {
    if (line.starts_with(kSkipped)) {
      base::LogWarn("Skipping {}: a device, FIFO or socket cannot be copied",
                    line.substr(kSkipped.size()));
    }
  }
}

Error RefuseLinkedDestination(base::FileSystem& fs, const std::string& destination) {
  auto info = fs.Lstat(destination);
  if (info && info->IsSymlink()) {
    return base::NewError("destination " + destination +
                          " is a symbolic link; refusing to follow it");
  }
  return {};
}

// rsync's scratch directories: the final name marks one that a run holds (flock) while it lives;
// one is made under the other name, so no sweep takes it before it is held.
std::string ScratchPrefix() { return std::string(".") + kWorkingAreaName + "-rsync."; }
std::string NewScratchPrefix() { return std::string(".") + kWorkingAreaName + "-rsync-new."; }

// Only root can change it; in a sticky directory others may add names but not touch root's.
bool OnlyRootChanges(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// Whether another file system is mounted below `dir` (or the list cannot be read). rsync moves a
// finished file out of a scratch directory on another file system by copying it over the live
// file, which a full disk then leaves cut short: there, its temporary files go beside the files.
bool HasMountBelow(const std::string& dir) {
  auto below = internal::MountsBelowNow(dir);
  return !below || !below->empty();
}

// The nearest directory at or above `destination` (or its parent while it is missing) that only
// root can change, all the way from "/", on the file system the copy lands on; "" for none. A
// directory a tenant can change could be swapped for a link while rsync writes through it.
std::string ScratchParent(const std::string& destination) {
  std::string existing = base::CleanPath(destination);
  struct stat target {};
  while (::stat(existing.c_str(), &target) != 0) {
    if (existing == "/") return "";
    existing = base::DirName(existing);
  }
  char resolved[PATH_MAX];
  if (::realpath(existing.c_str(), resolved) == nullptr) return "";
  const std::string real = resolved;
  if (HasMountBelow(real)) return "";
  std::string best;
  std::string at = "/";
  for (std::size_t pos = 0;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !OnlyRootChanges(st)) break;
    if (st.st_dev == target.st_dev) best = at;
    if (pos >= real.size()) break;
    const std::size_t next = real.find('/', pos + 1);
    const std::size_t end = next == std::string::npos ? real.size() : next;
    at = real.substr(0, end);
    pos = end;
  }
  return best;
}

// Removes the scratch directories in `parent` that no live run holds: what killed runs left.
void SweepScratch(const std::string& parent) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  base::ScopeExit close_dir([dir] { ::closedir(dir); });
  const std::string prefix = ScratchPrefix();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string path = base::JoinPath({parent, name});
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    base::ScopeExit close_fd([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !OnlyRootChanges(st) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) {
      base::LogWarn("Failed to remove {}, left by an earlier rsync run: {}", path, ec.message());
    } else {
      base::LogInfo("Removed {}, left by an earlier rsync run", path);
    }
  }
}

// The scratch directory of one rsync run, held while the run lives and removed with what is in
// it at its end.
class RsyncScratch {
 public:
  explicit RsyncScratch(const std::string& destination) {
    const std::string parent = ScratchParent(destination);
    if (parent.empty()) {
      base::LogDebug(
          "No directory only root can change holds {}; rsync keeps its temporary "
          "files beside the files",
          destination);
      return;
    }
    SweepScratch(parent);
    std::string made = base::JoinPath({parent, NewScratchPrefix() + "XXXXXX"});
    if (::mkdtemp(made.data()) == nullptr) {
      base::LogWarn("Failed to make rsync's scratch directory in {}: {}", parent,
                    std::strerror(errno));
      return;
    }
    const std::string held = base::JoinPath(
        {parent, ScratchPrefix() + made.substr(made.size() - std::string_view("XXXXXX").size())});
    fd_ = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0 || ::rename(made.c_str(), held.c_str()) != 0) {
      base::LogWarn("Failed to hold rsync's scratch directory {}: {}", made, std::strerror(errno));
      ::rmdir(made.c_str());
      return;
    }
    path_ = held;
  }
  ~RsyncScratch() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      if (ec)
        base::LogWarn("Failed to remove rsync's scratch directory {}: {}", path_, ec.message());
    }
    if (fd_ >= 0) ::close(fd_);
  }
  RsyncScratch(const RsyncScratch&) = delete;
  RsyncScratch& operator=(const RsyncScratch&) = delete;

  // "" when rsync has none.
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// rsync reads the backup through a daemon of its own that serves the source as its one module
// from inside a chroot: every name the daemon opens, a link swapped in during the copy too,
// resolves within the source, never into the host. The daemon starts for the run alone on a
// socket pair (RSYNC_CONNECT_PROG), in the run's session. Its configuration is a constant text
// in a directory of the run's own that only root can change, so nothing of the backup's changes
// what it serves; the source it reaches as the directory this process holds open, through /proc.
constexpr char kModuleUrl[] = "rsync://localhost/backup/";
constexpr char kSourceVariable[] = "TARVO_RSYNC_SOURCE";
constexpr char kDaemonConfig[] =
    "log file = /dev/null\n"
    "reverse lookup = no\n"
    "[backup]\n"
    "path = %TARVO_RSYNC_SOURCE%\n"
    "use chroot = yes\n"
    "read only = yes\n"
    "uid = 0\n"
    "gid = 0\n"
    "numeric ids = yes\n"
    "munge symlinks = no\n";

// The open source directory and the daemon's configuration, held while rsync runs; the
// configuration's directory goes with it.
class RsyncSource {
 public:
  static base::Result<std::unique_ptr<RsyncSource>> Open(const std::string& source) {
    auto held = std::unique_ptr<RsyncSource>(new RsyncSource());
    held->dir_ = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held->dir_ < 0) return base::SystemError("open", source, errno);
    std::error_code ec;
    std::string made = (std::filesystem::temp_directory_path(ec) / "tarvo-rsyncd.XXXXXX").string();
    if (ec || ::mkdtemp(made.data()) == nullptr) {
      return base::SystemError("mkdtemp", made, ec ? ec.value() : errno);
    }
    held->config_dir_ = made;
    const std::string config = held->ConfigPath();
    const int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::SystemError("open", config, errno);
    const std::string_view text = kDaemonConfig;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int write_errno = errno;
    ::close(fd);
    if (!written) return base::SystemError("write", config, write_errno);
    return held;
  }
  ~RsyncSource() {
    if (dir_ >= 0) ::close(dir_);
    if (config_dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(config_dir_, ec);
    if (ec) base::LogWarn("Failed to remove {}: {}", config_dir_, ec.message());
  }
  RsyncSource(const RsyncSource&) = delete;
  RsyncSource& operator=(const RsyncSource&) = delete;

  // `env` with the daemon to start (`rsync`) and its module's path, in place of any setting of
  // the agent's own that would change them.
  std::vector<std::string> Environment(std::vector<std::string> env,
                                       const std::string& rsync) const {
    std::erase_if(env, [](const std::string& entry) {
      return entry.starts_with("RSYNC_CONNECT_PROG=") || entry.starts_with("RSYNC_SHELL=") ||
             entry.starts_with(std::string(kSourceVariable) + "=");
    });
    env.push_back("RSYNC_CONNECT_PROG=exec " + ShellWord(rsync) +
                  " --daemon --config=" + ShellWord(ConfigPath()));
    env.push_back(fmt::format("{}=/proc/{}/fd/{}", kSourceVariable, ::getpid(), dir_));
    return env;
  }

 private:
  RsyncSource() = default;
  std::string ConfigPath() const { return config_dir_ + "/rsyncd.conf"; }
  // `word` as one word of sh's.
  static std::string ShellWord(const std::string& word) {
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  int dir_ = -1;
  std::string config_dir_;
};

// Waits until `pid` has ended, leaving it unreaped: while it is a zombie its number, and with it
// its process group, cannot go to another process.
void WaitUnreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<std::string> RsyncArgs(const fscopy::Parameters& params) {
  std::vector<std::string> args = {"-aXx", "--safe-links"};
  // rsync names what it skips only when asked; the names become the warnings the tree copy gives.
  if (!params.CopyDevices) {
    args.push_back("--no-D");
    args.push_back("--info=nonreg");
  }
  // Each excluded path exactly, as the tree copy leaves it out: a bare name would take every
  // deeper entry so named too.
  for (const std::string& pattern : internal::ExactRsyncPatterns(params.Exclude)) {
    args.push_back("--exclude");
    args.push_back(pattern);
  }
  if (params.Mapping) {
    const std::string users = fmt::format("{}:{}", params.Mapping->Uid[0], params.Mapping->Uid[1]);
    const std::string groups = fmt::format("{}:{}", params.Mapping->Gid[0], params.Mapping->Gid[1]);
    base::LogDebug("userMap: {} groupMap: {} (old:new)", users, groups);
    args.push_back("--usermap=" + users);
    args.push_back("--groupmap=" + groups);
  }
  if (!params.Include.empty()) args.push_back("-r");
  for (const char* a : {"-R", "--files-from=-", "--from0"}) args.push_back(a);
  args.push_back(kModuleUrl);
  args.push_back(params.Destination);
  return args;
}

Error LockDestination(base::FileSystem& fs, const std::string& destination, UnlockFunc& unlock,
                      RunRecord* record, WatchFunc* watch) {
  unlock = nullptr;
  if (watch != nullptr) *watch = nullptr;
  std::string_view trimmed = destination;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string path = "/" + std::string(trimmed);
  if (base::CleanPath(path) == "/") {
    // Mode 0700 on "/" would shut every user and service out of the host during the copy.
    base::LogWarn("Destination is the root directory; copying without locking it");
    return {};
  }
  auto info = fs.Stat(path);
  if (!info) {
    if (base::Is(info.error(), base::kNotExist)) {
      base::LogWarn("Destination directory does not exist: {}", path);
      return {};
    }
    return base::Wrap(info.error(), "destination directory stat failed");
  }
  const mode_t mode = info->Perm();
  const uid_t uid = info->uid;
  const gid_t gid = info->gid;
  if (record != nullptr) {
    if (Error err = record->NoteLocked(path, uid, gid, mode)) {
      return base::Wrap(err, "failed to note the destination directory's owner");
    }
  }
  auto started = internal::OwnerGuard::Start(path, uid, gid, mode);
  if (!started) return base::Wrap(started.error(), "failed to start the destination's guard");
  auto guard = std::shared_ptr<internal::OwnerGuard>(std::move(*started));
  if (watch != nullptr) {
    *watch = [guard](pid_t group, const std::string& scratch) {
      guard->WatchGroup(group, scratch);
    };
  }
  unlock = [&fs, path, uid, gid, mode, record, guard] {
    PutBackOwnerAndMode(fs, path, uid, gid, mode);
    guard->Dismiss();
    if (record == nullptr) return;
    if (Error err = record->NoteUnlocked(path)) {
      base::LogWarn("Failed to note the destination directory as unlocked: {}", err.Message());
    }
  };
  if (Error err = fs.Chown(path, ::getuid(), ::getgid())) {
    return base::Wrap(err, "failed to change owner of the destination directory");
  }
  if (Error err = fs.Chmod(path, 0700)) {
    return base::Wrap(err, "failed to change permissions of the destination directory");
  }
  base::LogDebug("locked destination directory: {} (given back by a guard if this run dies)", path);
  return {};
}

Error LegacyFileRecovery(base::FileSystem& fs, const RestoreConfigBase& config,
                         const base::ContextPtr& ctx, const fscopy::Parameters& params, bool lock,
                         RunRecord* record) {
  if (Error err = RefuseLinkedDestination(fs, params.Destination)) return err;
  UnlockFunc unlock;
  WatchFunc watch;
  base::ScopeExit unlocker([&unlock] {
    if (unlock) unlock();
  });
  if (lock) {
    if (Error err = LockDestination(fs, params.Destination, unlock, record, &watch)) return err;
  }
  auto source = RsyncSource::Open(params.Source);
  if (!source) return base::Wrap(source.error(), "failed to open the backup directory");
  // Made once the destination is locked, which may be what makes its directory root's alone;
  // removed before the destination is given back.
  const RsyncScratch scratch(params.Destination);

  std::vector<std::string> args = RsyncArgs(params);
  if (!scratch.Path().empty()) {
    args.insert(args.end() - 2, "--temp-dir=" + scratch.Path());
  }
  auto cmd = exec::CommandContext(ctx, kRsync, std::move(args));
  exec::LimitedBuffer out;
  exec::LimitedBuffer err_out;
  cmd->stdout_to = &out;
  cmd->stderr_to = &err_out;
  cmd->dir = params.Source;
  cmd->env = (*source)->Environment(cmd->Environ(), cmd->path);
  // rsync's own processes (generator, receiver) are its children: a session of its own makes
  // them one group to end as a whole, and it goes when this process goes.
  cmd->sys_proc_attr.setsid = true;
  cmd->sys_proc_attr.parent_death_signal = SIGKILL;
  auto stdin_pipe = cmd->StdinPipe();
  if (!stdin_pipe) return stdin_pipe.error();
  const int feeder_fd = ::fcntl((*stdin_pipe)->Fd(), F_DUPFD_CLOEXEC, 0);
  if (feeder_fd < 0) return base::SystemError("dup", "rsync stdin", errno);
  (void)(*stdin_pipe)->Close();
  auto input = std::make_shared<FeederInput>(feeder_fd);

  base::ScopeExit log_output([&out, &err_out] {
    WarnSkipped(out.Bytes());
    exec::LogCommandOutput(out, base::LogLevel::kDebug, "rsync stdout:");
    exec::LogCommandOutput(err_out, base::LogLevel::kDebug, "rsync stderr:");
  });
  base::LogInfo("rsync comamnd: {}", cmd->String());
  if (Error err = cmd->Start()) return RsyncFailure(*cmd, err, out, err_out);
  const pid_t group = cmd->Pid();
  // Before the first name goes out: until then rsync writes nothing in the destination, so a
  // death before this point leaves nothing for the guard to wait for.
  if (watch) watch(group, scratch.Path());

  std::function<Error()> feed;
  if (!params.Include.empty()) {
    feed = [input, paths = params.Include] { return LoadFilesToStdin(paths, *input); };
  } else {
    feed = [&fs, input, root = params.Source,
            exclude = internal::ExactRsyncPatterns(params.Exclude)] {
      return WalkToStdin(*input, fs, root, exclude);
    };
  }
  auto fed = std::make_shared<std::promise<Error>>();
  std::future<Error> fed_result = fed->get_future();
  base::WaitGroup& wg = *config.Wg;
  wg.Add(1);
  std::thread([&wg, input, fed, feed = std::move(feed)] { Feed(wg, *input, *fed, feed); }).detach();

  // A killed or failed rsync may leave children writing on; none is left when the route returns.
  WaitUnreaped(group);
  internal::EndProcessGroup(group);
  if (Error err = cmd->Wait()) return RsyncFailure(*cmd, err, out, err_out);
  // rsync ended well, so it read its input to the end, which the feeder ends once it is done.
  if (Error err = fed_result.get()) return err;
  // --safe-links passes over every absolute link: those that lead into the destination come
  // back as the tree copy restores them, and the ones left out are named.
  auto links = internal::FindAbsoluteLinks(ctx, params);
  if (!links) return base::Wrap(links.error(), "failed to look for the links rsync leaves out");
  if (Error err = internal::PutBackAbsoluteLinks(params.Destination, *links, params.Mapping)) {
    return err;
  }
  // Before the destination is given back and the copy reported done.
  if (Error err = internal::FlushCopies(fs, params)) {
    return base::Wrap(err, "failed to sync the restored files");
  }
  return {};
}

namespace {

Error CopyOut(const base::ContextPtr& ctx, base::FileSystem& fs, const RestoreConfigBase& config,
              const fscopy::Parameters& params, bool lock, RunRecord* record) {
  if (config.ParallelRestore) return fscopy::Sync(ctx, fs, params);
  return LegacyFileRecovery(fs, config, ctx, params, lock, record);
}

}  // namespace

Error RecoverFiles(const base::ContextPtr& ctx, base::FileSystem& fs,
                   const RestoreConfigBase& config, const fscopy::Parameters& params) {
  return CopyOut(ctx, fs, config, params, false, nullptr);
}

Error RecoverFilesLocked(const base::ContextPtr& ctx, base::FileSystem& fs,
                         const RestoreConfigBase& config, const fscopy::Parameters& params,
                         RunRecord* record) {
  return CopyOut(ctx, fs, config, params, true, record);
}

std::string GetCommonPath(std::vector<std::string>& paths, const std::vector<std::string>& homes) {
  if (paths.empty()) return "";
  // Copied: the paths split are temporaries.
  const auto split = [](const std::string& p) {
    const std::vector<std::string_view> parts = base::Split(p, '/');
    return std::vector<std::string>(parts.begin(), parts.end());
  };
  std::vector<std::string> common = split(base::DirName(paths[0]));
  for (std::size_t i = 1; i < paths.size(); ++i) {
    const std::vector<std::string> parts = split(base::CleanPath(paths[i]));
    std::size_t n = 0;
    while (n < common.size() && n < parts.size() && common[n] == parts[n]) ++n;
    common.resize(n);
  }
  std::string dir;
  for (const std::string& c : common) {
    if (!c.empty()) dir += "/" + c;
  }
  if (dir.empty()) dir = "/";

  for (const std::string& home : homes) {
    if (home.empty()) continue;
    const std::string h = base::CleanPath(home);
    if (dir == h || (h == "/" ? true : dir.starts_with(h + "/"))) {
      dir = h;
      break;
    }
  }

  for (std::string& p : paths) {
    if (dir == "/") {
      if (p.starts_with('/')) p.erase(0, 1);
    } else if (p == dir || p == dir + "/") {
      p.clear();
    } else if (p.starts_with(dir + "/")) {
      p.erase(0, dir.size() + 1);
    }
  }
  return dir;
}

Error VerifyFilesRestoreArg(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (path.empty() || path.find_first_of("?*") != std::string::npos ||
        path.find("..") != std::string::npos) {
      return base::NewError("wrong format of the 'files' received: " + base::Quote(path));
    }
  }
  return {};
}

std::string RequestedPath(std::string_view path) {
  if (path.empty()) return "";
  const std::string_view last = path.substr(path.find_last_of('/') + 1);
  std::string clean = base::CleanPath(path);
  const bool names_dir = last.empty() || last == "." || last == "..";
  if (names_dir && !clean.ends_with('/')) clean += '/';
  return clean;
}

Error ValidateFiles(base::FileSystem& fs, std::vector<std::string>& paths, const std::string& base,
                    const std::string& mapped) {
  std::vector<std::string> missing;
  const std::string root = base::CleanPath(base);
  for (std::string& p : paths) {
    const std::string asked = p;
    p = RequestedPath(asked);
    if (mapped.empty() && !p.starts_with('/')) {
      return base::NewError("for unmapped recovery file path must be absolute");
    }
    const std::string full = base::JoinPath({base, mapped, p});
    // The copy tools resolve a link with the host's root, not the backup's: each component is
    // looked at without following it, and a path that goes on past a link (a final "/" too) is
    // refused, whatever the link points at. A link named last is copied as a link.
    const std::string inside = base::CleanPath("/" + base::JoinPath({mapped, p}));
    const std::vector<std::string_view> parts = base::Split(inside, '/');
    std::string at = root == "/" ? "" : root;
    std::optional<base::FileInfo> info;
    if (inside == "/") {
      if (auto whole = fs.Lstat(root); whole) info = *whole;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      at += "/";
      at += parts[i];
      auto found = fs.Lstat(at);
      if (!found) {
        if (base::Is(found.error(), base::kNotExist)) break;
        base::LogError("stat of {} failed: {}", full, found.error().Message());
        return base::NewError("validation of files/directories failed");
      }
      const bool last = i + 1 == parts.size();
      if (found->IsSymlink() && (!last || p.ends_with('/'))) {
        return base::NewError("file validation failed: " + base::Quote(asked) +
                              " goes through the symbolic link " + at + " in the backup");
      }
      if (last) info = *found;
    }
    if (!info) {
      missing.push_back(full);
      continue;
    }
    if (info->IsDir() && !p.ends_with('/')) p += '/';
  }
  if (!missing.empty()) {
    base::LogError("{} not found in {}", base::FormatList(missing), base::JoinPath({base, mapped}));
    return base::NewError("file validation failed");
  }
  return {};
}

}  // namespace agent::restoreenv
