#pragma once
// A backup-root fixture for tests of the private server: a directory that looks like a mounted
// backup of a usr-merged Debian host (the host's /usr bound read-only, /bin, /sbin, /lib and
// /lib64 as links into it), with its own etc/passwd holding a "mysql" user, etc/my.cnf naming
// the data directory and the socket, root/.my.cnf naming the client user, and run/mysqld owned by
// the mysql user (see backup_data.h for filling the data directory). Mounts only: the caller must
// be in a private mount namespace (see Enter). Removed, mounts first, when the object goes.

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agents/base/testing/remove_tree.h"

namespace agent::dbserver::testing {

inline constexpr char kFixtureSocket[] = "/run/mysqld/mysqld.sock";
inline constexpr char kFixtureDataDir[] = "/var/lib/mysql";

class BackupRoot {
 public:
  // Puts the calling process into a private mount namespace; "" on success.
  static std::string EnterPrivateMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private failed";
    return "";
  }

  BackupRoot() {
    char tmpl[] = "/tmp/backup-root.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    root_ = tmpl;
    // The chrooted server runs as the mysql user, which must reach its programs through "/".
    ::chmod(root_.c_str(), 0755);
    namespace stdfs = std::filesystem;
    for (const char* d :
         {"usr", "etc", "root", "tmp", "run/mysqld", "var/lib/mysql", "dev", "proc", "sys"}) {
      stdfs::create_directories(root_ + "/" + d);
    }
    stdfs::permissions(root_ + "/tmp", stdfs::perms::all | stdfs::perms::sticky_bit);
    for (const char* l : {"bin", "sbin", "lib", "lib64"}) {
      stdfs::create_symlink(std::string("usr/") + l, root_ + "/" + l);
    }
    // A mount point of its own, as a mounted backup is.
    ok_ = ::mount(root_.c_str(), root_.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
          ::mount("/usr", (root_ + "/usr").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
          ::mount(nullptr, (root_ + "/usr").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                  nullptr) == 0;
    std::ofstream(root_ + "/etc/passwd")
        << "root:x:0:0:root:/root:/bin/bash\nmysql:x:" << MysqlUid() << ":" << MysqlGid()
        << ":MySQL:/nonexistent:/bin/false\n";
    // A small redo log and buffer pool, as the filling test server uses.
    std::ofstream(root_ + "/etc/my.cnf")
        << "[mysqld]\ndatadir=" << kFixtureDataDir << "\nsocket=" << kFixtureSocket
        << "\ninnodb-log-file-size=8M\ninnodb-buffer-pool-size=16M\n";
    // The agent reaches the private server as root over the socket.
    std::ofstream(root_ + "/root/.my.cnf") << "[client]\nuser=root\n";
    for (const char* d : {"run/mysqld", "var/lib/mysql"}) {
      ok_ = ok_ && ::chown((root_ + "/" + d).c_str(), MysqlUid(), MysqlGid()) == 0;
    }
  }
  ~BackupRoot() {
    if (root_.empty()) return;
    base::testing::RemoveTestTree(root_);
  }
  BackupRoot(const BackupRoot&) = delete;
  BackupRoot& operator=(const BackupRoot&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return root_; }
  std::string Join(const std::string& inside) const { return root_ + inside; }
  // The host's mysql user when there is one (the chrooted server runs as the host's user).
  static uid_t MysqlUid() { return HostId(2); }
  static gid_t MysqlGid() { return HostId(3); }

 private:
  static unsigned HostId(int field) {
    std::ifstream in("/etc/passwd");
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("mysql:")) continue;
      std::size_t start = 0;
      for (int i = 0; i < field; ++i) start = line.find(':', start) + 1;
      return static_cast<unsigned>(std::stoul(line.substr(start)));
    }
    return 0;
  }
  std::string root_;
  bool ok_ = false;
};

}  // namespace agent::dbserver::testing
