/*
 * Checks the purge, the freeze run and the command's flags without real mounts or a database
 * server. PurgeTest runs the real Purge on a temporary directory: the fake umount appends to a
 * file and Mounted compares that record with stacked_, so the mount state changes as Purge runs
 * the command. FreezeRunTest swaps in counting callbacks and reads the event log that RunFreeze
 * leaves behind. The FreezeCommand tests look at the default mount check, against the running
 * system's /proc, and at the registered flags.
 */
#include "agents/cpanel/freeze_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "agents/base/base_path_file_system.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"

namespace agent::cpanel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A directory with a stand-in "umount" first in the search path: it records each path it is
// given and fails for the paths listed in its "fail" file. A path counts as mounted until the
// stand-in has unmounted it as often as the test's "stacked" count says.
class PurgeTest : public ::testing::Test {
 protected:
  // A path listed in the fail file makes the script exit 32 before it writes to the unmounted
  // file, so only successful unmounts are counted. grep -x and -F compare whole lines literally,
  // so listing /mnt/ab does not fail /mnt/a.
  void SetUp() override {
    mnt_ = dir_ + "/mnt";
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(mnt_);
    std::ofstream(dir_ + "/bin/umount")
        << "#!/bin/sh\n"
           "if grep -qxF \"$1\" '"
        << dir_ << "/fail' 2>/dev/null; then echo \"umount: $1: target is busy\" >&2; exit 32; fi\n"
        << "echo \"$1\" >> '" << dir_ << "/unmounted'\n";
    // A file made by ofstream is not executable, and the search through PATH would pass over it.
    std::filesystem::permissions(dir_ + "/bin/umount", std::filesystem::perms(0755));
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_ + "/bin:" + saved_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }
  int Unmounts(const std::string& path) {
    std::ifstream in(dir_ + "/unmounted");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == path;
    return n;
  }
  // With a count of 2, the path is mounted at 0 and 1 recorded unmounts and free at 2; a path
  // missing from stacked_ is not mounted.
  std::function<bool(const std::string&)> Mounted() {
    return [this](const std::string& path) {
      auto it = stacked_.find(path);
      return it != stacked_.end() && Unmounts(path) < it->second;
    };
  }
  void Dir(const std::string& name) {
    std::filesystem::create_directories(mnt_ + "/" + name);
    std::ofstream(mnt_ + "/" + name + "/data") << "x";
  }

  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  // Initialised from tmp_, which must therefore stay declared above it.
  std::string dir_ = tmp_.path();
  std::string mnt_;
  std::string saved_path_;
  std::map<std::string, int> stacked_;  // path -> file systems mounted on it
};

TEST_F(PurgeTest, UnmountsAndRemovesOnlyMountedDirectories) {
  Dir("a");
  Dir("b");
  Dir("c");
  std::ofstream(mnt_ + "/file") << "keep";
  // c needs a second pass: after one umount it still counts as mounted, attempts becomes 1, and
  // the next umount frees it for removal.
  stacked_ = {{mnt_ + "/b", 1}, {mnt_ + "/c", 2}};
  base::testing::LogCapture log;
  EXPECT_FALSE(Purge(fs_, mnt_, Mounted()));
  EXPECT_TRUE(std::filesystem::exists(mnt_ + "/a/data"));
  EXPECT_FALSE(std::filesystem::exists(mnt_ + "/b"));
  // Two file systems stacked on c: both are unmounted before anything is removed.
  EXPECT_EQ(Unmounts(mnt_ + "/c"), 2);
  EXPECT_FALSE(std::filesystem::exists(mnt_ + "/c"));
  EXPECT_TRUE(std::filesystem::exists(mnt_ + "/file"));
  EXPECT_THAT(log.Text(), HasSubstr("Purging mount points"));
  EXPECT_THAT(log.Text(), HasSubstr("Removing directory " + mnt_ + "/b"));
}

TEST_F(PurgeTest, UnmountFailingFiveTimesEndsThePurgeThere) {
  Dir("a");
  Dir("b");
  stacked_ = {{mnt_ + "/a", 1}, {mnt_ + "/b", 1}};
  std::ofstream(dir_ + "/fail") << mnt_ << "/a\n";
  base::testing::LogCapture log;
  // Giving up after five failures is no error; only the log shows it.
  EXPECT_FALSE(Purge(fs_, mnt_, Mounted()));
  EXPECT_TRUE(std::filesystem::exists(mnt_ + "/a/data"));
  EXPECT_TRUE(std::filesystem::exists(mnt_ + "/b/data"));  // after a in name order: untouched
  EXPECT_EQ(Unmounts(mnt_ + "/b"), 0);
  EXPECT_THAT(log.Text(), HasSubstr("Max tries exceeded, skipping purging"));
  EXPECT_THAT(log.Text(), HasSubstr("target is busy"));
}

// A directory that was never made is nothing to purge, and the line says so without a warning.
TEST_F(PurgeTest, MissingDirectoryIsSkipped) {
  base::testing::LogCapture log;
  EXPECT_FALSE(Purge(fs_, dir_ + "/absent", Mounted()));
  EXPECT_THAT(log.Text(), HasSubstr("level=info msg=\"purge skipped: open " + dir_ +
                                    "/absent: no such file or directory (no mount points to "
                                    "purge)\""));
  EXPECT_THAT(log.Text(), Not(HasSubstr("level=warning")));
}

// The ordinary run and the freeze child's run on a file system rooted in a temporary directory,
// whose etc/my.cnf names a server that is not there.
class FreezeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ + "/etc");
    // Gives the purge exactly one directory to look at, which the expected count of mount checks
    // relies on.
    std::filesystem::create_directories(dir_ + "/mnt/leftover");
    std::ofstream(dir_ + "/etc/my.cnf") << "[client]\nuser=root\nsocket=" << dir_
                                        << "/none.sock\n[mysqld]\ndatadir=/var/lib/mysql\n";
    // Rooted here, a configured path such as /mnt means the mnt directory inside the temporary
    // one.
    fs_ = std::make_unique<base::BasePathFileSystem>(dir_);
    config_.MountPoint = "/mnt";
    config_.WorkDir = "/work";
    config_.MetaOutputDir = "/home";
    config_.EventLogPath = "/events.log";
    deps_.is_mounted = [this](const std::string&) {
      ++mount_checks_;
      return false;
    };
    deps_.collect = [this](base::FileSystem&, FreezeConfig& config) {
      ++collections_;
      // The database handle must already be set in the config when the collector runs.
      EXPECT_NE(config.Database, nullptr);
      return base::Error();
    };
  }
  base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::unique_ptr<base::BasePathFileSystem> fs_;
  FreezeConfig config_;
  FreezeDeps deps_;
  int mount_checks_ = 0;
  int collections_ = 0;
  ovra::LoggerCbk factory_ = [](base::FileSystem& fs, const std::string& path) {
    // Static because its address goes to the logger, which is used after this lambda has returned.
    static const ovra::VersionInfo version{"1.0.0", "22", "d", "c", "b"};
    return ovra::NewEventLogger(fs, "Velmora Quill Agent", &version, "CPANEL", "110.0", path);
  };
};

TEST_F(FreezeRunTest, OrdinaryRunPurgesCollectsAndRecordsEvents) {
  config_.FreezeMysql = false;
  EXPECT_FALSE(RunFreeze(base::Context::Background(), *fs_, factory_, config_, deps_));
  EXPECT_EQ(mount_checks_, 1);
  EXPECT_EQ(collections_, 1);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/mnt/leftover"));  // not mounted: left alone
  std::ifstream in(dir_ + "/events.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Cuts a line down to its action and label, dropping the value. A started line has no value
    // after the action, so find gives npos and the rest of the line stays, closing brackets
    // included; that is why the expected started and completed strings end differently.
    const std::string action = line.substr(line.find("\"action\":"));
    lines.push_back(action.substr(0, action.find(",\"value\"")));
  }
  EXPECT_THAT(lines, ::testing::ElementsAre(R"("action":"backup_prepare","label":"started"}]})",
                                            R"("action":"backup_metadata","label":"started"}]})",
                                            R"("action":"backup_metadata","label":"completed")",
                                            R"("action":"backup_prepare","label":"completed")"));
}

TEST_F(FreezeRunTest, FreezeChildRunWritesNoEventsAndCollectsNothing) {
  // The child goes straight to the database, and the connection error shows it got that far;
  // purge, collector and event log stay unused, and no lock file is left.
  config_.DBFreezeOnly = true;
  base::Error err = RunFreeze(base::Context::Background(), *fs_, factory_, config_, deps_);
  EXPECT_THAT(err.Message(), HasSubstr("forming connection failed: "));
  EXPECT_EQ(mount_checks_, 0);
  EXPECT_EQ(collections_, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/events.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/work/freeze_mysql.lock"));
}

TEST(FreezeCommand, DefaultMountCheckReadsTheMountTable) {
  const FreezeDeps deps = DefaultFreezeDeps();
  EXPECT_TRUE(deps.is_mounted("/proc"));
  // /proc/self lies inside a mount without being a mount point, so a check that accepted anything
  // below a mount would fail here.
  EXPECT_FALSE(deps.is_mounted("/proc/self"));
  EXPECT_FALSE(deps.is_mounted("/nonexistent/mount point"));
}

TEST(FreezeCommand, DefaultsWithoutConfigurationOrFlags) {
  static const ovra::VersionInfo version{"1.0.0", "22", "d", "c", "b"};
  base::OsFileSystem fs;
  auto root = core::NewAgentCommand("test", version, "quill-agent");
  FreezeDeps deps;
  // Neither callback runs in this test, so the null logger factory and the empty deps are not
  // used.
  core::Command& freeze = NewFreezeCmd(*root, fs, nullptr, deps);
  EXPECT_EQ(freeze.Name(), "freeze");
  std::vector<std::string> names;
  for (const core::Flag* f : freeze.AllFlags()) names.push_back(f->Name());
  // Guards names.begin() + 12 below; flags after the twelfth are allowed and not compared.
  ASSERT_GE(names.size(), 12u);
  EXPECT_THAT(
      std::vector<std::string>(names.begin(), names.begin() + 12),
      ::testing::ElementsAre("fs-info-in-meta", "fs-collection-timeout", "mount-point",
                             "mysql-freeze", "mysql-freeze-only-myisam", "mysql-freeze-timeout",
                             "mysql-freeze-snapshot-timeout", "mysql-freeze-attempts",
                             "work-directory", "meta-output", "event-log-path", "db-freeze-only"));
  const core::Flag* mount = freeze.Lookup("mount-point");
  ASSERT_NE(mount, nullptr);
  EXPECT_EQ(mount->DefaultValue(), "/mnt/Velmora");
  EXPECT_EQ(freeze.Lookup("fs-collection-timeout")->DefaultValue(), "10");
}

}  // namespace
}  // namespace agent::cpanel
