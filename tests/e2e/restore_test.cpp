// quill-agent restore as its caller runs it ("/bin/bash -c '... 2>&1'"), in a private mount
// namespace whose /home and /etc are the test's own, with the panel stand-ins: the request comes
// in base64, the metadata archive is a gzip-compressed tar, and the run leaves no mount behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/base/scope_exit.h"
#include "agents/base/testing/real_root.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/db.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/core/freeze/testing/event_summaries.h"
#include "agents/dbserver/testing/backup_data.h"
#include "agents/dbserver/testing/backup_root.h"
#include "tests/e2e/panel_database.h"
#include "tests/e2e/restore_run.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace {

namespace stdfs = std::filesystem;
using agent::core::testing::EventSummaries;
using e2e::ReadText;
using e2e::WriteText;
using nlohmann::json;
using panel_testing::JsonReply;
using panel_testing::PanelSandbox;
using panel_testing::WhmOk;
using ::testing::Contains;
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
    // The agent keeps its runs' records below /var/lib: the run writes to a layer of the test's.
    ASSERT_EQ(host_.Mount(tmp_.path(), {"/home"}, {"/etc", "/var/lib"}), "");
    ASSERT_EQ(e2e::MountOnItself(mount_), "");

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
  // 40,000 small pages in the backup's public_html: a copy long enough to be seen running.
  void PlantManyPages() {
    for (int d = 0; d < 100; ++d) {
      const std::string dir = mount_ + "/home/alice/public_html/many/" + std::to_string(d);
      stdfs::create_directories(dir);
      for (int f = 0; f < 400; ++f) std::ofstream(dir + "/" + std::to_string(f)) << "page " << f;
    }
  }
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

// Ctrl-C while the files are being copied (40,000 of them): the copy stops, the run fails with its
// event, status 130 and words that say so, and leaves no mount or process behind.
TEST_F(RestoreE2eTest, AnInterruptedFileCopyEndsSoonAndLeavesNothing) {
  PlantManyPages();
  const pid_t agent = run_.Start(R"({"1001":{"files":["public_html"]}})");
  ASSERT_GT(agent, 0);
  bool copying = false;
  for (int i = 0; i < 6000 && !copying; ++i) {
    copying =
        stdfs::exists(events_) &&
        ::testing::Matches(::testing::Contains("restore_files started"))(EventSummaries(events_));
    if (!copying) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!copying) ::kill(-agent, SIGKILL);
  ASSERT_TRUE(copying) << ReadText(log_);
  ASSERT_EQ(::kill(-agent, SIGINT), 0);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(e2e::WaitExit(agent, std::chrono::seconds(90)), 128 + SIGINT) << ReadText(log_);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  // The last line says what happened and what the run did, on one line of the log (logfmt
  // writes a line break inside a value as \n).
  const std::string last = e2e::LastLine(ReadText(log_));
  EXPECT_THAT(last, HasSubstr("restore interrupted by SIGINT: it stopped at its next step and "
                              "cleaned up"));
  // The signal may find the copy still checking the backup or already transferring it.
  EXPECT_THAT(last, HasSubstr("Where it stopped: file recovery of alice failed: RecoverFiles "
                              "failed: "));
  EXPECT_THAT(last, Not(HasSubstr("\\n")));
  const auto events = EventSummaries(events_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "restore failed 5001001000");
  EXPECT_THAT(events, ::testing::Contains("restore_files failed 5001001003"));
  errno = 0;
  EXPECT_EQ(::kill(-agent, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_THAT(MountsBelowBackup(), ElementsAre());
  EXPECT_THAT(run_.SharedLeft(), ElementsAre());
}

// Both agents refuse a mount point that is missing, relative or no mount before they touch
// anything: no event, no working area, the directory's mode kept, and the shared directory another
// restore works in left alone. A relative path names the mounted backup from the agent's working
// directory, so only the check stops it.
TEST_F(RestoreE2eTest, ABadMountPointIsRefusedWithNothingTouched) {
  const std::string plain = tmp_ / "not-mounted";
  stdfs::create_directories(plain + "/home");
  stdfs::permissions(plain, stdfs::perms(0755));
  const std::string other_run = tmp_ / "host-tmp/Velmora/Shared/other-run/dumps/db.sql";
  WriteText(other_run, "another restore's dump");
  const std::string cwd = stdfs::current_path();
  stdfs::current_path(tmp_.path());
  agent::base::ScopeExit back([&] { stdfs::current_path(cwd); });

  const struct {
    std::string mount_point;
    std::string reason;
  } cases[] = {
      {"", "none given"},
      {"backup", "not an absolute path"},
      {plain, "not a mount point"},
  };
  for (const char* agent : {QUILL_AGENT_PATH, BRISK_AGENT_PATH}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(agent) + " " + c.mount_point);
      stdfs::remove(log_);
      e2e::RestoreRun run{agent, c.mount_point, tmp_ / "host-tmp", events_, log_};
      EXPECT_EQ(run(R"({"1001":{"files":["public_html"]}})"), 1);
      // The log's logfmt escapes the quotes.
      EXPECT_THAT(ReadText(log_),
                  HasSubstr("invalid mount point \\\"" + c.mount_point + "\\\": " + c.reason));
      EXPECT_FALSE(stdfs::exists(events_));
    }
  }
  EXPECT_EQ(ReadText(other_run), "another restore's dump");
  std::vector<std::string> host_tmp;
  for (const auto& e : stdfs::recursive_directory_iterator(tmp_ / "host-tmp")) {
    host_tmp.push_back(e.path());
  }
  EXPECT_THAT(host_tmp, ::testing::UnorderedElementsAre(
                            tmp_ / "host-tmp/Velmora", tmp_ / "host-tmp/Velmora/Shared",
                            tmp_ / "host-tmp/Velmora/Shared/other-run",
                            tmp_ / "host-tmp/Velmora/Shared/other-run/dumps", other_run));
  EXPECT_FALSE(stdfs::exists(mount_ + "/tmp"));
  EXPECT_FALSE(stdfs::exists(plain + "/tmp"));
  EXPECT_EQ(stdfs::status(plain).permissions(), stdfs::perms(0755));
  EXPECT_FALSE(stdfs::exists("/home/alice/public_html/index.html"));
  EXPECT_THAT(MountsBelowBackup(), ElementsAre());
}

// SIGKILL to the whole job while rsync copies into the home it took from alice (root:root 0700):
// nothing in the agent runs after that, so the next run gives the home back before its own copy,
// and nothing of the killed run stays.
TEST_F(RestoreE2eTest, AKilledCopyGivesTheHomeBackAtTheNextRun) {
  PlantManyPages();
  // The home is the copy's destination, which the rsync route locks.
  ASSERT_EQ(::chown("/home/alice", 1001, 1001), 0);
  ASSERT_EQ(::chmod("/home/alice", 0751), 0);
  const std::string request = R"({"1001":{"files":["public_html"]}})";
  const pid_t agent = run_.Start(request, {"--parallel-restore=false"});
  ASSERT_GT(agent, 0);
  bool copying = false;
  for (int i = 0; i < 6000 && !copying; ++i) {
    copying = !e2e::Processes("rsync", agent).empty();
    if (!copying) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(-agent, SIGKILL), 0);
  ASSERT_TRUE(copying) << ReadText(log_);
  EXPECT_EQ(e2e::WaitExit(agent, std::chrono::seconds(30)), 128 + SIGKILL);
  EXPECT_THAT(MountsBelowBackup(), ElementsAre());

  ASSERT_EQ(run_(request, "--parallel-restore=false"), 0) << ReadText(log_);
  struct stat home {};
  ASSERT_EQ(::stat("/home/alice", &home), 0);
  EXPECT_EQ(home.st_uid, 1001u);
  EXPECT_EQ(home.st_gid, 1001u);
  EXPECT_EQ(home.st_mode & 07777, 0751u);
  EXPECT_EQ(ReadText("/home/alice/public_html/index.html"), "backup index");
  EXPECT_THAT(run_.SharedLeft(), ElementsAre());
  EXPECT_THAT(MountsBelowBackup(), ElementsAre());
}

// A link in the backup's home (planted there by the tenant) to the host's /etc: named itself, it
// comes back as a link or not at all, never as the host's directory; a path through it, in any
// spelling, is refused before anything changes. Both copy routes.
TEST_F(RestoreE2eTest, ABackupsLinkIsNeverFollowedIntoTheHost) {
  stdfs::create_symlink("/etc", mount_ + "/home/alice/link");
  const std::string restored = "/home/alice/link";
  const std::string through =
      "goes through the symbolic link " + mount_ + "/home/alice/link in the backup";
  const struct {
    const char* path;
    std::string words;  // "" when restored
  } kCases[] = {
      {"link", ""},
      {"link/passwd", through},
      {"link/", through},
      {"link/.", through},
      {"./link/.", through},
      {"link//", through},
      {"link/./passwd", through},
      {"a/../link", "wrong format of the 'files' received"},
  };
  for (const char* route : {"", "--parallel-restore=false"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(route) + " " + c.path);
      stdfs::remove_all(restored);
      const std::string request = std::string(R"({"1001":{"files":[")") + c.path + R"("]}})";
      ASSERT_EQ(run_(request, route), c.words.empty() ? 0 : 1) << ReadText(log_);
      const stdfs::file_status st = stdfs::symlink_status(restored);
      if (!c.words.empty()) {
        EXPECT_THAT(ReadText(log_), HasSubstr(c.words));
        EXPECT_FALSE(stdfs::exists(st));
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
TEST_F(RestoreE2eTest, AFullSiteDiskLeavesTheLiveFilesAsTheyWere) {
  const std::string site = "/home/alice/public_html";
  const std::string live_big(1 << 20, 'l');
  WriteText(mount_ + site + "/big.bin", std::string(3 << 20, 'b'));
  for (const char* route : {"", "--parallel-restore=false"}) {
    SCOPED_TRACE(route);
    ASSERT_EQ(::mount("tmpfs", site.c_str(), "tmpfs", 0, "size=2m"), 0);
    WriteText(site + "/big.bin", live_big);
    WriteText(site + "/index.html", "live index");
    EXPECT_EQ(run_(R"({"1001":{"files":["public_html"]}})", route), 1) << ReadText(log_);
    EXPECT_EQ(ReadText(site + "/big.bin"), live_big);
    EXPECT_THAT(ReadText(site + "/index.html"), ::testing::AnyOf("live index", "backup index"));
    for (const auto& entry : stdfs::directory_iterator(site)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
    ASSERT_EQ(::umount2(site.c_str(), MNT_DETACH), 0);
  }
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
constexpr char kRestoreWpPassword[] = "wp-Secret1";
constexpr char kRestorePlaceholder[] = "filler!Key77x";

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
    // The agent keeps its restore key below /var/lib: the run writes to a layer of the test's.
    ASSERT_EQ(var_lib_.Mount(tmp_.path(), {}, {"/var/lib"}), "");
    root_ = std::make_unique<agent::dbserver::testing::BackupRoot>();
    ASSERT_TRUE(root_->ok());
    const agent::base::Error filled = agent::dbserver::testing::FillBackupDataDir(
        *root_, agent::dbserver::testing::ServerEnd::kClean, BackupSql());
    ASSERT_FALSE(filled) << filled.Message();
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

    replies_ = {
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
        // The run picks a random placeholder; the stand-in makes the user with one of its own.
        {"uapi --output=json --user=alice Mysql create_user name=alice_wp password=*",
         UapiOk(std::string("CREATE USER 'alice_wp'@'localhost' IDENTIFIED BY '") +
                kRestorePlaceholder + "'")},
        {"uapi --user=alice Mysql set_privileges_on_database user=alice_wp "
         "database=alice_shop_old privileges=SELECT,INSERT --output=json",
         UapiOk("GRANT SELECT, INSERT ON `alice\\_shop\\_old`.* TO 'alice_wp'@'localhost'")},
    };
    PanelSandbox::Options opts;
    opts.passwd = ReadText("/etc/passwd") + "alice:x:1001:1001::/home/alice:/bin/bash\n";
    opts.group = ReadText("/etc/group") + "alice:x:1001:\n";
    ASSERT_EQ(sandbox_.Enter(
                  {{"sql_client", {"mariadb", "--socket=" + host_->SocketPath(), "--user=root"}},
                   {"replies", replies_}},
                  opts),
              "");
  }

  void TearDown() override { ::umount2("/etc/mysql", MNT_DETACH); }

  virtual std::vector<std::string> BackupSql() const { return kAccountSql; }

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
  e2e::PrivateHost var_lib_;
  std::unique_ptr<agent::dbserver::testing::BackupRoot> root_;
  std::unique_ptr<agent::core::testing::MariadbTestServer> host_;
  std::string events_ = tmp_ / "events.log";
  std::string log_ = tmp_ / "restore.log";
  json replies_;  // the panel tools' answers
  PanelSandbox sandbox_;
};

// The panel's login granted everything but PROCESS, the database missing on the host: the run is
// refused before the panel makes the database, the event log says the database step failed and
// the words name the grant, not the server's access-denied text.
TEST_F(RestoreDatabaseE2eTest, ALoginLackingAPrivilegeIsRefusedBeforeThePanelMakesTheDatabase) {
  for (const char* sql : {"CREATE USER 'lacking'@'localhost' IDENTIFIED BY 'Lacking-1'",
                          "GRANT ALL PRIVILEGES ON *.* TO 'lacking'@'localhost'",
                          "REVOKE PROCESS ON *.* FROM 'lacking'@'localhost'"}) {
    RowsAs("root", "", sql);
  }
  // The login as the panel's option file and its profile name it.
  WriteText(tmp_ / "etc-mysql/my.cnf", "[client-server]\nsocket=" + host_->SocketPath() +
                                           "\n[mysqld]\ndatadir=" + host_->DataDir() +
                                           "\n[client]\nuser=lacking\npassword=Lacking-1\n");
  json replies = replies_;
  replies["whmapi1 remote_mysql_read_profiles --output=json"] =
      JsonReply(WhmOk({{"localhost",
                        {{"active", 1},
                         {"mysql_host", "localhost"},
                         {"mysql_user", "lacking"},
                         {"mysql_pass", "Lacking-1"}}}}));
  sandbox_.SetState({{"sql_client", {"mariadb", "--socket=" + host_->SocketPath(), "--user=root"}},
                     {"replies", replies}});
  ASSERT_EQ(Restore(R"({"1001":{"databases":["alice_shop"],"database_suffix":"_old"}})"), 1)
      << ReadText(log_);
  EXPECT_THAT(e2e::LastLine(ReadText(log_)),
              HasSubstr("the host's database login lacking@localhost lacks the PROCESS privilege "
                        "on *.*, which the restore needs; grant it (GRANT PROCESS ON *.* TO "
                        "'lacking'@'localhost') and restore again; database alice_shop_old is as "
                        "it was"));
  EXPECT_THAT(ReadText(log_), Not(HasSubstr("Access denied")));
  const auto events = EventSummaries(events_);
  EXPECT_THAT(events, Contains("restore_databases failed 5001001007"));
  EXPECT_THAT(events, Not(Contains("restore_databases completed")));
  EXPECT_THAT(RowsAs("root", "", "SHOW DATABASES LIKE 'alice\\_shop\\_old'"), ElementsAre());
  for (const std::vector<std::string>& call : sandbox_.Journal()) {
    EXPECT_THAT(call, Not(Contains("create_database"))) << call[0];
  }
}

TEST_F(RestoreDatabaseE2eTest, ADatabaseComesBackUnderItsSuffixAndItsUserLogsIn) {
  ASSERT_EQ(Restore(R"({"1001":{"databases":["alice_shop"],"recover_database_users":true,)"
                    R"("database_suffix":"_old"}})"),
            0)
      << ReadText(log_);
  EXPECT_THAT(
      RowsAs("alice_wp", kRestoreWpPassword, "SELECT COUNT(*), SUM(id) FROM alice_shop_old.orders"),
      ElementsAre("250|31375"));
  EXPECT_THAT(RowsAs("alice_wp", kRestorePlaceholder, "SELECT 1"), ElementsAre());
  EXPECT_THAT(
      (std::vector<std::string>{"start_database_server completed", "restore_databases completed",
                                "stop_database_server completed", "restore completed"}),
      IsSubsetOf(EventSummaries(events_)));
  const std::string log = ReadText(log_);
  EXPECT_THAT(log, HasSubstr("Restore successful"));
  // No secret reaches the log or the event log.
  for (const std::string& secret :
       {std::string(kRestorePlaceholder), std::string(kRestoreWpPassword)}) {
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

// One database named twice in a request is refused before the panel drops and re-creates it:
// the live database keeps its rows and no staging database is made.
TEST_F(RestoreDatabaseE2eTest, ADatabaseNamedTwiceIsRefusedBeforeAnythingChanges) {
  auto pool = agent::core::NewDBConnection("root", "", "", "", host_->SocketPath());
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  for (const char* sql : {"CREATE DATABASE alice_shop_old",
                          "CREATE TABLE alice_shop_old.orders (id INT PRIMARY KEY) ENGINE=InnoDB",
                          "INSERT INTO alice_shop_old.orders VALUES (7)"}) {
    ASSERT_TRUE((*pool)->Exec(nullptr, sql).ok()) << sql;
  }
  (void)(*pool)->Close();
  ASSERT_EQ(Restore(R"({"1001":{"databases":["alice_shop","alice_shop"],)"
                    R"("database_suffix":"_old"}})"),
            1);
  // The log line quotes the message (logfmt).
  EXPECT_THAT(ReadText(log_), HasSubstr(R"(unmarshal failed: wrong format of the 'databases' )"
                                        R"(received: \"alice_shop\" is given twice)"));
  for (const auto& call : sandbox_.Journal()) EXPECT_NE(call[0], "uapi");
  EXPECT_THAT(RowsAs("root", "", "SELECT id FROM alice_shop_old.orders"), ElementsAre("7"));
  EXPECT_THAT(RowsAs("root", "",
                     "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                     "SCHEMA_NAME LIKE '\\_tarvo\\_stage%'"),
              ElementsAre("0"));
}

// A restore interrupted at one of its stages, as a terminal's Ctrl-C does (SIGINT to the whole
// process group: the agent and every tool it runs, but not the private server, which has a
// session of its own) or as a host does (SIGTERM to the agent alone). It ends soon with the
// failed run's event and status and words that say it was interrupted, and leaves no process,
// mount or file of its work behind. The backup's database is large enough for the dump and the load
// to be seen running.
struct InterruptCase {
  const char* name;
  const char* request;
  // The stage: a process of one of these names, started by the agent or, when `chrooted`, any
  // process run chrooted in the backup (the private server starting).
  std::vector<std::string> programs;
  bool chrooted;
  bool whole_group;  // SIGINT to the process group, else SIGTERM to the agent
  // When set, the stage is reached once the event log holds this event.
  const char* event = nullptr;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

constexpr char kDatabaseRequest[] =
    R"({"1001":{"databases":["alice_shop"],"database_suffix":"_old"}})";

class InterruptedRestoreTest : public RestoreDatabaseE2eTest,
                               public ::testing::WithParamInterface<InterruptCase> {
 protected:
  std::vector<std::string> BackupSql() const override {
    std::vector<std::string> sql = kAccountSql;
    sql.push_back("CREATE TABLE alice_shop.pages (id INT PRIMARY KEY, body TEXT) ENGINE=InnoDB");
    sql.push_back(
        "INSERT INTO alice_shop.pages SELECT seq, REPEAT(MD5(seq), 12) FROM seq_1_to_300000");
    return sql;
  }

  // Why the stage cannot be seen here, or empty: a chrooted stage is seen through the server's
  // /proc/<pid>/root, which names the backup's path only from the machine's real root.
  static std::string StageUnseen(const InterruptCase& c) {
    return c.chrooted ? agent::base::testing::NoRealRoot() : std::string();
  }

  bool StageReached(const InterruptCase& c, pid_t agent) {
    if (c.event != nullptr) {
      return stdfs::exists(events_) &&
             ::testing::Matches(::testing::Contains(c.event))(EventSummaries(events_));
    }
    if (c.chrooted) return !e2e::Processes("", 0, root_->path()).empty();
    for (const std::string& name : c.programs) {
      if (!e2e::Processes(name, agent).empty()) return true;
    }
    return false;
  }
};

TEST_P(InterruptedRestoreTest, EndsSoonAndLeavesNothing) {
  const InterruptCase& c = GetParam();
  if (const std::string why = StageUnseen(c); !why.empty()) GTEST_SKIP() << why;
  e2e::RestoreRun run{QUILL_AGENT_PATH, root_->path(), tmp_ / "host-tmp", events_, log_};
  const pid_t agent = run.Start(c.request);
  ASSERT_GT(agent, 0);
  bool reached = false;
  int early_status = -1;
  for (int i = 0; i < 6000 && !reached; ++i) {
    reached = StageReached(c, agent);
    if (!reached && ::waitpid(agent, &early_status, WNOHANG) == agent) break;
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!reached) ::kill(-agent, SIGKILL);
  ASSERT_TRUE(reached) << "the stage was not seen; the run's status " << early_status << "\n"
                       << ReadText(log_);
  // The private server keeps out of the agent's process group, which a terminal's Ctrl-C reaches.
  for (pid_t server : e2e::Processes("", 0, root_->path())) {
    const pid_t group = ::getpgid(server);
    if (group >= 0) {
      EXPECT_NE(group, agent) << server;
    }
  }
  ASSERT_EQ(::kill(c.whole_group ? -agent : agent, c.whole_group ? SIGINT : SIGTERM), 0);
  const auto begin = std::chrono::steady_clock::now();
  // Generous: the fault was a stop that waited ten minutes.
  const int status = e2e::WaitExit(agent, std::chrono::seconds(90));
  const auto took = std::chrono::steady_clock::now() - begin;
  // As a shell reports a command the signal ended: 130 for SIGINT, 143 for SIGTERM.
  EXPECT_EQ(status, 128 + (c.whole_group ? SIGINT : SIGTERM)) << ReadText(log_);
  EXPECT_LT(took, std::chrono::seconds(60)) << ReadText(log_);

  // The last line says what happened and what the run did, on one line of the log (logfmt
  // writes a line break inside a value as \n).
  const std::string last = e2e::LastLine(ReadText(log_));
  EXPECT_THAT(last, HasSubstr(std::string("restore interrupted by ") +
                              (c.whole_group ? "SIGINT" : "SIGTERM") +
                              ": it stopped at its next step and cleaned up"));
  EXPECT_THAT(last, Not(HasSubstr("\\n")));
  EXPECT_THAT(ReadText(log_), Not(HasSubstr("Lost connection")));
  const auto events = EventSummaries(events_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "restore failed 5001001000");
  // Nothing of the run's process group, and no process in the backup, is left.
  errno = 0;
  EXPECT_EQ(::kill(-agent, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_THAT(e2e::Processes("", 0, root_->path()), ElementsAre());
  EXPECT_THAT(run.SharedLeft(), ElementsAre());
  std::vector<std::string> left;
  for (const auto& entry : stdfs::recursive_directory_iterator(root_->Join("/tmp"))) {
    if (entry.path().string().find("/Shared/") != std::string::npos) left.push_back(entry.path());
  }
  EXPECT_THAT(left, ElementsAre());
  EXPECT_THAT(e2e::MountsBelow(root_->path(), {root_->path() + "/usr"}), ElementsAre());
}

// SIGKILL at a stage of the restore, to the agent alone or to its whole job: nothing in the agent
// runs after it. Its mounts end with its private namespace, its server with it (a parent-death
// signal), and the next run sweeps the rest and restores the database.
class KilledRestoreTest : public InterruptedRestoreTest {};

TEST_P(KilledRestoreTest, NothingStaysAndTheNextRunRestores) {
  const InterruptCase& c = GetParam();
  if (const std::string why = StageUnseen(c); !why.empty()) GTEST_SKIP() << why;
  e2e::RestoreRun run{QUILL_AGENT_PATH, root_->path(), tmp_ / "host-tmp", events_, log_};
  const pid_t agent = run.Start(c.request);
  ASSERT_GT(agent, 0);
  bool reached = false;
  for (int i = 0; i < 12000 && !reached; ++i) {
    reached = StageReached(c, agent);
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(c.whole_group ? -agent : agent, SIGKILL), 0);
  ASSERT_TRUE(reached) << "the stage was not seen\n" << ReadText(log_);
  EXPECT_EQ(e2e::WaitExit(agent, std::chrono::seconds(30)), 128 + SIGKILL);
  bool server_gone = false;
  for (int i = 0; i < 400 && !server_gone; ++i) {
    server_gone = e2e::Processes("", 0, root_->path()).empty();
    if (!server_gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(server_gone);
  EXPECT_THAT(e2e::MountsBelow(root_->path(), {root_->path() + "/usr"}), ElementsAre());

  ASSERT_EQ(Restore(c.request), 0) << ReadText(log_);
  EXPECT_THAT(e2e::RowsAs(host_->SocketPath(), "root", "",
                          "SELECT COUNT(*), SUM(id) FROM alice_shop_old.orders"),
              ElementsAre("250|31375"));
  EXPECT_THAT(e2e::Processes("", 0, root_->path()), ElementsAre());
  EXPECT_THAT(run.SharedLeft(), ElementsAre());
  EXPECT_THAT(e2e::MountsBelow(root_->path(), {root_->path() + "/usr"}), ElementsAre());
  // Inside the backup only the last run's private directory stays; no record on the host.
  std::vector<std::string> private_dirs;
  for (const auto& e : stdfs::directory_iterator(root_->Join(tmp_ / "host-tmp/Velmora"))) {
    if (e.path().filename() != "Shared") private_dirs.push_back(e.path());
  }
  EXPECT_EQ(private_dirs.size(), 1u);
  for (const auto& e : stdfs::directory_iterator("/var/lib/Velmora/runs")) {
    EXPECT_NE(e.path().extension(), ".run") << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, KilledRestoreTest,
    ::testing::Values(InterruptCase{"ServerStarting", kDatabaseRequest, {}, true, false},
                      InterruptCase{"ServerRunning",
                                    kDatabaseRequest,
                                    {},
                                    false,
                                    false,
                                    "start_database_server completed"}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// SIGKILL to the whole run while the backup's rows load into the host: the live database beside
// which they load keeps its rows, and once what the kill left (the private server, its mounts)
// is gone, the next run puts the backup's in place.
class KilledLoadTest : public RestoreDatabaseE2eTest {
 protected:
  std::vector<std::string> BackupSql() const override {
    std::vector<std::string> sql = kAccountSql;
    // FULLTEXT sends the table through the dump and the client.
    sql.push_back(
        "CREATE TABLE alice_shop.pages (id INT PRIMARY KEY, body TEXT, FULLTEXT KEY body_ft "
        "(body)) ENGINE=InnoDB");
    sql.push_back(
        "INSERT INTO alice_shop.pages SELECT seq, REPEAT(MD5(seq), 12) FROM seq_1_to_100000");
    return sql;
  }

  void HostExec(const std::string& sql) {
    auto pool = agent::core::NewDBConnection("root", "", "", "", host_->SocketPath());
    ASSERT_TRUE(pool.ok());
    auto done = (*pool)->Exec(nullptr, sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
    (void)(*pool)->Close();
  }
};

TEST_F(KilledLoadTest, TheLiveRowsStayAndTheNextRunRestores) {
  HostExec("CREATE DATABASE alice_shop_old");
  HostExec("CREATE TABLE alice_shop_old.orders (id INT PRIMARY KEY, item VARCHAR(32))");
  HostExec("INSERT INTO alice_shop_old.orders VALUES (1, 'live')");
  e2e::RestoreRun run{QUILL_AGENT_PATH, root_->path(), tmp_ / "host-tmp", events_, log_};
  const pid_t agent = run.Start(kDatabaseRequest);
  ASSERT_GT(agent, 0);
  bool loading = false;
  for (int i = 0; i < 12000 && !loading; ++i) {
    loading = !e2e::Processes("mariadb", agent).empty();
    if (!loading) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  ASSERT_TRUE(loading) << ReadText(log_);
  EXPECT_THAT(RowsAs("root", "", "SELECT * FROM alice_shop_old.orders"), ElementsAre("1|live"));

  for (pid_t left : e2e::Processes("", 0, root_->path())) ::kill(left, SIGKILL);
  for (int i = 0; i < 1000 && !e2e::Processes("", 0, root_->path()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> mounts = e2e::MountsBelow(root_->path(), {root_->path() + "/usr"});
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);

  ASSERT_EQ(run(kDatabaseRequest), 0) << ReadText(log_);
  EXPECT_THAT(RowsAs("root", "", "SELECT COUNT(*), SUM(id) FROM alice_shop_old.orders"),
              ElementsAre("250|31375"));
  EXPECT_THAT(RowsAs("root", "", "SELECT COUNT(*) FROM alice_shop_old.pages"),
              ElementsAre("100000"));
}

// A database of plain InnoDB tables, every one of which goes by its files, with a procedure, a
// function, an event, a view and a trigger: all five come back with the tables, and all of it
// survives a crash of the host's server right after the run.
class StoredProgramsRestoreTest : public RestoreDatabaseE2eTest {
 protected:
  // Made as a tenant's tools make them, in the database's own session: the trigger's statement
  // names it without its database.
  std::vector<std::string> BackupSql() const override {
    std::vector<std::string> sql = kAccountSql;
    sql.insert(sql.end(),
               {"USE alice_shop",
                "CREATE PROCEDURE add_order(IN n INT) INSERT INTO orders VALUES (n, 'added')",
                "CREATE FUNCTION order_count() RETURNS INT READS SQL DATA RETURN (SELECT "
                "COUNT(*) FROM orders)",
                "CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY DO DELETE FROM orders WHERE id < 0",
                "CREATE VIEW recent AS SELECT id FROM orders WHERE id > 200",
                "CREATE TRIGGER orders_bi BEFORE INSERT ON orders FOR EACH ROW SET NEW.item = "
                "UPPER(NEW.item)"});
    return sql;
  }
};

// Killed at once after the run, the host's server keeps all of it.
TEST_F(StoredProgramsRestoreTest, AllComesWithTheTablesFilesAndOutlivesAHostCrash) {
  ASSERT_EQ(Restore(kDatabaseRequest), 0) << ReadText(log_);
  auto restarted = e2e::CrashAndRestart(*host_);
  ASSERT_TRUE(restarted.ok()) << restarted.error().Message();
  const auto rows = [&](const std::string& sql) {
    return e2e::RowsAs((*restarted)->SocketPath(), "root", "", sql);
  };
  EXPECT_THAT(rows("SELECT COUNT(*), SUM(id) FROM alice_shop_old.orders"),
              ElementsAre("250|31375"));
  EXPECT_THAT(rows("SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
                   "ROUTINE_SCHEMA='alice_shop_old' ORDER BY ROUTINE_NAME"),
              ElementsAre("PROCEDURE|add_order", "FUNCTION|order_count"));
  EXPECT_THAT(rows("SELECT alice_shop_old.order_count()"), ElementsAre("250"));
  EXPECT_THAT(rows("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE "
                   "EVENT_SCHEMA='alice_shop_old'"),
              ElementsAre("tidy"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM alice_shop_old.recent"), ElementsAre("50"));
  EXPECT_THAT(rows("SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS "
                   "WHERE TRIGGER_SCHEMA='alice_shop_old'"),
              ElementsAre("orders_bi|orders"));
  EXPECT_THAT(rows("SHOW DATABASES LIKE '\\_tarvo\\_%'"), ElementsAre());
}

// The host's server killed while the panel re-creates the live database: the run's last line names
// the database, where it waits and that its next restore finishes it. Once the server is back,
// that restore puts the live database back first, then restores the backup's exactly.
TEST_F(StoredProgramsRestoreTest, AHostCrashInThePanelsRecreateIsNamedAndFinishedByTheNextRun) {
  const auto host_exec = [&](const std::string& socket, const std::string& sql) {
    auto pool = agent::core::NewDBConnection("root", "", "", "", socket);
    ASSERT_TRUE(pool.ok());
    auto done = (*pool)->Exec(nullptr, sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
    (void)(*pool)->Close();
  };
  for (const char* sql :
       {"CREATE DATABASE alice_shop_old",
        "CREATE TABLE alice_shop_old.orders (id INT PRIMARY KEY, item VARCHAR(32))",
        "INSERT INTO alice_shop_old.orders VALUES (1, 'live')",
        "CREATE VIEW alice_shop_old.mine AS SELECT item FROM alice_shop_old.orders",
        "CREATE PROCEDURE alice_shop_old.old_one() SELECT 1"}) {
    host_exec(host_->SocketPath(), sql);
  }
  json crashing = replies_;
  json drop = UapiOk("DROP DATABASE IF EXISTS alice_shop_old");
  const std::string pid = ReadText(host_->PidFile());
  drop["effects"].push_back({{"run", {"/bin/sh", "-c", e2e::KillAndWaitCommand(pid)}}});
  crashing["uapi --output=json --user=alice Mysql delete_database name=alice_shop_old"] = drop;
  const json sql_client = {"mariadb", "--socket=" + host_->SocketPath(), "--user=root"};
  sandbox_.SetState({{"sql_client", sql_client}, {"replies", crashing}});
  ASSERT_EQ(Restore(kDatabaseRequest), 1) << ReadText(log_);
  const std::string last = e2e::LastLine(ReadText(log_));
  EXPECT_THAT(last, HasSubstr("database alice_shop_old waits in _tarvo_hold_"));
  EXPECT_THAT(last, HasSubstr(" (its views, routines and triggers); the next restore of "
                              "alice_shop_old finishes it"));

  auto restarted = e2e::CrashAndRestart(*host_);
  ASSERT_TRUE(restarted.ok()) << restarted.error().Message();
  const std::string socket = (*restarted)->SocketPath();
  WriteText(tmp_ / "etc-mysql/my.cnf", "[client-server]\nsocket=" + socket +
                                           "\n[mysqld]\ndatadir=" + (*restarted)->DataDir() +
                                           "\n[client]\nuser=root\n");
  sandbox_.SetState(
      {{"sql_client", {"mariadb", "--socket=" + socket, "--user=root"}}, {"replies", replies_}});
  ASSERT_EQ(Restore(kDatabaseRequest), 0) << ReadText(log_);
  const auto rows = [&](const std::string& sql) { return e2e::RowsAs(socket, "root", "", sql); };
  EXPECT_THAT(rows("SELECT COUNT(*), SUM(id) FROM alice_shop_old.orders"),
              ElementsAre("250|31375"));
  EXPECT_THAT(rows("SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
                   "ROUTINE_SCHEMA='alice_shop_old' ORDER BY 1"),
              ElementsAre("add_order", "order_count"));
  EXPECT_THAT(rows("SELECT TABLE_NAME FROM information_schema.VIEWS WHERE "
                   "TABLE_SCHEMA='alice_shop_old'"),
              ElementsAre("recent"));
  EXPECT_THAT(rows("SHOW DATABASES LIKE '\\_tarvo\\_%'"), ElementsAre());
}

// A run killed while the panel creates the live database again, after the panel's delete took
// the host's grants on it (as cPanel's does): the next restore gives the database's users back
// what they held on the host.
TEST_F(RestoreDatabaseE2eTest, AKillAfterThePanelsDeleteKeepsTheHostsGrants) {
  for (const char* sql : {"CREATE DATABASE alice_shop_old",
                          "CREATE TABLE alice_shop_old.orders (id INT PRIMARY KEY) ENGINE=InnoDB",
                          "CREATE USER 'alice_ro'@'localhost' IDENTIFIED BY 'Ro-Secret1'",
                          "GRANT SELECT ON `alice\\_shop\\_old`.* TO 'alice_ro'@'localhost'"}) {
    RowsAs("root", "", sql);
  }
  ASSERT_THAT(RowsAs("alice_ro", "Ro-Secret1", "SELECT COUNT(*) FROM alice_shop_old.orders"),
              ElementsAre("0"));
  const std::string delete_call =
      "uapi --output=json --user=alice Mysql delete_database name=alice_shop_old";
  const std::string create_call =
      "uapi --output=json --user=alice Mysql create_database name=alice_shop_old";
  json replies = replies_;
  replies[delete_call]["effects"].push_back(
      {{"sql", "DELETE FROM mysql.db WHERE Db='alice\\\\_shop\\\\_old'; FLUSH PRIVILEGES;"}});
  replies
      ["uapi --user=alice Mysql set_privileges_on_database user=alice_ro "
       "database=alice_shop_old privileges=SELECT --output=json"] =
          UapiOk("GRANT SELECT ON `alice\\_shop\\_old`.* TO 'alice_ro'@'localhost'");
  json hanging = replies;
  hanging[create_call]["sleep_ms"] = 60'000;
  const json sql_client = {"mariadb", "--socket=" + host_->SocketPath(), "--user=root"};
  sandbox_.SetState({{"sql_client", sql_client}, {"replies", hanging}});
  e2e::RestoreRun run{QUILL_AGENT_PATH, root_->path(), tmp_ / "host-tmp", events_, log_};
  const pid_t agent = run.Start(kDatabaseRequest);
  ASSERT_GT(agent, 0);
  bool creating = false;
  for (int i = 0; i < 12000 && !creating; ++i) {
    for (const std::vector<std::string>& call : sandbox_.Journal()) {
      creating = creating || ::testing::Matches(Contains("create_database"))(call);
    }
    if (!creating) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(-agent, SIGKILL), 0);
  ASSERT_TRUE(creating) << ReadText(log_);
  EXPECT_EQ(e2e::WaitExit(agent, std::chrono::seconds(30)), 128 + SIGKILL);
  ASSERT_THAT(RowsAs("root", "", "SELECT COUNT(*) FROM mysql.db WHERE User='alice_ro'"),
              ElementsAre("0"));

  sandbox_.SetState({{"sql_client", sql_client}, {"replies", replies}});
  ASSERT_EQ(Restore(kDatabaseRequest), 0) << ReadText(log_);
  EXPECT_THAT(
      RowsAs("alice_ro", "Ro-Secret1", "SELECT COUNT(*), SUM(id) FROM alice_shop_old.orders"),
      ElementsAre("250|31375"));
  EXPECT_THAT(ReadText(log_), HasSubstr("1 host user privileges on alice_shop_old kept by an "
                                        "earlier run"));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, InterruptedRestoreTest,
    ::testing::Values(InterruptCase{"ServerStartingCtrlC", kDatabaseRequest, {}, true, true},
                      InterruptCase{"ServerStartingSigterm", kDatabaseRequest, {}, true, false},
                      InterruptCase{"ServerRunningCtrlC",
                                    kDatabaseRequest,
                                    {},
                                    false,
                                    true,
                                    "start_database_server completed"}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

}  // namespace
