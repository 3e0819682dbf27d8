/*
 * Tests the mount checks and unmounts without touching real mounts: shell scripts in a temporary
 * directory answer for lsns, findmnt, nsenter and umount. Creating a FakeTools sends command
 * creation to that directory until it is destroyed; a test then writes its scripts before it calls
 * the code under test. The checks look at the result, the error text and the journal, which shows
 * what ran, with which arguments and in what order. The path comparator is tested alone, with no
 * tools.
 */
#include "agents/osutils/mount_namespace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "agents/base/file_system.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/exec/backend.h"

namespace agent::osutils {
namespace {

// Runs stand-in scripts from a temporary directory in place of the named tools; each stand-in
// appends its command line to a journal.
class FakeTools final : public exec::Backend {
 public:
  // The backend is shared by the whole process, so only one FakeTools may live at a time. The
  // destructor takes it out again, or later commands would go through a dangling pointer.
  FakeTools() { exec::TEST_SetBackend(this); }
  ~FakeTools() override { exec::TEST_SetBackend(nullptr); }
  // `body` runs under /bin/sh with the arguments in "$@".
  void Tool(const std::string& name, const std::string& body) {
    // The journal line is written before `body` runs, so a call is recorded even when the body
    // fails. "$*" joins the arguments with spaces, so the journal does not show where one ends.
    // Writing a name again replaces its script.
    base::OsFileSystem fs;
    ASSERT_FALSE(base::WriteFile(
        fs, dir_ + "/" + name,
        "#!/bin/sh\necho \"" + name + " $*\" >> " + Journal() + "\n" + body + "\n", 0755));
  }
  std::string Journal() const { return dir_ + "/journal"; }
  // A journal that cannot be read, as before the first call, gives "".
  std::string Calls() const {
    base::OsFileSystem fs;
    auto text = base::ReadFile(fs, Journal());
    return text ? *text : "";
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A tool without a script resolves to a file that does not exist and fails to start, instead of
  // running the host's real one.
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
  // Must stay declared above dir_, which is initialised from it.
  base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST(MountNamespace, MountedMeansFindmntPrintsExactlyThePath) {
  struct Case {
    const char* label;
    std::string findmnt;
    bool want;
  };
  const Case cases[] = {
      {"path and one line feed", "echo /mnt/b", true},
      {"path without line feed", "printf /mnt/b", true},
      {"path twice", "echo /mnt/b; echo /mnt/b", false},
      {"other path", "echo /mnt", false},
      {"findmnt fails", "echo /mnt/b; exit 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new FakeTools for each case starts with an empty journal, so the calls compared below are
    // those of this case alone.
    FakeTools tools;
    tools.Tool("lsns", "echo 1");
    tools.Tool("findmnt", c.findmnt);
    EXPECT_EQ(IsMountedPartition("/mnt/b"), c.want);
    // The failing findmnt is not retried without --task: only a failed lsns leads to the fallback.
    EXPECT_EQ(tools.Calls(),
              "lsns -nr -t mnt -o pid\n"
              "findmnt --task 1 -o target --noheadings /mnt/b\n");
  }
}

TEST(MountNamespace, FailedListingFallsBackToOwnNamespace) {
  FakeTools tools;
  tools.Tool("lsns", "echo 'lsns: cannot open /proc' >&2; exit 1");
  tools.Tool("findmnt", "echo /mnt/b");
  tools.Tool("umount", "exit 0");
  EXPECT_TRUE(IsMountedPartition("/mnt/b"));
  EXPECT_FALSE(UnmountPartition("/mnt/b"));
  // lsns appears twice because the check and the unmount each list the namespaces anew.
  EXPECT_EQ(tools.Calls(),
            "lsns -nr -t mnt -o pid\n"
            "findmnt -o target --noheadings /mnt/b\n"
            "lsns -nr -t mnt -o pid\n"
            "findmnt -o target --noheadings /mnt/b\n"
            "umount /mnt/b\n");

  // The script writes to stderr, yet its text is in the error because both streams are captured
  // together; the line feed at its end is kept.
  auto pids = GetMntNsPids();
  ASSERT_FALSE(pids.ok());
  EXPECT_EQ(pids.error().Message(), "Command '" + tools.Path("lsns") +
                                        " -nr -t mnt -o pid' failed with 'exit status 1'. "
                                        "Output: lsns: cannot open /proc\n");

  tools.Tool("umount", "echo 'umount: /mnt/b: target is busy.'; exit 32");
  EXPECT_EQ(UnmountPartition("/mnt/b").Message(),
            "unmount operation failed: Command '" + tools.Path("umount") +
                " /mnt/b' failed with 'exit status 32'. Output: umount: /mnt/b: target is "
                "busy.\n");
}

TEST(MountNamespace, UnmountVisitsEveryNamespaceWhereMountedInListOrder) {
  FakeTools tools;
  // The space before 200 is padding that must not end up in the pid. In the findmnt script "$2" is
  // the pid after --task; for 200 it prints nothing and exits 0, so "not mounted" here comes from
  // empty output, not from a failure.
  tools.Tool("lsns", "printf '1\\n 200\\n300\\n'");
  // Mounted in the namespaces of 300 and 1, not in that of 200.
  tools.Tool("findmnt", "[ \"$2\" = 200 ] || echo /mnt/b");
  tools.Tool("nsenter", "exit 0");
  EXPECT_FALSE(UnmountPartition("/mnt/b"));
  EXPECT_EQ(tools.Calls(),
            "lsns -nr -t mnt -o pid\n"
            "findmnt --task 1 -o target --noheadings /mnt/b\n"
            "nsenter -t 1 -m -F umount /mnt/b\n"
            "findmnt --task 200 -o target --noheadings /mnt/b\n"
            "findmnt --task 300 -o target --noheadings /mnt/b\n"
            "nsenter -t 300 -m -F umount /mnt/b\n");
}

TEST(MountNamespace, FirstFailedUnmountEndsTheWalk) {
  FakeTools tools;
  // Pid 1 is present in /proc, so its failed unmount is reported and not taken for a namespace
  // that has gone.
  tools.Tool("lsns", "echo 1 300");
  tools.Tool("findmnt", "echo /mnt/b");
  tools.Tool("nsenter", "exit 32");
  EXPECT_EQ(UnmountPartition("/mnt/b").Message(),
            "unmount operation in \"1\" namespace failed: Command '" + tools.Path("nsenter") +
                " -t 1 -m -F umount /mnt/b' failed with 'exit status 32'. No output from the "
                "command");
  // A findmnt call would be logged as "--task 300 -o", so "300 -m" could only come from nsenter.
  EXPECT_EQ(tools.Calls().find("300 -m"), std::string::npos);
}

TEST(MountNamespace, ANamespaceGoneSinceTheListingIsPassedOver) {
  FakeTools tools;
  // The gone pid is listed first, so an error that names "1" proves the walk went on past the
  // first failed unmount.
  tools.Tool("lsns", "echo 4194305 1");  // above any pid_max: that namespace has left
  tools.Tool("findmnt", "echo /mnt/b");
  tools.Tool("nsenter", "exit 32");
  EXPECT_THAT(UnmountPartition("/mnt/b").Message(),
              ::testing::StartsWith("unmount operation in \"1\" namespace failed"));
}

TEST(MountNamespace, MountedNowhereIsNoError) {
  FakeTools tools;
  // An empty list from a successful lsns causes no fallback, so neither findmnt nor umount needs a
  // script here.
  tools.Tool("lsns", "true");  // no namespaces listed
  EXPECT_FALSE(IsMountedPartition("/mnt/b"));
  EXPECT_FALSE(UnmountPartition("/mnt/b"));
}

TEST(PathDepthComparator, ShallowerFirst) {
  // The depths are 3 and 4 here, 3 and 3 for the "/a/b" pair, and 1 and 2 for "" and "/a".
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
}  // namespace agent::osutils
