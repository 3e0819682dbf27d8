#include "agents/core/freeze/freeze_loop.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agents/base/log.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/sql.h"
#include "agents/core/freeze/freeze_lock_file.h"
#include "agents/core/freeze/freeze_test_child.h"
#include "agents/core/freeze/testing/end_hold.h"
#include "agents/core/freeze/testing/event_summaries.h"

namespace agent::core {
namespace {

using ::testing::ElementsAre;

const ovra::VersionInfo kLoopVersion{"1.0.0", "22", "2026-08-31T09:37:47Z", "c", "main"};
constexpr std::int64_t kMetaCode = 5001000100;
constexpr std::int64_t kFreezeCode = 5001000001;

// The prepared results and the collection counter are shared by all loops of one test, so a test
// that runs several loops resets the counter between them.
class FreezeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.WorkDir = dir_ + "/work";
    config_.FreezeLockFile = config_.WorkDir + "/freeze_mysql.lock";
    config_.MysqlFreezeTimeout = 20;
    config_.FreezeMysql = true;
    events_path_ = dir_ + "/events.log";
    auto events = ovra::NewEventLogger(fs_, "Velmora Quill Agent", &kLoopVersion, "CPANEL", "110.0",
                                       events_path_);
    ASSERT_TRUE(events.ok());
    config_.Events = std::move(*events);
    ::setenv("TARVO_TEST_LOCK_FILE", config_.FreezeLockFile.c_str(), 1);
  }
  // A successful freeze leaves its child holding after the loop has returned, so the hold has to
  // be ended here or it would outlast the test.
  void TearDown() override {
    ovra::CloseEvents(*config_.Events);
    testing::EndTestHold(fs_, config_.FreezeLockFile);
    ::unsetenv("TARVO_TEST_FREEZE_CHILD");
  }
  std::vector<std::string> Events() { return testing::EventSummaries(events_path_); }
  // The counter doubles as the index of the next result: the first collection returns entry 0, the
  // second entry 1. Asking for more than the five entries throws from at() instead of reading past
  // the end.
  base::Error Loop() {
    return CollectAndFreezeLoop(
        base::Context::Background(), fs_, [&] { return collect_results_.at(collections_++); },
        config_, kMetaCode, kFreezeCode);
  }

  base::OsFileSystem fs_;
  FreezeConfigBase config_;
  base::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path();
  std::string events_path_;
  base::testing::LogCapture log_{base::GetLogLevel()};
  // A default Error means success, so a test fills in only the entries that should fail.
  std::vector<base::Error> collect_results_ = std::vector<base::Error>(5);
  std::size_t collections_ = 0;
};

TEST_F(FreezeLoopTest, OnePassCollectsAndLeavesTheChildHolding) {
  ::setenv("TARVO_TEST_FREEZE_CHILD", "hold", 1);
  EXPECT_FALSE(Loop());
  EXPECT_EQ(collections_, 1u);
  // The lock file is still readable after the loop has returned: the hold belongs to the child,
  // not to the call.
  EXPECT_TRUE(ReadFreezeLockFile(fs_, config_.FreezeLockFile).ok());
  EXPECT_THAT(Events(),
              ElementsAre("backup_metadata started", "backup_metadata completed",
                          "backup_database_freeze started", "backup_database_freeze completed"));
}

TEST_F(FreezeLoopTest, EveryFailedAttemptCollectsAgainUntilAttemptsRunOut) {
  ::setenv("TARVO_TEST_FREEZE_CHILD", "fail", 1);
  config_.FreezeAttempts = 2;
  // The reason comes last: the last pass's own failure.
  EXPECT_THAT(Loop().Message(),
              ::testing::StartsWith("freeze terminated due to number of attempts exceeded, check "
                                    "logs above for the reason; the last attempt: "));
  // Passes count from 0 to FreezeAttempts, so a setting of 2 gives passes 0, 1 and 2.
  EXPECT_EQ(collections_, 3u);
  const auto events = Events();
  // Each pass logs four events, started and ended for both metadata and freeze: 3 x 4 = 12. Index
  // 3 is therefore the end of the first pass and index 11 the end of the last.
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(events[3], "backup_database_freeze failed 5001000001");
  EXPECT_EQ(events[11], "backup_database_freeze failed 5001000001");
}

TEST_F(FreezeLoopTest, NoDatabaseFreezeStopsAfterTheFirstCollection) {
  config_.FreezeMysql = false;
  // Leaves room for four passes, so the single collection below shows that success ended the loop,
  // not a lack of attempts.
  config_.FreezeAttempts = 3;
  EXPECT_FALSE(Loop());
  EXPECT_EQ(collections_, 1u);
  EXPECT_THAT(Events(), ElementsAre("backup_metadata started", "backup_metadata completed"));
}

TEST_F(FreezeLoopTest, CollectionTimeOutTakesTheNextPassOtherFailuresEndTheLoop) {
  config_.FreezeMysql = false;
  // Allows passes 0 and 1: the first times out and the second gets the default success, hence two
  // collections.
  config_.FreezeAttempts = 1;
  collect_results_[0] = base::Wrap(base::kDeadlineExceeded, "list accounts");
  EXPECT_FALSE(Loop());
  EXPECT_EQ(collections_, 2u);

  collections_ = 0;
  // An error that carries its own code is logged with that code, 5001000102, in place of the
  // general kMetaCode.
  collect_results_[0] = ovra::WithErrorCode(base::NewError("whmapi1 failed"), 5001000102);
  EXPECT_EQ(Loop().Message(), "metadata collection has failed: whmapi1 failed");
  EXPECT_EQ(collections_, 1u);
  EXPECT_EQ(Events().back(), "backup_metadata failed 5001000102");

  // No server to connect to: the words say what to look at, after the connector's own.
  collections_ = 0;
  const std::string refused =
      "forming connection failed: Error 2002 (HY000): Can't connect to server on 'localhost' (115)";
  // The SQL error sits below a wrapping text, so the hint appears only if the loop looks for the
  // payload through the wrap.
  collect_results_[0] =
      base::Wrap(base::WithPayload(refused, SqlError{2002, "HY000"}), "database.Handler() failed");
  EXPECT_EQ(Loop().Message(),
            "metadata collection has failed: database.Handler() failed: " + refused +
                " (is the database server running? the freeze needs it)");
  collections_ = 0;
  // Error 1045 is an answer from a running server, so the message must come without the hint.
  collect_results_[0] =
      base::WithPayload("Error 1045 (28000): Access denied", SqlError{1045, "28000"});
  EXPECT_EQ(Loop().Message(), "metadata collection has failed: Error 1045 (28000): Access denied");

  collections_ = 0;
  collect_results_[0] = base::Wrap(base::kDeadlineExceeded, "list accounts");
  // With FreezeAttempts still 1, both passes now time out. The loop runs out of passes and reports
  // the failure of the last one, entry 1.
  collect_results_[1] = base::Wrap(base::kDeadlineExceeded, "list accounts");
  EXPECT_EQ(Loop().Message(),
            "freeze terminated due to number of attempts exceeded, check logs above for the "
            "reason; the last attempt: " +
                collect_results_[1].Message());
}

// The archive is collected beside its place and moved in once the run holds, with its owner
// file: a second run that finds the first one's hold fails without touching the archive in place.
TEST_F(FreezeLoopTest, TheArchiveMovesInOnlyOnceTheRunHolds) {
  ::setenv("TARVO_TEST_FREEZE_CHILD", "hold", 1);
  const std::string meta = dir_ + "/metadata.json";
  const auto loop = [&](const std::string& content, const std::string& hold_id) {
    config_.MetaOutputFile = meta;
    config_.HoldId = hold_id;
    return CollectAndFreezeLoop(
        base::Context::Background(), fs_,
        [&] {
          // While collecting, the configuration names the staged file; the loop puts the real path
          // back before it returns, as checked after the first run.
          EXPECT_NE(config_.MetaOutputFile, meta);
          std::ofstream(config_.MetaOutputFile) << content;
          return base::Error();
        },
        config_, kMetaCode, kFreezeCode);
  };
  const auto text = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The stand-in child writes the id it is given into the lock file, as the agent's does.
  ::setenv("TARVO_TEST_HOLD_ID", "snap-a", 1);
  const base::Error first_loop = loop("first", "snap-a");
  ::unsetenv("TARVO_TEST_HOLD_ID");
  ASSERT_FALSE(first_loop);
  EXPECT_EQ(config_.MetaOutputFile, meta);
  // Kept to show that the second run names this process in its error and leaves its lock file as
  // it was.
  const pid_t first = *ReadFreezeLockFile(fs_, config_.FreezeLockFile);
  EXPECT_EQ(text(meta), "first");
  EXPECT_EQ(*ReadMetadataOwner(fs_, meta), "snap-a");

  // The hold in the way names the thaw that ends it.
  EXPECT_EQ(loop("second", "snap-b").Message(),
            "freeze terminated due to number of attempts exceeded, check logs above for the "
            "reason; the last attempt: freeze session " +
                std::to_string(first) +
                " still holds the database: a freeze cannot start while another's hold lasts; "
                "its thaw --hold-id snap-a ends it, or its snapshot time-out");
  EXPECT_THAT(log_.Text(), ::testing::HasSubstr("freeze session " + std::to_string(first) +
                                                " still holds the database"));
  EXPECT_EQ(*ReadFreezeLockFile(fs_, config_.FreezeLockFile), first);
  EXPECT_EQ(text(meta), "first");
  EXPECT_EQ(*ReadMetadataOwner(fs_, meta), "snap-a");
  testing::EndTestHold(fs_, config_.FreezeLockFile);

  // Without a database freeze the archive moves in after the collection; without an id it has
  // no owner file.
  config_.FreezeMysql = false;
  // The owner file of snap-a is still in place here, so a run without an id has to remove it, or
  // the new archive would be credited to the old hold.
  ASSERT_FALSE(loop("third", ""));
  EXPECT_EQ(text(meta), "third");
  EXPECT_FALSE(std::filesystem::exists(MetadataOwnerPath(meta)));
  // Nothing but the archive is left beside it.
  std::vector<std::string> names;
  // Lists the whole directory so that a staged archive left by any of the three runs, the failed
  // second one included, would show up.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("metadata.json", "work", "events.log"));
}

// A freeze killed while it collected leaves its staged archive: the next one removes those of
// processes that are gone, and leaves a live process's and any other name alone.
TEST_F(FreezeLoopTest, StagedArchivesOfGoneRunsGoBeforeTheNextCollection) {
  config_.FreezeMysql = false;
  const std::string meta = dir_ + "/metadata.json";
  const pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  // Reaping matters: until then the ended child is a zombie and its pid still exists.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  // Each name misses one condition for removal: the process is alive, the middle part is no pid,
  // or the file belongs to another archive.
  const std::vector<std::string> kept = {
      meta + "." + std::to_string(::getppid()) + ".new",  // a live process's
      meta + ".notapid.new", dir_ + "/other.json." + std::to_string(gone) + ".new"};
  const std::string left = meta + "." + std::to_string(gone) + ".new";
  for (const std::string& path : kept) std::ofstream(path) << "x";
  std::ofstream(left) << "x";
  config_.MetaOutputFile = meta;
  ASSERT_FALSE(CollectAndFreezeLoop(
      base::Context::Background(), fs_,
      [&] {
        // Checked inside the collector, because a check after the loop could not tell whether the
        // removal came before the collection.
        EXPECT_FALSE(std::filesystem::exists(left));
        std::ofstream(config_.MetaOutputFile) << "{}";
        return base::Error();
      },
      config_, kMetaCode, kFreezeCode));
  for (const std::string& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(meta));
}

}  // namespace
}  // namespace agent::core
