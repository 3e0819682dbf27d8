/*
 * Runs thaw end to end on a temporary directory, with forked processes and files on disk, and
 * checks the returned error, the files left, the log text and the event sequence. The fixture lays
 * out a work directory, an archive and an event log path. A test then sets up a hold, either as a
 * live child or as the expiry marker of a hold that has already run out, and calls the run.
 * RunThaw derives the lock file and archive paths from the settings on each call, so tests steer
 * it by changing those settings between runs. Log text and event lines add up over the runs of one
 * test.
 */
#include "agents/core/freeze/thaw_command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/base/log.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/freeze/database_freeze.h"
#include "agents/core/freeze/freeze_child.h"
#include "agents/core/freeze/freeze_lock_file.h"
#include "agents/core/freeze/freeze_process.h"
#include "agents/core/freeze/freeze_test_child.h"
#include "agents/core/freeze/testing/end_hold.h"
#include "agents/core/freeze/testing/event_summaries.h"

namespace agent::core {
namespace {

const base::ContextPtr& ThawBg() {
  static const base::ContextPtr background = base::Context::Background();
  return background;
}

using base::Error;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Kept at namespace scope because the fixture's factory passes its address to the event logger, so
// it has to outlive the loggers made from it.
const ovra::VersionInfo kThawVersion{"1.0.0", "22", "2026-08-31T09:37:47Z", "c", "main"};

class ThawTest : public ::testing::Test {
 protected:
  // HoldId stays empty and no owner file is written, so by default the archive counts as written
  // by a freeze without an id, and a thaw without an id may copy or delete it.
  void SetUp() override {
    config_.WorkDir = dir_ + "/work";
    config_.MetaOutputDir = dir_ + "/home";
    config_.EventLogPath = dir_ + "/events.log";
    std::filesystem::create_directories(config_.WorkDir);
    std::filesystem::create_directories(config_.MetaOutputDir);
    // This name and the lock file's below must match the ones RunThaw joins to MetaOutputDir and
    // WorkDir; otherwise the tests would watch paths that the thaw doesn't touch.
    archive_ = config_.MetaOutputDir + "/metadata.json";
    std::ofstream(archive_) << "archive bytes";
    lock_ = config_.WorkDir + "/freeze_mysql.lock";
  }
  // GoogleTest calls this after a failed ASSERT too, so a child that a test left holding is still
  // ended before the next test.
  void TearDown() override { testing::EndTestHold(fs_, lock_); }

  // An Error converts to true when it carries a failure, so EXPECT_FALSE on this result asserts
  // success. It goes through RunThaw, not Thaw, so path derivation and the late writing of events
  // are exercised as well.
  Error RunThawNow() { return RunThaw(fs_, factory_, config_); }
  std::string Log() { return log_.Text(); }
  std::vector<std::string> Events() { return testing::EventSummaries(config_.EventLogPath); }
  // Instructions for the child travel in environment variables, and the one that selects its role
  // is cleared right after the start so that later processes don't inherit it. The pid comes from
  // the lock file, the same source thaw uses; -1 means it could not be read, hence the callers'
  // check for a positive pid.
  pid_t StartHoldingChild() {
    ::setenv("TARVO_TEST_FREEZE_CHILD", "hold", 1);
    ::setenv("TARVO_TEST_LOCK_FILE", lock_.c_str(), 1);
    FreezeChildSettings settings{config_.WorkDir, lock_, 20, {}, {}};
    EXPECT_FALSE(StartDatabaseFreezeProcess(ThawBg(), fs_, settings));
    ::unsetenv("TARVO_TEST_FREEZE_CHILD");
    auto pid = ReadFreezeLockFile(fs_, lock_);
    return pid.ok() ? *pid : -1;
  }
  // False for a zombie and also for a pid whose state cannot be read, so an ended child counts as
  // not running whether or not it has been reaped.
  bool Running(pid_t pid) {
    auto zombie = IsProcessZombie(fs_, pid);
    return zombie.ok() && !*zombie;
  }

  base::OsFileSystem fs_;
  // Held in a replaceable member so that a test can observe the moment RunThaw makes the logger,
  // or make that step fail.
  ovra::LoggerCbk factory_ = [](base::FileSystem& fs, const std::string& path) {
    return ovra::NewEventLogger(fs, "Velmora Quill Agent", &kThawVersion, "CPANEL", "110.0", path);
  };
  // RunThaw writes into this object: it sets the two file paths anew on each run and clears Events
  // before returning. Other fields keep what a test put there, so a second run repeats the first
  // one's settings.
  ThawConfig config_;
  // Must stay above dir_, whose initialiser reads it: members are initialised in order of
  // declaration.
  base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string archive_;
  std::string lock_;
  // Captures from construction on, so a check that some text is absent covers all the runs made so
  // far in the test.
  base::testing::LogCapture log_{base::GetLogLevel()};
};

TEST_F(ThawTest, EndsTheHoldingChildThenDeletesTheArchive) {
  const pid_t child = StartHoldingChild();
  ASSERT_GT(child, 0);
  config_.DeleteMeta = true;
  EXPECT_FALSE(RunThawNow()) << Log();
  EXPECT_FALSE(Running(child));
  EXPECT_FALSE(std::filesystem::exists(lock_));
  EXPECT_FALSE(std::filesystem::exists(archive_));
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Terminating freeze session " + std::to_string(child)));
  EXPECT_LT(log.find("Thaw successful"), log.find("archive", log.find("Thaw successful")));
  // The outer backup_cleanup pair encloses the steps. A single backup_cleanup_files pair appears
  // because no cache path is set: the copy step is skipped and just the deletion is reported.
  EXPECT_THAT(Events(),
              ElementsAre("backup_cleanup started", "backup_database_thaw started",
                          "backup_database_thaw completed", "backup_cleanup_files started",
                          "backup_cleanup_files completed", "backup_cleanup completed"));
}

// The event log's identity (a panel tool's answer) is read after the release; the lines written
// then keep the times their steps had.
TEST_F(ThawTest, ReleasesTheHoldBeforeTheEventLogIsMade) {
  const pid_t child = StartHoldingChild();
  ASSERT_GT(child, 0);
  // The wall clock is pinned here and jumps one hour once the logger is made. An event stamped
  // when written, not when its step ran, would show 1767229200 instead of 1767225600.
  const auto step_time = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  std::atomic<bool> logger_made = false;
  ovra::TEST_SetEventClock([&] {
    return ovra::EventClockReading{step_time + std::chrono::hours(logger_made ? 1 : 0),
                                   std::chrono::steady_clock::now()};
  });
  // Starts as true so that the check below also fails if the factory is never called.
  bool held_when_made = true;
  // The init capture copies the old factory before the assignment replaces it; calling factory_
  // from inside the lambda would call the lambda itself.
  factory_ = [&, make = factory_](base::FileSystem& fs, const std::string& path) {
    held_when_made = Running(child) || std::filesystem::exists(lock_);
    logger_made = true;
    return make(fs, path);
  };
  config_.DeleteMeta = true;
  const Error err = RunThawNow();
  // The clock lambda refers to locals of this test, so it is taken out before they go out of scope
  // and before another test can use it.
  ovra::TEST_SetEventClock(nullptr);
  EXPECT_FALSE(err) << Log();
  EXPECT_FALSE(held_when_made);
  EXPECT_THAT(Events(),
              ElementsAre("backup_cleanup started", "backup_database_thaw started",
                          "backup_database_thaw completed", "backup_cleanup_files started",
                          "backup_cleanup_files completed", "backup_cleanup completed"));
  std::ifstream in(config_.EventLogPath);
  for (std::string line; std::getline(in, line);) {
    const auto event = nlohmann::json::parse(line)["events"][0];
    EXPECT_EQ(event["received_at"], 1767225600) << line;
    if (event["label"] != "started") {
      EXPECT_GT(event.value("value", 0), 0) << line;
    }
  }
}

// A logger that cannot be made once the hold is released: the release stands, and the run fails
// with the thaw's own error when it has one, else with the logger's; never success.
TEST_F(ThawTest, EventLoggerFailingAfterTheReleaseFailsTheRun) {
  // The return type is spelled out because NewError alone would make the lambda return an Error,
  // not the result type that the callback has to give.
  factory_ = [](base::FileSystem&, const std::string&) -> ovra::LoggerCbk::result_type {
    base::LogWarn("Command execution failed: whmapi1 version");
    return base::NewError("module information is not complete");
  };
  config_.DeleteMeta = true;

  const pid_t child = StartHoldingChild();
  ASSERT_GT(child, 0);
  // The thaw itself succeeded, so RunThaw has just the logger's error to return. By then the child
  // has ended and the archive is deleted, as the next checks confirm.
  EXPECT_EQ(RunThawNow().Message(), "module information is not complete");
  EXPECT_FALSE(Running(child));
  EXPECT_FALSE(std::filesystem::exists(lock_));
  EXPECT_FALSE(std::filesystem::exists(archive_));
  EXPECT_THAT(Log(), HasSubstr("Thaw successful"));
  // The lines were held in memory and never had a logger to go to, so no event file appears.
  EXPECT_FALSE(std::filesystem::exists(config_.EventLogPath));

  // A hold that ran out before thaw: that failure is the run's, the lost events are logged.
  testing::NoServerConnection conn;
  const LockPlan plan{{"BACKUP STAGE START"}, "BACKUP STAGE END"};
  ASSERT_FALSE(HoldDatabaseFreeze(base::Context::Background(), conn, plan, fs_,
                                  FreezeHold{lock_, 0, 4242, nullptr, ""}));
  // Both the thaw and the logger fail here, and the thaw's error wins. The archive went in the
  // first run, so this run's deletion fails too, but that is a warning and does not change the
  // result.
  EXPECT_EQ(RunThawNow().Message(),
            "freeze session 4242 released the database on its snapshot time-out before thaw");
  EXPECT_THAT(Log(), HasSubstr("level=error msg=\"The thaw's events were not recorded: module "
                               "information is not complete\""));
}

// With no lock file but a marker present, Thaw still enters ThawHold, which skips the signalling
// and goes straight to the marker. The marker's empty id equals the empty HoldId, so the expiry is
// taken as this thaw's own.
TEST_F(ThawTest, HoldThatRanOutBeforeThawIsAFailure) {
  // A hold with a zero snapshot time-out releases at once and leaves the expiry marker.
  testing::NoServerConnection conn;
  const LockPlan plan{{"BACKUP STAGE START"}, "BACKUP STAGE END"};
  // The 4242 is just recorded as the hold's pid and comes back in the error text. No process of
  // that number is signalled, since no lock file is left to name it.
  ASSERT_FALSE(HoldDatabaseFreeze(base::Context::Background(), conn, plan, fs_,
                                  FreezeHold{lock_, 0, 4242, nullptr, ""}));
  config_.DeleteMeta = true;
  Error err = RunThawNow();
  EXPECT_EQ(err.Message(),
            "freeze session 4242 released the database on its snapshot time-out before thaw");
  EXPECT_THAT(Log(), Not(HasSubstr("Nothing to thaw")));
  EXPECT_THAT(Log(), Not(HasSubstr("Thaw successful")));
  EXPECT_FALSE(std::filesystem::exists(archive_));  // deleted on the failure path too
  // Each failed line carries the code given to its own step: 5001000203 for the thaw of the
  // database, 5001000200 for the whole run that passes the error on. The deletion between them
  // completes regardless.
  EXPECT_THAT(Events(),
              ElementsAre("backup_cleanup started", "backup_database_thaw started",
                          "backup_database_thaw failed 5001000203", "backup_cleanup_files started",
                          "backup_cleanup_files completed", "backup_cleanup failed 5001000200"));
  // Reported once: the next thaw has nothing to thaw.
  EXPECT_FALSE(RunThawNow());
  EXPECT_THAT(Log(), HasSubstr("Cannot read lock file. Nothing to thaw: stat "));
}

// A missing lock file without an id is a warning, not an error, and ThawHold is not entered, so no
// backup_database_thaw lines appear. DeleteMeta is left off, which is why the archive stays.
TEST_F(ThawTest, NoLockFileIsNothingToThawAndKeepsTheArchive) {
  EXPECT_FALSE(RunThawNow());
  EXPECT_THAT(Log(), HasSubstr("Cannot read lock file. Nothing to thaw: "));
  EXPECT_TRUE(std::filesystem::exists(archive_));
  EXPECT_THAT(Events(), ElementsAre("backup_cleanup started", "backup_cleanup completed"));
}

// A lock file whose child is gone (reaped, a zombie, its pid now a stranger's) means the hold
// ended before thaw: the file is removed, the thaw fails, and no stranger is signalled.
TEST_F(ThawTest, LockFilesOfChildrenThatAreGoneFailTheThaw) {
  // A live process that is not a freeze child stands for a reused pid. The _exit after a failed
  // exec keeps the forked copy from running on into the rest of the test program.
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // Left unreaped on purpose until the end of the test. The loop after the fork waits until it has
  // really become a zombie, since the parent can get here before the child has exited.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  while (!*IsProcessZombie(fs_, zombie)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  struct Case {
    pid_t pid;
    std::string why;
  };
  // Each case stops at a different check in StopFreezeSession. The reaped pid fails when its
  // handle is opened, hence the pidfd_open text; a zombie still accepts signal 0 and needs its own
  // check; the stranger passes both and is caught by IsFreezeChild.
  const Case cases[] = {
      {dead, "process #" + std::to_string(dead) + " is not alive anymore: pidfd_open " +
                 std::to_string(dead) + ": no such process"},
      {zombie, "process #" + std::to_string(zombie) + " has already ended"},
      {stranger,
       "process #" + std::to_string(stranger) + " is not a freeze process, its pid was reused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_FALSE(WriteFreezeLockFile(fs_, lock_, c.pid));
    EXPECT_EQ(RunThawNow().Message(),
              "freeze session " + std::to_string(c.pid) + " ended before thaw: " + c.why);
    EXPECT_FALSE(std::filesystem::exists(lock_));
    EXPECT_TRUE(Running(stranger));
    // The first run removed the lock file and no id is set, so this one finds nothing to thaw and
    // succeeds.
    EXPECT_FALSE(RunThawNow()) << "reported once";
  }
  EXPECT_THAT(Log(), HasSubstr("Removing stalled lock file " + lock_));
  EXPECT_THAT(Events(), ::testing::Contains("backup_database_thaw failed 5001000203"));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  ::waitpid(zombie, nullptr, 0);
}

// ReadFreezeLock refuses these files, and ThawHold returns its error before it comes to any
// signal. The lock file is not removed on that path, so the loop clears it before each case.
TEST_F(ThawTest, UntrustedLockFilesFailTheThawWithoutSignalling) {
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  const std::string target = dir_ + "/target";
  // A well-formed lock file naming a live process, so in the symlink case the link itself is what
  // has to be refused. Thaw's Stat follows the link and reports a hold; the refusal comes when the
  // file is read.
  ASSERT_FALSE(WriteFreezeLockFile(fs_, target, stranger));
  struct Case {
    const char* label;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"garbage",
       [&] {
         // Starts with digits, so a parser that stopped at the first other character would take it
         // for pid 12.
         std::ofstream(lock_) << "12ab";
         ::chmod(lock_.c_str(), 0600);
       }},
      {"symlink", [&] { ASSERT_EQ(::symlink(target.c_str(), lock_.c_str()), 0); }},
      {"wrong owner",
       [&] {
         ASSERT_FALSE(WriteFreezeLockFile(fs_, lock_, stranger));
         ASSERT_EQ(::chown(lock_.c_str(), 4242, 4242), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Giving a file to another owner needs root, so this case is skipped for other users.
    if (std::string(c.label) == "wrong owner" && ::geteuid() != 0) continue;
    std::filesystem::remove(lock_);
    c.plant();
    Error err = RunThawNow();
    EXPECT_TRUE(base::Is(err, kUntrustedLockFile)) << err.Message();
    EXPECT_TRUE(Running(stranger));
    EXPECT_EQ(Events().back(), "backup_cleanup failed 5001000200");
  }
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

// A hold made with an id is ended only by a thaw with that id: a thaw with another id or none
// leaves it and its archive alone and fails (the database is still held, or its own hold is gone).
TEST_F(ThawTest, EndsOnlyTheHoldItsIdNames) {
  ::setenv("TARVO_TEST_HOLD_ID", "snap-a", 1);
  const pid_t child = StartHoldingChild();
  ::unsetenv("TARVO_TEST_HOLD_ID");
  ASSERT_GT(child, 0);
  // Written by hand, because the holding child makes no archive. Without it the archive would
  // count as one without an id, and the thaw without an id would delete it.
  ASSERT_FALSE(WriteMetadataOwner(fs_, archive_, "snap-a"));
  config_.DeleteMeta = true;
  const std::string pid = std::to_string(child);
  // Both ids miss the lock file's snap-a but leave ThawHold by different returns: snap-b reports
  // its own hold as gone and mentions the holder, while the empty id is told that the database is
  // still held.
  struct Case {
    const char* hold_id;
    std::string error;
  } const refused[] = {
      {"snap-b", "hold snap-b ended before thaw: no freeze session holds it; freeze session " +
                     pid + ", which holds the database for hold snap-a, was left alone"},
      {"", "freeze session " + pid +
               " holds the database for hold snap-a: left alone, a thaw without --hold-id ends "
               "only a freeze started without one"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.hold_id);
    config_.HoldId = c.hold_id;
    EXPECT_EQ(RunThawNow().Message(), c.error);
    EXPECT_TRUE(Running(child));
    EXPECT_EQ(*ReadFreezeLockFile(fs_, lock_), child);
    EXPECT_TRUE(std::filesystem::exists(archive_));
    EXPECT_EQ(*ReadMetadataOwner(fs_, archive_), "snap-a");
  }
  EXPECT_THAT(Log(), Not(HasSubstr("Terminating freeze session")));
  EXPECT_THAT(Log(), Not(HasSubstr("Nothing to thaw")));

  config_.HoldId = "snap-a";
  EXPECT_FALSE(RunThawNow()) << Log();
  EXPECT_FALSE(Running(child));
  EXPECT_FALSE(std::filesystem::exists(archive_));
  EXPECT_FALSE(std::filesystem::exists(MetadataOwnerPath(archive_)));
  // Its hold is gone now: a second thaw with the id cannot vouch for it.
  EXPECT_EQ(RunThawNow().Message(), "hold snap-a ended before thaw: no freeze session holds it");
  EXPECT_THAT(Log(), Not(HasSubstr("Nothing to thaw")));
}

// The archive is copied and deleted only by the thaw of the freeze that wrote it (its owner
// file names the thaw's id; no owner file for a thaw without one).
TEST_F(ThawTest, DeletesOnlyTheArchiveItsFreezeWrote) {
  config_.DeleteMeta = true;
  config_.App.CachePath = dir_ + "/cache";
  config_.App.FileSystemCacheBackups = 1;
  // The directory is made here because CopyFile does not create it.
  std::filesystem::create_directories(dir_ + "/cache/metadata_cache");
  const std::string latest = dir_ + "/cache/metadata_cache/latest";
  struct Case {
    const char* owner;  // nullptr: no owner file
    const char* hold_id;
    bool deleted;
  } const cases[] = {
      {"snap-a", "snap-b", false}, {"snap-a", "", false}, {nullptr, "snap-b", false},
      {"snap-b", "snap-b", true},  {nullptr, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.owner ? c.owner : "no owner") + " / " + c.hold_id);
    // Each case starts from a fresh archive without an owner file or cached copy, since the case
    // before may have deleted or left any of them.
    std::ofstream(archive_) << "archive bytes";
    std::filesystem::remove(MetadataOwnerPath(archive_));
    std::filesystem::remove(latest);
    if (c.owner != nullptr) {
      ASSERT_FALSE(WriteMetadataOwner(fs_, archive_, c.owner));
    }
    // The run's result is ignored below because no hold exists: the cases with an id fail with
    // "ended before thaw", yet the copy and the deletion still follow ownership alone.
    config_.HoldId = c.hold_id;
    (void)RunThawNow();
    EXPECT_EQ(std::filesystem::exists(archive_), !c.deleted);
    EXPECT_EQ(std::filesystem::exists(latest), c.deleted);
    // The owner file goes together with the archive when the ids match, stays when the archive is
    // kept, and is absent where none was written.
    EXPECT_EQ(std::filesystem::exists(MetadataOwnerPath(archive_)), !c.deleted && c.owner);
  }
  EXPECT_THAT(Log(), HasSubstr("Keeping " + archive_ + ": another freeze wrote it"));
}

// A hold that ran out is reported to its own thaw alone; another's thaw leaves the marker.
TEST_F(ThawTest, AnExpiryIsReportedToItsOwnHoldsThaw) {
  testing::NoServerConnection conn;
  const LockPlan plan{{"BACKUP STAGE START"}, "BACKUP STAGE END"};
  ASSERT_FALSE(HoldDatabaseFreeze(base::Context::Background(), conn, plan, fs_,
                                  FreezeHold{lock_, 0, 4242, nullptr, "snap-a"}));
  config_.HoldId = "snap-b";
  // The marker names snap-a, so it is left in place, and the thaw fails because nothing vouches
  // for snap-b.
  EXPECT_EQ(RunThawNow().Message(), "hold snap-b ended before thaw: no freeze session holds it");
  config_.HoldId = "";
  // The marker gets the thaw into ThawHold, but it belongs to another id. With no lock file and no
  // id of its own, this thaw has nothing to report and succeeds.
  EXPECT_FALSE(RunThawNow());
  config_.HoldId = "snap-a";
  EXPECT_EQ(RunThawNow().Message(),
            "freeze session 4242 released the database on its snapshot time-out before thaw");
  EXPECT_FALSE(std::filesystem::exists(ExpiredMarkerPath(lock_)));
}

// CheckHoldId comes first in RunThaw, before the paths are set or a logger is made, so not even an
// event log appears.
TEST_F(ThawTest, AnInvalidHoldIdTouchesNothing) {
  config_.HoldId = "../x";
  config_.DeleteMeta = true;
  EXPECT_THAT(RunThawNow().Message(), ::testing::StartsWith("invalid hold id \"../x\""));
  EXPECT_TRUE(std::filesystem::exists(archive_));
  EXPECT_FALSE(std::filesystem::exists(config_.EventLogPath));
}

// A work directory that cannot be looked into may hide a hold: the thaw fails and never says
// there is nothing to thaw.
TEST_F(ThawTest, ALockFileThatCannotBeLookedUpFailsTheThaw) {
  std::ofstream(dir_ + "/plain") << "x";
  // The link's target is its own name, resolved in its own directory, so following it never ends.
  // With the plain file used as a directory, this gives two lookup failures other than "does not
  // exist".
  ASSERT_EQ(::symlink("loop", (dir_ + "/loop").c_str()), 0);
  struct Case {
    std::string work_dir;
    std::string cause;
  } const cases[] = {
      {dir_ + "/plain", "not a directory"},
      {dir_ + "/loop", "too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work_dir);
    config_.WorkDir = c.work_dir;
    const Error err = RunThawNow();
    EXPECT_THAT(err.Message(), HasSubstr("cannot tell whether the database is held: stat " +
                                         c.work_dir + "/freeze_mysql.lock: " + c.cause));
    EXPECT_EQ(Events().back(), "backup_cleanup failed 5001000200");
  }
  EXPECT_THAT(Log(), Not(HasSubstr("Nothing to thaw")));
  EXPECT_THAT(Log(), Not(HasSubstr("Thaw successful")));
}

TEST_F(ThawTest, CachesTheArchiveOnlyWhenConfigured) {
  config_.App.CachePath = dir_ + "/cache";
  std::filesystem::create_directories(dir_ + "/cache/metadata_cache");
  const std::string latest = dir_ + "/cache/metadata_cache/latest";
  // Zero turns the copy off even though a cache path is set; thaw tests only whether the number is
  // above zero.
  config_.App.FileSystemCacheBackups = 0;
  EXPECT_FALSE(RunThawNow());
  EXPECT_FALSE(std::filesystem::exists(latest));

  config_.App.FileSystemCacheBackups = 2;
  EXPECT_FALSE(RunThawNow());
  std::ifstream in(latest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "archive bytes");
  EXPECT_THAT(Log(), HasSubstr(archive_ + " -> " + latest));

  // Without its directory the target cannot be created. The run still succeeds, since a failed
  // copy is just a warning, but its step is recorded as failed with the copy's code.
  std::filesystem::remove_all(dir_ + "/cache/metadata_cache");
  EXPECT_FALSE(RunThawNow());
  EXPECT_THAT(Log(), HasSubstr("copy metadata to chache failed: create failed: open " + latest));
  // The last line is the outer backup_cleanup, so the copy's outcome is the one before it.
  EXPECT_EQ(Events()[Events().size() - 2], "backup_cleanup_files failed 5001000201");
}

TEST_F(ThawTest, CacheCopyNeitherReadsNorWritesThroughWhatIsPlanted) {
  config_.App.CachePath = dir_ + "/cache";
  config_.App.FileSystemCacheBackups = 2;
  std::filesystem::create_directories(dir_ + "/cache/metadata_cache");
  const std::string latest = dir_ + "/cache/metadata_cache/latest";
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious";
  // The cache entry is a link to a file that must survive. The copy has to replace the link itself
  // and not write through it.
  ASSERT_EQ(::symlink(victim.c_str(), latest.c_str()), 0);
  EXPECT_FALSE(RunThawNow());
  EXPECT_FALSE(std::filesystem::is_symlink(latest));
  std::ifstream cached(latest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cached), {}), "archive bytes");
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");

  // An archive swapped for a FIFO or a link is not read (and a FIFO does not hang the thaw);
  // the cache keeps the last good copy.
  std::filesystem::remove(archive_);
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would hang
  // here. With no owner file and no id the archive counts as owned, so the copy is attempted.
  ASSERT_EQ(::mkfifo(archive_.c_str(), 0600), 0);
  EXPECT_FALSE(RunThawNow());
  std::filesystem::remove(archive_);
  ASSERT_EQ(::symlink(victim.c_str(), archive_.c_str()), 0);
  EXPECT_FALSE(RunThawNow());
  EXPECT_THAT(Log(), HasSubstr("copy metadata to chache failed: untrusted file " + archive_ +
                               ": not a regular file"));
  EXPECT_THAT(Log(), HasSubstr("copy metadata to chache failed: untrusted file " + archive_ +
                               ": a symbolic link"));
  // CopyFile opens the source before it creates the replacement, so a refused source leaves the
  // earlier copy untouched.
  std::ifstream still(latest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(still), {}), "archive bytes");
}

// A path in the app section replaces the one built from MetaOutputDir, so the archive in the
// default place is not touched.
TEST_F(ThawTest, ClientMetaPathNamesTheArchiveToDelete) {
  const std::string elsewhere = dir_ + "/elsewhere.json";
  std::ofstream(elsewhere) << "x";
  config_.App.ClientMetaPath = elsewhere;
  config_.DeleteMeta = true;
  EXPECT_FALSE(RunThawNow());
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  EXPECT_TRUE(std::filesystem::exists(archive_));
}

// The settings come from the files freeze reads: a work directory that only the first
// (environment-style) file names is where thaw finds the hold, and the ini file's [app] archive
// path is the one deleted.
TEST_F(ThawTest, ReadsItsSettingsFromEveryFileFreezeReads) {
  const pid_t child = StartHoldingChild();
  ASSERT_GT(child, 0);
  const std::string capture = dir_ + "/capture-data-config.sh";
  const std::string ini = dir_ + "/config.ini";
  // The meta_output given here points nowhere, so the archive can be deleted only if the ini
  // file's client_meta_path takes precedence.
  std::ofstream(capture) << "work_directory=" << config_.WorkDir << "\nmeta_output=/nowhere\n"
                         << "event_log_path=" << config_.EventLogPath << "\n";
  std::ofstream(ini) << "[app]\nclient_meta_path = " << archive_ << "\n";
  auto root = NewAgentCommand("test", kThawVersion, "/usr/bin/quill-agent");
  Command& thaw = NewThawCmd(*root, fs_, factory_, {capture, ini, dir_ + "/missing.ini"});
  auto cmd = root->Parse({"thaw", "--delete-meta"});
  ASSERT_TRUE(cmd.ok() && *cmd == &thaw);
  // Loads the settings into the command's own ThawConfig, not the fixture's config_, so it has to
  // come before run. The missing third file is no error.
  ASSERT_FALSE(thaw.pre_run(thaw));
  EXPECT_FALSE(thaw.run(thaw)) << Log();
  EXPECT_FALSE(Running(child));
  EXPECT_FALSE(std::filesystem::exists(lock_));
  EXPECT_FALSE(std::filesystem::exists(archive_));
  EXPECT_THAT(Events(), ::testing::Contains("backup_database_thaw completed"));
}

// Only parsing and pre_run are exercised. The command is never run, which is why a null logger
// factory will do.
TEST(ThawCommand, FlagsFeedTheSettings) {
  base::OsFileSystem fs;
  auto root = NewAgentCommand("test", kThawVersion, "/usr/bin/quill-agent");
  Command& thaw = NewThawCmd(*root, fs, nullptr, {"/nonexistent/config.ini"});
  std::vector<std::string> names;
  for (const Flag* f : thaw.AllFlags()) names.push_back(f->Name());
  EXPECT_THAT(names, ::testing::IsSupersetOf(
                         {"meta-output", "work-directory", "delete-meta", "event-log-path"}));
  auto cmd = root->Parse({"thaw", "--delete-meta", "--work-directory", "/w"});
  ASSERT_TRUE(cmd.ok() && *cmd == &thaw);
  EXPECT_EQ(thaw.Name(), "thaw");
  EXPECT_FALSE(thaw.pre_run(thaw));
}

}  // namespace
}  // namespace agent::core
