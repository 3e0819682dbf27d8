/*
 * Checks the logger's identity against small shell scripts that play whmapi1, with no panel
 * sandbox. Each test writes its script into a private bin directory, then calls the factory, which
 * runs the script through VendorVersion. A good reply must show up in the logger's getters and in
 * every line written, while a bad one must yield an error and a warning in the captured agent log.
 * PATH is process-wide state, so the fixture swaps it in SetUp and puts it back in TearDown.
 */
#include "agents/cpanel/event_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "agents/base/file_system.h"
#include "agents/base/log.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"

namespace agent::cpanel {
namespace {

using ::testing::HasSubstr;

const ovra::VersionInfo kVersion{"1.0.0", "22", "2026-08-31T09:37:47Z", "c", "master"};

// A scripted whmapi1 on a private search path, and the agent log captured in a file.
class EventIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fs_.Mkdir(dir_ + "/bin", 0755));
    // Kept for TearDown. The new path replaces the old one instead of extending it, so a whmapi1
    // installed on the machine cannot be picked up. The scripts still run because they name
    // /bin/sh in full and use only shell builtins.
    saved_path_ = ::getenv("PATH");
    ::setenv("PATH", (dir_ + "/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  void Whmapi1(const std::string& script_body) {
    const std::string path = dir_ + "/bin/whmapi1";
    ASSERT_FALSE(base::WriteFile(fs_, path, "#!/bin/sh\n" + script_body, 0755));
  }
  std::string AgentLog() { return log_.Text(); }

  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string saved_path_;
  base::testing::LogCapture log_{base::GetLogLevel()};
};

TEST_F(EventIdentityTest, EveryLineCarriesAgentAndPanelIdentity) {
  // Any other arguments end the script with status 9, so the test also pins the exact command
  // line.
  Whmapi1(
      "[ \"$1 $2\" = \"version --output=json\" ] || exit 9\n"
      "echo '{\"data\":{\"version\":\"11.110.0.5\"},\"metadata\":{\"reason\":\"OK\",\"result\":1,"
      "\"command\":\"version\"}}'\n");
  const ovra::LoggerCbk factory = core::GetEventLogger(kQuillIdentity, VendorVersion, kVersion);
  const std::string path = dir_ + "/events.log";
  auto events = factory(fs_, path);
  ASSERT_TRUE(events.ok()) << events.error().Message() << AgentLog();
  EXPECT_EQ((*events)->GetVendorVersion(), "11.110.0.5");
  EXPECT_EQ((*events)->GetModuleVersion().Name, "Velmora Quill Agent");
  EXPECT_FALSE(
      (*events)->Wrap("backup", "backup_prepare", 5001000000, [] { return base::Error(); }));
  ovra::CloseEvents(**events);

  std::istringstream lines(*base::ReadFile(fs_, path));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const auto json = nlohmann::json::parse(line);
    // Whole objects are compared, so an additional key would fail as well.
    EXPECT_EQ(json["module"],
              nlohmann::json({{"name", "Velmora Quill Agent"}, {"version", "1.0.0-22"}}));
    EXPECT_EQ(json["vendor_system"],
              nlohmann::json({{"name", "CPANEL"}, {"version", "11.110.0.5"}}));
  }
  // A step that succeeds writes two lines too.
  EXPECT_EQ(count, 2);
}

TEST_F(EventIdentityTest, UnreadablePanelVersionLeavesTheIdentityIncomplete) {
  struct Case {
    std::string name;
    std::string script;  // empty: no whmapi1 at all
    std::string warning;
    std::string cause;  // what the fatal line ends with
  };
  // The message quotes the search path, which here is only the private bin directory.
  const std::string missing =
      "no cPanel found on this machine: whmapi1 is not on the search path (" + dir_ + "/bin)";
  const Case cases[] = {
      {"missing tool", "", missing, missing},
      {"failing tool", "echo denied >&2; exit 3\n", "failed with 'exit status 3'. Output: denied",
       "failed with 'exit status 3'. Output: denied"},
      {"reason not OK",
       "echo '{\"data\":{},\"metadata\":{\"reason\":\"Permission denied\",\"result\":0}}'\n",
       "msg=\"Permission denied\"", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs_.Remove(dir_ + "/bin/whmapi1");
    // An empty script writes nothing, and the removal above has cleared the previous case's tool.
    // On the first pass there is nothing to remove, so that result is ignored.
    if (!c.script.empty()) Whmapi1(c.script);
    // Without this, a warning from an earlier case could satisfy the checks below.
    log_.Clear();
    auto events =
        core::GetEventLogger(kQuillIdentity, VendorVersion, kVersion)(fs_, dir_ + "/events.log");
    ASSERT_FALSE(events.ok());
    // The fatal line keeps the identity's words and ends with why the panel was not found.
    EXPECT_THAT(events.error().Message(),
                ::testing::StartsWith("module information is not complete: "));
    EXPECT_THAT(events.error().Message(), ::testing::EndsWith(c.cause));
    const std::string log = AgentLog();
    EXPECT_THAT(log, HasSubstr("level=warning"));
    EXPECT_THAT(log, HasSubstr(c.warning));
  }
}

}  // namespace
}  // namespace agent::cpanel
