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
#include "agents/core/config/command.h"
#include "agents/cpanel/event_identity.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::cpanel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const ovra::VersionInfo kIdentityVersion{"1.0.0", "22", "2026-08-31T09:37:47Z", "c", "master"};

// whmapi1 is the panel stand-in, reached through the agents' pinned search path.
class EventIdentitySandboxTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PATH", core::kSearchPath, 1); }

  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  base::testing::LogCapture log_{base::GetLogLevel()};
  panel_testing::PanelSandbox sandbox_;
};

TEST_F(EventIdentitySandboxTest, PanelVersionFromWhmapi1) {
  ASSERT_EQ(
      sandbox_.Enter(
          {{"replies",
            {{"whmapi1 version --output=json",
              panel_testing::JsonReply(panel_testing::WhmOk({{"version", "11.118.0.12"}}))}}}}),
      "");
  const std::string path = dir_ + "/events/events.log";
  auto events = core::GetEventLogger(kQuillIdentity, VendorVersion, kIdentityVersion)(fs_, path);
  ASSERT_TRUE(events.ok()) << events.error().Message();
  const base::Error step_err = ovra::WithErrorCode(base::NewError("boom"), 5001000104);
  // Wrap is given code 5001000100, but the step's own error already carries 5001000104. The step's
  // error comes back, hence EXPECT_TRUE.
  EXPECT_TRUE((*events)->Wrap("backup", "backup_metadata", 5001000100, [&] { return step_err; }));
  ovra::CloseEvents(**events);

  // Exactly one journal entry: the version is read once, although two lines are written with it.
  EXPECT_THAT(sandbox_.Journal(), ElementsAre(ElementsAre("whmapi1", "version", "--output=json")));
  std::istringstream lines(*base::ReadFile(fs_, path));
  std::vector<nlohmann::json> parsed;
  for (std::string line; std::getline(lines, line);) parsed.push_back(nlohmann::json::parse(line));
  // One Wrap call writes two lines, and the second holds the step's error.
  ASSERT_EQ(parsed.size(), 2u);
  for (const auto& json : parsed) {
    EXPECT_EQ(json["module"]["name"], "Velmora Quill Agent");
    // The record's first two fields joined by a dash: "1.0.0" and "22".
    EXPECT_EQ(json["module"]["version"], "1.0.0-22");
    EXPECT_EQ(json["vendor_system"]["name"], "CPANEL");
    EXPECT_EQ(json["vendor_system"]["version"], "11.118.0.12");
  }
  // The code attached to the error wins over the one passed to Wrap.
  EXPECT_EQ(parsed[1]["events"][0]["error_code"], 5001000104);
}

TEST_F(EventIdentitySandboxTest, FailingWhmapi1LeavesTheIdentityIncomplete) {
  ASSERT_EQ(
      sandbox_.Enter({{"replies", {{"whmapi1 *", {{"exit", 1}, {"stderr", "license expired"}}}}}}),
      "");
  auto events = core::GetEventLogger(kQuillIdentity, VendorVersion, kIdentityVersion)(
      fs_, dir_ + "/events.log");
  ASSERT_FALSE(events.ok());
  // The pattern accepts any directory ending in sbin, since where the tool is found depends on the
  // machine.
  EXPECT_THAT(events.error().Message(),
              ::testing::MatchesRegex("module information is not complete: Command execution "
                                      "failed: Command '/.*sbin/whmapi1 version --output=json' "
                                      "failed with 'exit status 1'. Output: license expired"));
  const std::string log = log_.Text();
  // The tool is found in the first search-path directory that has it (/sbin on merged-/usr).
  EXPECT_THAT(log, HasSubstr("level=warning msg=\"Command execution failed: Command '/"));
  EXPECT_THAT(log, HasSubstr("sbin/whmapi1 version --output=json' failed with 'exit status 1'. "
                             "Output: license expired\"\n"));
  // The identity is settled before the log file is created, so a failure leaves no empty file
  // behind.
  EXPECT_TRUE(base::Is(fs_.Stat(dir_ + "/events.log").error(), base::kNotExist));
}

}  // namespace
}  // namespace agent::cpanel
