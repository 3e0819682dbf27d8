#include "agents/dbserver/restore_key.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "agents/base/file_system.h"
#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/unique_fd.h"
#include "agents/base/write_all.h"
#include "agents/dbserver/internal/keyed_digest.h"

namespace agent::dbserver {

using base::Error;
using base::Result;

namespace {

constexpr std::size_t kRestoreKeyBytes = 32;
// 128 bits of the digest: 32 digits, so that the longest name ("_tarvo_restore_", the staging
// prefix with its run) stays within the server's 64 characters.
constexpr std::size_t kNameDigestBytes = 16;
constexpr std::size_t kRunSuffixBytes = 8;

// A leading "_": a cPanel account's databases and grants start with its name, which starts with a
// letter, so no account's wildcard grant covers these names.
constexpr char kLockPrefix[] = "_tarvo_restore_";
constexpr char kHoldPrefix[] = "_tarvo_hold_";
constexpr char kOutgoingPrefix[] = "_tarvo_out_";
constexpr char kStagingPrefix[] = "_tarvo_stage_";
constexpr char kKeptPrefix[] = "_tarvo_keep_";

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// FNV-1a of the target.
std::string LegacyName(const char* prefix, const std::string& target) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : target) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{}{:016x}", prefix, hash);
}

// A LIKE pattern of the names that start with `prefix`, a name of letters, digits and "_".
std::string LikePrefix(const std::string& prefix) {
  std::string out;
  for (char c : prefix) {
    if (c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

Error RandomBytes(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::SystemError("getrandom", "", errno);
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

Error Untrusted(const std::string& path, const std::string& why) {
  return base::WrapWithText(kUntrustedRestoreKey,
                            fmt::format("restore key {} refused: {}", path, why));
}

// Whoever may rename or replace a directory on the key's path can move the key away, and a run
// would then no longer find the names a killed one left. Only root may: each directory is root's,
// no link, and writable by no one else, unless sticky (/tmp), where no one else may rename root's
// entries. A directory still missing is made by root below trusted ones, and judged then.
Error CheckKeyDirectories(const std::string& path, bool missing_ok) {
  std::string dir = base::DirName(base::CleanPath(path));
  for (;;) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT || !missing_ok) return base::SystemError("stat", dir, errno);
    } else {
      const auto refused = [&](const std::string& why) {
        return Untrusted(path, fmt::format("its directory {} is {}", dir, why));
      };
      if (S_ISLNK(st.st_mode)) return refused("a symbolic link");
      if (!S_ISDIR(st.st_mode)) return refused("not a directory");
      if (st.st_uid != 0) return refused(fmt::format("owned by uid {}, not root", st.st_uid));
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return refused(fmt::format("writable by others (mode {:04o})", st.st_mode & 07777));
      }
    }
    if (dir == "/" || dir == ".") return {};
    dir = base::DirName(dir);
  }
}

Result<std::string> ReadKey(const std::string& path) {
  if (Error err = CheckKeyDirectories(path, false)) return err;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ELOOP) return Untrusted(path, "it is a symbolic link");
    return base::SystemError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return base::SystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Untrusted(path, "not a regular file");
  if (st.st_uid != 0) return Untrusted(path, fmt::format("owned by uid {}, not root", st.st_uid));
  if ((st.st_mode & 07777) != 0600) {
    return Untrusted(path, fmt::format("mode {:04o}, not 0600", st.st_mode & 07777));
  }
  if (st.st_nlink != 1) return Untrusted(path, fmt::format("{} links to it", st.st_nlink));
  std::string key(kRestoreKeyBytes + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t r = ::read(fd.Get(), key.data() + got, key.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::SystemError("read", path, errno);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got != kRestoreKeyBytes) {
    return Untrusted(path, fmt::format("{} bytes, not {}", got, kRestoreKeyBytes));
  }
  key.resize(kRestoreKeyBytes);
  return key;
}

Error SyncDirectory(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return base::SystemError("open", dir, errno);
  if (::fsync(fd.Get()) != 0) return base::SystemError("fsync", dir, errno);
  return {};
}

// Written whole under a temporary name, then linked to its name, which no other run's key can
// replace: two first runs at once both read the one that got there first.
Error CreateKey(const std::string& path) {
  const std::string dir = base::DirName(path);
  base::OsFileSystem fs;
  if (Error err = fs.MkdirAll(dir, 0700)) return err;
  if (Error err = CheckKeyDirectories(path, false)) return err;
  std::string temp = path + ".XXXXXX";
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.Get() < 0) return base::SystemError("create", temp, errno);
  base::ScopeExit remove_temp([&temp] { ::unlink(temp.c_str()); });
  std::uint8_t key[kRestoreKeyBytes];
  if (Error err = RandomBytes(key, sizeof key)) return err;
  if (::fchmod(fd.Get(), 0600) != 0) return base::SystemError("chmod", temp, errno);
  if (Error err = base::WriteAll(
          fd.Get(), std::string_view(reinterpret_cast<const char*>(key), sizeof key), temp)) {
    return err;
  }
  if (::fsync(fd.Get()) != 0) return base::SystemError("fsync", temp, errno);
  if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return base::SystemError("link", path, errno);
  }
  remove_temp.Release();
  if (::unlink(temp.c_str()) != 0) return base::SystemError("remove", temp, errno);
  return SyncDirectory(dir);
}

}  // namespace

const Error kUntrustedRestoreKey = base::NewError("untrusted restore key");

Result<RestoreNames> RestoreNames::Load(const std::string& key_file) {
  if (Error err = CheckKeyDirectories(key_file, true)) return err;
  auto key = ReadKey(key_file);
  if (!key && base::Is(key.error(), base::kNotExist)) {
    if (Error err = CreateKey(key_file)) {
      return base::Wrap(err, "creating the restore key failed");
    }
    base::LogInfo("created the restore key {}", key_file);
    key = ReadKey(key_file);
  }
  if (!key) return key.error();
  // Names are computed where no error can be returned: a library that cannot compute them is
  // found here.
  if (auto mac = internal::HmacSha256(*key, {}); !mac) return mac.error();
  return RestoreNames(std::move(*key));
}

std::string RestoreNames::Name(const char* prefix, const std::string& target) const {
  // The prefix tells the roles apart: one name known gives away none of the others.
  const auto mac = internal::HmacSha256(key_, std::string(prefix) + '\0' + target);
  if (!mac) {
    // Load has computed one with this key: only a library out of memory gets here.
    std::fprintf(stderr, "%s\n", mac.error().Message().c_str());
    std::abort();
  }
  return prefix + Hex(mac->data(), kNameDigestBytes);
}

std::string RestoreNames::Lock(const std::string& target) const {
  return Name(kLockPrefix, target);
}
std::string RestoreNames::Hold(const std::string& target) const {
  return Name(kHoldPrefix, target);
}
std::string RestoreNames::Outgoing(const std::string& target) const {
  return Name(kOutgoingPrefix, target);
}
std::string RestoreNames::Kept(const std::string& target) const {
  return Name(kKeptPrefix, target);
}
std::string RestoreNames::StagingPrefix(const std::string& target) const {
  return Name(kStagingPrefix, target);
}
std::string RestoreNames::StagingLike(const std::string& target) const {
  return LikePrefix(StagingPrefix(target) + "_");
}
std::string RestoreNames::OutgoingTable(const std::string& target, std::size_t i) const {
  return fmt::format("{}_{}", Outgoing(target), i);
}
std::string RestoreNames::OutgoingTablesLike(const std::string& target) const {
  return LikePrefix(Outgoing(target) + "_");
}

Result<std::string> RestoreNames::NewStaging(const std::string& target) const {
  std::uint8_t run[kRunSuffixBytes];
  if (Error err = RandomBytes(run, sizeof run)) return err;
  return StagingPrefix(target) + "_" + Hex(run, sizeof run);
}

std::string RestoreNames::LegacyHold(const std::string& target) {
  return LegacyName("tarvo_hold_", target);
}
std::string RestoreNames::LegacyOutgoing(const std::string& target) {
  return LegacyName("tarvo_out_", target);
}
std::string RestoreNames::LegacyStaging(const std::string& target) {
  return LegacyName("tarvo_stage_", target);
}

}  // namespace agent::dbserver
