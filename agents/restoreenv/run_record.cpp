#include "agents/restoreenv/run_record.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "agents/base/base64.h"
#include "agents/base/log.h"
#include "agents/base/one_file_system.h"
#include "agents/base/path.h"
#include "agents/base/strconv.h"
#include "agents/base/strings.h"
#include "agents/base/write_all.h"

namespace agent::restoreenv {

using base::Error;

namespace {

constexpr std::size_t kMaxRecordBytes = 1 << 20;

// Only the identifiers this agent makes name a run: nothing read from the directory may lead a
// removal elsewhere.
bool IsRunId(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         id.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

// Removes the tree `path` leads to without leaving its file system; a missing one is no error.
void RemoveLeftTree(base::FileSystem& fs, const std::string& path) {
  auto real = fs.RealPath(path);
  if (!real) {
    if (!base::Is(real.error(), base::kNotExist)) {
      base::LogWarn("Cannot sweep {}: {}", path, real.error().Message());
    }
    return;
  }
  if (Error err = base::RemoveAllOneFileSystem(*real)) {
    base::LogWarn("Cannot sweep {}: {}", path, err.Message());
  } else {
    base::LogInfo("Swept {}", path);
  }
}

base::Result<std::string> ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SystemError("read", "run record", errno);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxRecordBytes) return base::NewError("run record too long");
  }
}

// What a dead run's record says it left.
struct Left {
  struct Taken {
    std::string path;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  std::vector<std::string> trees;  // its shared and private directories
  std::vector<Taken> taken;        // destinations not given back, in the order taken
};

// The record's lines: "shared <path>", "private <path>", "lock <uid> <gid> <mode, octal> <path>"
// and "unlock <path>", each path in base64. Only lines a newline ends count: a cut may tear the
// last one.
Left ReadLeft(std::string_view text) {
  Left left;
  const std::size_t end = text.rfind('\n');
  text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  for (const std::string_view line : base::Lines(text)) {
    const std::vector<std::string_view> f = base::Fields(line);
    if (f.size() < 2) continue;
    const auto path = base::DecodeStdBase64(f.back());
    if (!path || !path->starts_with('/')) continue;
    if ((f[0] == "shared" || f[0] == "private") && f.size() == 2) {
      left.trees.push_back(*path);
      continue;
    }
    const bool lock = f[0] == "lock" && f.size() == 5;
    if (!lock && !(f[0] == "unlock" && f.size() == 2)) continue;
    std::erase_if(left.taken, [&](const Left::Taken& t) { return t.path == *path; });
    if (!lock) continue;
    const auto uid = base::ParseInt(f[1], 10, 64);
    const auto gid = base::ParseInt(f[2], 10, 64);
    const auto mode = base::ParseInt(f[3], 8, 64);
    if (!uid || !gid || !mode) continue;
    left.taken.push_back({*path, static_cast<uid_t>(*uid), static_cast<gid_t>(*gid),
                          static_cast<mode_t>(*mode & 07777)});
  }
  return left;
}

void SweepDeadRun(base::FileSystem& fs, const RestoreConfigBase& config, const std::string& dir,
                  const std::string& id) {
  const std::string record = base::JoinPath({dir, id + kRunRecordSuffix});
  base::UniqueFd fd(::open(record.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  // Gone since the listing, or held: its run is alive.
  if (!fd.Valid() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return;
  base::LogWarn("Restore {} ended without its clean-up; sweeping what it left", id);
  Left left;
  if (auto text = ReadAll(fd.Get())) {
    left = ReadLeft(*text);
  } else {
    base::LogWarn("Cannot read {}: {}", record, text.error().Message());
  }
  for (const Left::Taken& t : left.taken) PutBackOwnerAndMode(fs, t.path, t.uid, t.gid, t.mode);
  // A record of an earlier version, or one cut before it named them: the directories are where
  // this run's settings put a run's.
  if (left.trees.empty()) {
    left.trees = {base::JoinPath({config.SharedDir, id}),
                  base::JoinPath({config.MountPoint, config.CacheTmpPath, id})};
  }
  for (const std::string& tree : left.trees) {
    if (tree.ends_with("/" + id)) {
      RemoveLeftTree(fs, tree);
    } else {
      base::LogWarn("Not sweeping {}: not a directory of restore {}", tree, id);
    }
  }
  if (::unlink(record.c_str()) != 0) {
    base::LogWarn("Cannot remove {}: {}", record, base::ErrnoText(errno));
  }
}

// Sweeps the records in `dir` that nobody holds, but `own`'s.
void SweepDeadRuns(base::FileSystem& fs, const RestoreConfigBase& config, const std::string& dir,
                   const std::string& own) {
  auto entries = fs.ReadDir(dir);
  if (!entries) {
    if (!base::Is(entries.error(), base::kNotExist)) {
      base::LogWarn("Cannot list {} for earlier restores: {}", dir, entries.error().Message());
    }
    return;
  }
  for (const base::FileInfo& e : *entries) {
    if (!e.name.ends_with(kRunRecordSuffix)) continue;
    const std::string other = e.name.substr(0, e.name.size() - std::strlen(kRunRecordSuffix));
    if (other != own && IsRunId(other)) SweepDeadRun(fs, config, dir, other);
  }
}

}  // namespace

Error MakeRunStateDir(base::FileSystem& fs, const std::string& dir) {
  auto made = base::MakeOrAcceptRootDir(fs, dir, 0700);
  if (!made) return made.error();
  if (!*made) return {};
  for (std::string at = dir; at != "/" && at.find('/') != std::string::npos;
       at = base::DirName(at)) {
    if (Error err = base::SyncPath(fs, base::DirName(at), O_RDONLY | O_DIRECTORY)) return err;
  }
  return {};
}

std::string RunId(const RestoreConfigBase& config) {
  const std::size_t slash = config.RestoreDir.rfind('/');
  return slash == std::string::npos ? config.RestoreDir : config.RestoreDir.substr(slash + 1);
}

void PutBackOwnerAndMode(base::FileSystem& fs, const std::string& path, uid_t uid, gid_t gid,
                         mode_t mode) {
  // Only what was taken: a directory, never through a link planted since.
  auto info = fs.Lstat(path);
  if (!info || !info->IsDir()) {
    base::LogError("Failed to restore owner of the destination directory: {} is no directory",
                   path);
    return;
  }
  if (Error err = fs.Chown(path, uid, gid)) {
    base::LogError("Failed to restore owner of the destination directory: {}", err.Message());
  }
  if (Error err = fs.Chmod(path, mode)) {
    base::LogError("Failed to restore permissions of the destination directory: {}", err.Message());
    return;
  }
  // On disk before the note of the lock goes: a power cut must not leave the directory shut
  // with nothing left to say whose it was.
  if (Error err = base::SyncPath(fs, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) {
    base::LogError("Failed to sync the destination directory's owner: {}", err.Message());
    return;
  }
  base::LogDebug("unlocked destination directory: {}", path);
}

base::Result<std::unique_ptr<RunRecord>> RunRecord::Open(base::FileSystem& fs,
                                                         const RestoreConfigBase& config) {
  const std::string& dir = config.RunStateDir;
  if (Error err = MakeRunStateDir(fs, dir)) return err;
  const std::string id = RunId(config);
  const std::string path = base::JoinPath({dir, id + kRunRecordSuffix});
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return base::SystemError("create", path, errno);
  if (::flock(fd.Get(), LOCK_EX) != 0) return base::SystemError("lock", path, errno);
  std::unique_ptr<RunRecord> record(new RunRecord(fs, dir, path, std::move(fd)));
  const std::string shared = base::JoinPath({config.SharedDir, id});
  const std::string own = base::JoinPath({config.MountPoint, config.CacheTmpPath, id});
  if (Error err = record->Append(fmt::format(
          "shared {}\nprivate {}\n", base::EncodeStdBase64(shared), base::EncodeStdBase64(own)))) {
    return err;
  }
  // Its name on disk before a note in it is relied on.
  if (Error err = base::SyncPath(fs, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) return err;
  SweepDeadRuns(fs, config, dir, id);
  SweepDeadRuns(fs, config, config.CacheTmpPath, id);
  return record;
}

RunRecord::RunRecord(base::FileSystem& fs, std::string dir, std::string path, base::UniqueFd fd)
    : fs_(fs), dir_(std::move(dir)), path_(std::move(path)), fd_(std::move(fd)) {}

RunRecord::~RunRecord() {
  if (::unlink(path_.c_str()) != 0) {
    base::LogWarn("Cannot remove {}: {}", path_, base::ErrnoText(errno));
  }
}

Error RunRecord::NoteLocked(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  return Append(fmt::format("lock {} {} {:o} {}\n", uid, gid, mode, base::EncodeStdBase64(path)));
}

Error RunRecord::NoteUnlocked(const std::string& path) {
  return Append(fmt::format("unlock {}\n", base::EncodeStdBase64(path)));
}

bool RunRecord::OthersLive() const {
  auto entries = fs_.ReadDir(dir_);
  if (!entries) return true;  // unknown: keep what others may use
  for (const base::FileInfo& e : *entries) {
    if (!e.name.ends_with(kRunRecordSuffix) || base::JoinPath({dir_, e.name}) == path_) continue;
    const std::string other = base::JoinPath({dir_, e.name});
    base::UniqueFd fd(::open(other.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) continue;
    if (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0) return true;
  }
  return false;
}

Error RunRecord::Append(const std::string& line) {
  const off_t before = ::lseek(fd_.Get(), 0, SEEK_END);
  if (before < 0) return base::SystemError("seek", path_, errno);
  Error err = base::WriteAll(fd_.Get(), line, path_);
  if (!err && ::fdatasync(fd_.Get()) != 0) err = base::SystemError("sync", path_, errno);
  // A torn line must not run into the next note.
  if (err && ::ftruncate(fd_.Get(), before) != 0) {
    base::LogWarn("Cannot cut {} back: {}", path_, base::ErrnoText(errno));
  }
  return err;
}

}  // namespace agent::restoreenv
