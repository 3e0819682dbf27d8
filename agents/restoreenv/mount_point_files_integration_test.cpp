// HandleMountPoints against a scripted findmnt in a private mount namespace.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/restoreenv/mount_point_files.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::restoreenv {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// Enter files the scripted reply under this command line, so it has to stay in step with what
// HandleMountPoints runs: the same options, the same file system types in the same order, the same
// columns.
constexpr char kFindmntCall[] =
    "findmnt -nlit sysfs,cgroup,cgroup2,proc,devtmpfs,devpts,pstore,debugfs,hugetlbfs,mqueue,"
    "configfs,tmpfs,securityfs,selinuxfs,efivarfs,rpc_pipefs,autofs,binfmt_misc,bpf,tracefs,"
    "fusectl,ramfs -o SOURCE,TARGET,MAJ:MIN";

// Each test calls Enter first when it needs findmnt, then the code under test. The mount points
// are plain directories below a temporary root, since only the findmnt text says that anything is
// mounted there.
class HandleMountPointsTest : public ::testing::Test {
 protected:
  // ParseMounts drops targets that are not directories, so those named in the scripted lines must
  // exist before findmnt is "run".
  void SetUp() override {
    for (const char* d : {"data", "srv/data", "agent/backup1"})
      stdfs::create_directories(t_ + "/" + d);
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  }

  // `reply` holds what findmnt is to do: "stdout" for its output, "exit" for its status.
  void Enter(json reply) {
    panel_testing::PanelSandbox::Options options;
    options.tools = "findmnt";
    ASSERT_EQ(sandbox_.Enter({{"replies", {{kFindmntCall, std::move(reply)}}}}, options), "");
  }

  // Declared before t_, whose initializer reads its path; members are initialized in order of
  // declaration.
  base::testing::TempDir tmp_;
  std::string t_ = tmp_.path();
  base::OsFileSystem fs_;
  panel_testing::PanelSandbox sandbox_;
};

TEST_F(HandleMountPointsTest, PlacesFilesForTheListedFileSystems) {
  // The deeper mount point of sdb1 comes first in the output, so the order in the file cannot
  // simply be findmnt's.
  Enter({{"stdout", "/dev/sdb1 " + t_ + "/srv/data 8:17\n/dev/sdb1 " + t_ +
                        "/data 8:17\n/dev/sdc1 " + t_ + "/agent/backup1 8:33\n"}});
  // With this mount location, sdc1's target below it is left out although its directory exists.
  HandleMountPoints(fs_, t_ + "/agent");
  std::ifstream in(t_ + "/data/.mp");
  std::stringstream text;
  text << in.rdbuf();
  // "/data" has one "/" fewer than "/srv/data", so it gets the file and is listed first, with no
  // newline at the end.
  EXPECT_EQ(text.str(), t_ + "/data\n" + t_ + "/srv/data");
  EXPECT_FALSE(stdfs::exists(t_ + "/agent/backup1/.mp"));
  ASSERT_EQ(sandbox_.Journal().size(), 1u);
}

TEST_F(HandleMountPointsTest, FailingFindmntTouchesNothing) {
  // The output line would be accepted on its own, so the missing file can only come from the exit
  // status.
  Enter({{"exit", 1}, {"stdout", "/dev/sdb1 " + t_ + "/data 8:17\n"}});
  HandleMountPoints(fs_, "");
  EXPECT_FALSE(stdfs::exists(t_ + "/data/.mp"));
}

// findmnt that lists nothing ends with status 1 and no output: the warning says so, not "".
TEST_F(HandleMountPointsTest, FindmntThatListsNothingIsNamedSo) {
  Enter({{"exit", 1}});
  base::testing::LogCapture log;
  HandleMountPoints(fs_, "");
  EXPECT_NE(log.Text().find("failed with the error: exit status 1. The output: none (findmnt "
                            "found no mounted file system to list)\""),
            std::string::npos)
      << log.Text();
}

// Needs root: the plants belong to a tenant.
TEST_F(HandleMountPointsTest, TenantsPlantsAreReplacedOrRefusedNeverBelieved) {
  constexpr uid_t kTenant = 1000;
  const std::string mp = t_ + "/data/.mp";
  std::ofstream(mp) << t_ + "/data";  // the right content, but not root's
  ASSERT_EQ(::chown(mp.c_str(), kTenant, kTenant), 0);
  stdfs::create_directories(t_ + "/home/web1");
  stdfs::create_directories(t_ + "/rootonly");
  ASSERT_EQ(::chown((t_ + "/home/web1").c_str(), kTenant, kTenant), 0);
  // The link is the tenant's and leads to a directory of root's: a write that followed it would
  // put a ".mp" file into "/rootonly".
  const std::string link = t_ + "/home/web1/mnt";
  stdfs::create_directory_symlink(t_ + "/rootonly", link);
  ASSERT_EQ(::lchown(link.c_str(), kTenant, kTenant), 0);

  // Handing the sources over directly needs no findmnt, so this test never enters the sandbox.
  PlaceMpFiles(fs_, {{"/dev/sdb1", {t_ + "/data"}}, {"/dev/sdc1", {link}}});
  struct stat st {};
  ASSERT_EQ(::lstat(mp.c_str(), &st), 0);
  // The planted text already matched the mount points, so an owner of 0 shows that ownership alone
  // made the file be replaced.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(stdfs::is_empty(t_ + "/rootonly"));
}

}  // namespace
}  // namespace agent::restoreenv
