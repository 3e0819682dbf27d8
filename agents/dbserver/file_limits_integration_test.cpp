// Raising the file limit for a private server, with scripted systemctl and probe programs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "agents/base/file_system.h"
#include "agents/base/testing/log_capture.h"
#include "agents/core/db/shared_tables.h"
#include "agents/dbserver/file_limits.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::dbserver {
namespace {

using nlohmann::json;

// These strings are the keys of the scripted replies and mirror the argument lists in
// file_limits.cpp, joined by spaces. A changed argument there needs the same change here.
constexpr char kListUnits[] =
    "systemctl list-units --type=service --no-legend mysql.service mysqld.service "
    "mariadb.service";
constexpr char kShowLimit[] = "systemctl show mariadb.service -p LimitNOFILE";
constexpr char kSu[] = "su -s /bin/bash mysql -c ulimit -Hn";
constexpr char kRunuser[] = "runuser -s /bin/bash mysql -c ulimit -Hn";

json Out(const std::string& text, int exit = 0) { return {{"stdout", text}, {"exit", exit}}; }

class FileLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    saved_get_ = core::GetFileLimit;
    saved_set_ = core::SetFileLimit;
    // Reads current_ at call time, so a test can change the starting limit between two raises.
    core::GetFileLimit = [this]() -> base::Result<core::FileLimit> { return current_; };
    core::SetFileLimit = [this](const core::FileLimit& l) -> base::Error {
      // Recorded before the refusal below, so sets_ holds attempts, including refused ones.
      // current_ is left as it was, so a raise does not affect the next one.
      sets_.push_back(l);
      // Mimics an unprivileged process, which may move its soft limit up to the hard one but may
      // not raise the hard one.
      if (refuse_above_hard_ && l.hard > current_.hard)
        return base::NewError("operation not permitted");
      return {};
    };
    panel_testing::PanelSandbox::Options options;
    options.tools = "systemctl su runuser sudo";
    ASSERT_EQ(sandbox_.Enter({}, options), "");
    // Read from the running kernel because the value differs between hosts; the clamping test
    // builds its numbers from it.
    auto ceiling = ReadFileLimitCeiling(fs_);
    ASSERT_TRUE(ceiling.ok());
    ceiling_ = *ceiling;
  }
  // The replacements capture `this` and are installed in globals, so they must be gone before the
  // fixture is destroyed.
  void TearDown() override {
    core::GetFileLimit = saved_get_;
    core::SetFileLimit = saved_set_;
  }
  void Script(const std::string& limit_nofile, json extra = json::object()) {
    json replies = {{kListUnits, Out("mariadb.service loaded active running MariaDB\n")},
                    {kShowLimit, Out("LimitNOFILE=" + limit_nofile + "\n")}};
    // An entry in `extra` with the same key replaces the default reply.
    replies.update(extra);
    sandbox_.SetState({{"replies", replies}});
  }
  // Counts over the whole journal, so calls from earlier raises in the same test are included.
  std::size_t CallsOf(const std::string& tool) {
    std::size_t n = 0;
    for (const auto& call : sandbox_.Journal()) n += call[0] == tool;
    return n;
  }

  core::FileLimit current_{1024, 4096};
  bool refuse_above_hard_ = false;
  std::vector<core::FileLimit> sets_;
  std::uint64_t ceiling_ = 0;
  base::OsFileSystem fs_;
  panel_testing::PanelSandbox sandbox_;
  std::function<base::Result<core::FileLimit>()> saved_get_;
  std::function<base::Error(const core::FileLimit&)> saved_set_;
};

TEST_F(FileLimitTest, UnitValueIsRaisedToAndPutBack) {
  Script("65535");
  auto raised = IncreaseFileLimit(fs_, "/");
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->limit, 65535u);
  ASSERT_EQ(sets_.size(), 1u);
  EXPECT_EQ(sets_[0].soft, 65535u);
  // The hard limit of 4096 is lifted along with the soft one, since a soft limit may not exceed
  // it.
  EXPECT_EQ(sets_[0].hard, 65535u);
  raised->revert();
  ASSERT_EQ(sets_.size(), 2u);
  EXPECT_EQ(sets_[1].soft, 1024u);
  EXPECT_EQ(sets_[1].hard, 4096u);
  // 65535 differs from the hard limit of 4096, so the unit's value is taken without probing.
  EXPECT_EQ(CallsOf("su"), 0u);
}

TEST_F(FileLimitTest, InfinityAsksTheProbesInOrderUntilOneAnswers) {
  // su exits with 1 and is skipped, runuser answers 8192, and sudo is therefore not reached.
  Script("infinity", {{kSu, Out("", 1)}, {kRunuser, Out("8192\n")}});
  auto raised = IncreaseFileLimit(fs_, "/");
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->limit, 8192u);
  EXPECT_EQ(CallsOf("su"), 1u);
  EXPECT_EQ(CallsOf("runuser"), 1u);
  EXPECT_EQ(CallsOf("sudo"), 0u);

  // The agent's own hard limit in the unit counts like "infinity"; a probe that prints no
  // number ends the probing and the limit stays.
  sets_.clear();
  Script("4096", {{kSu, Out("unlimited\n")}});
  raised = IncreaseFileLimit(fs_, "/");
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->limit, 1024u);
  EXPECT_TRUE(sets_.empty());
  // Still the one call from the first raise: su exited with success this time, so runuser was not
  // started again.
  EXPECT_EQ(CallsOf("runuser"), 1u);
}

TEST_F(FileLimitTest, ClampedToTheKernelCeiling) {
  Script(std::to_string(ceiling_ + 1000));
  // The hard limit is kept different from the unit's value; if they were equal, the probes would
  // be asked instead.
  current_ = {1024, ceiling_ + 2000};
  auto raised = IncreaseFileLimit(fs_, "/");
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->limit, ceiling_);
}

TEST_F(FileLimitTest, RefusedRaiseFallsBackToTheHardLimit) {
  Script("65535");
  refuse_above_hard_ = true;
  auto raised = IncreaseFileLimit(fs_, "/");
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->limit, 4096u);
  EXPECT_EQ(FileLimitArgs(raised->limit)[0], "--open-files-limit=4096");
  // The first attempt, {65535, 65535}, is refused for its hard limit; the second, {4096, 4096},
  // stays within it and is accepted.
  ASSERT_EQ(sets_.size(), 2u);
  EXPECT_EQ(sets_[1].soft, 4096u);
}

TEST_F(FileLimitTest, CoveredOrUnknownLimitsStayAsTheyAre) {
  Script("65535");
  // A soft limit of 100000 already covers 65535, so no set call is expected.
  current_ = {100000, 100000};
  auto raised = IncreaseFileLimit(fs_, "/");
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->limit, 100000u);
  EXPECT_TRUE(sets_.empty());

  // A blank listing stands for a host with systemctl but no database unit; it fails in parsing and
  // is not taken for a missing service manager.
  sandbox_.SetState({{"replies", {{kListUnits, Out("\n")}}}});
  base::testing::LogCapture log;
  current_ = {1024, 4096};
  raised = IncreaseFileLimit(fs_, "/");
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->limit, 1024u);
  // Calling revert after an unchanged limit must be possible and must set nothing.
  raised->revert();
  EXPECT_TRUE(sets_.empty());
  EXPECT_NE(log.Text().find("failed to parse systemctl output: "), std::string::npos);
}

// A host without systemd (systemctl there but failing as it does then, or not there at all): the
// run says so once, in plain words, and the server keeps the limit there is. Where systemd runs,
// a failing systemctl is still told as it failed.
TEST_F(FileLimitTest, WithoutAServiceManagerTheLimitStaysAndTheRunSaysWhy) {
  // A /run of the test's own (the sandbox's mount namespace), with or without systemd's mark.
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  // Unmounts also when a failing ASSERT leaves the test early. MNT_DETACH lets that succeed while
  // something still has /run open.
  struct Unmount {
    ~Unmount() { ::umount2("/run", MNT_DETACH); }
  } unmount;
  sandbox_.SetState({{"replies",
                      {{kListUnits,
                        {{"stderr",
                          "System has not been booted with systemd as init system (PID 1). Can't "
                          "operate.\nFailed to connect to bus: Host is down\n"},
                         {"exit", 1}}}}}});
  const std::string plain =
      "no service manager found (systemd is not running), so the private database server keeps "
      "the default file limit of 1024 file handles";
  {
    base::testing::LogCapture log;
    auto raised = IncreaseFileLimit(fs_, "/");
    ASSERT_TRUE(raised.ok());
    EXPECT_EQ(raised->limit, 1024u);
    EXPECT_TRUE(sets_.empty());
    // Once; systemctl's failure goes to the debug log only.
    const std::size_t at = log.Text().find(plain);
    EXPECT_NE(at, std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find(plain, at + 1), std::string::npos) << log.Text();
    // The missing service manager is told at info level, so no warning may appear.
    EXPECT_EQ(log.Text().find("level=warning"), std::string::npos) << log.Text();
  }
  {
    // systemctl nowhere on the search path: the same words, nothing run.
    ::setenv("PATH", "/nonexistent", 1);
    base::testing::LogCapture log;
    const std::size_t calls = sandbox_.Journal().size();
    // PATH is restored straight after this call, ahead of the asserts, because a failing ASSERT
    // returns and would leave the broken path in place.
    auto raised = IncreaseFileLimit(fs_, "/");
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    ASSERT_TRUE(raised.ok());
    EXPECT_EQ(raised->limit, 1024u);
    EXPECT_NE(log.Text().find(plain), std::string::npos) << log.Text();
    EXPECT_EQ(sandbox_.Journal().size(), calls);
  }
  {
    // The scripted systemctl failure is still in force; only the mark is new. With it present, the
    // same failure must come out as systemctl's own error, in a warning. mkdir creates one level
    // at a time, hence two calls.
    ASSERT_EQ(::mkdir("/run/systemd", 0755), 0);
    ASSERT_EQ(::mkdir(kServiceManagerMark, 0755), 0);
    base::testing::LogCapture log;
    auto raised = IncreaseFileLimit(fs_, "/");
    ASSERT_TRUE(raised.ok());
    EXPECT_EQ(log.Text().find(plain), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("failed to determine the wanted file limit"), std::string::npos)
        << log.Text();
  }
}

}  // namespace
}  // namespace agent::dbserver
