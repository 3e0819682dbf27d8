// Reads the real /proc and runs the real nsenter and umount. Each test re-executes this program
// inside a private mount namespace (unshare -m) and works on unique temporary paths there, so the
// host's mounts are never touched. They hold in a chroot too (a copy of the system, or a
// bind-mounted /, with the machine's /proc): another namespace's mounts are read and unmounted
// from its process's root.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "agents/base/file_system.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/exec/backend.h"
#include "agents/restoreenv/mount_namespace.h"

namespace agent::restoreenv {
namespace {

constexpr char kInsideVar[] = "MOUNT_NAMESPACE_TEST_INSIDE";

// True inside the private namespace; outside, runs the current test there and checks it passed.
bool InPrivateNamespace() {
  if (std::getenv(kInsideVar) != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto self = base::OsFileSystem().ReadLink("/proc/self/exe");
  EXPECT_TRUE(self.ok());
  auto cmd = exec::Command(
      "unshare", {"-m", "--propagation", "private", self.value(),
                  std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
  cmd->env = cmd->Environ();
  cmd->env->push_back(std::string(kInsideVar) + "=1");
  std::string output;
  const base::Error err = cmd->CombinedOutput(output);
  EXPECT_FALSE(err) << err.Message() << "\n" << output;
  // A filter that matched nothing would pass without testing anything.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  return false;
}

std::string MountNamespaceOf(pid_t pid) {
  auto link = base::OsFileSystem().ReadLink("/proc/" + std::to_string(pid) + "/ns/mnt");
  return link ? *link : "";
}

class MountNamespaceIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  }
};

TEST_F(MountNamespaceIntegration, MountInOwnNamespaceIsFoundAndUnmounted) {
  if (!InPrivateNamespace()) return;
  base::testing::TempDir mount_point;
  const std::string& target = mount_point.path();
  EXPECT_FALSE(IsMountedPartition(target));
  ASSERT_EQ(::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m"), 0);
  EXPECT_TRUE(IsMountedPartition(target));
  EXPECT_TRUE(IsSystemMountedPartition(target));
  EXPECT_FALSE(IsMountedPartition(target + "/sub"));

  ASSERT_FALSE(UnmountPartition(target));
  EXPECT_FALSE(IsMountedPartition(target));
  EXPECT_FALSE(IsSystemMountedPartition(target));
  EXPECT_FALSE(UnmountPartition(target));  // mounted nowhere: no error
}

TEST_F(MountNamespaceIntegration, MountInTwoNamespacesIsUnmountedInBoth) {
  if (!InPrivateNamespace()) return;
  base::testing::TempDir mount_point;
  const std::string& target = mount_point.path();
  ASSERT_EQ(::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m"), 0);

  // A second namespace made from this one holds a copy of the mount.
  auto holder = exec::Command("unshare", {"-m", "--propagation", "private", "sleep", "60"});
  ASSERT_FALSE(holder->Start());
  const std::string own = MountNamespaceOf(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (MountNamespaceOf(holder->Pid()) == own || MountNamespaceOf(holder->Pid()).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string pid = std::to_string(holder->Pid());
  // The holder's namespace appears under its own pid only while it holds the lowest pid there.
  ASSERT_TRUE(IsNsMountedPartition(target, pid));
  ASSERT_TRUE(IsNsMountedPartition(target, std::to_string(::getpid())));

  ASSERT_FALSE(UnmountPartition(target));
  EXPECT_FALSE(IsNsMountedPartition(target, pid));
  EXPECT_FALSE(IsNsMountedPartition(target, std::to_string(::getpid())));
  EXPECT_FALSE(IsMountedPartition(target));

  ASSERT_FALSE(holder->Signal(SIGKILL));
  (void)holder->Wait();
}

TEST_F(MountNamespaceIntegration, FailedUnmountNamesTheNamespace) {
  if (!InPrivateNamespace()) return;
  base::testing::TempDir mount_point;
  const std::string& target = mount_point.path();
  ASSERT_EQ(::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m"), 0);
  // A process working inside the mount keeps it busy.
  auto busy = exec::Command("sleep", {"60"});
  busy->dir = target;
  ASSERT_FALSE(busy->Start());
  const base::Error err = UnmountPartition(target);
  EXPECT_EQ(err.Message().rfind("unmount operation in \"", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("target is busy"), std::string::npos) << err.Message();
  ASSERT_FALSE(busy->Signal(SIGKILL));
  (void)busy->Wait();
  EXPECT_FALSE(UnmountPartition(target));
}

}  // namespace
}  // namespace agent::restoreenv
