#include "agents/core/freeze/freeze_lock_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <limits>
#include <vector>

#include "agents/base/safe_file.h"
#include "agents/base/strings.h"

namespace agent::core {

using base::Error;
using base::Result;

const Error kUntrustedLockFile = base::NewError("untrusted lock file");

namespace {

// A pid has at most 7 digits on Linux (pid_max <= 4194304), then a line end and the hold id;
// anything longer is not ours.
constexpr std::size_t kMaxLockFileBytes = 16 + 1 + kMaxHoldIdBytes;
// The marker's reason is a server's error text at most; anything longer is cut.
constexpr std::size_t kMaxMarkerBytes = 4096;

Error Untrusted(const std::string& path, std::string_view why) {
  return base::WrapWithText(kUntrustedLockFile, fmt::format("lock file {} {}", path, why));
}

// Writes `content` atomically (temporary file, then rename over whatever entry was there), so a
// reader never sees a half-written file and a planted symlink is replaced, not followed. Not
// synced: both files speak of a freeze child that a crash of the machine ends, and the lock
// file's rename comes while the sites' writes wait.
Error WriteOwnFile(base::FileSystem& fs, const std::string& path, std::string_view content) {
  auto file = fs.CreateReplacement(path, kFreezeLockFileMode);
  if (!file) return file.error();
  if (Error err = (*file)->Write(content)) return err;
  Error err = (*file)->CommitUnsynced();
  // Only a directory stops the rename. In a shared work directory such as /tmp, another user may
  // have made one at the name since it was last cleared; theirs goes, and the file takes its place.
  if (err) {
    auto info = fs.Lstat(path);
    if (!info || !info->IsDir()) return err;
    if (Error removed = base::RemovePlanted(fs, path)) return base::Join({err, removed});
    err = (*file)->CommitUnsynced();
  }
  return err;
}

// The content of a trusted file: a regular file (never through a symlink) owned by this user,
// mode 0600, at most `max_bytes` long.
Result<std::string> ReadOwnFile(base::FileSystem& fs, const std::string& path,
                                std::size_t max_bytes) {
  // O_NONBLOCK: a planted FIFO must not hang the reader.
  auto opened = fs.OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!opened) {
    const base::Errno* e = base::As<base::Errno>(opened.error());
    if (e != nullptr && e->code == ELOOP) return Untrusted(path, "is a symbolic link");
    return opened.error();
  }
  auto& file = *opened;
  auto info = file->Stat();
  if (!info) return info.error();
  if (!info->IsRegular()) return Untrusted(path, "is not a regular file");
  if (info->uid != ::geteuid()) {
    return Untrusted(path, fmt::format("is owned by uid {}, not {}", info->uid, ::geteuid()));
  }
  if (info->Perm() != kFreezeLockFileMode) {
    return Untrusted(path, fmt::format("has mode {:04o}, not 0600", info->Perm()));
  }
  auto content = base::ReadToEnd(*file, max_bytes);
  if (!content) return content.error();
  if (content->size() > max_bytes) return Untrusted(path, "is too long");
  return content;
}

}  // namespace

Result<pid_t> ParseLockFilePid(std::string_view text) {
  if (text.empty() || text.front() < '1' || text.front() > '9') {
    return base::NewError(fmt::format("invalid pid {:?}", std::string(text)));
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() ||
      value > std::numeric_limits<pid_t>::max()) {
    return base::NewError(fmt::format("invalid pid {:?}", std::string(text)));
  }
  return static_cast<pid_t>(value);
}

Error CheckHoldId(std::string_view id) {
  const bool valid = id.size() <= kMaxHoldIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                     });
  // A flag given where the id belongs ("--hold-id --delete-meta") is taken as the id by the parser.
  const bool flag = id.starts_with('-');
  if (valid && !flag) return Error();
  // Echoed only as far as an id may go: the rest is counted, not printed.
  std::string shown = fmt::format("{:?}", std::string(id.substr(0, kMaxHoldIdBytes)));
  if (id.size() > kMaxHoldIdBytes) shown += fmt::format("... ({} bytes)", id.size());
  if (valid) {
    return base::NewError(fmt::format(
        "invalid hold id {}: it starts with '-' as a flag does (does --hold-id lack its value?)",
        shown));
  }
  return base::NewError(fmt::format(
      "invalid hold id {}: at most {} letters, digits, '.', '_' or '-'", shown, kMaxHoldIdBytes));
}

Error WriteFreezeLockFile(base::FileSystem& fs, const std::string& path, pid_t pid,
                          std::string_view hold_id) {
  std::string content = std::to_string(pid);
  if (!hold_id.empty()) content += "\n" + std::string(hold_id);
  return WriteOwnFile(fs, path, content);
}

Result<FreezeLock> ReadFreezeLock(base::FileSystem& fs, const std::string& path) {
  auto content = ReadOwnFile(fs, path, kMaxLockFileBytes);
  if (!content) return content.error();
  const std::vector<std::string_view> parts = base::Split(*content, '\n', 2);
  auto pid = ParseLockFilePid(parts[0]);
  if (!pid) return base::WrapWithText(kUntrustedLockFile, pid.error().Message());
  FreezeLock lock{*pid, ""};
  if (parts.size() == 2) {
    if (parts[1].empty() || CheckHoldId(parts[1])) {
      return Untrusted(path, fmt::format("names an invalid hold id {:?}", std::string(parts[1])));
    }
    lock.hold_id = parts[1];
  }
  return lock;
}

Result<pid_t> ReadFreezeLockFile(base::FileSystem& fs, const std::string& path) {
  auto lock = ReadFreezeLock(fs, path);
  if (!lock) return lock.error();
  return lock->pid;
}

std::string ExpiredMarkerPath(const std::string& lock_path) { return lock_path + ".expired"; }

Error WriteHoldExpiry(base::FileSystem& fs, const std::string& lock_path,
                      const HoldExpiry& expiry) {
  // The first line is the pid, or the pid and the hold id after a blank.
  std::string content = expiry.hold_id.empty()
                            ? fmt::format("{}\n{}", expiry.pid, expiry.why)
                            : fmt::format("{} {}\n{}", expiry.pid, expiry.hold_id, expiry.why);
  if (content.size() > kMaxMarkerBytes) content.resize(kMaxMarkerBytes);
  return WriteOwnFile(fs, ExpiredMarkerPath(lock_path), content);
}

Result<HoldExpiry> ReadHoldExpiry(base::FileSystem& fs, const std::string& lock_path) {
  const std::string path = ExpiredMarkerPath(lock_path);
  auto content = ReadOwnFile(fs, path, kMaxMarkerBytes);
  if (!content) return content.error();
  // The pid's line, then the reason, which may span lines.
  const std::vector<std::string_view> parts = base::Split(*content, '\n', 2);
  const std::vector<std::string_view> first = base::Split(parts[0], ' ', 2);
  auto pid = ParseLockFilePid(first[0]);
  if (!pid) return base::WrapWithText(kUntrustedLockFile, pid.error().Message());
  HoldExpiry expiry{*pid, "", ""};
  if (first.size() == 2) {
    if (first[1].empty() || CheckHoldId(first[1])) {
      return Untrusted(path, fmt::format("names an invalid hold id {:?}", std::string(first[1])));
    }
    expiry.hold_id = first[1];
  }
  if (parts.size() == 2) expiry.why = parts[1];
  return expiry;
}

std::string MetadataOwnerPath(const std::string& meta_path) { return meta_path + ".hold"; }

Error WriteMetadataOwner(base::FileSystem& fs, const std::string& meta_path,
                         std::string_view hold_id) {
  return WriteOwnFile(fs, MetadataOwnerPath(meta_path), hold_id);
}

Result<std::string> ReadMetadataOwner(base::FileSystem& fs, const std::string& meta_path) {
  const std::string path = MetadataOwnerPath(meta_path);
  auto content = ReadOwnFile(fs, path, kMaxHoldIdBytes);
  if (!content) return content.error();
  if (content->empty() || CheckHoldId(*content)) {
    return Untrusted(path, fmt::format("names an invalid hold id {:?}", *content));
  }
  return content;
}

}  // namespace agent::core
