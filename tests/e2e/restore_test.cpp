// quill-agent restore as its caller runs it ("/bin/bash -c '... 2>&1'"), in a private mount
// namespace whose /home and /etc are the test's own, with the panel stand-ins: the request comes
// in base64, the metadata archive is a gzip-compressed tar, and the run leaves no mount behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/base/testing/temp_dir.h"
#include "agents/core/db.h"
#include "agents/core/testing/event_summaries.h"
#include "agents/core/testing/mariadb_test_server.h"
#include "agents/dbserver/testing/backup_data.h"
#include "agents/dbserver/testing/backup_root.h"
#include "platform/panel/testing/panel_sandbox.h"
#include "tests/e2e/restore_run.h"

namespace {

namespace stdfs = std::filesystem;
using agent::core::testing::EventSummaries;
using e2e::ReadText;
using e2e::WriteText;
using nlohmann::json;
using panel_testing::JsonReply;
using panel_testing::PanelSandbox;
using panel_testing::WhmOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSubsetOf;
using ::testing::Not;

const char kMeta[] =
    R"({"timestamp":1,"unmappedDBs":[],"accounts":{"1001":{"domain":"alice.test",)"
    R"("homeDir":"/home/alice","subDomains":[],"domainsData":{},"filters":[],"owner":"root",)"
    R"("dbs":[],"id":"1001","name":"alice","addonDomains":[],"emails":[],"gid":1001}},)"
    R"("cpanel":{"version":"11.110"},"dbServers":{}})";

class RestoreE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(agent::dbserver::testing::BackupRoot::EnterPrivateMountNamespace(), "");
    ASSERT_EQ(host_.Mount(tmp_.path(), {"/home"}, {"/etc"}), "");

    for (const char* d : {"dev", "proc", "sys"}) stdfs::create_directories(mount_ + "/" + d);
    WriteText(mount_ + "/home/alice/public_html/index.html", "backup index");
    WriteText(mount_ + "/home/alice/public_html/gone.html", "deleted after the backup");
    ASSERT_EQ(e2e::WriteMetadataArchive(mount_ + "/home/metadata.json", kMeta), "");
    WriteText(mount_ + "/etc/my.cnf", "[mysqld]\ndatadir=/var/lib/mysql\n[client]\nuser=root\n");
    WriteText(mount_ + "/var/cpanel/mysql/remote_profiles/profiles.json",
              R"({"localhost":{"active":1,"mysql_host":"localhost","mysql_port":"3306",)"
              R"("mysql_user":"root","mysql_pass":"secret"}})");

    const json replies = {
        {"whmapi1 version --output=json", JsonReply(WhmOk({{"version", "11.110.0.5"}}))},
        {"whmapi1 listaccts --output=json",
         JsonReply(WhmOk({{"acct", {{{"user", "alice"}, {"uid", "1001"}}}}}))},
        {"whmapi1 remote_mysql_read_profiles --output=json",
         JsonReply(WhmOk({{"localhost",
                           {{"active", 1},
                            {"mysql_host", "localhost"},
                            {"mysql_port", "3306"},
                            {"mysql_user", "root"},
                            {"mysql_pass", "secret"}}}}))},
    };
    PanelSandbox::Options opts;
    opts.passwd = "root:x:0:0::/root:/bin/bash\nalice:x:1001:1001::/home/alice:/bin/bash\n";
    opts.group = "root:x:0:\nalice:x:1001:\n";
    ASSERT_EQ(sandbox_.Enter({{"replies", replies}}, opts), "");
    stdfs::create_directories("/home/alice/public_html");
  }

  int Restore(const std::string& request) { return run_(request); }
  std::vector<std::string> MountsBelowBackup() { return e2e::MountsBelow(mount_); }

  agent::base::testing::TempDir tmp_;
  std::string mount_ = tmp_ / "backup";
  std::string events_ = tmp_ / "events.log";
  std::string log_ = tmp_ / "restore.log";
  e2e::RestoreRun run_{QUILL_AGENT_PATH, mount_, tmp_ / "host-tmp", events_, log_};
  e2e::PrivateHost host_;
  PanelSandbox sandbox_;
};

TEST_F(RestoreE2eTest, FilesComeBackAndNothingIsLeftMounted) {
  WriteText("/home/alice/public_html/index.html", "damaged");
  ASSERT_EQ(Restore(R"({"1001":{"files":["public_html"]}})"), 0) << ReadText(log_);
  EXPECT_EQ(ReadText("/home/alice/public_html/index.html"), "backup index");
  EXPECT_THAT(EventSummaries(events_),
              ElementsAre("restore started", "read_metadata started", "read_metadata completed",
                          "restore_files started", "restore_files completed",
                          "stop_database_server started", "stop_database_server completed",
                          "restore completed"));
  EXPECT_THAT(ReadText(log_), HasSubstr("Restore successful"));
  EXPECT_THAT(MountsBelowBackup(), ElementsAre());
}

TEST_F(RestoreE2eTest, AFailedValidationFailsTheRunEvent) {
  ASSERT_EQ(Restore(R"({"1001":{"domains":["other.test"]}})"), 1);
  EXPECT_THAT(ReadText(log_),
              HasSubstr("parameter validation failed: other.test domain not found in account "
                        "alice"));
  const auto events = EventSummaries(events_);
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events.back(), HasSubstr("restore failed"));
  EXPECT_THAT(MountsBelowBackup(), ElementsAre());
}

TEST_F(RestoreE2eTest, AnUnsafeSuffixIsRefusedBeforeAnythingRuns) {
  ASSERT_EQ(Restore(R"({"1001":{"database_suffix":"x; DROP"}})"), 1);
  EXPECT_THAT(ReadText(log_),
              HasSubstr("unmarshal failed: wrong format of the 'database_suffix' received"));
  EXPECT_FALSE(stdfs::exists(events_) && !EventSummaries(events_).empty());
}

// An account's database from a backup holding a whole data directory: the agent starts the
// backup's own server on it, rebuilds the database on the host's MariaDB under its suffixed name,
// and the database's user logs in with the password it had in the backup.
constexpr char kWpPassword[] = "wp-Secret1";
constexpr char kPlaceholder[] = "filler!Key77x";

const std::vector<std::string> kAccountSql = {
    "CREATE DATABASE alice_shop",
    "CREATE TABLE alice_shop.orders (id INT PRIMARY KEY, item VARCHAR(32)) ENGINE=InnoDB",
    "INSERT INTO alice_shop.orders SELECT seq, CONCAT('order ', seq) FROM alice_shop.seq_1_to_250",
    "CREATE USER 'alice_wp'@'localhost' IDENTIFIED BY 'wp-Secret1'",
    "GRANT SELECT, INSERT ON `alice\\_shop`.* TO 'alice_wp'@'localhost'",
};

const char kDatabaseMeta[] =
    R"({"timestamp":1,"unmappedDBs":[],"accounts":{"1001":{"domain":"alice.test",)"
    R"("homeDir":"/home/alice","subDomains":[],"domainsData":{},"filters":[],"owner":"root",)"
    R"("dbs":[{"type":"mysql","name":"alice_shop"}],"id":"1001","name":"alice",)"
    R"("addonDomains":[],"emails":[],"gid":1001}},"cpanel":{"version":"11.110"},"dbServers":{}})";

json UapiOk(const std::string& sql) {
  return {{"json", {{"result", {{"status", 1}, {"errors", nullptr}}}}},
          {"effects", {{{"sql", sql}}}}};
}

class RestoreDatabaseE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(agent::dbserver::testing::BackupRoot::EnterPrivateMountNamespace(), "");
    root_ = std::make_unique<agent::dbserver::testing::BackupRoot>();
    ASSERT_TRUE(root_->ok());
    ASSERT_FALSE(agent::dbserver::testing::FillBackupDataDir(
        *root_, agent::dbserver::testing::ServerEnd::kClean, kAccountSql));
    ASSERT_EQ(e2e::WriteMetadataArchive(root_->Join("/home/metadata.json"), kDatabaseMeta), "");
    const std::string profile =
        R"({"localhost":{"active":1,"mysql_host":"localhost","mysql_user":"root"}})";
    WriteText(root_->Join("/var/cpanel/mysql/remote_profiles/profiles.json"), profile);

    auto host = agent::core::testing::MariadbTestServer::Start();
    ASSERT_TRUE(host.ok()) << host.error().Message();
    host_ = std::move(*host);
    const std::string etc = tmp_ / "etc-mysql";
    WriteText(etc + "/my.cnf", "[client-server]\nsocket=" + host_->SocketPath() +
                                   "\n[mysqld]\ndatadir=" + host_->DataDir() +
                                   "\n[client]\nuser=root\n");
    ASSERT_EQ(::mount(etc.c_str(), "/etc/mysql", nullptr, MS_BIND, nullptr), 0);

    const json replies = {
        {"whmapi1 version --output=json", JsonReply(WhmOk({{"version", "11.110.0.5"}}))},
        {"whmapi1 listaccts --output=json",
         JsonReply(WhmOk({{"acct", {{{"user", "alice"}, {"uid", "1001"}}}}}))},
        {"whmapi1 remote_mysql_read_profiles --output=json",
         JsonReply(
             WhmOk({{"localhost",
                     {{"active", 1}, {"mysql_host", "localhost"}, {"mysql_user", "root"}}}}))},
        {"dbindex", json::object()},
        {"uapi --output=json --user=alice Mysql delete_database name=alice_shop_old",
         UapiOk("DROP DATABASE IF EXISTS alice_shop_old")},
        {"uapi --output=json --user=alice Mysql create_database name=alice_shop_old",
         UapiOk("CREATE DATABASE alice_shop_old")},
        {std::string("uapi --output=json --user=alice Mysql create_user name=alice_wp password=") +
             kPlaceholder,
         UapiOk(std::string("CREATE USER 'alice_wp'@'localhost' IDENTIFIED BY '") + kPlaceholder +
                "'")},
        {"uapi --user=alice Mysql set_privileges_on_database user=alice_wp "
         "database=alice_shop_old privileges=SELECT,INSERT --output=json",
         UapiOk("GRANT SELECT, INSERT ON `alice\\_shop\\_old`.* TO 'alice_wp'@'localhost'")},
    };
    PanelSandbox::Options opts;
    opts.passwd = ReadText("/etc/passwd") + "alice:x:1001:1001::/home/alice:/bin/bash\n";
    opts.group = ReadText("/etc/group") + "alice:x:1001:\n";
    ASSERT_EQ(sandbox_.Enter(
                  {{"sql_client", {"mariadb", "--socket=" + host_->SocketPath(), "--user=root"}},
                   {"replies", replies}},
                  opts),
              "");
  }

  void TearDown() override { ::umount2("/etc/mysql", MNT_DETACH); }

  int Restore(const std::string& request) {
    return e2e::RestoreRun{QUILL_AGENT_PATH, root_->path(), tmp_ / "host-tmp", events_,
                           log_}(request);
  }

  // Rows of `sql` as `user` on the host; empty when the login fails.
  std::vector<std::string> RowsAs(const std::string& user, const std::string& password,
                                  const std::string& sql) {
    return e2e::RowsAs(host_->SocketPath(), user, password, sql);
  }

  agent::base::testing::TempDir tmp_;
  std::unique_ptr<agent::dbserver::testing::BackupRoot> root_;
  std::unique_ptr<agent::core::testing::MariadbTestServer> host_;
  std::string events_ = tmp_ / "events.log";
  std::string log_ = tmp_ / "restore.log";
  PanelSandbox sandbox_;
};

TEST_F(RestoreDatabaseE2eTest, ADatabaseComesBackUnderItsSuffixAndItsUserLogsIn) {
  ASSERT_EQ(Restore(R"({"1001":{"databases":["alice_shop"],"recover_database_users":true,)"
                    R"("database_suffix":"_old"}})"),
            0)
      << ReadText(log_);
  EXPECT_THAT(
      RowsAs("alice_wp", kWpPassword, "SELECT COUNT(*), SUM(id) FROM alice_shop_old.orders"),
      ElementsAre("250|31375"));
  EXPECT_THAT(RowsAs("alice_wp", kPlaceholder, "SELECT 1"), ElementsAre());
  EXPECT_THAT(
      (std::vector<std::string>{"start_database_server completed", "restore_databases completed",
                                "stop_database_server completed", "restore completed"}),
      IsSubsetOf(EventSummaries(events_)));
  const std::string log = ReadText(log_);
  EXPECT_THAT(log, HasSubstr("Restore successful"));
  // No secret reaches the log or the event log.
  for (const std::string& secret : {std::string(kPlaceholder), std::string(kWpPassword)}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(ReadText(events_), Not(HasSubstr(secret)));
  }
  // Neither the users dump (in the shared part of the work area) nor a mount stays behind; the
  // private server's own log may.
  std::vector<std::string> left;
  for (const auto& entry : stdfs::recursive_directory_iterator(root_->Join("/tmp"))) {
    if (entry.is_regular_file() && entry.path().string().find("/Shared/") != std::string::npos) {
      left.push_back(entry.path());
    }
  }
  EXPECT_FALSE(stdfs::exists(root_->Join(tmp_ / "host-tmp/Velmora/Shared")));
  EXPECT_THAT(left, ElementsAre());
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    EXPECT_THAT(line, Not(HasSubstr(root_->path() + "/tmp")));
    EXPECT_THAT(line, Not(HasSubstr(root_->path() + "/proc")));
  }
}

}  // namespace
