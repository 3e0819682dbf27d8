/*
 * Runs steps through Wrap or through closers on real files, then reads the files back and compares
 * the lines as text or as parsed JSON. Where exact times matter, a SteppingClock replaces the
 * shared clock of the event log for the length of a scope. Warnings are looked up in a log capture
 * that the fixture holds, and /dev/full provides a file that opens but cannot be written.
 */
#include "agents/ovra/event_logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "agents/base/log.h"
#include "agents/base/log_sync.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"

namespace agent::ovra {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Version and build number appear in the lines as "1.0.0-22", see kPrefix. Loggers keep a pointer
// to this object, so it has static lifetime.
const VersionInfo kVersion{"1.0.0", "22", "2026-08-31T09:37:47Z", "c0ffee", "master"};

// A clock that starts at a fixed instant and advances by `step` on every reading.
class SteppingClock {
 public:
  explicit SteppingClock(microseconds step) : step_(step) {
    TEST_SetEventClock([this] {
      // Returns the reading from before the step, so the first one is the start instant itself. A
      // single Wrap reads twice, which makes its duration exactly one step.
      EventClockReading r{wall_, steady_};
      wall_ += step_;
      steady_ += step_;
      return r;
    });
  }
  // The installed function holds `this`, so it has to be removed before the object goes away.
  ~SteppingClock() { TEST_SetEventClock(nullptr); }

 private:
  microseconds step_;
  std::chrono::system_clock::time_point wall_{seconds(1767225600)};
  // Only differences of steady readings are used, so the starting point does not matter.
  std::chrono::steady_clock::time_point steady_{};
};

class EventLoggerTest : public ::testing::Test {
 protected:
  // A failure is recorded without ending the test, and null is returned; callers therefore check
  // the pointer with ASSERT_TRUE before using it.
  std::unique_ptr<EventLogger> Open(const std::string& path) {
    auto logger = NewEventLogger(fs_, "Velmora Quill Agent", &kVersion, "CPANEL", "110.0.5", path);
    EXPECT_TRUE(logger.ok()) << logger.error().Message();
    return logger.ok() ? std::move(*logger) : nullptr;
  }

  // Splits at newlines and drops them, so the size of the result is the number of lines written.
  std::vector<std::string> Lines(const std::string& path) {
    auto text = base::ReadFile(fs_, path);
    EXPECT_TRUE(text.ok());
    std::vector<std::string> lines;
    std::istringstream in(text.ok() ? *text : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string AgentLog() { return log_.Text(); }

  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  // Initialized from tmp_, so it must be declared after it.
  std::string dir_ = tmp_.path();
  // Warnings of the logger, which the test reads.
  base::testing::LogCapture log_{base::GetLogLevel()};
};

// The part shared by the lines of a logger from Open. An expected line adds the event object and
// then "]}" to close the array and the outer object.
constexpr char kPrefix[] = R"({"module":{"name":"Velmora Quill Agent","version":"1.0.0-22"},)"
                           R"("vendor_system":{"name":"CPANEL","version":"110.0.5"},"events":[)";

TEST_F(EventLoggerTest, SucceedingStepWritesStartedAndCompleted) {
  SteppingClock clock(microseconds(1500000));
  const std::string path = dir_ + "/a/b/events.log";
  // With no umask the modes asked for can be compared exactly. Directories and file are created
  // inside Open, so the old mask can return right after it.
  const mode_t saved_umask = ::umask(0);
  auto events = Open(path);
  ::umask(saved_umask);
  ASSERT_TRUE(events);
  EXPECT_FALSE(events->Wrap("backup", "backup_prepare", 5001000000, [] { return base::Error(); }));
  CloseEvents(*events);

  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kPrefix) + R"({"received_at":1767225600,"category":"backup",)"
                                             R"("action":"backup_prepare","label":"started"}]})");
  // The second reading is 1.5 s after the first: received_at drops the half second and goes from
  // 1767225600 to 1767225601, while value keeps it as 1500000 microseconds.
  EXPECT_EQ(lines[1], std::string(kPrefix) +
                          R"({"received_at":1767225601,"category":"backup",)"
                          R"("action":"backup_prepare","label":"completed","value":1500000}]})");
  // Neither "a" nor "b" existed before, so this mode comes from the logger's own MkdirAll.
  auto dir_info = fs_.Stat(dir_ + "/a/b");
  ASSERT_TRUE(dir_info.ok());
  EXPECT_EQ(dir_info->Perm(), 0770u);
  auto file_info = fs_.Stat(path);
  ASSERT_TRUE(file_info.ok());
  EXPECT_EQ(file_info->Perm(), 0640u);
}

TEST_F(EventLoggerTest, CodedErrorInsideWrapOverridesTheCode) {
  SteppingClock clock(microseconds(0));
  const std::string path = dir_ + "/events.log";
  auto events = Open(path);
  ASSERT_TRUE(events);
  const base::Error coded =
      WithErrorCode(base::NewError("collectEmails(bob): <boom> & \"x\""), 5001000104);
  // The code must be found through this outer error too: the final line has 5001000104 from the
  // inner one, not the 5001000100 given to Wrap.
  const base::Error step_err = base::Wrap(coded, "collect failed");
  const base::Error got =
      events->Wrap("backup", "backup_metadata", 5001000100, [&] { return step_err; });
  // The caller gets the step's own error back, not one rebuilt for the log.
  EXPECT_TRUE(got.SameAs(step_err));
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  // A zero duration leaves "value" out.
  EXPECT_EQ(lines[1],
            std::string(kPrefix) +
                R"({"received_at":1767225600,"category":"backup",)"
                R"("action":"backup_metadata","label":"failed","error_code":5001000104,)"
                R"("error_message":"collect failed: collectEmails(bob): \u003cboom\u003e )"
                R"(\u0026 \"x\""}]})");
}

TEST_F(EventLoggerTest, PlainErrorKeepsTheWrapCodeAndTheMessageIsCut) {
  const std::string path = dir_ + "/events.log";
  auto events = Open(path);
  ASSERT_TRUE(events);
  // 500 bytes over kMaxErrorMessageBytes, so just the first 1000 may reach the file.
  const std::string long_text(1500, 'x');
  (void)events->Wrap("restore", "restore", 5001001000, [&] { return base::NewError(long_text); });
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  // The real clock is in use here, so the line is parsed and single members are compared instead
  // of the whole text.
  const auto event = nlohmann::json::parse(lines[1])["events"][0];
  EXPECT_EQ(event["label"], "failed");
  EXPECT_EQ(event["error_code"], 5001001000);
  EXPECT_EQ(event["error_message"], std::string(1000, 'x'));
}

TEST_F(EventLoggerTest, CloserRejectsAnErrorWithoutCode) {
  const std::string path = dir_ + "/events.log";
  auto events = Open(path);
  ASSERT_TRUE(events);
  auto closer = events->StartEvent("backup", "backup_cleanup");
  ASSERT_TRUE(closer.ok());
  // The closer is called directly because Wrap would turn this refusal into a warning.
  const base::Error err = (*closer)(0, base::NewError("boom"));
  EXPECT_EQ(err.Message(), "an error must be provided along with an error code");
  // The refused call wrote nothing; the one line is the started line.
  EXPECT_EQ(Lines(path).size(), 1u);

  // A code without an error is a failure without a message.
  auto closer2 = events->StartEvent("backup", "backup_cleanup_files");
  ASSERT_TRUE(closer2.ok());
  EXPECT_FALSE((*closer2)(5001000201, {}));
  const auto event = nlohmann::json::parse(Lines(path).back())["events"][0];
  EXPECT_EQ(event["label"], "failed");
  EXPECT_FALSE(event.contains("error_message"));
}

TEST_F(EventLoggerTest, WriteFailuresBecomeWarningsAndKeepTheStepResult) {
  // Every write to /dev/full fails with "no space left on device".
  auto events = Open("/dev/full");
  ASSERT_TRUE(events);
  // Counts the runs, since a step must run once even though its started line fails.
  int runs = 0;
  const base::Error step_err = base::NewError("step broke");
  const base::Error got = events->Wrap("backup", "backup_cleanup", 5001000200, [&] {
    ++runs;
    return step_err;
  });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(got.SameAs(step_err));
  // A step that succeeds stays a success, whatever happens to its lines.
  EXPECT_FALSE(events->Wrap("backup", "backup_cleanup", 5001000200, [] { return base::Error(); }));
  const std::string log = AgentLog();
  // The warning is about the start: without a closer, EndEvent has nothing to end and logs
  // nothing.
  EXPECT_NE(log.find("msg=\"Failed to start backup/backup_cleanup event: write /dev/full: no space "
                     "left on device\""),
            std::string::npos)
      << log;
}

// Lines kept before the identity is known reach the file as a logger with it would have written
// them at the time: same order, times, durations, codes and texts.
TEST_F(EventLoggerTest, PendingLinesAreWrittenAsTheyHappened) {
  // Gives four lines: outer started, inner started, inner failed, outer completed. With a step of
  // 1.5 s the readings fall at 0, 1.5, 3 and 4.5 s, so the inner event lasts 1500000 microseconds
  // and the outer one 4500000.
  auto run = [](EventLogger& events) {
    (void)events.Wrap("backup", "backup_cleanup", 5001000200, [&] {
      (void)events.Wrap("backup", "backup_database_thaw", 5001000203,
                        [] { return base::NewError("process 7 is still running after 5s"); });
      return base::Error();
    });
  };
  const std::string direct = dir_ + "/direct.log";
  {
    SteppingClock clock(microseconds(1500000));
    auto events = Open(direct);
    ASSERT_TRUE(events);
    run(*events);
    CloseEvents(*events);
  }
  const std::string later = dir_ + "/later.log";
  PendingEventLogger pending;
  {
    // A fresh clock starts at the same instant as the one of the direct run, so both runs see
    // equal times.
    SteppingClock clock(microseconds(1500000));
    run(pending);
  }
  EXPECT_FALSE(std::filesystem::exists(later));
  // The stepping clock is gone by now; a new reading during WriteTo would show up as a difference
  // between the files.
  auto events = Open(later);
  ASSERT_TRUE(events);
  EXPECT_FALSE(pending.WriteTo(*events));
  CloseEvents(*events);
  EXPECT_EQ(Lines(later).size(), 4u);
  EXPECT_EQ(Lines(later), Lines(direct));

  // Unlike Wrap, WriteTo hands a write failure back to its caller. The first WriteTo left the
  // events in place, so there is still something to write.
  auto full = Open("/dev/full");
  ASSERT_TRUE(full);
  EXPECT_EQ(pending.WriteTo(*full).Message(), "write /dev/full: no space left on device");
}

// While the log's lines are deferred (a hold is in place) the events' are too, but they are in the
// file at once: a process that ends without closing the log still leaves them there.
TEST_F(EventLoggerTest, DeferredLinesAreInTheFileAtOnce) {
  SteppingClock clock(microseconds(0));
  const std::string path = dir_ + "/events.log";
  // The deferral is switched on in the child alone, so the parent and the tests after it keep
  // syncing as usual.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto events = Open(path);
    base::DeferLogSync();
    // The parent sees nothing but the exit status, so a failed open or step is turned into status
    // 1. _exit runs no destructors, so the lines must have reached the file through the writes
    // themselves.
    const bool failed = !events || events->Wrap("backup", "backup_database_freeze", 1,
                                                [] { return base::Error(); });
    ::_exit(failed ? 1 : 0);  // no close
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so WIFEXITED is checked first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("label":"completed")"), std::string::npos) << lines[1];

  // And afterwards, with the deferral over, a line is synced as it is written.
  auto events = Open(path);
  ASSERT_TRUE(events);
  EXPECT_FALSE(events->Wrap("backup", "backup_cleanup", 2, [] { return base::Error(); }));
  CloseEvents(*events);
  // Two lines from the child and two from here: opening the file again appends to it.
  EXPECT_EQ(Lines(path).size(), 4u);
}

TEST_F(EventLoggerTest, CloserWithoutCodeInsideWrapIsAWarning) {
  const std::string path = dir_ + "/events.log";
  auto events = Open(path);
  ASSERT_TRUE(events);
  // The error carries code 0, which replaces the one given to Wrap, and the closer refuses an
  // error with code 0. The caller still gets the step's error; the refusal shows up as a warning.
  const base::Error step_err = WithErrorCode(base::NewError("zero"), 0);
  EXPECT_TRUE(events->Wrap("backup", "x", 0, [&] { return step_err; }).SameAs(step_err));
  EXPECT_NE(AgentLog().find("msg=\"Failed to fail backup/x event: an error must be provided along "
                            "with an error code\""),
            std::string::npos);
}

TEST_F(EventLoggerTest, IdentityMustBeComplete) {
  struct Case {
    std::string module;
    const VersionInfo* version;
    std::string vendor, vendor_version;
    std::string_view message;
  };
  // The first case lacks both identities and expects the module's message, which fixes the order
  // of the checks.
  const Case cases[] = {
      {"", &kVersion, "", "", "module information is not complete"},
      {"M", nullptr, "CPANEL", "1", "module information is not complete"},
      {"M", &kVersion, "", "1", "vendor information is not complete"},
      {"M", &kVersion, "CPANEL", "", "vendor information is not complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto logger =
        NewEventLogger(fs_, c.module, c.version, c.vendor, c.vendor_version, dir_ + "/events.log");
    ASSERT_FALSE(logger.ok());
    EXPECT_EQ(logger.error().Message(), c.message);
  }
}

TEST_F(EventLoggerTest, DirectoryAsPathFails) {
  // The directory exists, so the open itself fails, and its message must name the path.
  auto logger = NewEventLogger(fs_, "M", &kVersion, "V", "1", dir_);
  ASSERT_FALSE(logger.ok());
  EXPECT_NE(logger.error().Message().find(dir_), std::string::npos);
}

TEST_F(EventLoggerTest, EmptyPathIsEventsLogBesideTheExecutable) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string expected(exe, static_cast<std::size_t>(n));
  // Any file left at this place is removed first, because the logger appends and old lines would
  // spoil the count of two.
  expected = expected.substr(0, expected.find_last_of('/')) + "/events.log";
  (void)fs_.Remove(expected);
  auto events = Open("");
  ASSERT_TRUE(events);
  EXPECT_FALSE(events->Wrap("a", "b", 1, [] { return base::Error(); }));
  CloseEvents(*events);
  EXPECT_EQ(Lines(expected).size(), 2u);
  // Cleans up by hand, since this file lies beside the test program and not in the temporary
  // directory.
  EXPECT_FALSE(fs_.Remove(expected));
}

}  // namespace
}  // namespace agent::ovra
