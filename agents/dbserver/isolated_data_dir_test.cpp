/*
 * Tests the building and teardown of an isolated MySQL data directory: chosen schema directories
 * are bound in, loose files are symlinked, and the returned cleanup undoes it. The fixture lays
 * out a small data directory under a temporary root and swaps the mount operations for lambdas
 * that only record paths, so no real mount is needed. Each test builds through the fixture's
 * helper, then compares the recorded attaches and detaches with what is on disk. Cleanup must run
 * while the fixture is alive, because those lambdas write into its members. A last test covers the
 * InnoDB recovery level used with such a directory.
 */
#include "agents/dbserver/isolated_data_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"

namespace agent::dbserver {
namespace {

namespace stdfs = std::filesystem;

class IsolatedDataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"mysql", "sys", "performance_schema", "a", "b", "c", "#innodb_temp"}) {
      stdfs::create_directories(dir_.Join(std::string("root/var/lib/mysql/") + d));
    }
    for (const char* f : {"ibdata1", "ib_logfile0", "aria_log_control", "tc.log"}) {
      ASSERT_TRUE(dir_.Write(std::string("root/var/lib/mysql/") + f, "x"));
    }
    // Stand-ins for the bind operations: they record, and fail on cue.
    attach_ = [this](const std::string& source, const std::string& target) {
      // A target equal to the directory itself is recorded as ".", since substr at size + 1 would
      // be past its end and throw. Other targets lose the directory and its slash, and sources
      // lose the temporary root, giving for example "b<-/var/lib/mysql/b".
      const std::string at = target == Isolated() ? "." : target.substr(Isolated().size() + 1);
      attached_.push_back(at + "<-" + source.substr(dir_.Join("root").size()));
      return base::Error();
    };
    detach_ = [this](const std::string& path) {
      // The path is recorded before the outcome is decided, so detached_ counts attempts, failed
      // ones included.
      detached_.push_back(path);
      return path == fail_detach_ ? base::NewError("umount: target is busy") : base::Error();
    };
  }
  std::string Isolated() const { return dir_.Join("root/tmp/r/temp/isolated_datadir"); }
  // Both optional callbacks default to empty functions. With neither, only schemas are bound; a
  // tree detach alone adds a bind of the directory on itself; a scratch mount replaces that extra
  // bind.
  base::Result<CleanupFn> Build(std::vector<std::string> required,
                                const DetachTreeFn& detach_tree = {},
                                const MountScratchFn& mount_scratch = {}) {
    // The two directory paths are given as seen from inside the root, while the bind callbacks
    // receive them with the root in front. The owner is the user running the test.
    return BuildIsolatedDataDir(
        fs_, dir_.Join("root"), "/var/lib/mysql", "/tmp/r/temp/isolated_datadir", required,
        {"a", "b", "c"}, {::getuid(), ::getgid()}, attach_, detach_, detach_tree, mount_scratch);
  }

  base::testing::TempDir dir_;
  base::OsFileSystem fs_;
  AttachDirFn attach_;
  DetachDirFn detach_;
  std::vector<std::string> attached_;
  std::vector<std::string> detached_;
  std::string fail_detach_;
};

TEST_F(IsolatedDataDirTest, BindsSystemAndRequiredSchemasAndLinksTheFiles) {
  base::testing::LogCapture log;
  auto cleanup = Build({"b", "missing"});
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().Message();
  // Binds come in sorted name order, with '#' ahead of the letters. "missing" is required but has
  // no directory, and it is passed over without failing the build.
  EXPECT_EQ(attached_,
            (std::vector<std::string>{"#innodb_temp<-/var/lib/mysql/#innodb_temp",
                                      "b<-/var/lib/mysql/b", "mysql<-/var/lib/mysql/mysql",
                                      "performance_schema<-/var/lib/mysql/performance_schema",
                                      "sys<-/var/lib/mysql/sys"}));
  EXPECT_NE(log.Text().find("isolated datadir built; 5 schemas linked, 3 excluded"),
            std::string::npos)
      << log.Text();
  // The links hold paths without the temporary root, so they resolve only for a process whose root
  // is that directory. From here they dangle, hence read_symlink instead of opening them.
  for (const char* f : {"ibdata1", "ib_logfile0", "aria_log_control"}) {
    EXPECT_EQ(stdfs::read_symlink(Isolated() + "/" + f), std::string("/var/lib/mysql/") + f);
  }
  // symlink_status looks at the link itself; plain exists() would follow a dangling link and
  // report it absent even if it had been made.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Isolated() + "/tc.log")));
  EXPECT_FALSE(stdfs::exists(Isolated() + "/a"));

  ASSERT_FALSE((*cleanup)());
  EXPECT_EQ(detached_.size(), 5u);
  EXPECT_EQ(detached_.front(), Isolated() + "/sys");  // the last attached first
  EXPECT_FALSE(stdfs::exists(Isolated()));
}

// One busy bind must not stop the others from being detached, so all five are tried. Removal is
// then skipped, because deleting recursively through a live bind would delete the files of the
// source data directory.
TEST_F(IsolatedDataDirTest, AFailedDetachKeepsTheDirectory) {
  auto cleanup = Build({"b"});
  ASSERT_TRUE(cleanup.ok());
  // Setting this after the build still works: the detach lambda captures the fixture and reads the
  // member when cleanup runs it.
  fail_detach_ = Isolated() + "/mysql";
  base::testing::LogCapture log;
  const base::Error err = (*cleanup)();
  EXPECT_EQ(err.Message(), "isolated datadir teardown left 1 live bind(s) under " + Isolated() +
                               ", skipping removal: [" + Isolated() + "/mysql]");
  EXPECT_EQ(detached_.size(), 5u);
  EXPECT_TRUE(stdfs::exists(Isolated() + "/mysql"));
  EXPECT_NE(log.Text().find("dbstartmode: detach " + Isolated() + "/mysql failed"),
            std::string::npos);
}

// The check for the system schema comes before any change on disk, so a refusal leaves neither a
// directory nor a bind to undo.
TEST_F(IsolatedDataDirTest, MissingSystemSchemaCreatesNothing) {
  stdfs::remove_all(dir_.Join("root/var/lib/mysql/mysql"));
  auto cleanup = Build({"b"});
  ASSERT_FALSE(cleanup.ok());
  EXPECT_EQ(cleanup.error().Message(),
            "backup datadir " + dir_.Join("root/var/lib/mysql") +
                " is missing the \"mysql\" system schema; mysqld cannot start without privilege "
                "tables");
  EXPECT_FALSE(stdfs::exists(Isolated()));
  EXPECT_TRUE(attached_.empty());
}

// In sorted order "#innodb_temp" and "b" are bound before "mysql" fails. Both must be detached
// again and the directory removed, since the caller gets an error and no cleanup to call.
TEST_F(IsolatedDataDirTest, AFailedBindTakesDownWhatWasAttached) {
  attach_ = [this](const std::string&, const std::string& target) {
    // Returning before the push keeps the failed bind out of attached_, so its size is the number
    // of detaches to expect.
    if (target.ends_with("/mysql")) return base::NewError("mount failed");
    attached_.push_back(target);
    return base::Error();
  };
  auto cleanup = Build({"b"});
  ASSERT_FALSE(cleanup.ok());
  EXPECT_EQ(cleanup.error().Message(), "bind " + Isolated() + "/mysql -> " +
                                           dir_.Join("root/var/lib/mysql/mysql") +
                                           ": mount failed");
  EXPECT_EQ(detached_.size(), attached_.size());
  EXPECT_FALSE(stdfs::exists(Isolated()));
}

// Binding the directory on itself makes it a mount of its own, so one tree detach can take down
// everything beneath it. If that fails, the binds are detached singly in reverse order, and the
// directory's own bind goes last because the others sit on top of it.
TEST_F(IsolatedDataDirTest, TheDirectoryBoundOnItselfGoesInOneDetach) {
  struct Case {
    const char* name;
    bool tree_fails;
    std::vector<std::string> detached;
  };
  const std::vector<Case> cases = {
      {"one detach for all", false, {}},
      {"a failed one falls back to each bind, itself last",
       true,
       {Isolated() + "/sys", Isolated() + "/performance_schema", Isolated() + "/mysql",
        Isolated() + "/b", Isolated() + "/#innodb_temp", Isolated()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the records are reset. The directory needs no reset, as the
    // previous case's cleanup removed it.
    attached_.clear();
    detached_.clear();
    std::vector<std::string> trees;
    auto cleanup = Build({"b"}, [&](const std::string& path) {
      trees.push_back(path);
      return c.tree_fails ? base::NewError("umount: invalid argument") : base::Error();
    });
    ASSERT_TRUE(cleanup.ok()) << cleanup.error().Message();
    // Five schema binds plus the directory on itself make six.
    ASSERT_EQ(attached_.size(), 6u);
    EXPECT_EQ(attached_.front(), ".<-/tmp/r/temp/isolated_datadir");  // itself, before the binds
    ASSERT_FALSE((*cleanup)());
    // The tree detach is tried exactly once in both cases, on the directory itself, before any
    // fallback.
    EXPECT_EQ(trees, std::vector<std::string>{Isolated()});
    EXPECT_EQ(detached_, c.detached);
    EXPECT_FALSE(stdfs::exists(Isolated()));
  }
}

TEST_F(IsolatedDataDirTest, AScratchFileSystemTakesThePlaceOfTheBindOnItself) {
  const std::vector<std::string> each_bind_then_itself = {
      Isolated() + "/sys", Isolated() + "/performance_schema", Isolated() + "/mysql",
      Isolated() + "/b",   Isolated() + "/#innodb_temp",       Isolated()};
  struct Case {
    const char* name;
    bool with_tree;
    bool tree_fails;
    std::vector<std::string> detached;
  };
  const std::vector<Case> cases = {
      {"one detach for all", true, false, {}},
      {"a failed one falls back to each bind, the scratch mount last", true, true,
       each_bind_then_itself},
      {"without a tree detach, each bind and then the scratch mount", false, false,
       each_bind_then_itself},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attached_.clear();
    detached_.clear();
    std::vector<std::string> scratch, trees;
    const DetachTreeFn detach_tree = [&](const std::string& path) {
      trees.push_back(path);
      return c.tree_fails ? base::NewError("umount: invalid argument") : base::Error();
    };
    // An empty DetachTreeFn stands for a caller that offers no tree detach; cleanup then goes
    // straight to the single detaches.
    auto cleanup = Build({"b"}, c.with_tree ? detach_tree : DetachTreeFn(),
                         [&](const std::string& path, std::pair<uid_t, gid_t> owner) {
                           // The scratch mount has to precede the binds, because mounting over the
                           // directory later would hide what was already bound inside it.
                           EXPECT_TRUE(attached_.empty()) << "mounted after a bind";
                           EXPECT_EQ(owner, std::make_pair(::getuid(), ::getgid()));
                           scratch.push_back(path);
                           return base::Error();
                         });
    ASSERT_TRUE(cleanup.ok()) << cleanup.error().Message();
    EXPECT_EQ(scratch, std::vector<std::string>{Isolated()});
    EXPECT_EQ(attached_.size(), 5u);  // the schemas only, nothing bound on itself
    // The mount point for a schema is expected to have mode 0750: 0700 for the owner plus 0040 and
    // 0010 for the group. The mask drops bits outside the rwx ones. The real mode shows through
    // because the bind is only recorded.
    EXPECT_EQ(stdfs::status(Isolated() + "/b").permissions() & stdfs::perms::all,
              stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
    ASSERT_FALSE((*cleanup)());
    EXPECT_EQ(trees,
              c.with_tree ? std::vector<std::string>{Isolated()} : std::vector<std::string>{});
    EXPECT_EQ(detached_, c.detached);
    EXPECT_FALSE(stdfs::exists(Isolated()));
  }
}

// A mount that failed is not detached, yet the directory made for it is still removed.
TEST_F(IsolatedDataDirTest, AFailedScratchMountLeavesNothing) {
  auto cleanup = Build({"b"}, {}, [](const std::string&, std::pair<uid_t, gid_t>) {
    return base::NewError("mount: permission denied");
  });
  ASSERT_FALSE(cleanup.ok());
  EXPECT_EQ(cleanup.error().Message(),
            "mount scratch file system on " + Isolated() + ": mount: permission denied");
  EXPECT_TRUE(attached_.empty());
  EXPECT_TRUE(detached_.empty());
  EXPECT_FALSE(stdfs::exists(Isolated()));
}

// With an isolated directory the level is raised to a floor of 2 and never lowered: 0 and 1 become
// 2, while 3 stays 3.
TEST(EffectiveInnodbForceRecoveryLevel, AtLeastTwoForAnIsolatedDirectory) {
  EXPECT_EQ(EffectiveInnodbForceRecoveryLevel(0, "/tmp/x/isolated_datadir"), 2);
  EXPECT_EQ(EffectiveInnodbForceRecoveryLevel(1, "/tmp/x/isolated_datadir"), 2);
  EXPECT_EQ(EffectiveInnodbForceRecoveryLevel(3, "/tmp/x/isolated_datadir"), 3);
  EXPECT_EQ(EffectiveInnodbForceRecoveryLevel(0, ""), 0);
}

}  // namespace
}  // namespace agent::dbserver
