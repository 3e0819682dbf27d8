#pragma once
// Test helpers: the temporary directory (base's), trees described as lists of entries, a tree
// read back as a map. Header-only; used by this folder's tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/base/testing/temp_dir.h"

namespace agent::fscopy::testing {

inline void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

using base::testing::TempDir;

// One entry: "d" directory, "f" file with `data`, "l" link to `data`, "p" named pipe.
struct Entry {
  std::string path;
  char type;
  std::string data = {};
  long mtime = 1600000000;  // seconds; files only
};

inline void SetMtime(const std::string& path, long sec, long nsec = 0) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  Check(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + path);
}

inline void WriteFileAt(const std::string& path, const std::string& data, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  Check(fd >= 0, "open " + path);
  Check(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "write");
  ::close(fd);
}

inline std::string ReadFileAt(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Check(fd >= 0, "open " + path);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Builds the entries below `root` (which is made when missing), in order.
inline void BuildTree(const std::string& root, const std::vector<Entry>& entries) {
  ::mkdir(root.c_str(), 0755);
  for (const Entry& e : entries) {
    const std::string p = root + "/" + e.path;
    switch (e.type) {
      case 'd':
        Check(::mkdir(p.c_str(), 0755) == 0, "mkdir " + p);
        break;
      case 'f':
        WriteFileAt(p, e.data);
        SetMtime(p, e.mtime);
        break;
      case 'l':
        Check(::symlink(e.data.c_str(), p.c_str()) == 0, "symlink " + p);
        break;
      case 'p':
        Check(::mkfifo(p.c_str(), 0644) == 0, "mkfifo " + p);
        break;
      default:
        throw std::runtime_error("bad entry type");
    }
  }
}

// path -> "d", "f:<content>", "l:<target>", "p", "c" (device) or "?".
inline std::map<std::string, std::string> ReadTree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    struct stat st {};
    Check(::lstat(it->path().c_str(), &st) == 0, "lstat");
    if (S_ISDIR(st.st_mode)) {
      out[rel] = "d";
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = "f:" + ReadFileAt(it->path());
    } else if (S_ISLNK(st.st_mode)) {
      out[rel] = "l:" + std::filesystem::read_symlink(it->path()).string();
    } else if (S_ISFIFO(st.st_mode)) {
      out[rel] = "p";
    } else if (S_ISCHR(st.st_mode)) {
      out[rel] = "c";
    } else {
      out[rel] = "?";
    }
  }
  return out;
}

inline struct stat Lstat(const std::string& path) {
  struct stat st {};
  Check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
  return st;
}

}  // namespace agent::fscopy::testing
