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

#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/db.h"
#include "agents/core/db/sql.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/core/freeze/testing/event_summaries.h"
#include "agents/dbserver/testing/backup_data.h"
#include "agents/dbserver/testing/backup_root.h"
#include "agents/plesk/mailbox_restore.h"
#include "agents/plesk/metadata.h"
#include "agents/plesk/testing/restore_metadata.h"
#include "tests/e2e/panel_database.h"
#include "tests/e2e/restore_run.h"
#include "tests/panel/testing/plesk_sandbox.h"

namespace {

namespace stdfs = std::filesystem;
using agent::core::testing::EventSummaries;
using e2e::ReadText;
using e2e::RowsAs;
using e2e::WriteText;
using nlohmann::json;
using ::testing::AnyOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;
using ::testing::Not;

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
    ASSERT_EQ(e2e::MountOnItself(mount_), "");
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

// null, plain or in base64, restores nothing: the run reads the backup's metadata and asks no
// database server anything, neither the panel for its credentials nor a server program.
TEST_F(BriskRestoreE2eTest, ARequestOfNothingDoesNoDatabaseWork) {
  for (const char* request : {"null", "bnVsbA=="}) {
    SCOPED_TRACE(request);
    stdfs::remove(events_);
    stdfs::remove(log_);
    const e2e::RestoreRun run{BRISK_AGENT_PATH, mount_, host_tmp_, events_, log_};
    ASSERT_EQ(run.Plain(request), 0) << ReadText(log_);
    const std::string log = ReadText(log_);
    EXPECT_THAT(log, HasSubstr("Nothing to restore"));
    EXPECT_THAT(log, HasSubstr("Restore successful"));
    EXPECT_EQ(log.find("Failed to base64 decode"), std::string::npos);
    EXPECT_THAT(EventSummaries(events_),
                ElementsAre("restore started", "read_metadata started", "read_metadata completed",
                            "restore completed"));
  }
  for (const std::string& call : Calls("plesk")) {
    EXPECT_FALSE(call.starts_with("plesk bin database-server") || call.starts_with("plesk db"))
        << call;
  }
  EXPECT_EQ(ReadText(home_ + "/httpdocs/index.html"), "damaged");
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

// What would stop a run after an earlier webspace was restored stops it before anything changes,
// with the words of the step that would have stopped: a database of the second webspace whose
// name has no file name, a file the backup lacks there, or a later customer's site without a
// home to copy its files to.
TEST_F(BriskRestoreE2eTest, WhatALaterStepWouldStopOnRefusesTheRunWhole) {
  agent::plesk::Metadata metadata = agent::plesk::testing::RestoreMetadata();
  metadata.Customers.at("5").Webspaces.at("7").Domains.at("9").HomePath = home_;
  (*metadata.Customers.at("5").Webspaces.at("10").Databases)["6"].Name = "web1_ünïcødé_数据库";
  ASSERT_EQ(e2e::WriteMetadataArchive(mount_ + "/home/metadata.json",
                                      agent::plesk::MarshalMetadata(metadata)),
            "");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"5":{"7":{"domains":{"9":{"files":[]}}},"10":{"databases":[]}}})",
       R"(validateMetadata failed: database name \"web1_ünïcødé_数据库\" has no file name)"},
      {R"({"5":{"7":{"domains":{"9":{"files":[]}}},"10":{"domains":{"10":{"files":["gone"]}}}}})",
       "validateMetadata failed: files [gone] below \\\""},
      {R"({"5":{"7":{"domains":{"9":{"files":[]}}}},"8":null})",
       "validateMetadata failed: no home path to restore the files into"},
  };
  for (const auto& [request, message] : cases) {
    SCOPED_TRACE(request);
    stdfs::remove(events_);
    ASSERT_EQ(Restore(request), 1) << ReadText(log_);
    EXPECT_THAT(ReadText(log_), HasSubstr(message));
    EXPECT_EQ(ReadText(home_ + "/httpdocs/index.html"), "damaged");
    // The handles' look at the servers, and nothing that changes the host.
    EXPECT_THAT(Calls("plesk"),
                Each(AnyOf("plesk version", "plesk bin database-server -l", kAdminLogin)));
    EXPECT_THAT(EventSummaries(events_),
                ElementsAre("restore started", "read_metadata started", "read_metadata completed",
                            "restore failed 5002001000"));
    EXPECT_THAT(MountsBelowBackup(), IsEmpty());
    EXPECT_THAT(SharedLeft(), IsEmpty());
  }
}

// A link in the backup's site to the host's /etc: named itself, it comes back as a link or not at
// all, never as the host's directory; a path through it, in any spelling, is refused before
// anything changes. Both copy routes.
TEST_F(BriskRestoreE2eTest, ABackupsLinkIsNeverFollowedIntoTheHost) {
  stdfs::create_symlink("/etc", mount_ + home_ + "/httpdocs/link");
  const std::string restored = home_ + "/httpdocs/link";
  const std::string through =
      "goes through the symbolic link " + mount_ + home_ + "/httpdocs/link in the backup";
  const struct {
    const char* path;
    std::string words;  // "" when restored
  } kCases[] = {
      {"httpdocs/link", ""},
      {"httpdocs/link/passwd", through},
      {"httpdocs/link/", through},
      {"httpdocs/link/.", through},
      {"./httpdocs/link/.", through},
      {"httpdocs/link//", through},
      {"httpdocs/link/./passwd", through},
      {"httpdocs/a/../link", "wrong format of the 'files' received"},
  };
  for (const char* route : {"", "--parallel-restore=false"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(route) + " " + c.path);
      stdfs::remove_all(restored);
      const std::string request =
          std::string(R"({"5":{"7":{"domains":{"9":{"files":[")") + c.path + R"("]}}}}})";
      ASSERT_EQ(Restore(request, route), c.words.empty() ? 0 : 1) << ReadText(log_);
      const stdfs::file_status st = stdfs::symlink_status(restored);
      if (!c.words.empty()) {
        EXPECT_THAT(ReadText(log_), HasSubstr(c.words));
        EXPECT_FALSE(stdfs::exists(st));
        EXPECT_EQ(ReadText(home_ + "/httpdocs/index.html"), "damaged");
        continue;
      }
      // rsync leaves out a link that points out of the tree (--safe-links); the tree copy makes it.
      EXPECT_NE(st.type(), stdfs::file_type::directory);
      if (stdfs::exists(st)) {
        EXPECT_EQ(stdfs::read_symlink(restored), "/etc");
      }
    }
  }
}

// The site's own small disk, too full for the backup's copy: the run fails, and each live file is
// either the one that stood there or the backup's whole, never cut short or emptied, with no
// unfinished copy beside them. Both copy routes.
TEST_F(BriskRestoreE2eTest, AFullSiteDiskLeavesTheLiveFilesAsTheyWere) {
  const std::string site = home_ + "/httpdocs";
  const std::string live_big(1 << 20, 'l');
  WriteText(mount_ + site + "/big.bin", std::string(3 << 20, 'b'));
  for (const char* route : {"", "--parallel-restore=false"}) {
    SCOPED_TRACE(route);
    ASSERT_EQ(::mount("tmpfs", site.c_str(), "tmpfs", 0, "size=2m"), 0);
    WriteText(site + "/big.bin", live_big);
    WriteText(site + "/index.html", "live index");
    EXPECT_EQ(Restore(R"({"5":{"7":{"domains":{"9":{"files":["httpdocs"]}}}}})", route), 1)
        << ReadText(log_);
    EXPECT_EQ(ReadText(site + "/big.bin"), live_big);
    EXPECT_THAT(ReadText(site + "/index.html"), AnyOf("live index", "backup index"));
    for (const auto& entry : stdfs::directory_iterator(site)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
    ASSERT_EQ(::umount2(site.c_str(), MNT_DETACH), 0);
  }
}

// A database or a mailbox named twice is refused before anything runs, naming it.
TEST_F(BriskRestoreE2eTest, AnItemNamedTwiceIsRefusedBeforeAnythingRuns) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"5":{"10":{"databases":[6,6]}}})",
       "failed to unmarshal arguments: wrong format of the 'databases' received: 6 is given twice"},
      {R"({"5":{"7":{"domains":{"9":{"mailboxes":[21,21]}}}}})",
       "failed to unmarshal arguments: wrong format of the 'mailboxes' received: 21 is given "
       "twice"},
  };
  for (const auto& [request, message] : cases) {
    SCOPED_TRACE(request);
    ASSERT_EQ(Restore(request), 1) << ReadText(log_);
    EXPECT_THAT(ReadText(log_), HasSubstr(message));
    EXPECT_THAT(Calls("plesk"), IsEmpty());
    EXPECT_EQ(ReadText(home_ + "/httpdocs/index.html"), "damaged");
  }
}

// One customer restored into a namespaced host from a backup that holds a whole server: the
// backup's own MariaDB (started privately by the agent, reached with the live host's panel
// credentials), Plesk's tools inside the backup (pleskbackup chrooted there writes its archives
// into the shared area, pleskrestore on the host checks them), the mail authentication data and
// the sites' homes. Webspace 7 keeps its sites whole and gets its database "shop" back as
// "shop_old" with its users; webspace 10 comes back whole with its database "gdb". The private
// server sees the whole data directory, or (the parameter) only the databases the request needs.
constexpr char kAdminPassword[] = "sh4dow";
constexpr char kShopUserPassword[] = "sym-Sh0p";
constexpr char kAnyUserPassword[] = "sym-Any7";

const std::vector<std::string> kBackupSql = {
    "CREATE USER 'admin'@'localhost' IDENTIFIED BY 'sh4dow'",
    "GRANT ALL PRIVILEGES ON *.* TO 'admin'@'localhost' WITH GRANT OPTION",
    "CREATE DATABASE gdb",
    "CREATE TABLE gdb.notes (id INT PRIMARY KEY, body TEXT NOT NULL) ENGINE=InnoDB",
    "INSERT INTO gdb.notes SELECT seq, CONCAT('gamma note ', seq) FROM shop.seq_1_to_300",
    "CREATE TABLE gdb.tags (id INT PRIMARY KEY, tag VARCHAR(16) NOT NULL) ENGINE=MyISAM",
    "INSERT INTO gdb.tags SELECT seq, CONCAT('t', seq) FROM shop.seq_1_to_40",
    // gdb's tables all go by their files: its stored programs and views come all the same.
    "CREATE PROCEDURE gdb.add_note(IN n INT) INSERT INTO notes VALUES (n, 'added')",
    "CREATE FUNCTION gdb.note_count() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM "
    "notes)",
    "CREATE EVENT gdb.purge ON SCHEDULE EVERY 1 DAY DO DELETE FROM notes WHERE id < 0",
    "CREATE VIEW gdb.recent AS SELECT id FROM gdb.notes WHERE id > 250",
    "CREATE TRIGGER gdb.notes_bi BEFORE INSERT ON notes FOR EACH ROW SET NEW.body = "
    "UPPER(NEW.body)",
    "CREATE DATABASE psa",
    "CREATE TABLE psa.accounts (id INT PRIMARY KEY, type VARCHAR(32) NOT NULL, password TEXT)",
    "CREATE TABLE psa.db_users (id INT PRIMARY KEY, login VARCHAR(64) NOT NULL, account_id INT "
    "NOT NULL, db_id INT NOT NULL, dom_id INT NOT NULL)",
    "INSERT INTO psa.accounts VALUES (1, 'sym', 'sym-Sh0p'), (2, 'sym', 'sym-Any7'), "
    "(3, 'sym', 'sym-Gdb')",
    // shopuser belongs to shop (4); anyuser to every database of webspace 7; gdbuser to gdb.
    "INSERT INTO psa.db_users VALUES (1, 'shopuser', 1, 4, 7), (2, 'anyuser', 2, 0, 7), "
    "(3, 'gdbuser', 3, 6, 10)",
    "CREATE USER 'shopuser'@'localhost' IDENTIFIED BY 'sym-Sh0p'",
    "GRANT SELECT, INSERT, LOCK TABLES ON shop.* TO 'shopuser'@'localhost'",
    "GRANT SELECT ON `shop-2`.* TO 'shopuser'@'localhost'",
    "CREATE USER 'anyuser'@'%' IDENTIFIED BY 'sym-Any7'",
    "GRANT ALL PRIVILEGES ON shop.* TO 'anyuser'@'%'",
    "CREATE USER 'gdbuser'@'localhost' IDENTIFIED BY 'sym-Gdb'",
    "GRANT SELECT ON gdb.* TO 'gdbuser'@'localhost'",
};

// The reply of a `plesk` call that changes the host's MariaDB as the panel would.
json Sql(const std::string& sql) { return {{"stdout", ""}, {"effects", {{{"sql", sql}}}}}; }

// Plesk's database user creation: the user logs in with the password handed over in the
// environment, and gets the privileges named in the call.
json CreateDbUser(const std::string& socket, const std::string& account, const std::string& grant) {
  const std::string sql = "CREATE USER " + account + " IDENTIFIED BY '$PSA_CRYPTED_PASSWORD'; " +
                          grant + " TO " + account + ";";
  return {{"stdout", ""},
          {"effects",
           {{{"run",
              {"/bin/sh", "-c",
               "mariadb --socket='" + socket + "' --user=root -e \"" + sql + "\""}}}}}};
}

class BriskCustomerRestoreE2eTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    panel_testing::PleskSandbox::Options options;
    options.panel.tools = "plesk doveadm dovecot";
    ASSERT_EQ(sandbox_.Enter(json::object(), options), "");

    agent::core::testing::MariadbTestServerOptions host_options;
    host_options.init_sql =
        "CREATE USER 'admin'@'localhost' IDENTIFIED BY 'sh4dow';\n"
        "GRANT ALL PRIVILEGES ON *.* TO 'admin'@'localhost' WITH GRANT OPTION;";
    auto host = agent::core::testing::MariadbTestServer::Start(host_options);
    ASSERT_TRUE(host.ok()) << host.error().Message();
    host_ = std::move(*host);

    root_ = std::make_unique<agent::dbserver::testing::BackupRoot>();
    ASSERT_TRUE(root_->ok());
    ASSERT_FALSE(agent::dbserver::testing::FillBackupDataDir(
        *root_, agent::dbserver::testing::ServerEnd::kClean, kBackupSql));
    // As on a Plesk server: the agent reaches the backup's server with the panel's own login.
    stdfs::remove(root_->Join("/root/.my.cnf"));
    ASSERT_NO_FATAL_FAILURE(BackupChecksums());
    ASSERT_EQ(sandbox_.Panel().PlaceInRoot(root_->path()), "");

    using panel_testing::PleskSandbox;
    ASSERT_EQ(PleskSandbox::WriteFile("/etc/psa/psa.conf",
                                      "HTTPD_VHOSTS_D /var/www/vhosts\n"
                                      "PLESK_MAILNAMES_D /var/qmail/mailnames\n"),
              "");
    ASSERT_EQ(PleskSandbox::WriteFile("/etc/psa/.psa.shadow", std::string(kAdminPassword) + "\n"),
              "");
    ASSERT_EQ(PleskSandbox::WriteFile("/etc/mysql/my.cnf",
                                      "[client-server]\nsocket=" + host_->SocketPath() +
                                          "\n[mysqld]\ndatadir=" + host_->DataDir() + "\n"),
              "");
    stdfs::create_directories("/usr/local/psa/bin");
    stdfs::create_symlink(TARVO_PANEL_STANDIN, "/usr/local/psa/bin/sw-engine-pleskrun");

    agent::plesk::Metadata metadata = agent::plesk::testing::RestoreMetadata();
    auto& customer = metadata.Customers.at("5");
    auto& alpha = customer.Webspaces.at("7");
    alpha.Domains.at("7").HomePath = Home("alpha.test");
    alpha.Domains.at("7").Subdomains.at("12").HomePath = Home("alpha.test/blog");
    alpha.Domains.at("9").HomePath = Home("beta.test");
    customer.Webspaces.at("10").Domains.at("10").HomePath = Home("gamma.test");
    ASSERT_EQ(e2e::WriteMetadataArchive(root_->Join("/home/metadata.json"),
                                        agent::plesk::MarshalMetadata(metadata)),
              "");
    for (const char* site : {"alpha.test", "alpha.test/blog", "beta.test", "gamma.test"}) {
      WriteText(root_->Join(Home(site) + "/httpdocs/index.html"), std::string("backup ") + site);
      WriteText(Home(site) + "/httpdocs/index.html", "damaged");
    }
    for (const char* box : {"alpha.test/bob", "beta.test/ann", "blog.alpha.test/news"}) {
      WriteText(root_->Join(std::string("/var/qmail/mailnames/") + box + "/Maildir/cur/1.eml"),
                "Subject: kept\n\nfrom the backup\n");
    }

    const std::string socket = host_->SocketPath();
    replies_ = {
        {"plesk version", Out("Product version: Plesk Obsidian 18.0.61 Update #2\n")},
        {"plesk bin database-server -l", Out("mysql localhost:3306 ok\n")},
        {kAdminLogin, Out("admin\n")},
        {"mail_auth_view", Out("| bob@alpha.test | E | $5$bobHash |\n"
                               "| ann@beta.test |  | plainAnn9 |\n"
                               "| news@blog.alpha.test | E | $5$newsHash |\n")},
        {"plesk bin mail -l", Out("bob@alpha.test    Mailbox\n")},
        // Inside the backup: the archive of what was asked, in the shared area.
        {"plesk bin pleskbackup --domains-name * --only-hosting --output-file *",
         {{"stdout", ""},
          {"effects", {{{"write", "{arg7}"}, {"content", "pleskbackup {arg4}\n"}}}}}},
        // On the host: the archive must be there and hold what was asked.
        {"plesk bin pleskrestore --restore */domains_7.tar -domain_name alpha.test -only-sites "
         "list:alpha.test,blog.alpha.test,beta.test",
         {{"stdout", ""},
          {"effects", {{{"run", {"grep", "-qx", "pleskbackup alpha.test", "{arg4}"}}}}}}},
        {"plesk bin pleskrestore --restore */webspaceofclient_5.tar -level domains",
         {{"stdout", ""},
          {"effects", {{{"run", {"grep", "-qx", "pleskbackup gamma.test", "{arg4}"}}}}}}},
        {"plesk bin database --remove shop_old", Sql("DROP DATABASE IF EXISTS shop_old;")},
        {"plesk bin database --create shop_old -domain alpha.test -type mysql",
         Sql("CREATE DATABASE shop_old;")},
        {"plesk bin database --remove gdb", Sql("DROP DATABASE IF EXISTS gdb;")},
        {"plesk bin database --create gdb -domain gamma.test -type mysql",
         Sql("CREATE DATABASE gdb;")},
        {"plesk bin database --remove-dbuser shopuser -type mysql",
         Sql("DROP USER IF EXISTS 'shopuser'@'localhost';")},
        {"plesk bin database --remove-dbuser anyuser -type mysql",
         Sql("DROP USER IF EXISTS 'anyuser'@'%';")},
        {"plesk bin database --create-dbuser shopuser -passwd  -passwd-type sym -server "
         "localhost:3306 -domain alpha.test -set-privileges Select, Insert, Lock Tables -database "
         "shop_old",
         CreateDbUser(socket, "'shopuser'@'localhost'",
                      "GRANT SELECT, INSERT, LOCK TABLES ON shop_old.*")},
        {"plesk bin database --create-dbuser anyuser -passwd  -passwd-type sym -server "
         "localhost:3306 -domain alpha.test -set-privileges All Privileges -any-database",
         CreateDbUser(socket, "'anyuser'@'%'", "GRANT ALL PRIVILEGES ON shop_old.*")},
        {"plesk *", Out("")},
        {"sw-engine-pleskrun *", Out("")},
        {"dovecot --version", Out("2.3.19 (9b53102964)\n")},
        {"doveadm *", Out("")},
    };
    sandbox_.Panel().SetState(
        {{"replies", replies_}, {"sql_client", {"mariadb", "--socket=" + socket, "--user=root"}}});
  }

  std::string Home(const std::string& site) const { return tmp_ / ("vhosts/" + site); }

  // The backup's tables as CHECKSUM TABLE sees them, from a server on a copy of its data
  // directory (the agent's own private server is gone when the run ends).
  void BackupChecksums() {
    const std::string copy = tmp_ / "backup-data";
    ASSERT_EQ(std::system(("cp -a '" + root_->Join(agent::dbserver::testing::kFixtureDataDir) +
                           "' '" + copy + "'")
                              .c_str()),
              0);
    agent::core::testing::MariadbTestServerOptions options;
    options.data_dir = copy;
    auto server = agent::core::testing::MariadbTestServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    for (const auto& [db, table] : Tables()) {
      backup_sums_[db + "." + table] = Checksum((*server)->SocketPath(), "root", "", db, table);
      ASSERT_NE(backup_sums_[db + "." + table], "") << db << "." << table;
    }
  }

  // The restored databases' tables (the MEMORY table's rows are gone with the server).
  static std::vector<std::pair<std::string, std::string>> Tables() {
    std::vector<std::pair<std::string, std::string>> tables = {{"gdb", "notes"}, {"gdb", "tags"}};
    for (const auto& t : agent::dbserver::testing::FixtureTables()) {
      if (t.db == agent::dbserver::testing::kShopDb && t.engine != "MEMORY") {
        tables.emplace_back(t.db, t.table);
      }
    }
    return tables;
  }

  static std::string Checksum(const std::string& socket, const std::string& user,
                              const std::string& password, const std::string& db,
                              const std::string& table) {
    const auto rows = RowsAs(socket, user, password,
                             "CHECKSUM TABLE " + agent::core::QuoteIdentifier(db) + "." +
                                 agent::core::QuoteIdentifier(table));
    return rows.empty() ? "" : rows[0].substr(rows[0].rfind('|') + 1);
  }

  std::vector<std::string> HostRows(const std::string& sql) {
    return RowsAs(host_->SocketPath(), "root", "", sql);
  }

  e2e::RestoreRun Run() const {
    return {BRISK_AGENT_PATH, root_->path(), host_tmp_, events_, log_};
  }

  // Debug logging on, so that no secret may reach even the debug lines.
  int Restore(const std::string& request) {
    return Run()(request, "--starting-mode " + GetParam() + " -v");
  }

  std::vector<std::string> Calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& call : sandbox_.Panel().Journal()) {
      std::string line;
      for (const auto& w : call) line += (line.empty() ? "" : " ") + w;
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  agent::base::testing::TempDir tmp_;
  std::unique_ptr<agent::core::testing::MariadbTestServer> host_;
  std::unique_ptr<agent::dbserver::testing::BackupRoot> root_;
  std::map<std::string, std::string> backup_sums_;
  std::string host_tmp_ = tmp_ / "host-tmp";
  std::string events_ = tmp_ / "events.log";
  std::string log_ = tmp_ / "restore.log";
  json replies_;  // the panel tools' answers
  // Last, so its mounts inside the backup go before the backup does.
  panel_testing::PleskSandbox sandbox_;
};

TEST_P(BriskCustomerRestoreE2eTest, DatabasesUsersSitesAndMailboxesOfACustomerComeBack) {
  ASSERT_EQ(Restore(R"({"5":{"7":{"databases":[4],"database_suffix":"_old",)"
                    R"("recover_database_users":true,"domains":{}},"10":null}})"),
            0)
      << ReadText(log_) << ::testing::PrintToString(Calls(""));

  // The databases, table by table.
  for (const auto& [db, table] : Tables()) {
    const std::string target = db == "shop" ? "shop_old" : db;
    EXPECT_EQ(Checksum(host_->SocketPath(), "root", "", target, table),
              backup_sums_[db + "." + table])
        << target << "." << table;
  }
  // Their users, with the backup's privileges and passwords.
  EXPECT_EQ(HostRows("SHOW GRANTS FOR 'shopuser'@'localhost'").back(),
            "GRANT SELECT, INSERT, LOCK TABLES ON `shop_old`.* TO `shopuser`@`localhost`");
  EXPECT_EQ(HostRows("SHOW GRANTS FOR 'anyuser'@'%'").back(),
            "GRANT ALL PRIVILEGES ON `shop_old`.* TO `anyuser`@`%`");
  EXPECT_THAT(RowsAs(host_->SocketPath(), "shopuser", kShopUserPassword,
                     "SELECT COUNT(*) FROM shop_old.items"),
              ElementsAre(Not(IsEmpty())));
  EXPECT_THAT(RowsAs(host_->SocketPath(), "anyuser", kAnyUserPassword, "SELECT 1"),
              ElementsAre("1"));
  EXPECT_THAT(HostRows("SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
                       "ROUTINE_SCHEMA='gdb' ORDER BY ROUTINE_NAME"),
              ElementsAre("PROCEDURE|add_note", "FUNCTION|note_count"));
  EXPECT_THAT(HostRows("SELECT gdb.note_count()"), ElementsAre("300"));
  EXPECT_THAT(HostRows("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA='gdb'"),
              ElementsAre("purge"));
  EXPECT_THAT(HostRows("SELECT COUNT(*) FROM gdb.recent"), ElementsAre("50"));
  EXPECT_THAT(HostRows("SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS "
                       "WHERE TRIGGER_SCHEMA='gdb'"),
              ElementsAre("notes_bi|notes"));
  // A whole webspace's database comes back without its users being touched.
  EXPECT_THAT(Calls("plesk bin database --remove-dbuser gdbuser"), IsEmpty());

  // Plesk's own objects: backed up inside the backup, restored on the host.
  EXPECT_THAT(Calls("plesk bin pleskbackup"),
              ElementsAre(HasSubstr("--domains-name alpha.test --only-hosting --output-file "),
                          HasSubstr("--domains-name gamma.test --only-hosting --output-file ")));
  EXPECT_EQ(Calls("plesk bin pleskrestore").size(), 2u);

  // The sites' files.
  for (const char* site : {"alpha.test", "alpha.test/blog", "beta.test", "gamma.test"}) {
    EXPECT_EQ(ReadText(Home(site) + "/httpdocs/index.html"), std::string("backup ") + site);
  }

  // The mailboxes: created when missing, each imported from the backup's store, then repaired.
  EXPECT_THAT(Calls("plesk bin mail --create"),
              ElementsAre("plesk bin mail --create news@blog.alpha.test -passwd  -passwd_type "
                          "encrypted -mailbox true -mbox_quota -1 $PSA_CRYPTED_PASSWORD",
                          "plesk bin mail --create ann@beta.test -passwd  -passwd_type plain "
                          "-mailbox true -mbox_quota -1 $PSA_PASSWORD"));
  std::vector<std::string> imported;
  for (const std::string& call : Calls("doveadm")) {
    if (call.find(" import ") != std::string::npos) imported.push_back(call);
  }
  EXPECT_THAT(imported,
              ElementsAre(HasSubstr("-u bob@alpha.test"), HasSubstr("-u news@blog.alpha.test"),
                          HasSubstr("-u ann@beta.test")));
  EXPECT_THAT(Calls("plesk repair mail"), ElementsAre("plesk repair mail bob@alpha.test",
                                                      "plesk repair mail news@blog.alpha.test",
                                                      "plesk repair mail ann@beta.test"));

  EXPECT_THAT((std::vector<std::string>{"start_database_server completed",
                                        "restore_databases completed", "restore_domains completed",
                                        "restore_mailboxes completed", "restore_files completed",
                                        "stop_database_server completed", "restore completed"}),
              IsSubsetOf(EventSummaries(events_)));
  const std::string log = ReadText(log_);
  EXPECT_THAT(log, HasSubstr("Restore successful"));
  for (const char* secret :
       {kShopUserPassword, kAnyUserPassword, "bobHash", "plainAnn9", "newsHash"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(ReadText(events_), Not(HasSubstr(secret)));
  }

  // No archive or dump is left in the shared area, on the host or inside the backup, nor a mount
  // of the run (the fixture's own stay).
  EXPECT_THAT(Run().SharedLeft(), IsEmpty());
  EXPECT_FALSE(stdfs::exists(root_->Join(host_tmp_ + "/Velmora/Shared")));
  const std::string root = root_->path();
  EXPECT_THAT(e2e::MountsBelow(root, {root + "/usr", root + "/usr/local", root + "/usr/sbin",
                                      root + sandbox_.Dir()}),
              IsEmpty());

  // Killed at once after the run, the host's server keeps the restored tables.
  auto restarted = e2e::CrashAndRestart(*host_);
  ASSERT_TRUE(restarted.ok()) << restarted.error().Message();
  for (const auto& [db, table] : Tables()) {
    const std::string target = db == "shop" ? "shop_old" : db;
    EXPECT_EQ(Checksum((*restarted)->SocketPath(), "root", "", target, table),
              backup_sums_[db + "." + table])
        << "after the crash: " << target << "." << table;
  }
}

// The host's server killed while Plesk removes the live database: the run's last line names the
// database, where it waits and that its next restore finishes it. Once the server is back, that
// restore puts the live database back first, then restores the backup's alone.
TEST_P(BriskCustomerRestoreE2eTest, AHostCrashInThePanelsRecreateIsNamedAndFinishedByTheNextRun) {
  for (const char* sql : {"CREATE DATABASE shop_old", "CREATE TABLE shop_old.items (id INT)",
                          "CREATE VIEW shop_old.mine AS SELECT id FROM shop_old.items"}) {
    ASSERT_THAT(HostRows(sql), IsEmpty());
  }
  ASSERT_THAT(HostRows("SHOW TABLES FROM shop_old"), ElementsAre("items", "mine"));
  const std::string pid = ReadText(host_->PidFile());
  json crashing = replies_;
  crashing["plesk bin database --remove shop_old"] = {
      {"stdout", ""},
      {"effects",
       {{{"sql", "DROP DATABASE IF EXISTS shop_old;"}},
        {{"run", {"/bin/sh", "-c", e2e::KillAndWaitCommand(pid)}}}}}};
  const json client = {"mariadb", "--socket=" + host_->SocketPath(), "--user=root"};
  sandbox_.Panel().SetState({{"replies", crashing}, {"sql_client", client}});
  const std::string request = R"({"5":{"7":{"databases":[4],"database_suffix":"_old"}}})";
  ASSERT_EQ(Restore(request), 1) << ReadText(log_);
  const std::string last = e2e::LastLine(ReadText(log_));
  EXPECT_THAT(last, HasSubstr("database shop_old waits in _tarvo_hold_"));
  EXPECT_THAT(last, HasSubstr(" (its views, routines and triggers); the next restore of shop_old "
                              "finishes it"));

  auto restarted = e2e::CrashAndRestart(*host_);
  ASSERT_TRUE(restarted.ok()) << restarted.error().Message();
  const std::string socket = (*restarted)->SocketPath();
  ASSERT_EQ(panel_testing::PleskSandbox::WriteFile(
                "/etc/mysql/my.cnf", "[client-server]\nsocket=" + socket +
                                         "\n[mysqld]\ndatadir=" + (*restarted)->DataDir() + "\n"),
            "");
  sandbox_.Panel().SetState(
      {{"replies", replies_}, {"sql_client", {"mariadb", "--socket=" + socket, "--user=root"}}});
  ASSERT_EQ(Restore(request), 0) << ReadText(log_);
  for (const auto& [db, table] : Tables()) {
    if (db != "shop") continue;
    EXPECT_EQ(Checksum(socket, "root", "", "shop_old", table), backup_sums_[db + "." + table])
        << table;
  }
  EXPECT_THAT(RowsAs(socket, "root", "",
                     "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE "
                     "TABLE_SCHEMA='shop_old'"),
              ElementsAre("cheap"));
  EXPECT_THAT(RowsAs(socket, "root", "", "SHOW DATABASES LIKE '\\_tarvo\\_%'"), IsEmpty());
}

// The backup's server is reached with the live host's panel login: a backup whose admin
// password differs fails to connect before anything of the host changes.
TEST_P(BriskCustomerRestoreE2eTest, ABackupWithAnotherAdminPasswordFailsToConnect) {
  ASSERT_THAT(HostRows("ALTER USER 'admin'@'localhost' IDENTIFIED BY 'n3wPass'"), IsEmpty());
  ASSERT_EQ(panel_testing::PleskSandbox::WriteFile("/etc/psa/.psa.shadow", "n3wPass\n"), "");
  ASSERT_EQ(Restore(R"({"5":{"7":{"databases":[4],"database_suffix":"_old"}}})"), 1);
  EXPECT_THAT(ReadText(log_), HasSubstr("forming connection failed"));
  EXPECT_THAT(HostRows("SHOW DATABASES LIKE 'shop_old'"), IsEmpty());
  EXPECT_THAT(Calls("plesk bin database --"), IsEmpty());
  EXPECT_THAT(Run().SharedLeft(), IsEmpty());
}

// Every site of a subscription has the subscription's home, as the freeze records them: one
// site restored whole brings back its own document root, not its sibling sites' files.
TEST_P(BriskCustomerRestoreE2eTest, OneSiteLeavesItsSiblingSitesNewerFilesAlone) {
  agent::plesk::Metadata metadata = agent::plesk::testing::RestoreMetadata();
  agent::plesk::Domain& main = metadata.Customers.at("5").Webspaces.at("7").Domains.at("7");
  main.HomePath = Home("alpha.test");
  main.DocumentRoot = Home("alpha.test") + "/httpdocs";
  main.Subdomains.at("12").HomePath = Home("alpha.test");
  main.Subdomains.at("12").DocumentRoot = Home("alpha.test/blog");
  ASSERT_EQ(e2e::WriteMetadataArchive(root_->Join("/home/metadata.json"),
                                      agent::plesk::MarshalMetadata(metadata)),
            "");
  WriteText(Home("alpha.test") + "/httpdocs/index.html", "newer main site");
  WriteText(Home("alpha.test/blog") + "/httpdocs/stray.html", "not in the backup");
  ASSERT_EQ(Restore(R"({"5":{"7":{"domains":{"12":{"delete_files":true}}}}})"), 0)
      << ReadText(log_);
  EXPECT_EQ(ReadText(Home("alpha.test/blog") + "/httpdocs/index.html"), "backup alpha.test/blog");
  EXPECT_FALSE(stdfs::exists(Home("alpha.test/blog") + "/httpdocs/stray.html"));
  EXPECT_EQ(ReadText(Home("alpha.test") + "/httpdocs/index.html"), "newer main site");
}

INSTANTIATE_TEST_SUITE_P(StartingModes, BriskCustomerRestoreE2eTest,
                         ::testing::Values("all_databases", "use_required_dbs"));

}  // namespace
