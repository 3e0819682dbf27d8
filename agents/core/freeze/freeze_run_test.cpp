/*
 * Drives RunFreeze with a scripted panel and checks the order of the panel's steps, the events
 * logged around them and the state left in the config record. The fixture holds what a test and
 * its panel share: the panel appends each step to steps_ and fails at the one named in failing_,
 * which a test sets before calling Run.
 */
#include "agents/core/freeze/freeze_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agents/base/base_path_file_system.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/freeze/testing/event_summaries.h"

namespace agent::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The ordinary run on a file system rooted in a temporary directory whose etc/my.cnf names a
// server that is not there; without FreezeMysql no connection is made.
class FreezeFrameTest : public ::testing::Test {
 protected:
  class Panel final : public FreezePanel {
   public:
    explicit Panel(FreezeFrameTest& t) : t_(t) {}
    base::Error Connect(const base::ContextPtr&) override { return Step("connect"); }
    base::Error Prepare(base::FileSystem&) override { return Step("prepare"); }
    base::Error Collect(base::FileSystem&) override {
      // Checks from inside the pass that the handle is already lent to the config record.
      EXPECT_NE(t_.config_.Database, nullptr);
      return Step("collect");
    }

   private:
    // The step is recorded before it may fail, so a failing step still shows up in steps_.
    base::Error Step(const std::string& name) {
      t_.steps_.push_back(name);
      return name == t_.failing_ ? base::NewError(name + " broke") : base::Error();
    }
    FreezeFrameTest& t_;
  };

  void SetUp() override {
    std::filesystem::create_directories(dir_ + "/etc");
    std::ofstream(dir_ + "/etc/my.cnf") << "[client]\nuser=root\nsocket=" << dir_
                                        << "/none.sock\n[mysqld]\ndatadir=/var/lib/mysql\n";
    // These paths are resolved under the root of fs_, so "/events.log" is the file events.log in
    // the temporary directory, which Events reads by its full path.
    config_.WorkDir = "/work";
    config_.MetaOutputDir = "/home";
    config_.EventLogPath = "/events.log";
  }

  base::Error Run() {
    const ovra::LoggerCbk factory = [](base::FileSystem& fs, const std::string& path) {
      // Static, because the logger is given its address and outlives this call of the factory.
      static const ovra::VersionInfo version{"1.0.0", "22", "d", "c", "b"};
      return ovra::NewEventLogger(fs, "Velmora Test Agent", &version, "TEST", "1.0", path);
    };
    Panel panel(*this);
    return RunFreeze(base::Context::Background(), fs_, factory, config_, nullptr, panel,
                     FreezeEventCodes{11, 12, 13});
  }
  std::vector<std::string> Events() { return testing::EventSummaries(dir_ + "/events.log"); }

  // Declaration order matters here: dir_ is initialised from tmp_, and fs_ from dir_.
  base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  base::BasePathFileSystem fs_{dir_};
  FreezeConfigBase config_;
  std::vector<std::string> steps_;
  std::string failing_;
};

TEST_F(FreezeFrameTest, PanelStepsRunInOrderInsideTheirEvents) {
  EXPECT_FALSE(Run());
  EXPECT_THAT(steps_, ElementsAre("connect", "prepare", "collect"));
  EXPECT_THAT(Events(), ElementsAre("backup_prepare started", "backup_metadata started",
                                    "backup_metadata completed", "backup_prepare completed"));
  // Both pointers must be gone after the run, as the handle and the log they referred to are
  // closed.
  EXPECT_EQ(config_.Database, nullptr);
  EXPECT_EQ(config_.Events, nullptr);
}

TEST_F(FreezeFrameTest, ConnectFailureEndsTheRunBeforeItsEvents) {
  failing_ = "connect";
  EXPECT_EQ(Run().Message(), "connect broke");
  EXPECT_THAT(steps_, ElementsAre("connect"));
  // Connect runs after the log is opened but outside Wrap, so its failure leaves no event behind.
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(FreezeFrameTest, PrepareFailureEndsTheRunInsideBackupPrepare) {
  failing_ = "prepare";
  EXPECT_EQ(Run().Message(), "prepare broke");
  EXPECT_THAT(steps_, ElementsAre("connect", "prepare"));
  // Stops the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[0], "backup_prepare started");
  // 11 is the prepare code given in Run; the metadata code 12 would mean that the wrong event had
  // failed.
  EXPECT_THAT(Events()[1], ::testing::StartsWith("backup_prepare failed 11"));
}

}  // namespace
}  // namespace agent::core
