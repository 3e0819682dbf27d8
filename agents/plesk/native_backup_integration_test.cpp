// Plesk's backup tool chrooted in a backup root and its restore tool on the host, both played by
// the static `plesk` stand-in, which writes the archive as the real tool would.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "agents/base/testing/temp_dir.h"
#include "agents/plesk/native_backup.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::plesk {
namespace {

using nlohmann::json;
using Argv = std::vector<std::string>;

// An absolute path that means two places: the tool gets it as it stands, and the tests look for
// the file at mount_point() + kArchive.
constexpr char kArchive[] = "/tmp/Velmora/Shared/r1/accounts/client_5.tar";

class NativeBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    panel_testing::PanelSandbox::Options options;
    options.tools = "plesk";
    // Starts with a backup that succeeds; a test that needs a failure replaces this state later.
    ASSERT_EQ(sandbox_.Enter(State(0), options), "");
    // The tool is found on the host's search path and run at that path inside the backup.
    namespace stdfs = std::filesystem;
    for (const char* dir : {"/sbin", "/usr/sbin"}) {
      stdfs::create_directories(mount_point() + dir);
      stdfs::copy_file(TARVO_PANEL_STANDIN, mount_point() + dir + "/plesk");
    }
    stdfs::create_directories(mount_point() + "/dev");
    stdfs::create_directories(mount_point() + sandbox_.Dir());
    ASSERT_EQ(::mount(sandbox_.Dir().c_str(), (mount_point() + sandbox_.Dir()).c_str(), nullptr,
                      MS_BIND, nullptr),
              0);
    // Type "client" and id 5 yield "--clients-id 5", the command line that State scripts.
    customer_.Type = "client";
    customer_.Id = 5;
  }
  // The bind must go before tmp_ is destroyed, or removing the temporary tree could descend into
  // the sandbox's own directory. MNT_DETACH unmounts even if something still holds the mount busy.
  void TearDown() override { ::umount2((mount_point() + sandbox_.Dir()).c_str(), MNT_DETACH); }

  std::string mount_point() const { return tmp_.path() + "/backup"; }

  static json State(int backup_exit) {
    json backup = {{"stdout", "backup done"}, {"stderr", "disk full"}, {"exit", backup_exit}};
    // Only a successful run writes the archive, so with exit 3 the reply has output but leaves no
    // file.
    if (backup_exit == 0) backup["effects"] = {{{"write", kArchive}, {"content", "archive"}}};
    return {
        {"replies",
         {{"plesk bin pleskbackup --clients-id 5 --output-file " + std::string(kArchive), backup},
          {"plesk bin pleskbackup --domains-name alpha.test --only-hosting --output-file " +
               std::string(kArchive),
           backup},
          {"plesk bin pleskrestore --restore /a/w.tar -level domains",
           {{"stdout", "no such archive"}, {"exit", 1}}},
          {"plesk *", {{"stdout", ""}}}}}};
  }

  panel_testing::PanelSandbox sandbox_;
  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  Customer customer_;
};

TEST_F(NativeBackup, TheBackupToolWritesItsArchiveInsideTheBackup) {
  const base::Error err = BackupCustomer(fs_, mount_point(), customer_, kArchive, 0);
  ASSERT_FALSE(err) << err.Message();
  struct stat st {};
  // The archive's parent directory must come out as 0751: others may pass through it but not list
  // it.
  ASSERT_EQ(::stat((mount_point() + "/tmp/Velmora/Shared/r1/accounts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // The tool was given the path without the mount point, so finding the file below the mount point
  // shows that it ran chrooted.
  EXPECT_TRUE(std::filesystem::exists(mount_point() + kArchive));
  EXPECT_EQ(sandbox_.Journal(), (std::vector<Argv>{{"plesk", "bin", "pleskbackup", "--clients-id",
                                                    "5", "--output-file", kArchive}}));
}

// Both backup calls get the same reply, with "disk full" on stderr and "backup done" on stdout.
// The customer backup reports the first and the domains backup the second, so the expected texts
// differ on purpose.
TEST_F(NativeBackup, FailuresCarryTheToolsOutput) {
  sandbox_.SetState(State(3));
  EXPECT_EQ(BackupCustomer(fs_, mount_point(), customer_, kArchive, 0).Message(),
            "backupCustomer failed with exit status 3 and output disk full");
  EXPECT_EQ(BackupDomains(fs_, mount_point(), kArchive, "alpha.test", 0).Message(),
            "backupDomains failed with exit status 3 and output backup done");
  EXPECT_EQ(RestoreWebspaces("/a/w.tar").Message(),
            "restoreWebspaces failed with exit status 1 and output no such archive");
}

// Neither command has a scripted reply of its own, so the "plesk *" entry answers both. The
// journal fixes their order: the restore first, then the statistics for the same sites.
TEST_F(NativeBackup, RestoringSitesRecalculatesTheirStatistics) {
  ASSERT_FALSE(RestoreDomain("/a/d.tar", "alpha.test", {"alpha", "beta"}));
  EXPECT_EQ(sandbox_.Journal(),
            (std::vector<Argv>{
                {"plesk", "bin", "pleskrestore", "--restore", "/a/d.tar", "-domain_name",
                 "alpha.test", "-only-sites", "list:alpha,beta"},
                {"plesk", "sbin", "statistics", "--calculate-list", "--domain-names=alpha,beta"}}));
}

}  // namespace
}  // namespace agent::plesk
