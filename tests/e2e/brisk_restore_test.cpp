// brisk-agent restore as its caller runs it ("/bin/bash -c '... 2>&1'"), in private namespaces
// with the Plesk stand-ins (PleskSandbox): one site's files and mailboxes come back from a
// mounted backup whose metadata archive is a gzip-compressed tar, the mailbox password only
// through the creating tool's environment, and nothing is left mounted or in the shared area.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/base/base64.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/testing/event_summaries.h"
#include "agents/plesk/mailbox_restore.h"
#include "agents/plesk/metadata.h"
#include "agents/plesk/testing/restore_metadata.h"
#include "platform/panel/testing/plesk_sandbox.h"
#include "tests/e2e/restore_run.h"

namespace {

namespace stdfs = std::filesystem;
using agent::core::testing::EventSummaries;
using e2e::ReadText;
using e2e::WriteText;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kSecret[] = "$5$an0therSecret";
constexpr char kAdminLogin[] =
    "plesk db -Ne SELECT c.login FROM clients AS c WHERE c.type = 'admin';";

json Out(const std::string& text, int exit = 0) { return {{"stdout", text}, {"exit", exit}}; }

class BriskRestoreE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    panel_testing::PleskSandbox::Options options;
    options.panel.tools = "plesk doveadm dovecot";
    const json replies = {
        {"plesk version", Out("Product version: Plesk Obsidian 18.0.61 Update #2\n")},
        {"plesk bin database-server -l", Out("mysql localhost:3306 ok\n")},
        {kAdminLogin, Out("admin\n")},
        {"mail_auth_view", Out("| ann@beta.test | E | " + std::string(kSecret) + " |\n")},
        {"plesk bin mail -l", Out("")},
        {"plesk *", Out("")},
        {"sw-engine-pleskrun *", Out("")},
        {"dovecot --version", Out("2.3.19 (9b53102964)\n")},
        {"doveadm *", Out("")},
    };
    ASSERT_EQ(sandbox_.Enter({{"replies", replies}}, options), "");
    using panel_testing::PleskSandbox;
    ASSERT_EQ(PleskSandbox::WriteFile("/etc/psa/psa.conf",
                                      "HTTPD_VHOSTS_D /var/www/vhosts\n"
                                      "PLESK_MAILNAMES_D /var/qmail/mailnames\n"),
              "");
    ASSERT_EQ(PleskSandbox::WriteFile("/etc/psa/.psa.shadow", "sh4dow\n"), "");
    stdfs::create_directories("/usr/local/psa/bin");
    stdfs::create_symlink(TARVO_PANEL_STANDIN, "/usr/local/psa/bin/sw-engine-pleskrun");

    // The backup: the metadata archive, the site's home, and mail_auth_view, which runs chrooted
    // there and reaches the stand-in's state through a bind at the same path.
    mount_ = tmp_ / "backup";
    for (const char* d : {"dev", "proc", "sys"}) stdfs::create_directories(mount_ + "/" + d);
    home_ = tmp_ / "vhosts/beta.test";
    agent::plesk::Metadata metadata = agent::plesk::testing::RestoreMetadata();
    metadata.Customers.at("5").Webspaces.at("7").Domains.at("9").HomePath = home_;
    ASSERT_EQ(e2e::WriteMetadataArchive(mount_ + "/home/metadata.json",
                                        agent::plesk::MarshalMetadata(metadata)),
              "");
    WriteText(mount_ + "/etc/my.cnf", "[mysqld]\ndatadir=/var/lib/mysql\n");
    WriteText(mount_ + home_ + "/httpdocs/index.html", "backup index");
    const std::string viewer = mount_ + agent::plesk::kMailAuthView;
    stdfs::create_directories(stdfs::path(viewer).parent_path());
    stdfs::copy_file(TARVO_PANEL_STANDIN, viewer);
    stdfs::create_directories(mount_ + sandbox_.Dir());
    ASSERT_EQ(::mount(sandbox_.Dir().c_str(), (mount_ + sandbox_.Dir()).c_str(), nullptr, MS_BIND,
                      nullptr),
              0);
    WriteText(home_ + "/httpdocs/index.html", "damaged");
  }

  void TearDown() override { ::umount2((mount_ + sandbox_.Dir()).c_str(), MNT_DETACH); }

  // Runs the agent as the plug-in would; its exit status.
  int Restore(const std::string& request, const std::string& extra = "") {
    return e2e::RestoreRun{BRISK_AGENT_PATH, mount_, host_tmp_, events_, log_}(request, extra);
  }

  std::vector<std::string> MountsBelowBackup() {
    return e2e::MountsBelow(mount_, {mount_ + sandbox_.Dir()});
  }

  // What is left of this run's shared area on the host.
  std::vector<std::string> SharedLeft() {
    return e2e::RestoreRun{BRISK_AGENT_PATH, mount_, host_tmp_, events_, log_}.SharedLeft();
  }

  std::vector<std::string> Calls(const std::string& tool) {
    std::vector<std::string> out;
    for (const auto& call : sandbox_.Panel().Journal()) {
      if (call[0] != tool) continue;
      std::string line;
      for (const auto& w : call) line += (line.empty() ? "" : " ") + w;
      out.push_back(line);
    }
    return out;
  }

  agent::base::testing::TempDir tmp_;
  std::string mount_;
  std::string home_;
  std::string host_tmp_ = tmp_ / "host-tmp";
  std::string events_ = tmp_ / "events.log";
  std::string log_ = tmp_ / "restore.log";
  panel_testing::PleskSandbox sandbox_;
};

TEST_F(BriskRestoreE2eTest, ASitesFilesAndMailboxesComeBack) {
  ASSERT_EQ(Restore(R"({"5":{"7":{"domains":{"9":{"files":[],"mailboxes":[]}}}}})"), 0)
      << ReadText(log_);
  EXPECT_EQ(ReadText(home_ + "/httpdocs/index.html"), "backup index");
  std::vector<std::string> mail;
  for (const std::string& call : Calls("plesk")) {
    if (call.starts_with("plesk bin mail") || call.starts_with("plesk repair"))
      mail.push_back(call);
  }
  EXPECT_THAT(mail, ElementsAre("plesk bin mail -l",
                                "plesk bin mail --create ann@beta.test -passwd  -passwd_type "
                                "encrypted -mailbox true -mbox_quota -1 $PSA_CRYPTED_PASSWORD",
                                "plesk repair mail ann@beta.test"));
  EXPECT_EQ(Calls("mail_auth_view").size(), 1u);
  EXPECT_THAT(Calls("sw-engine-pleskrun"),
              ElementsAre("sw-engine-pleskrun "
                          "/usr/local/psa/admin/plib/DailyMaintainance/script.php -f MailUsage"));
  EXPECT_FALSE(Calls("doveadm").empty());
  EXPECT_THAT(
      EventSummaries(events_),
      ElementsAre("restore started", "read_metadata started", "read_metadata completed",
                  "restore_files started", "restore_files completed", "restore_mailboxes started",
                  "restore_mailboxes completed", "stop_database_server started",
                  "stop_database_server completed", "restore completed"));
  const std::string log = ReadText(log_);
  EXPECT_THAT(log, HasSubstr("Restore successful"));
  EXPECT_EQ(log.find("an0ther"), std::string::npos);
  EXPECT_EQ(ReadText(events_).find("an0ther"), std::string::npos);
  EXPECT_THAT(MountsBelowBackup(), IsEmpty());
  EXPECT_THAT(SharedLeft(), IsEmpty());
}

TEST_F(BriskRestoreE2eTest, TheConfigurationsMetadataPathWinsOverTheFlag) {
  stdfs::create_directories(mount_ + "/var");
  stdfs::rename(mount_ + "/home/metadata.json", mount_ + "/var/meta.tgz");
  ASSERT_EQ(panel_testing::PleskSandbox::WriteFile(
                "/usr/local/psa/var/modules/velmora-backup/srv/config.ini",
                "[app]\nclient_meta_path = /var/meta.tgz\n"),
            "");
  ASSERT_EQ(Restore(R"({"5":{"7":{"domains":{"9":{"files":["httpdocs/index.html"]}}}}})",
                    "--client-meta-path /home/metadata.json"),
            0)
      << ReadText(log_);
  EXPECT_EQ(ReadText(home_ + "/httpdocs/index.html"), "backup index");
}

TEST_F(BriskRestoreE2eTest, AnUnknownWebspaceFailsBeforeAnythingChanges) {
  ASSERT_EQ(Restore(R"({"5":{"8":null}})"), 1);
  EXPECT_THAT(ReadText(log_), HasSubstr("validateMetadata failed: validateWebSpace failed: "
                                        "webspace 8 not found in metadata"));
  EXPECT_THAT(EventSummaries(events_).back(), HasSubstr("restore failed 5002001000"));
  EXPECT_EQ(ReadText(home_ + "/httpdocs/index.html"), "damaged");
  EXPECT_THAT(MountsBelowBackup(), IsEmpty());
}

}  // namespace
