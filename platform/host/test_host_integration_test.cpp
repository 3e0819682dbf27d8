// The test host program on the shipped module, with stand-in agents and legacy scripts beside it
// that journal their calls. The snapshot creates "/opt/Velmora" and reads "/home/metadata.json":
// each test runs in a mount namespace of its own with a tmpfs over /opt and /home.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "plugin/file/model/testing/file_testing.h"

namespace {

namespace stdfs = std::filesystem;

class TestHostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    for (const char* dir : {"/opt", "/home"}) {
      ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0);
    }
    // The test's own files live on the fresh /home: nothing outlives the namespace.
    dir_ = "/home/test-host";
    for (const char* sub : {"plugin", "archive"}) stdfs::create_directories(dir_ + "/" + sub);
    stdfs::copy_file(TARVO_PLUGIN_PATH, dir_ + "/plugin/libtarvo_sorn.so");
    // Each stand-in journals its name and first argument; a freeze or the pre-capture script
    // leaves the metadata file the snapshot reads, a thaw removes it.
    for (const char* name : {"quill-agent", "brisk-agent", "tarvoprecapture", "tarvopostcapture"}) {
      std::ofstream(dir_ + "/plugin/" + name)
          << "#!/bin/bash\necho \"" << name << " $1\" >>" << dir_ << "/journal\n"
          << "case \"" << name << " $1\" in\n"
          << "  *' freeze'|tarvoprecapture*) echo '{\"accounts\":{}}' >/home/metadata.json ;;\n"
          << "  *' thaw'|tarvopostcapture*) rm -f /home/metadata.json ;;\n"
          << "esac\n";
      stdfs::permissions(dir_ + "/plugin/" + name, stdfs::perms::owner_all);
    }
  }
  void TearDown() override { ::unsetenv("TARVO_LEGACY_SORN_BACKUP"); }

  // The exit status of `program` with `arguments` (shell words); its output in out_ and err_.
  int Run(const std::string& program, const std::string& arguments) {
    const std::string command =
        "'" + program + "' " + arguments + " >" + dir_ + "/out 2>" + dir_ + "/err </dev/null";
    const int status = std::system(command.c_str());
    out_ = file_testing::ReadFileBytes(dir_ + "/out");
    err_ = file_testing::ReadFileBytes(dir_ + "/err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Backup() const {
    return "--plugin " + dir_ + "/plugin/libtarvo_sorn.so --archive " + dir_ + "/archive";
  }

  std::string TakeJournal() {
    const std::string journal = file_testing::ReadFileBytes(dir_ + "/journal");
    stdfs::remove(dir_ + "/journal");
    return journal;
  }

  std::string dir_;
  std::string out_;
  std::string err_;
};

// The legacy road is taken by the cPanel addon only, in a host named for the service process, and
// only when the switch is set.
TEST_F(TestHostProgram, TheCopyNamedForTheServiceProcessTakesTheLegacyRoad) {
  const struct {
    const char* label;
    const char* program;
    const char* legacy;  // TARVO_LEGACY_SORN_BACKUP, or null
    const char* addon;
    const char* journal;
  } cases[] = {
      {"test host, switch set", TARVO_TEST_HOST, "1", "cpanel",
       "quill-agent freeze\nquill-agent thaw\n"},
      {"qmd copy, switch set", TARVO_TEST_HOST_QMD, "1", "cpanel",
       "tarvoprecapture \ntarvopostcapture \n"},
      {"qmd copy, switch empty", TARVO_TEST_HOST_QMD, "", "cpanel",
       "quill-agent freeze\nquill-agent thaw\n"},
      {"qmd copy, Plesk", TARVO_TEST_HOST_QMD, "1", "plesk",
       "brisk-agent freeze\nbrisk-agent thaw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.legacy == nullptr) {
      ::unsetenv("TARVO_LEGACY_SORN_BACKUP");
    } else {
      ::setenv("TARVO_LEGACY_SORN_BACKUP", c.legacy, 1);
    }
    EXPECT_EQ(Run(c.program, Backup() + " --addon " + c.addon), 0) << out_ << err_;
    EXPECT_EQ(TakeJournal(), c.journal);
    EXPECT_NE(out_.find("logical structure saved into " + dir_ + "/archive\n"), std::string::npos)
        << out_;
    EXPECT_NE(out_.find("thawed\n"), std::string::npos) << out_;
  }
}

TEST_F(TestHostProgram, BadUsageAndFaultsEndInTheirStatus) {
  const struct {
    const char* label;
    std::string arguments;
    int status;
    std::string err;      // in the standard error
    const char* journal;  // the stand-ins called
  } cases[] = {
      {"no arguments", "", 2, "usage: ", ""},
      {"a flag without its value", Backup() + " --pause-hook", 2, "usage: ", ""},
      {"an unknown addon", Backup() + " --addon other", 2, "usage: ", ""},
      {"a trace level out of range", Backup() + " --trace-level 5", 2, "usage: ", ""},
      {"no archive directory",
       "--plugin " + dir_ + "/plugin/libtarvo_sorn.so --archive " + dir_ + "/none", 2,
       "the archive directory /home/test-host/none does not exist", ""},
      {"no module", "--plugin " + dir_ + "/none.so --archive " + dir_ + "/archive", 3,
       "cannot load /home/test-host/none.so", ""},
      // The save happened; the database is let go all the same.
      {"a failing pause hook", Backup() + " --pause-hook 'exit 7'", 4,
       "the pause hook failed (status 1792): exit 7", "quill-agent freeze\nquill-agent thaw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Run(TARVO_TEST_HOST, c.arguments), c.status) << out_ << err_;
    EXPECT_NE(err_.find(c.err), std::string::npos) << err_;
    EXPECT_EQ(TakeJournal(), c.journal);
  }
}

// A failed freeze: the plug-in's error reaches the host's standard error with its code and text,
// nothing is shown as saved, and Thaw still runs.
TEST_F(TestHostProgram, AFailedFreezeIsReportedAndThawed) {
  std::ofstream(dir_ + "/plugin/quill-agent")
      << "#!/bin/bash\necho \"quill-agent $1\" >>" << dir_ << "/journal\n"
      << "[ \"$1\" = thaw ] && exit 0\necho 'database busy'\nexit 1\n";
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1) << out_ << err_;
  EXPECT_EQ(err_, "tarvo_test_host: SaveLogicalStructure: error 0x3fd0002: Command '" + dir_ +
                      "/plugin/quill-agent freeze --log-output /opt/Velmora/freeze.log "
                      "--event-log-path /opt/Velmora/events.log 2>&1' has failed with exit code 1. "
                      "Last output line: database busy. For details check tarvo_addon log\n");
  EXPECT_EQ(out_.find("logical structure saved"), std::string::npos) << out_;
  EXPECT_NE(out_.find("thawed\n"), std::string::npos) << out_;
  EXPECT_EQ(TakeJournal(), "quill-agent freeze\nquill-agent thaw\n");
}

}  // namespace
