// HandleMountPoints against a scripted findmnt in a private mount namespace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/base/testing/temp_dir.h"
#include "agents/restoreenv/mount_point_files.h"
#include "platform/panel/testing/panel_sandbox.h"

namespace agent::restoreenv {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr char kFindmntCall[] =
    "findmnt -nlit sysfs,cgroup,cgroup2,proc,devtmpfs,devpts,pstore,debugfs,hugetlbfs,mqueue,"
    "configfs,tmpfs,securityfs,selinuxfs,efivarfs,rpc_pipefs,autofs,binfmt_misc,bpf,tracefs,"
    "fusectl,ramfs -o SOURCE,TARGET,MAJ:MIN";

class HandleMountPointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"data", "srv/data", "agent/backup1"})
      stdfs::create_directories(t_ + "/" + d);
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  }

  void Enter(json reply) {
    panel_testing::PanelSandbox::Options options;
    options.tools = "findmnt";
    ASSERT_EQ(sandbox_.Enter({{"replies", {{kFindmntCall, std::move(reply)}}}}, options), "");
  }

  base::testing::TempDir tmp_;
  std::string t_ = tmp_.path();
  base::OsFileSystem fs_;
  panel_testing::PanelSandbox sandbox_;
};

TEST_F(HandleMountPointsTest, PlacesFilesForTheListedFileSystems) {
  Enter({{"stdout", "/dev/sdb1 " + t_ + "/srv/data 8:17\n/dev/sdb1 " + t_ +
                        "/data 8:17\n/dev/sdc1 " + t_ + "/agent/backup1 8:33\n"}});
  HandleMountPoints(fs_, t_ + "/agent");
  std::ifstream in(t_ + "/data/.mp");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), t_ + "/data\n" + t_ + "/srv/data");
  EXPECT_FALSE(stdfs::exists(t_ + "/agent/backup1/.mp"));
  ASSERT_EQ(sandbox_.Journal().size(), 1u);
}

TEST_F(HandleMountPointsTest, FailingFindmntTouchesNothing) {
  Enter({{"exit", 1}, {"stdout", "/dev/sdb1 " + t_ + "/data 8:17\n"}});
  HandleMountPoints(fs_, "");
  EXPECT_FALSE(stdfs::exists(t_ + "/data/.mp"));
}

}  // namespace
}  // namespace agent::restoreenv
