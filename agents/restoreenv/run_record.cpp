#include "agents/restoreenv/run_record.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// "lock <uid> <gid> <mode, octal> <path, base64>" lines.
void PutBackNotedLocks(base::FileSystem& fs, std::string_view text) {
  for (const std::string_view line : base::Lines(text)) {
    const std::vector<std::string_view> f = base::Fields(line);
    if (f.size() != 5 || f[0] != "lock") continue;
    const auto uid = base::ParseInt(f[1], 10, 64);
    const auto gid = base::ParseInt(f[2], 10, 64);
    const auto mode = base::ParseInt(f[3], 8, 64);
    const auto path = base::DecodeStdBase64(f[4]);
    if (!uid || !gid || !mode || !path || !path->starts_with('/')) continue;
    PutBackOwnerAndMode(fs, *path, static_cast<uid_t>(*uid), static_cast<gid_t>(*gid),
                        static_cast<mode_t>(*mode & 07777));
  }
}

void SweepDeadRun(base::FileSystem& fs, const RestoreConfigBase& config, const std::string& dir,
                  const std::string& id) {
  const std::string record = base::JoinPath({dir, id + kRunRecordSuffix});
  base::UniqueFd fd(::open(record.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  // Gone since the listing, or held: its run is alive.
  if (!fd.Valid() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return;
  base::LogWarn("Restore {} ended without its clean-up; sweeping what it left", id);
  if (auto text = ReadAll(fd.Get())) {
    PutBackNotedLocks(fs, *text);
  } else {
    base::LogWarn("Cannot read {}: {}", record, text.error().Message());
  }
  RemoveLeftTree(fs, base::JoinPath({config.SharedDir, id}));
  RemoveLeftTree(fs, base::JoinPath({config.MountPoint, config.CacheTmpPath, id}));
  if (::unlink(record.c_str()) != 0) {
    base::LogWarn("Cannot remove {}: {}", record, base::ErrnoText(errno));
  }
}

}  // namespace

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
  const std::string& dir = config.CacheTmpPath;
  if (auto made = base::MakeOrAcceptRootDir(fs, dir, 0700); !made) return made.error();
  const std::string id = RunId(config);
  const std::string path = base::JoinPath({dir, id + kRunRecordSuffix});
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return base::SystemError("create", path, errno);
  if (::flock(fd.Get(), LOCK_EX) != 0) return base::SystemError("lock", path, errno);
  // Its name on disk before a note in it is relied on.
  if (Error err = base::SyncPath(fs, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) return err;
  std::unique_ptr<RunRecord> record(new RunRecord(fs, config, path, std::move(fd)));

  auto entries = fs.ReadDir(dir);
  if (!entries) {
    base::LogWarn("Cannot list {} for earlier restores: {}", dir, entries.error().Message());
    return record;
  }
  for (const base::FileInfo& e : *entries) {
    if (!e.name.ends_with(kRunRecordSuffix)) continue;
    const std::string other = e.name.substr(0, e.name.size() - std::strlen(kRunRecordSuffix));
    if (other != id && IsRunId(other)) SweepDeadRun(fs, config, dir, other);
  }
  return record;
}

RunRecord::RunRecord(base::FileSystem& fs, const RestoreConfigBase& config, std::string path,
                     base::UniqueFd fd)
    : fs_(fs), dir_(config.CacheTmpPath), path_(std::move(path)), fd_(std::move(fd)) {}

RunRecord::~RunRecord() {
  if (::unlink(path_.c_str()) != 0) {
    base::LogWarn("Cannot remove {}: {}", path_, base::ErrnoText(errno));
  }
}

Error RunRecord::NoteLocked(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  locks_.push_back({path, uid, gid, mode});
  return Write();
}

Error RunRecord::NoteUnlocked(const std::string& path) {
  std::erase_if(locks_, [&](const Lock& l) { return l.path == path; });
  return Write();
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

Error RunRecord::Write() {
  std::string text;
  for (const Lock& l : locks_) {
    text +=
        fmt::format("lock {} {} {:o} {}\n", l.uid, l.gid, l.mode, base::EncodeStdBase64(l.path));
  }
  if (::ftruncate(fd_.Get(), 0) != 0) return base::SystemError("truncate", path_, errno);
  if (::lseek(fd_.Get(), 0, SEEK_SET) != 0) return base::SystemError("seek", path_, errno);
  if (Error err = base::WriteAll(fd_.Get(), text, path_)) return err;
  if (::fdatasync(fd_.Get()) != 0) return base::SystemError("sync", path_, errno);
  return {};
}

}  // namespace agent::restoreenv
