// Both file recovery routes copy a fixture tree out of a "backup" directory with real rsync.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "agents/base/testing/fault_fs.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/restoreenv/file_recovery.h"
#include "agents/restoreenv/testing/cuttable_file_system.h"

namespace agent::restoreenv {
namespace {

namespace stdfs = std::filesystem;
using Paths = std::vector<std::string>;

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
  const base::Error err = RecoverFiles(base::Context::Background(), fs_, config_, Params());
  ASSERT_FALSE(err) << err.Message();
  wg_.Wait();
  EXPECT_EQ(Describe(destination_), Expected());
}

// An empty backup directory brings nothing, and the destination stays as it was (rsync makes
// none for an empty list).
TEST_P(FileRecoveryTest, AnEmptyBackupDirectoryBringsNothing) {
  stdfs::remove_all(source_);
  stdfs::create_directories(source_);
  const base::Error err = RecoverFiles(base::Context::Background(), fs_, config_, Params());
  ASSERT_FALSE(err) << err.Message();
  wg_.Wait();
  EXPECT_TRUE(!stdfs::exists(destination_) || stdfs::is_empty(destination_));
}

TEST_P(FileRecoveryTest, RestoresOnlyTheListedPaths) {
  ASSERT_FALSE(RecoverFiles(base::Context::Background(), fs_, config_, Params({"docs/", "a\nb"})));
  wg_.Wait();
  auto want = Expected();
  for (const char* gone : {"/empty", "/link", "/top.txt"}) want.erase(gone);
  EXPECT_EQ(Describe(destination_), want);
}

TEST_P(FileRecoveryTest, RefusesALinkedDestinationRoot) {
  const std::string victim = dir_.Join("victim");
  stdfs::create_directories(victim);
  stdfs::create_directory_symlink(victim, destination_);
  const base::Error err =
      RecoverFilesLocked(base::Context::Background(), fs_, config_, Params(), nullptr);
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
      "/home/u", destination_, dir_.Join("backup"), {}, {}, std::nullopt, fscopy::Extras::kKept);
  ASSERT_FALSE(RecoverFiles(base::Context::Background(), fs_, config_, params));
  wg_.Wait();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(destination_ + "/docs/disk")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(destination_ + "/pipe")));
  EXPECT_TRUE(stdfs::exists(destination_ + "/docs/report.txt"));
  for (const char* name : {"docs/disk", "pipe"}) {
    EXPECT_NE(log.Text().find(name), std::string::npos) << name << "\n" << log.Text();
  }
  EXPECT_NE(log.Text().find("cannot be copied"), std::string::npos) << log.Text();
}

// A link that leads into the home comes back whichever route copies, an absolute one too; one
// that leads out of it comes back as it stands on the parallel route and is left out on the
// rsync route, which names it. Whole tree and requested paths alike.
TEST_P(FileRecoveryTest, LinksComeBackOrTheRsyncRouteNamesThem) {
  const std::string inside = destination_ + "/docs";
  const std::map<std::string, std::string> links = {
      {"abs_in", inside},
      {"docs/abs_home", destination_},
      {"docs/abs_out", "/etc/passwd"},
      {"docs/abs_climb", destination_ + "/../u/docs"},
      {"docs/rel_in", "../top.txt"},
      {"docs/rel_out", "../../x"},
  };
  for (const auto& [name, target] : links) {
    stdfs::create_symlink(target, source_ + "/" + name);
    ASSERT_EQ(::lchown((source_ + "/" + name).c_str(), 1001, 1001), 0);
  }
  const Paths left_out = {"docs/abs_out", "docs/abs_climb", "docs/rel_out"};
  for (const Paths& include : {Paths{}, Paths{"abs_in", "docs/"}}) {
    SCOPED_TRACE(include.empty() ? "whole tree" : "requested paths");
    stdfs::remove_all(destination_);
    base::testing::LogCapture log(base::LogLevel::kWarning);
    const base::Error err =
        RecoverFilesLocked(base::Context::Background(), fs_, config_, Params(include), nullptr);
    ASSERT_FALSE(err) << err.Message();
    wg_.Wait();
    auto want = Expected();
    if (!include.empty()) {
      std::erase_if(want, [](const auto& entry) {
        return entry.first != "/abs_in" && !entry.first.starts_with("/docs");
      });
    }
    for (const std::string& name : GetParam() ? Paths{} : left_out) {
      want.erase("/" + name);
      // As the log line holds it: the message's quotes escaped.
      const std::string words = "Skipping the symbolic link \\\"" + name + "\\\" -> \\\"" +
                                links.at(name) + "\\\": it leads out of " + destination_;
      EXPECT_NE(log.Text().find(words), std::string::npos) << words << "\n" << log.Text();
    }
    EXPECT_EQ(Describe(destination_), want);
    struct stat st {};
    ASSERT_EQ(::lstat((destination_ + "/abs_in").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 2002u);
    EXPECT_EQ(st.st_gid, 2003u);
    if (GetParam()) {
      EXPECT_EQ(log.Text().find("Skipping the symbolic link"), std::string::npos) << log.Text();
    }
  }
}

// A whole-home restore leaves the live mail to the mailbox restore, and a restore of some
// domains leaves out another's document root: what is excluded, and all below it, stays in the
// destination as it was, with nothing of the backup's added, while the rest comes back, deeper
// entries of the same names among it (a site's own "mail", a "docs/sub" below another
// directory), and a name that reads as a wildcard pattern takes nothing else. Both routes, the
// whole tree and the same tree as requested paths agree.
TEST_P(FileRecoveryTest, AnExcludedDirectoryStaysAsItWasWithAllBelowIt) {
  for (const char* d :
       {"/mail/cur", "/docs/sub/img", "/docs/mail", "/empty/docs/sub", "/docs/[x]", "/docs/x"}) {
    stdfs::create_directories(source_ + d);
  }
  std::ofstream(source_ + "/mail/cur/m1") << "backed-up mail";
  std::ofstream(source_ + "/mail/cur/live") << "old mail";
  std::ofstream(source_ + "/docs/sub/img/logo") << "backed-up page";
  std::ofstream(source_ + "/docs/mail/form.php") << "a page named mail";
  std::ofstream(source_ + "/empty/docs/sub/page") << "a deeper docs/sub";
  std::ofstream(source_ + "/docs/[x]/page") << "another site's page";
  std::ofstream(source_ + "/docs/x/page") << "a page the pattern [x] would take";
  const auto excluded = [](const std::string& path) {
    return path.starts_with("/mail") || path.starts_with("/docs/sub") ||
           path.starts_with("/docs/[x]");
  };
  const Paths tops = {"a\nb", "docs/", "empty/", "link", "mail/", "top.txt"};
  for (const Paths& include : {Paths{}, tops}) {
    SCOPED_TRACE(include.empty() ? "whole tree" : "requested paths");
    stdfs::remove_all(destination_);
    stdfs::create_directories(destination_ + "/mail/cur");
    stdfs::create_directories(destination_ + "/docs/sub");
    stdfs::create_directories(destination_ + "/docs/[x]");
    std::ofstream(destination_ + "/mail/cur/live") << "live mail";
    std::ofstream(destination_ + "/docs/sub/index.html") << "live page";
    std::ofstream(destination_ + "/docs/[x]/index.html") << "the other site's live page";
    auto want = Expected();
    std::erase_if(want, [&](const auto& entry) { return excluded(entry.first); });
    for (const auto& [path, text] : Describe(destination_)) {
      if (excluded(path)) want[path] = text;
    }
    fscopy::Parameters params = Params(include);
    params.Exclude = {"mail", "docs/sub", "docs/[x]"};
    const base::Error err = RecoverFiles(base::Context::Background(), fs_, config_, params);
    ASSERT_FALSE(err) << err.Message();
    wg_.Wait();
    EXPECT_EQ(Describe(destination_), want);
  }
}

// A whole-tree walk that cannot read an entry it listed (unreadable, or gone since its listing:
// the tree copy fails on such an entry too) fails the run, naming the entry, instead of handing
// rsync part of the tree. The tree copy reads through descriptors of its own, which no fault of
// `fs` reaches.
TEST_P(FileRecoveryTest, AWalkThatCannotReadAnEntryFailsTheRun) {
  if (GetParam()) GTEST_SKIP() << "the tree copy does not read the source through `fs`";
  struct Case {
    const char* name;
    std::function<void(base::testing::FaultFs&)> fault;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"unreadable directory",
       [&](base::testing::FaultFs& fs) { fs.FailReadDir(source_ + "/docs", EACCES); },
       source_ + "/docs"},
      {"vanished after its listing",
       [&](base::testing::FaultFs& fs) { fs.FailLstat(source_ + "/empty", ENOENT); },
       source_ + "/empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(destination_);
    base::testing::FaultFs fs(fs_);
    c.fault(fs);
    const base::Error err =
        RecoverFilesLocked(base::Context::Background(), fs, config_, Params(), nullptr);
    wg_.Wait();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("walking " + source_ + " for rsync failed: ", 0), 0u)
        << err.Message();
    EXPECT_NE(err.Message().find(c.path), std::string::npos) << err.Message();
  }
}

// A copy reported done survives a power cut right after it, whichever route copies: the files,
// those on a file system mounted below the destination too, and the destination's owner and mode
// as the rsync route gives them back.
TEST_P(FileRecoveryTest, WhatACopyReportsDoneSurvivesAPowerCut) {
  if (std::string why = testing::CuttableFileSystem::Unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  stdfs::create_directories(dir_.Join("images/home"));
  stdfs::create_directories(dir_.Join("images/docs"));
  testing::CuttableFileSystem home;
  ASSERT_EQ(home.Make(dir_.Join("images/home"), dir_.Join("host/home"), "64M"), "");
  stdfs::create_directories(destination_ + "/docs");
  ASSERT_EQ(::chown(destination_.c_str(), 2002, 2003), 0);
  ASSERT_EQ(::chmod(destination_.c_str(), 0751), 0);
  testing::CuttableFileSystem docs;
  ASSERT_EQ(docs.Make(dir_.Join("images/docs"), destination_ + "/docs", "64M"), "");
  stdfs::remove(destination_ + "/docs/lost+found");
  ASSERT_EQ(::chown((destination_ + "/docs").c_str(), 2002, 2003), 0);
  ASSERT_EQ(::chmod((destination_ + "/docs").c_str(), 0750), 0);
  ASSERT_EQ(home.Sync(), "");
  ASSERT_EQ(docs.Sync(), "");
  config_.CacheTmpPath = dir_.Join("work");
  config_.RunStateDir = dir_.Join("runs");
  config_.RestoreDir = "/tmp/Velmora/Shared/r1";
  auto record = RunRecord::Open(fs_, config_);
  ASSERT_TRUE(record.ok()) << record.error().Message();

  const base::Error err =
      RecoverFilesLocked(base::Context::Background(), fs_, config_, Params(), record->get());
  ASSERT_FALSE(err) << err.Message();
  wg_.Wait();
  const auto owner_and_mode = [this] {
    struct stat st {};
    ::stat(destination_.c_str(), &st);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
           std::to_string(st.st_mode & 07777);
  };
  const std::string given_back = owner_and_mode();
  // The rsync route leaves it as it was; the tree copy gives it the backup's.
  if (!GetParam()) {
    ASSERT_EQ(given_back, "2002:2003 489");  // 0751
  }
  ASSERT_EQ(Describe(destination_), Expected());
  ASSERT_EQ(docs.CutDevice(), "");
  ASSERT_EQ(home.CutDevice(), "");
  ASSERT_EQ(docs.Unmount(), "");
  ASSERT_EQ(home.MountCut(), "");
  ASSERT_EQ(docs.MountCut(), "");

  EXPECT_EQ(Describe(destination_), Expected());
  EXPECT_EQ(owner_and_mode(), given_back);
}

INSTANTIATE_TEST_SUITE_P(Routes, FileRecoveryTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Parallel" : "Rsync"; });

// A tenant who can change the backup swaps a directory of it for a link to a host directory and
// back, again and again, while the copy runs: whenever the copy reads, nothing of the host's comes
// into the home, whichever route copies and whether or not the run then fails.
TEST_P(FileRecoveryTest, ADirectorySwappedForALinkDuringTheCopyBringsNoHostFileIn) {
  constexpr int kFiles = 300;
  const std::string host = dir_.Join("host-secrets");
  stdfs::create_directories(host + "/inner");
  std::ofstream(host + "/inner/s.txt") << "host secret";
  for (int f = 0; f < kFiles; ++f) {
    const std::string name = "/f" + std::to_string(f);
    std::ofstream(source_ + "/docs" + name) << std::string(64 << 10, 'b');
    std::ofstream(host + name) << "host secret";
  }
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string docs = source_ + "/docs";
    const std::string aside = source_ + "/docs.real";
    while (!done) {
      if (::rename(docs.c_str(), aside.c_str()) != 0) break;
      (void)::symlink(host.c_str(), docs.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      ::unlink(docs.c_str());
      if (::rename(aside.c_str(), docs.c_str()) != 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  for (int round = 0; round < 3; ++round) {
    for (const Paths& include : {Paths{"docs/"}, Paths{}}) {
      (void)RecoverFiles(base::Context::Background(), fs_, config_, Params(include));
      wg_.Wait();
    }
  }
  done = true;
  swapper.join();
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(destination_, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    EXPECT_NE(it->path().filename(), "inner") << it->path();
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path());
    std::string text;
    std::getline(in, text);
    EXPECT_NE(text, "host secret") << it->path();
  }
}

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
  ASSERT_FALSE(RecoverFilesLocked(base::Context::Background(), fs, config, p, nullptr));
  wg.Wait();
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("host").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_TRUE(stdfs::exists(dir.Join("host/f")));

  p.Destination = dir.Join("host/no/such/place");
  const base::Error err = RecoverFiles(base::Context::Background(), fs, config, p);
  wg.Wait();
  EXPECT_EQ(err.Message().rfind("rsync failed: Command '", 0), 0u) << err.Message();
  // rsync's own reason, from its standard error.
  const std::string reason = "\"" + dir.Join("host/no/such") + "\" failed: No such file";
  EXPECT_NE(err.Message().find(reason), std::string::npos) << err.Message();

  p.Source = dir.Join("no-such-backup");
  EXPECT_EQ(
      RecoverFiles(base::Context::Background(), fs, config, p).Message(),
      "failed to open the backup directory: open " + p.Source + ": no such file or directory");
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

// The processes named rsync whose command line names `marker`.
std::vector<pid_t> RsyncProcesses(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(e.path() / "stat");
    std::string line;
    std::getline(stat_file, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(rsync)") == std::string::npos) continue;
    if (line.size() > close + 2 && line[close + 2] == 'Z') continue;  // its files are closed
    std::ifstream cmdline(e.path() / "cmdline");
    std::stringstream text;
    text << cmdline.rdbuf();
    if (text.str().find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Path -> "size mtime" of everything below `root`, temporary files included.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = std::to_string(st.st_size) + " " +
                               std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_uid);
  }
  return out;
}

// A tenant's home taken by the rsync route from a backup of `files` files of `size` bytes each
// (sparse: fast to make, written out in full by the copy).
class KilledCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    backup_ = dir_.Join("backup");
    home_ = dir_.Join("home/alice");
    stdfs::create_directories(backup_);
    stdfs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), 1001, 1002), 0);
    ASSERT_EQ(::chmod(home_.c_str(), 0751), 0);
  }
  void MakeBackup(int files, off_t size) {
    for (int i = 0; i < files; ++i) {
      const std::string path = backup_ + "/f" + std::to_string(i);
      std::ofstream(path) << "head";
      ASSERT_EQ(::truncate(path.c_str(), size), 0);
    }
  }
  std::string OwnerAndMode() const {
    struct stat st {};
    ::stat(home_.c_str(), &st);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
           std::to_string(st.st_mode & 07777);
  }
  fscopy::Parameters Params() const {
    fscopy::Parameters p;
    p.Source = backup_;
    p.Destination = home_;
    return p;
  }
  // Runs the rsync route (locking the home when asked) in a child, the agent that the test kills.
  pid_t StartAgent(bool lock = true) {
    const pid_t child = ::fork();
    if (child == 0) {
      base::OsFileSystem fs;
      base::WaitGroup wg;
      RestoreConfigBase config;
      config.Wg = &wg;
      ::_exit(LegacyFileRecovery(fs, config, base::Context::Background(), Params(), lock) ? 1 : 0);
    }
    return child;
  }
  // Waits until `ready` holds, then SIGKILLs the agent (and, when asked, every rsync process of
  // the run before it); false when the copy ended first.
  bool KillWhen(pid_t agent, const std::function<bool()>& ready, bool rsync_too) {
    bool seen = false;
    for (int i = 0; i < 200'000 && !seen; ++i) {
      seen = ready();
      if (!seen) {
        int status = 0;
        if (::waitpid(agent, &status, WNOHANG) == agent) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    if (!seen) return false;
    if (rsync_too) {
      // The receiver, rsync's newest process, first: warned by a dying peer, it would remove its
      // temporary file itself.
      std::vector<pid_t> rsync = RsyncProcesses(dir_.path());
      std::sort(rsync.rbegin(), rsync.rend());
      for (const pid_t pid : rsync) ::kill(pid, SIGKILL);
    }
    ::kill(agent, SIGKILL);
    int status = 0;
    ::waitpid(agent, &status, 0);
    return WIFSIGNALED(status);
  }
  bool WaitGivenBack() const {
    for (int i = 0; i < 2000 && OwnerAndMode() != "1001:1002 489"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return OwnerAndMode() == "1001:1002 489";  // 0751
  }

  base::testing::TempDir dir_;
  std::string backup_;
  std::string home_;
};

// A SIGKILL of the agent in the middle of a copy: the guard hands the home back only once every
// rsync process of the run has ended, and nothing in the home changes after that.
TEST_F(KilledCopyTest, NoCopyProcessWritesInTheHomeOnceItIsGivenBack) {
  constexpr std::size_t kFiles = 400;
  MakeBackup(kFiles, 1 << 20);
  // A machine busy enough to keep this test from running for the whole copy lets it end before
  // the kill: then the home is emptied and the copy tried again.
  std::size_t given_back_files = kFiles;
  for (int attempt = 0; attempt < 3 && given_back_files == kFiles; ++attempt) {
    for (const auto& e : stdfs::directory_iterator(home_)) stdfs::remove_all(e.path());
    const pid_t agent = StartAgent();
    ASSERT_TRUE(KillWhen(
        agent, [&] { return stdfs::exists(home_ + "/f3"); }, false))
        << "the copy ended before the kill";
    ASSERT_TRUE(WaitGivenBack()) << OwnerAndMode();
    EXPECT_EQ(RsyncProcesses(dir_.path()), std::vector<pid_t>());
    const auto given_back = Snapshot(home_);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Snapshot(home_) == given_back) << "the home changed after it was given back";
    given_back_files = given_back.size();
  }
  EXPECT_LT(given_back_files, kFiles) << "the copy was never stopped";
}

// rsync killed half-way through a file leaves its temporary file behind: never in the tenant's
// tree, and gone once the next restore into the same home has run. A locked home's guard removes
// it at once; without a lock (no guard) the next run sweeps it.
class KilledRsyncTest : public KilledCopyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledRsyncTest, WhatItLeftIsGoneAfterTheNextRestore) {
  const bool lock = GetParam();
  MakeBackup(2, 512 << 20);
  const std::regex temporary(R"(.*/\.?f[01]\.[A-Za-z0-9]{6})");
  // Below the homes' directory: a run without a lock keeps its scratch directory there.
  const std::string homes = dir_.Join("home");
  const auto temporary_exists = [&] {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(homes, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (std::regex_match(it->path().string(), temporary)) return true;
    }
    return false;
  };
  const auto names_below = [&](const std::string& root) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      names.push_back(e.path().string().substr(root.size()));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_TRUE(KillWhen(StartAgent(lock), temporary_exists, true))
      << "the copy ended before the kill";
  ASSERT_TRUE(WaitGivenBack()) << OwnerAndMode();
  if (!lock) {
    // No guard waits for the processes the test killed: they may take a moment to go.
    for (int i = 0; i < 1000 && !RsyncProcesses(dir_.path()).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_EQ(RsyncProcesses(dir_.path()), std::vector<pid_t>());
  for (const std::string& name : names_below(home_)) {
    EXPECT_FALSE(std::regex_match(home_ + name, temporary)) << name;
    EXPECT_EQ(name.find("Velmora"), std::string::npos) << name;
  }

  base::OsFileSystem fs;
  base::WaitGroup wg;
  RestoreConfigBase config;
  config.Wg = &wg;
  ASSERT_FALSE(LegacyFileRecovery(fs, config, base::Context::Background(), Params(), lock));
  wg.Wait();
  EXPECT_EQ(names_below(home_), (std::vector<std::string>{"/f0", "/f1"}));
  EXPECT_EQ(names_below(homes), (std::vector<std::string>{"/alice", "/alice/f0", "/alice/f1"}));
  EXPECT_EQ(OwnerAndMode(), "1001:1002 489");
}

INSTANTIATE_TEST_SUITE_P(Homes, KilledRsyncTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Locked" : "Unlocked"; });

}  // namespace
}  // namespace agent::restoreenv
