#include "agents/restoreenv/mount_namespace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "agents/base/file_system.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/exec/backend.h"

namespace agent::restoreenv {
namespace {

// Runs stand-in scripts from a temporary directory in place of the named tools; each stand-in
// appends its command line to a journal.
class FakeTools final : public exec::Backend {
 public:
  FakeTools() { exec::TEST_SetBackend(this); }
  ~FakeTools() override { exec::TEST_SetBackend(nullptr); }
  // `body` runs under /bin/sh with the arguments in "$@".
  void Tool(const std::string& name, const std::string& body) {
    base::OsFileSystem fs;
    ASSERT_FALSE(base::WriteFile(
        fs, dir_ + "/" + name,
        "#!/bin/sh\necho \"" + name + " $*\" >> " + Journal() + "\n" + body + "\n", 0755));
  }
  std::string Journal() const { return dir_ + "/journal"; }
  std::string Calls() const {
    base::OsFileSystem fs;
    auto text = base::ReadFile(fs, Journal());
    return text ? *text : "";
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::unique_ptr<exec::Cmd> Command(std::string name, std::vector<std::string> args) override {
    return std::make_unique<exec::Cmd>(Path(name), std::move(args));
  }
  std::unique_ptr<exec::Cmd> CommandContext(base::ContextPtr ctx, std::string name,
                                            std::vector<std::string> args) override {
    return std::make_unique<exec::Cmd>(Path(name), std::move(args), std::move(ctx));
  }
  base::Result<std::string> LookPath(const std::string& name) override {
    // A name with a "/" is checked as it stands.
    return exec::Os().LookPath(Path(name));
  }

 private:
  base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

// A process tree in a temporary directory in place of /proc: each process's mount namespace
// link and mount table.
class FakeProc {
 public:
  FakeProc() { TEST_SetProcRoot(tmp_.path()); }
  ~FakeProc() { TEST_SetProcRoot("/proc"); }
  // `mountinfo` holds one mount target per line.
  void Process(const std::string& pid, int ns, const std::vector<std::string>& targets) {
    const std::string dir = tmp_.path() + "/" + pid;
    std::filesystem::create_directories(dir + "/ns");
    if (ns != 0) {
      std::filesystem::create_symlink("mnt:[" + std::to_string(ns) + "]", dir + "/ns/mnt");
    }
    std::string text;
    for (const std::string& t : targets) {
      text += "36 35 98:0 / " + t + " rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n";
    }
    base::OsFileSystem fs;
    ASSERT_FALSE(base::WriteFile(fs, dir + "/mountinfo", text, 0644));
  }
  const std::string& Root() const { return tmp_.path(); }

 private:
  base::testing::TempDir tmp_;
};

TEST(MountNamespace, OneLowestProcessPerNamespaceInInodeOrderAndSelfForTheOwn) {
  FakeProc proc;
  proc.Process("30", 9, {});
  proc.Process("1", 9, {});
  proc.Process("7", 3, {});
  proc.Process("4", 2, {});
  proc.Process("12", 0, {});  // its link is unreadable: passed over
  proc.Process("self", 3, {});
  auto pids = GetMntNsPids();
  ASSERT_TRUE(pids.ok()) << pids.error().Message();
  EXPECT_EQ(*pids, (std::vector<std::string>{"4", kOwnNamespace, "1"}));
}

// In a chroot the lowest process of the agent's namespace (a kernel thread) has the real root and
// lists the agent's mounts under longer paths: the agent's own table is the one that counts.
TEST(MountNamespace, TheOwnNamespaceIsReadWithTheAgentsRoot) {
  FakeTools tools;
  FakeProc proc;
  proc.Process("2", 5, {"/", "/srv/chroot/proc", "/srv/chroot/mnt/b"});
  proc.Process("self", 5, {"/", "/proc", "/mnt/b"});
  EXPECT_TRUE(IsMountedPartition("/proc"));
  EXPECT_FALSE(IsMountedPartition("/srv/chroot/proc"));
  tools.Tool("umount", "exit 0");
  tools.Tool("nsenter", "exit 1");
  EXPECT_FALSE(UnmountPartition("/mnt/b"));
  EXPECT_EQ(tools.Calls(), "umount /mnt/b\n");
}

TEST(MountNamespace, MountedMeansATargetOfTheNamespacesTable) {
  struct Case {
    const char* label;
    std::vector<std::string> targets;
    bool want;
  };
  const Case cases[] = {
      {"mounted", {"/", "/mnt/b"}, true},
      {"mounted twice", {"/mnt/b", "/mnt/b"}, true},
      {"a parent only", {"/mnt"}, false},
      {"a child only", {"/mnt/b/c"}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeProc proc;
    proc.Process("1", 5, {"/"});
    proc.Process("40", 6, c.targets);
    EXPECT_EQ(IsMountedPartition("/mnt/b"), c.want);
    EXPECT_EQ(IsNsMountedPartition("/mnt/b", "40"), c.want);
    EXPECT_FALSE(IsNsMountedPartition("/mnt/b", "1"));
    EXPECT_FALSE(IsNsMountedPartition("/mnt/b", "41"));  // no such process
  }
  // The path as the table writes it, with no final "/".
  FakeProc proc;
  proc.Process("1", 5, {"/mnt/b"});
  EXPECT_FALSE(IsMountedPartition("/mnt/b/"));
}

TEST(MountNamespace, FailedListingFallsBackToOwnNamespace) {
  FakeTools tools;
  FakeProc proc;
  proc.Process("self", 0, {"/mnt/b"});  // and no process directory
  tools.Tool("umount", "exit 0");
  EXPECT_TRUE(IsMountedPartition("/mnt/b"));
  EXPECT_TRUE(IsSystemMountedPartition("/mnt/b"));
  EXPECT_FALSE(UnmountPartition("/mnt/b"));
  EXPECT_EQ(tools.Calls(), "umount /mnt/b\n");
  auto pids = GetMntNsPids();
  ASSERT_FALSE(pids.ok());
  EXPECT_THAT(pids.error().Message(), ::testing::StartsWith("no mount namespace found in "));

  tools.Tool("umount", "echo 'umount: /mnt/b: target is busy.'; exit 32");
  EXPECT_EQ(UnmountPartition("/mnt/b").Message(),
            "unmount operation failed: Command '" + tools.Path("umount") +
                " /mnt/b' failed with 'exit status 32'. Output: umount: /mnt/b: target is "
                "busy.\n");
  EXPECT_FALSE(IsMountedPartition("/mnt/c"));
}

TEST(MountNamespace, UnmountVisitsEveryNamespaceWhereMountedInListOrder) {
  FakeTools tools;
  FakeProc proc;
  // Mounted in the namespaces of 300 and 1, not in that of 200.
  proc.Process("1", 4, {"/", "/mnt/b"});
  proc.Process("200", 5, {"/"});
  proc.Process("300", 6, {"/", "/mnt/b"});
  tools.Tool("nsenter", "exit 0");
  EXPECT_FALSE(UnmountPartition("/mnt/b"));
  EXPECT_EQ(tools.Calls(),
            "nsenter -t 1 -m -r -F umount /mnt/b\n"
            "nsenter -t 300 -m -r -F umount /mnt/b\n");
}

TEST(MountNamespace, FirstFailedUnmountEndsTheWalk) {
  FakeTools tools;
  FakeProc proc;
  proc.Process("1", 4, {"/mnt/b"});
  proc.Process("300", 6, {"/mnt/b"});
  tools.Tool("nsenter", "exit 32");
  EXPECT_EQ(UnmountPartition("/mnt/b").Message(),
            "unmount operation in \"1\" namespace failed: Command '" + tools.Path("nsenter") +
                " -t 1 -m -r -F umount /mnt/b' failed with 'exit status 32'. No output from the "
                "command");
  EXPECT_EQ(tools.Calls().find("300 -m"), std::string::npos);
}

TEST(MountNamespace, ANamespaceGoneSinceTheListingIsPassedOver) {
  FakeTools tools;
  FakeProc proc;
  proc.Process("77", 4, {"/mnt/b"});
  proc.Process("1", 5, {"/mnt/b"});
  // The process of the first namespace leaves while nsenter runs; the second stays.
  tools.Tool("nsenter", "[ \"$2\" = 1 ] || rm -r '" + proc.Root() + "'/\"$2\"; exit 32");
  EXPECT_THAT(UnmountPartition("/mnt/b").Message(),
              ::testing::StartsWith("unmount operation in \"1\" namespace failed"));
}

TEST(MountNamespace, MountedNowhereIsNoError) {
  FakeTools tools;
  FakeProc proc;
  proc.Process("1", 4, {"/"});
  EXPECT_FALSE(IsMountedPartition("/mnt/b"));
  EXPECT_FALSE(UnmountPartition("/mnt/b"));
  EXPECT_EQ(tools.Calls(), "");
}

TEST(PathDepthComparator, ShallowerFirst) {
  EXPECT_TRUE(PathDepthComparator("/mnt/b", "/mnt/b/home"));
  EXPECT_FALSE(PathDepthComparator("/mnt/b/home", "/mnt/b"));
  EXPECT_FALSE(PathDepthComparator("/a/b", "/a/b/"));  // equal depth
  EXPECT_FALSE(PathDepthComparator("/a/b/", "/a/b"));
  EXPECT_TRUE(PathDepthComparator("", "/a"));  // "" counts as "/"
  std::vector<std::string> mounts = {"/mnt/b/home/x", "/mnt/b", "/mnt/b/home"};
  std::stable_sort(mounts.begin(), mounts.end(), [](const std::string& a, const std::string& b) {
    return PathDepthComparator(a, b);
  });
  EXPECT_EQ(mounts, (std::vector<std::string>{"/mnt/b", "/mnt/b/home", "/mnt/b/home/x"}));
}

}  // namespace
}  // namespace agent::restoreenv
