/*
 * Checks which members are written and which error comes back when a listing, a write or the
 * deadline fails. Homes are real directories under a temporary path, and Recorder takes the
 * archive's place by keeping members in a map, so contents are compared without fixing the order
 * of arrival. FaultFs slows directory reads or fails a sync where a test needs it. The last two
 * tests go through CollectFSSnapshot and a real archive file.
 */
#include "agents/cpanel/fs_snapshot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "agents/base/testing/fault_fs.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/metadata/metadata_archive.h"
#include "agents/cpanel/fs_tree.h"
#include "agents/exec/stream.h"

namespace agent::cpanel {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class FsSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {}

  // An account whose home holds one file; `make_home` false leaves the home missing.
  void AddAccount(const std::string& name, bool make_home = true) {
    Account a;
    a.Name = name;
    // Ids run 1000, 1001, 1002 in call order and serve as map keys, so a repeated one would
    // replace an earlier account.
    a.Id = std::to_string(1000 + meta_.Accounts.size());
    a.HomeDir = base_ + "/" + name;
    if (make_home) {
      stdfs::create_directories(a.HomeDir + "/public_html");
      std::ofstream(a.HomeDir + "/index.html") << "hi";
    }
    meta_.Accounts[a.Id] = a;
  }

  AddMemberFunc Recorder() {
    return [this](const std::string& name, std::string_view data) {
      std::lock_guard lock(mu_);
      // The map would silently keep only the last of two writes under one name, so a repeat is
      // caught here.
      EXPECT_EQ(members_.count(name), 0u) << "member written twice: " << name;
      members_[name] = std::string(data);
      return base::Error();
    };
  }

  base::testing::TempDir tmp_;
  std::string base_ = tmp_.path();
  Meta meta_;
  base::OsFileSystem os_;
  std::mutex mu_;
  std::map<std::string, std::string> members_;
};

TEST_F(FsSnapshotTest, WritesOneMemberPerAccountAndEmptyForMissingHome) {
  AddAccount("web1");
  AddAccount("web2");
  AddAccount("nohome", /*make_home=*/false);
  auto err = CollectAccountTrees(base::Context::Background(), os_, meta_, 2, Recorder());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(members_.size(), 3u);
  EXPECT_EQ(members_["nohome"], "");
  // The expected text comes from the same Traverse and MarshalJSON, so this checks that a result
  // reaches its own member unchanged, not the JSON format.
  auto tree = Traverse(base::Context::Background(), os_, base_ + "/web1", 2);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(members_["web1"], MarshalJSON(*tree));
}

TEST_F(FsSnapshotTest, NoAccountsWritesNothing) {
  EXPECT_FALSE(CollectAccountTrees(base::Context::Background(), os_, meta_, 2, Recorder()));
  EXPECT_TRUE(members_.empty());
}

TEST_F(FsSnapshotTest, ListsOnABoundedPool) {
  for (int i = 0; i < 24; ++i) AddAccount("u" + std::to_string(i));
  base::testing::FaultFs fs(os_);
  // Slow reads make the listings overlap. At most 3 at once shows the bound; at least 2 shows
  // parallel work without demanding that three threads meet.
  fs.SlowReadDir(5ms);
  auto err = CollectAccountTrees(base::Context::Background(), fs, meta_, 2, Recorder(),
                                 /*workers=*/3);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(members_.size(), 24u);
  EXPECT_LE(fs.MaxConcurrentReadDirs(), 3);
  EXPECT_GE(fs.MaxConcurrentReadDirs(), 2);
}

TEST_F(FsSnapshotTest, PassedDeadlineFailsWithJoinedDeadlineError) {
  AddAccount("web1");
  AddAccount("web2");
  // A zero timeout has passed before the listing starts. Whether a worker reports the end or the
  // collector finds the queue empty, a turn adds one error, so two accounts give two.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 0s);
  auto err = CollectAccountTrees(ctx, os_, meta_, 2, Recorder());
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded));
  EXPECT_EQ(
      err.Message().rfind("2 file system collection tasks started, 2 errors occurred:\n\t* ", 0),
      0u)
      << err.Message();
  EXPECT_EQ(err.Message().substr(err.Message().size() - 2), "\n\n");
  EXPECT_TRUE(members_.empty());
}

TEST_F(FsSnapshotTest, RealFailureIsCollectedAndStopsTheRest) {
  AddAccount("web1");
  Account file_home;
  file_home.Name = "filehome";
  file_home.Id = "2000";
  file_home.HomeDir = base_ + "/filehome";
  // Opening a plain file as a directory fails for a reason other than a missing path, so it is not
  // let through as an empty member.
  std::ofstream(file_home.HomeDir) << "not a directory";
  meta_.Accounts[file_home.Id] = file_home;

  auto err = CollectAccountTrees(base::Context::Background(), os_, meta_, 2, Recorder());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("\n\t* traversing failed: open " + file_home.HomeDir +
                               ": not a directory"),
            std::string::npos)
      << err.Message();
  // web1 may or may not be written before the cancel, so nothing is asserted about it.
  EXPECT_EQ(members_.count("filehome"), 0u);
}

TEST_F(FsSnapshotTest, FailedMemberWriteIsCollected) {
  AddAccount("web1");
  auto err = CollectAccountTrees(
      base::Context::Background(), os_, meta_, 2,
      [](const std::string&, std::string_view) { return base::NewError("disk full"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "1 file system collection tasks started, 1 errors occurred:\n"
            "\t* failed to write file data to the archive: disk full\n\n");
}

TEST_F(FsSnapshotTest, ArchiveThatCannotBeCompletedFailsTheStep) {
  AddAccount("web1");
  FreezeConfig config;
  config.MetaOutputFile = base_ + "/metadata.json";
  config.FSCollectionTimeoutSec = 10;
  base::testing::FaultFs fs(os_);
  fs.FailSync(config.MetaOutputFile, EIO);
  // Level 0 skips the trees and level 1 lists them; the failure to close must surface either way.
  for (std::int64_t level : {0, 1}) {
    SCOPED_TRACE(level);
    config.FSInfoInMeta = level;
    const auto err = CollectFSSnapshot(fs, config, meta_);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("Meta archive closing failed: ")) << err.Message();
  }
}

TEST_F(FsSnapshotTest, ArchiveHoldsTheDocumentThenTheTrees) {
  AddAccount("web1");
  FreezeConfig config;
  config.MetaOutputFile = base_ + "/metadata.json";
  config.FSCollectionTimeoutSec = 10;
  config.FSInfoInMeta = 2;
  ASSERT_FALSE(CollectFSSnapshot(os_, config, meta_));
  for (const auto& [member, want] :
       {std::pair<std::string, std::string>{"metadata.json", MarshalMeta(meta_)},
        {"web1", MarshalJSON(*Traverse(base::Context::Background(), os_, base_ + "/web1", 2))}}) {
    SCOPED_TRACE(member);
    std::ifstream in(config.MetaOutputFile, std::ios::binary);
    // Each member is looked up through a fresh reader, so the test does not rely on the position
    // left by the previous lookup.
    exec::StringReader archive(std::string((std::istreambuf_iterator<char>(in)), {}));
    exec::StringWriter out;
    ASSERT_FALSE(core::ReadFileFromArchive(archive, member, out));
    EXPECT_EQ(out.str(), want);
  }
}

}  // namespace
}  // namespace agent::cpanel
