// The isolated data directory with real binds, in a private mount namespace of the test and in
// namespaces that share its mounts.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agents/base/file_system.h"
#include "agents/base/mount_info.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/dbserver/isolated_data_dir.h"
#include "agents/dbserver/testing/backup_root.h"

namespace agent::dbserver {
namespace {

namespace stdfs = std::filesystem;

constexpr int kDatabases = 200;
constexpr int kOtherNamespaces = 3;
constexpr char kIsolated[] = "/tmp/r/temp/isolated_datadir";

// The mounts at or below `prefix` in the namespace of `pid` ("self" for the test's own).
int MountsBelow(const std::string& pid, const std::string& prefix) {
  base::OsFileSystem fs;
  auto text = base::ReadFile(fs, "/proc/" + pid + "/mountinfo");
  if (!text) return -1;
  int n = 0;
  for (const std::string& target : base::ParseMountInfoTargets(*text)) {
    if (target == prefix || target.starts_with(prefix + "/")) ++n;
  }
  return n;
}

// A process that sits in a mount namespace of its own, a copy of the test's whose shared mounts
// stay peers of the test's: binds made by the test appear there too.
class NamespaceHolder {
 public:
  NamespaceHolder() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const char ok = ::unshare(CLONE_NEWNS) == 0 ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    char ok = 'n';
    (void)::read(ready[0], &ok, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    if (ok != 'y') pid_ = -1;
  }
  ~NamespaceHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NamespaceHolder(const NamespaceHolder&) = delete;
  NamespaceHolder& operator=(const NamespaceHolder&) = delete;
  std::string pid() const { return std::to_string(pid_); }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Builds and takes down the directory of 200 databases, the directory itself bound on itself or
// given `mount_scratch`'s file system, while other namespaces share the test's mounts.
void BuildAndTakeDown(const MountScratchFn& mount_scratch) {
  base::testing::TempDir dir;
  const std::string root = dir.Join("backup");
  const std::string data = root + "/var/lib/mysql";
  stdfs::create_directories(root);
  ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_SHARED, nullptr), 0);
  std::vector<std::string> names;
  for (int i = 0; i < kDatabases; ++i) names.push_back("db" + std::to_string(i));
  for (const std::string& d : {std::string("mysql"), std::string("sys")}) names.push_back(d);
  for (const std::string& n : names) {
    stdfs::create_directories(data + "/" + n);
    std::ofstream(data + "/" + n + "/t.ibd") << "rows";
  }
  std::ofstream(data + "/ibdata1") << "x";
  std::vector<std::unique_ptr<NamespaceHolder>> holders;
  for (int i = 0; i < kOtherNamespaces; ++i) {
    holders.push_back(std::make_unique<NamespaceHolder>());
    ASSERT_TRUE(holders.back()->ok());
  }
  const std::vector<std::string> customers(names.begin(), names.begin() + kDatabases);

  base::OsFileSystem fs;
  auto cleanup =
      BuildIsolatedDataDir(fs, root, "/var/lib/mysql", kIsolated, customers, customers,
                           {::getuid(), ::getgid()}, BindDir, UnbindDir, DetachTree, mount_scratch);
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().Message();
  const std::string isolated = root + kIsolated;
  const int bound = static_cast<int>(names.size());
  // The binds reached the other namespaces, so their teardown there is tested too. Under a shared
  // parent each shows twice: once on the directory bound on itself, once below it on its peer.
  std::vector<std::string> namespaces = {"self"};
  for (const auto& h : holders) namespaces.push_back(h->pid());
  for (const std::string& pid : namespaces) EXPECT_GE(MountsBelow(pid, isolated), bound) << pid;
  EXPECT_TRUE(stdfs::exists(isolated + "/db7/t.ibd"));
  // What the server makes at the top of its data directory goes with it.
  std::ofstream(isolated + "/tc.log") << "made by the server";

  ASSERT_FALSE((*cleanup)());
  for (const std::string& pid : namespaces) EXPECT_EQ(MountsBelow(pid, isolated), 0) << pid;
  EXPECT_FALSE(stdfs::exists(isolated));
  // Nothing of the backup went with the directory.
  for (const std::string& n : names) EXPECT_TRUE(stdfs::exists(data + "/" + n + "/t.ibd")) << n;
}

TEST(IsolatedDataDirIntegration, TwoHundredDatabasesLeaveNoMountInAnyNamespace) {
  ASSERT_EQ(testing::BackupRoot::EnterPrivateMountNamespace(), "");
  BuildAndTakeDown({});
}

TEST(IsolatedDataDirIntegration, TwoHundredDatabasesOnAScratchFileSystemLeaveNothing) {
  ASSERT_EQ(testing::BackupRoot::EnterPrivateMountNamespace(), "");
  // A file system of its own on the directory, with the directory's mode and owner.
  BuildAndTakeDown([](const std::string& path, std::pair<uid_t, gid_t> owner) {
    if (base::Error err = MountScratchFs(path, owner)) return err;
    struct stat dir = {};
    struct stat parent = {};
    if (::stat(path.c_str(), &dir) != 0 || ::stat((path + "/..").c_str(), &parent) != 0 ||
        dir.st_dev == parent.st_dev || (dir.st_mode & 07777) != 0750 || dir.st_uid != owner.first) {
      return base::NewError("no scratch file system of mode 0750 on " + path);
    }
    return base::Error();
  });
}

TEST(IsolatedDataDirIntegration, UnbindDirLeavesAPlainDirectoryAlone) {
  ASSERT_EQ(testing::BackupRoot::EnterPrivateMountNamespace(), "");
  base::testing::TempDir dir;
  stdfs::create_directories(dir.Join("a"));
  stdfs::create_directories(dir.Join("b"));
  EXPECT_FALSE(UnbindDir(dir.Join("b")));
  EXPECT_FALSE(UnbindDir(dir.Join("missing")));
  ASSERT_FALSE(BindDir(dir.Join("a"), dir.Join("b")));
  EXPECT_EQ(MountsBelow("self", dir.Join("b")), 1);
  EXPECT_FALSE(UnbindDir(dir.Join("b")));
  EXPECT_EQ(MountsBelow("self", dir.Join("b")), 0);
  const base::Error err = BindDir(dir.Join("missing"), dir.Join("b"));
  EXPECT_TRUE(base::Is(err, base::kNotExist)) << err.Message();
}

}  // namespace
}  // namespace agent::dbserver
