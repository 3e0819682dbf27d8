// Both file recovery routes copy a fixture tree out of a "backup" directory with real rsync.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/restoreenv/file_recovery.h"

namespace agent::restoreenv {
namespace {

namespace stdfs = std::filesystem;

struct Node {
  char kind;  // 'f' file, 'd' directory, 'l' link
  std::string content;
  mode_t mode;
};

// Path -> "kind mode uid:gid mtime content" for everything below `root`.
std::map<std::string, std::string> Describe(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string text = std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid);
    if (S_ISLNK(st.st_mode)) {
      text = "l " + stdfs::read_symlink(e.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      text = "d " + text;
    } else {
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      text = "f " + text + " " + std::to_string(st.st_mtim.tv_sec) + " " + s.str();
    }
    out[e.path().string().substr(root.size())] = text;
  }
  return out;
}

class FileRecoveryTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    source_ = dir_.Join("backup/home/u");
    destination_ = dir_.Join("host/home/u");
    const std::map<std::string, Node> tree = {
        {"docs", {'d', "", 0750}},
        {"docs/report.txt", {'f', "report", 0640}},
        {"docs/run.sh", {'f', "#!/bin/sh\n", 0755}},
        {"a\nb", {'f', "newline in the name", 0600}},
        {"empty", {'d', "", 0700}},
        {"link", {'l', "docs/report.txt", 0}},
        {"top.txt", {'f', "top", 0644}},
    };
    stdfs::create_directories(source_);
    for (const auto& [rel, node] : tree) {
      const std::string path = source_ + "/" + rel;
      if (node.kind == 'd') {
        stdfs::create_directories(path);
      } else if (node.kind == 'l') {
        stdfs::create_symlink(node.content, path);
        continue;
      } else {
        std::ofstream(path) << node.content;
      }
      ASSERT_EQ(::lchown(path.c_str(), 1001, 1001), 0);
      ASSERT_EQ(::chmod(path.c_str(), node.mode), 0);
      const struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
      ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }
    stdfs::create_directories(dir_.Join("host/home"));
    config_.ParallelRestore = GetParam();
    config_.Wg = &wg_;
  }

  fscopy::Parameters Params(std::vector<std::string> include = {}) const {
    fscopy::Parameters p;
    p.Source = source_;
    p.Destination = destination_;
    p.Include = std::move(include);
    p.Mapping = fscopy::UserGroupMapping{{1001, 2002}, {1001, 2003}};
    return p;
  }
  // The source as the destination must look: owners mapped.
  std::map<std::string, std::string> Expected() const {
    auto want = Describe(source_);
    for (auto& [path, text] : want) {
      const auto at = text.find("1001:1001");
      if (at != std::string::npos) text.replace(at, 9, "2002:2003");
    }
    return want;
  }

  base::testing::TempDir dir_;
  std::string source_;
  std::string destination_;
  base::WaitGroup wg_;
  base::OsFileSystem fs_;
  RestoreConfigBase config_;
};

TEST_P(FileRecoveryTest, RestoresTheWholeTreeExactly) {
  ASSERT_FALSE(RecoverFiles(base::Context::Background(), fs_, config_, Params(), false));
  wg_.Wait();
  EXPECT_EQ(Describe(destination_), Expected());
}

TEST_P(FileRecoveryTest, RestoresOnlyTheListedPaths) {
  ASSERT_FALSE(
      RecoverFiles(base::Context::Background(), fs_, config_, Params({"docs/", "a\nb"}), false));
  wg_.Wait();
  auto want = Expected();
  for (const char* gone : {"/empty", "/link", "/top.txt"}) want.erase(gone);
  EXPECT_EQ(Describe(destination_), want);
}

TEST_P(FileRecoveryTest, RefusesALinkedDestinationRoot) {
  const std::string victim = dir_.Join("victim");
  stdfs::create_directories(victim);
  stdfs::create_directory_symlink(victim, destination_);
  const base::Error err = RecoverFiles(base::Context::Background(), fs_, config_, Params(), true);
  wg_.Wait();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("destination " + destination_ +
                               " is a symbolic link; refusing to follow it"),
            std::string::npos)
      << err.Message();
  EXPECT_TRUE(stdfs::is_empty(victim));
}

// A restore lands in a tenant's home: a device node or a FIFO from the backup is passed over with
// a warning, whichever route copies, and the rest comes back.
TEST_P(FileRecoveryTest, DevicesAndFifosOfABackupAreSkippedWithAWarning) {
  ASSERT_EQ(::mknod((source_ + "/docs/disk").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mkfifo((source_ + "/pipe").c_str(), 0644), 0);
  base::testing::LogCapture log(base::LogLevel::kWarning);
  const fscopy::Parameters params = fscopy::CreateParameters(
      "/home/u", destination_, dir_.Join("backup"), {}, {}, std::nullopt, false);
  ASSERT_FALSE(RecoverFiles(base::Context::Background(), fs_, config_, params, false));
  wg_.Wait();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(destination_ + "/docs/disk")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(destination_ + "/pipe")));
  EXPECT_TRUE(stdfs::exists(destination_ + "/docs/report.txt"));
  for (const char* name : {"docs/disk", "pipe"}) {
    EXPECT_NE(log.Text().find(name), std::string::npos) << name << "\n" << log.Text();
  }
  EXPECT_NE(log.Text().find("cannot be copied"), std::string::npos) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Routes, FileRecoveryTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Parallel" : "Rsync"; });

TEST(RsyncRoute, LockedDestinationIsGivenBackAndFailuresCarryTheOutput) {
  ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  base::testing::TempDir dir;
  ASSERT_TRUE(dir.Write("backup/f", "x"));
  stdfs::create_directories(dir.Join("host"));
  ASSERT_EQ(::chown(dir.Join("host").c_str(), 1001, 0), 0);
  ASSERT_EQ(::chmod(dir.Join("host").c_str(), 0751), 0);
  base::WaitGroup wg;
  RestoreConfigBase config;
  config.Wg = &wg;
  base::OsFileSystem fs;
  fscopy::Parameters p;
  p.Source = dir.Join("backup");
  p.Destination = dir.Join("host");
  ASSERT_FALSE(RecoverFiles(base::Context::Background(), fs, config, p, true));
  wg.Wait();
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("host").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_TRUE(stdfs::exists(dir.Join("host/f")));

  p.Source = dir.Join("no-such-backup");
  const base::Error err = RecoverFiles(base::Context::Background(), fs, config, p, false);
  wg.Wait();
  EXPECT_EQ(err.Message().rfind("rsync failed: Command '", 0), 0u) << err.Message();
}

// A run killed while the rsync route holds the destination runs no unlock: the guard gives the
// destination its owner and mode back at once, without waiting for a later run.
TEST(RsyncRoute, AKilledRunDoesNotLeaveTheDestinationShut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  base::testing::TempDir dir;
  const std::string home = dir.Join("home/alice");
  stdfs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 1001, 1002), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0751), 0);
  const auto owner_and_mode = [&home] {
    struct stat st {};
    ::stat(home.c_str(), &st);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
           std::to_string(st.st_mode & 07777);
  };
  int locked[2];
  ASSERT_EQ(::pipe(locked), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    base::OsFileSystem fs;
    UnlockFunc unlock;
    if (LockDestination(fs, home, unlock) || !unlock) ::_exit(1);
    (void)!::write(locked[1], "l", 1);
    ::pause();
    ::_exit(1);
  }
  ::close(locked[1]);
  char byte = 0;
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);
  ::close(locked[0]);
  EXPECT_EQ(owner_and_mode(), "0:0 448");  // 0700
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  for (int i = 0; i < 500 && owner_and_mode() != "1001:1002 489"; ++i) ::usleep(10'000);
  EXPECT_EQ(owner_and_mode(), "1001:1002 489");  // 0751
}

}  // namespace
}  // namespace agent::restoreenv
