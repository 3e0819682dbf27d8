/*
 * Drives RunRestore through its set-up with a panel and callbacks that only record what reached
 * them, and checks the order of the steps and the text a failure ends with. The fixture holds the
 * temporary tree, the arguments and two logs, `requests` and `opened`; the callbacks of a profile
 * point back at the fixture, so a profile must not outlive it. A test sets the arguments or the
 * error to inject, runs, then compares the message and the logs. A run that gets as far as the
 * event log or the walk fails the test.
 */
#include "agents/restoreenv/restore_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agents/base/base_path_file_system.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"

namespace agent::restoreenv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "/proc" passes the mount-point check; below the file system's base both it and the host have a
// server configuration naming its socket and data directory, so no server program is asked.
// Every case fails before the frame, which would enter a private mount namespace.
class RestoreSetUpTest : public ::testing::Test {
 protected:
  // The run gets its panel as a unique_ptr and the test never holds it, so what the panel sees
  // goes into the fixture, where it can be read after the run.
  class Panel final : public RestorePanel {
   public:
    explicit Panel(RestoreSetUpTest& t) : t_(t) {}
    // Copies the request, since the view need not stay valid after the call. With `request_err`
    // left empty this succeeds, and the run goes on to the settings and the handles.
    base::Error ReadRequest(base::FileSystem&, std::string_view request) override {
      t_.requests.emplace_back(request);
      return t_.request_err;
    }
    // ADD_FAILURE notes the failure but does not leave the function, hence the plain return after
    // it.
    base::Error Walk(const base::ContextPtr&, base::FileSystem&, ovra::EventLogger&,
                     const RestoreConfigBase&, RunRecord&, RestoreHandles&) override {
      ADD_FAILURE() << "the walk must not start";
      return {};
    }

   private:
    RestoreSetUpTest& t_;
  };

  void SetUp() override {
    // "" is the host's root and "/proc" the backup's, which gives etc/my.cnf and proc/etc/my.cnf
    // below `dir_`.
    for (const std::string root : {"", "/proc"}) {
      std::filesystem::create_directories(dir_ + root + "/etc");
      std::ofstream(dir_ + root + "/etc/my.cnf")
          << "[client]\nuser=root\nsocket=/none.sock\n[mysqld]\ndatadir=/var/lib/mysql\n";
    }
    // The mount-point check takes no file system and looks at the machine's real /proc; the server
    // configurations are read through `fs_`, below `dir_`.
    args_.MountPoint = "/proc";
    args_.Arguments = "e30=";  // "{}" in base64
  }

  // A server-information callback that records which handle asked and fails when told to.
  core::ServerInfoCallback Info(const std::string& name, base::Error err) {
    // Notes the call before it returns `err`, so a handle that fails to open is listed too. The
    // entries read "backup@/proc" and "host@", the host's root being empty. `name` and `err` are
    // captured by value because the callback outlives this call.
    return [this, name, err](base::FileSystem&, const std::string& root, core::DatabaseServer&) {
      opened.push_back(name + "@" + root);
      return err;
    };
  }

  // Without arguments both callbacks succeed. The `*_failed` texts stay empty and the backup's
  // handle comes first until a test changes the profile.
  RestoreProfile Profile(base::Error backup_err = {}, base::Error host_err = {}) {
    RestoreProfile profile;
    profile.backup_server_info = Info("backup", backup_err);
    profile.host_server_info = Info("host", host_err);
    profile.new_panel = [this](const core::RecoveryArgs&) {
      return std::make_unique<Panel>(*this);
    };
    return profile;
  }

  base::Error Run(const RestoreProfile& profile) {
    // Should a run reach the frame, this error ends it before the walk starts.
    const ovra::LoggerCbk no_events = [](base::FileSystem&, const std::string&) {
      ADD_FAILURE() << "the event log must not open";
      return base::Result<std::unique_ptr<ovra::EventLogger>>(base::NewError("no events"));
    };
    return RunRestore(base::Context::Background(), fs_, no_events, args_, profile);
  }

  // The order of these three matters: `dir_` is initialised from `tmp_` and `fs_` from `dir_`, and
  // members are initialised in the order they are declared.
  base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  base::BasePathFileSystem fs_{dir_};
  core::RecoveryArgs args_;
  std::vector<std::string> requests;
  base::Error request_err;
  std::vector<std::string> opened;
};

TEST_F(RestoreSetUpTest, RequestIsDecodedFirstAndItsFailureEndsTheRun) {
  request_err = base::NewError("failed to unmarshal arguments: bad");
  EXPECT_EQ(Run(Profile()).Message(), "failed to unmarshal arguments: bad");
  EXPECT_THAT(requests, ElementsAre("{}"));
  EXPECT_THAT(opened, IsEmpty());
}

// A plain JSON request reaches the panel as given, without the base64 warning: "null" too, which
// is also base64 (of bytes that are no JSON).
TEST_F(RestoreSetUpTest, PlainJsonRequestsAreTakenAsGiven) {
  // Stops each run at the request, so the log holds nothing from the handles or later steps.
  request_err = base::NewError("stop here");
  for (const char* plain : {"null", "{}", R"({"1001":{}})"}) {
    SCOPED_TRACE(plain);
    // The fixture lives through the whole loop; without this the second round would still find
    // "null" in the list.
    requests.clear();
    base::testing::LogCapture log(base::LogLevel::kInfo);
    args_.Arguments = plain;
    EXPECT_EQ(Run(Profile()).Message(), "stop here");
    EXPECT_THAT(requests, ElementsAre(plain));
    EXPECT_EQ(log.Text().find("base64"), std::string::npos) << log.Text();
  }
}

TEST_F(RestoreSetUpTest, HandlesOpenInThePanelsOrderAndFailuresKeepThePanelsWording) {
  // `opened` lists the handles tried, up to and including the one that fails; `want` is the whole
  // message.
  struct Case {
    const char* name;
    bool host_first;
    bool backup_fails;
    const char* backup_failed;
    const char* host_failed;
    std::vector<std::string> opened;
    std::string want;
  };
  const Case cases[] = {
      {"backup first, wrapped",
       false,
       true,
       "newDB backup failed",
       "newDB host failed",
       {"backup@/proc"},
       "newDB backup failed: boom"},
      {"backup first, host wrapped",
       false,
       false,
       "newDB backup failed",
       "newDB host failed",
       {"backup@/proc", "host@"},
       "newDB host failed: boom"},
      {"host first, bare", true, false, "", "", {"host@"}, "boom"},
      {"host first, backup bare", true, true, "", "", {"host@", "backup@/proc"}, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    // Exactly one handle fails in each case. In "host first, bare" the host's callback fails at
    // once, so `opened` is just "host@" and the empty text leaves "boom" without a prefix.
    RestoreProfile profile =
        c.backup_fails ? Profile(base::NewError("boom")) : Profile({}, base::NewError("boom"));
    profile.host_handle_first = c.host_first;
    profile.backup_handle_failed = c.backup_failed;
    profile.host_handle_failed = c.host_failed;
    EXPECT_EQ(Run(profile).Message(), c.want);
    EXPECT_EQ(opened, c.opened);
  }
}

// Opening a handle runs the server's own program on its configuration: a bad setting must stop
// the run before either handle opens.
TEST_F(RestoreSetUpTest, SettingsFailureComesBeforeAnyHandleAndKeepsThePanelsWording) {
  struct Case {
    const char* name;
    std::string starting_mode;
    std::int64_t level;
    std::string cause;
  };
  // Each case has one bad value. The level case leaves the mode empty, which is valid, because the
  // mode is checked before the level and would otherwise fail first.
  const Case cases[] = {
      {"starting mode", "some", -1,
       R"(invalid db starting mode "some": valid values are "all_databases", "use_required_dbs")"},
      {"recovery level", "", 7, "invalid innodb force recovery level 7: valid values are 0-6"},
  };
  for (const Case& c : cases) {
    for (const char* failed : {"NewRestoreConfigBase failed", ""}) {
      SCOPED_TRACE(std::string(c.name) + ", " + failed);
      opened.clear();
      // Both arguments are set in every round, so nothing of the previous case remains.
      args_.StartingMode = c.starting_mode;
      args_.InnodbForceRecoveryLevel = c.level;
      RestoreProfile profile = Profile();
      profile.configuration_failed = failed;
      // `*failed` is the text's first character, zero for "": then the cause is expected alone,
      // otherwise after the text and ": ".
      EXPECT_EQ(Run(profile).Message(), *failed ? std::string(failed) + ": " + c.cause : c.cause);
      EXPECT_THAT(opened, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace agent::restoreenv
