// quill-agent freeze as the plug-in runs it, against a private MariaDB server and the panel
// stand-ins: a hanging panel tool or a stopped database server never hangs it. Each is cut off
// after the freeze's own time-out with an error naming what hung, and SIGTERM stops the run within
// a few seconds with status 143 (a time-out's is 1) and the failed event, leaving no freeze child
// and no hold behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "agents/base/file_system.h"
#include "agents/base/testing/remove_tree.h"
#include "agents/core/db/testing/mariadb_suite_test.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/exec/backend.h"
#include "agents/exec/stream.h"
#include "tests/e2e/panel_database.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace {

namespace stdfs = std::filesystem;
using agent::core::testing::MariadbSuiteTest;
using agent::core::testing::MariadbTestServerOptions;
using nlohmann::json;
using panel_testing::JsonReply;
using panel_testing::PanelSandbox;
using panel_testing::WhmOk;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct AgentRun {
  int status = -1;
  Clock::duration after_signal{};  // from SIGTERM (or the start) to the exit
  std::string log;
  std::string events;
};

class FreezeStopTest : public MariadbSuiteTest<FreezeStopTest> {
 public:
  static MariadbTestServerOptions ServerOptions() {
    MariadbTestServerOptions options;
    options.init_sql = "CREATE DATABASE shop;\nCREATE TABLE shop.orders (id INT);\n";
    return options;
  }

 protected:
  void SetUp() override {
    MariadbSuiteTest::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/freeze-stop-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    t_ = tmpl;
    stdfs::create_directories(t_ + "/work");
    stdfs::create_directories(t_ + "/meta");
    PanelSandbox::Options options;
    options.tools = "whmapi1 uapi doveadm findmnt";  // findmnt: no mount-point files on the host
    ASSERT_EQ(sandbox_.Enter({{"replies", Replies(0)}}, options), "");
    // The sandbox's namespace is this process's: the agent reads the test server's options.
    ASSERT_EQ(e2e::BindServerOptions(t_, *server_), "");
  }
  void TearDown() override {
    Resume();
    e2e::UnbindServerOptions();
    agent::base::testing::RemoveTestTree(t_);
  }

  // The panel's answers; the tool named by `hang_key` (if any) takes `hang_ms` first.
  json Replies(long hang_ms, const std::string& hang_key = "") {
    json replies = panel_testing::LocalServerReplies();
    replies.update({
        {"whmapi1 listaccts --output=json", JsonReply(WhmOk({{"acct", json::array()}}))},
        {"whmapi1 get_domain_info --output=json", JsonReply(WhmOk({{"domains", json::array()}}))},
        {"whmapi1 list_databases --output=json", JsonReply(WhmOk({{"payload", json::array()}}))},
        {"findmnt *", {{"stdout", ""}}},
    });
    if (!hang_key.empty()) replies[hang_key]["sleep_ms"] = hang_ms;
    return replies;
  }

  void Resume() { (void)server_->Resume(); }

  // Runs the agent's freeze; with `sigterm_after` set, SIGTERM goes to it after that long.
  AgentRun Freeze(int freeze_timeout_sec, std::optional<Clock::duration> sigterm_after) {
    auto cmd = agent::exec::Command(
        QUILL_AGENT_PATH,
        {"freeze", "--log-output", t_ + "/freeze.log", "--event-log-path", t_ + "/events.log",
         "--work-directory", t_ + "/work", "--meta-output", t_ + "/meta", "--mount-point",
         t_ + "/mnt", "--mysql-freeze-timeout", std::to_string(freeze_timeout_sec)});
    agent::exec::StringWriter output;
    cmd->stdout_to = &output;
    cmd->stderr_to = &output;
    AgentRun run;
    if (cmd->Start()) return run;
    auto from = Clock::now();
    if (sigterm_after) {
      std::this_thread::sleep_for(*sigterm_after);
      from = Clock::now();
      (void)cmd->Signal(SIGTERM);
    }
    (void)cmd->Wait();
    run.after_signal = Clock::now() - from;
    run.status = cmd->State() ? cmd->State()->ExitCode() : -1;
    run.log = ReadFileText(t_ + "/freeze.log") + output.str();
    run.events = ReadFileText(t_ + "/events.log");
    return run;
  }

  // A lock file, or a freeze child of this test's work directory still running.
  bool HoldLeft() {
    if (stdfs::exists(t_ + "/work/freeze_mysql.lock")) return true;
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
      const std::string cmdline = ReadFileText(entry.path().string() + "/cmdline");
      if (cmdline.find("--db-freeze-only") != std::string::npos &&
          cmdline.find(t_ + "/work") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::string t_;
  PanelSandbox sandbox_;
};

TEST_F(FreezeStopTest, HangsAreCutOffAndSigtermStopsTheRun) {
  struct Case {
    const char* label;
    std::string hanging_tool;  // a panel call that takes a minute
    bool stop_server;
    int freeze_timeout_sec;
    std::optional<Clock::duration> sigterm_after;
    std::string fatal;       // in the fatal line
    Clock::duration within;  // from the signal (or the start) to the exit
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {"hanging tool, time-out", "whmapi1 listaccts --output=json", false, 2, std::nullopt,
       "whmapi1 listaccts --output=json' failed with 'time-out after 2s (signal: killed)'",
       seconds(20)},
      {"hanging tool, SIGTERM", "whmapi1 listaccts --output=json", false, 120, seconds(2),
       "freeze interrupted", seconds(5)},
      {"stopped server, time-out", "", true, 2, std::nullopt,
       "no answer from the database server to a connection attempt within 2s", seconds(20)},
      {"stopped server, SIGTERM", "", true, 120, seconds(2), "context canceled", seconds(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sandbox_.SetState({{"replies", Replies(60'000, c.hanging_tool)}});
    stdfs::remove(t_ + "/freeze.log");
    stdfs::remove(t_ + "/events.log");
    if (c.stop_server) {
      const agent::base::Error paused = server_->Pause();
      ASSERT_FALSE(paused) << paused.Message();
    }
    const AgentRun run = Freeze(c.freeze_timeout_sec, c.sigterm_after);
    // What the cases ask of the agent holds only against a server that stayed stopped.
    if (c.stop_server) {
      EXPECT_TRUE(server_->Paused()) << "the server ran during the freeze";
    }
    Resume();
    EXPECT_EQ(run.status, c.sigterm_after ? 128 + SIGTERM : 1) << run.log;
    EXPECT_LT(run.after_signal, c.within);
    EXPECT_THAT(run.log, HasSubstr("level=fatal"));
    EXPECT_THAT(run.log, HasSubstr(c.fatal));
    EXPECT_THAT(run.events, HasSubstr(R"("action":"backup_prepare","label":"failed")"));
    EXPECT_FALSE(HoldLeft());
  }
}

}  // namespace
