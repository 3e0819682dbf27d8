// quill-agent restore of the cPanel backup fixture (cpanel_backup.h) into a private host: /home
// is empty, /etc, /var and /srv are overlays whose changes stay in the test, and the panel's
// tools are stand-ins that journal every call. Each run is checked for its restored files and
// owners, its events, its exit status, and that it leaves no mount and nothing of its shared
// work area (the account archive, the dumps) behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/core/freeze/testing/event_summaries.h"
#include "agents/cpanel/database_restore.h"
#include "agents/dbserver/testing/backup_data.h"
#include "agents/dbserver/testing/backup_root.h"
#include "tests/e2e/cpanel_backup.h"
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
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

json UapiOk() { return JsonReply({{"result", {{"status", 1}, {"errors", nullptr}}}}); }

json ListDomainsReply() {
  return JsonReply({{"result",
                     {{"data",
                       {{"main_domain", "alice.test"},
                        {"addon_domains", {"shop.test"}},
                        {"sub_domains", {"blog.alice.test", "shop.alice.test"}}}},
                      {"errors", nullptr},
                      {"status", 1}}}});
}

// An empty read-only file system at `dir`: every copy into it fails.
void ReadOnly(const std::string& dir) {
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, nullptr), 0) << dir;
}

// Owner ids of a path itself.
std::pair<unsigned, unsigned> Owner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {~0u, ~0u};
  return {st.st_uid, st.st_gid};
}

class CpanelRestoreE2eTest : public ::testing::Test {
 protected:
  // The ids the host gives alice.
  virtual unsigned HostUid() const { return e2e::kAliceId; }
  virtual unsigned HostGid() const { return e2e::kAliceId; }

  void SetUp() override {
    ASSERT_EQ(agent::dbserver::testing::BackupRoot::EnterPrivateMountNamespace(), "");
    ASSERT_EQ(host_.Mount(tmp_.path(), {"/home"}, {"/etc", "/var", "/srv"}), "");
    ASSERT_EQ(e2e::MountOnItself(mount_), "");
    ASSERT_EQ(e2e::WriteCpanelBackup(mount_, e2e::CpanelMeta()), "");
    stdfs::remove_all("/srv/shared");
    stdfs::create_directories("/etc/apache2/logs/domlogs");
    stdfs::remove_all("/var/cpanel");

    replies_ = {
        {"whmapi1 version --output=json", JsonReply(WhmOk({{"version", "11.110.0.5"}}))},
        {"whmapi1 listaccts --output=json",
         JsonReply(WhmOk({{"acct", {{{"user", "alice"}, {"uid", std::to_string(HostUid())}}}}}))},
        {"whmapi1 remote_mysql_read_profiles --output=json",
         JsonReply(
             WhmOk({{"localhost",
                     {{"active", 1}, {"mysql_host", "localhost"}, {"mysql_user", "root"}}}}))},
        {"uapi --user=alice DomainInfo list_domains --output=json", ListDomainsReply()},
        {"whmapi1 list_pops_for user=alice --output=json",
         JsonReply(WhmOk({{"pops", {"sales@shop.test"}}}))},
        {"whmapi1 accountsummary user=alice --output=json",
         JsonReply(WhmOk({{"acct", {{{"user", "alice"}, {"mailbox_format", "maildir"}}}}}))},
        {"uapi *", UapiOk()},
        {"dovecot --version", {{"stdout", "2.3.19 (9b53102964)\n"}}},
        {"doveadm *", {{"stdout", ""}}},
        {"remove_dovecot_index_files *", {{"stdout", ""}}},
        {"generate_maildirsize *", {{"stdout", ""}}},
        {"unsuspendacct *", {{"stdout", "unsuspended\n"}}},
        // As the real tool does, suspendacct writes its own reason into the suspension file.
        {"suspendacct *",
         {{"stdout", "suspended\n"},
          {"effects",
           {{{"write", "/var/cpanel/suspended/{last}"}, {"content", "by suspendacct"}}}}}},
        {"pkgacct *",
         {{"stdout", "packed\n"},
          {"effects",
           {{{"write", "{last}/cpmove-alice.tar.gz"}, {"content", "the account's package"}}}}}},
        // restorepkg finds the package that pkgacct wrote inside the backup.
        {"restorepkg *",
         {{"stdout", "restored\n"}, {"effects", {{{"run", {"test", "-s", "{last}"}}}}}}},
    };
    PanelSandbox::Options opts;
    opts.tools = tools_;
    const std::string uid = std::to_string(HostUid()), gid = std::to_string(HostGid());
    opts.passwd =
        "root:x:0:0::/root:/bin/bash\nalice:x:" + uid + ":" + gid + "::/home/alice:/bin/bash\n";
    opts.group = "root:x:0:\nalice:x:" + gid + ":\n";
    ASSERT_EQ(sandbox_.Enter({{"replies", replies_}}, opts), "");
    stdfs::create_directories("/home/alice");
    ASSERT_EQ(::chown("/home/alice", HostUid(), HostGid()), 0);
  }

  void SetReplies() { sandbox_.SetState({{"replies", replies_}}); }

  // Every call of `tool` so far, its arguments joined by blanks.
  std::vector<std::string> Calls(const std::string& tool) {
    std::vector<std::string> out;
    for (const auto& call : sandbox_.Journal()) {
      if (call[0] != tool) continue;
      std::string line;
      for (std::size_t i = 1; i < call.size(); ++i) line += (i > 1 ? " " : "") + call[i];
      out.push_back(line);
    }
    return out;
  }

  // The events of a successful run with `steps` between reading the metadata and the end.
  static std::vector<std::string> SuccessfulRun(const std::vector<std::string>& steps) {
    std::vector<std::string> events = {"restore started", "read_metadata started",
                                       "read_metadata completed"};
    // The databases' step ends with phase two, once the backup's server has stopped.
    std::vector<std::string> after_phase_two;
    for (const std::string& s : steps) {
      events.push_back(s + " started");
      (s == "restore_databases" ? after_phase_two : events).push_back(s + " completed");
    }
    events.push_back("stop_database_server started");
    events.push_back("stop_database_server completed");
    events.insert(events.end(), after_phase_two.begin(), after_phase_two.end());
    events.push_back("restore completed");
    return events;
  }

  // What any run must leave: no mount below the backup, no file of the shared work area, and
  // no secret in the log or the event log.
  void ExpectNothingLeft() {
    // The panel tools placed inside the backup (PlaceInRoot) are the test's own.
    EXPECT_THAT(e2e::MountsBelow(
                    mount_, {mount_ + "/usr/local", mount_ + "/usr/sbin", mount_ + sandbox_.Dir()}),
                IsEmpty());
    EXPECT_THAT(run_.SharedLeft(), IsEmpty());
    for (const std::string& secret : {std::string("infohash"), std::string("lockedhash")}) {
      EXPECT_THAT(ReadText(log_), Not(HasSubstr(secret)));
      EXPECT_THAT(ReadText(events_), Not(HasSubstr(secret)));
    }
  }

  std::string tools_ = "whmapi1 uapi doveadm dovecot";  // the stand-ins on the search path
  agent::base::testing::TempDir tmp_;
  std::string mount_ = tmp_ / "backup";
  std::string events_ = tmp_ / "events.log";
  std::string log_ = tmp_ / "restore.log";
  e2e::RestoreRun run_{QUILL_AGENT_PATH, mount_, tmp_ / "host-tmp", events_, log_};
  e2e::PrivateHost host_;
  json replies_;
  PanelSandbox sandbox_;
};

// Item restores: what comes back, what stays away, and the steps that ran.
struct ItemCase {
  const char* name;
  const char* request;
  std::vector<std::pair<std::string, std::string>> restored;  // host path, content
  std::vector<std::string> absent;
  std::vector<std::string> steps;
};

void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.name; }

class ItemRestoreTest : public CpanelRestoreE2eTest,
                        public ::testing::WithParamInterface<ItemCase> {};

TEST_P(ItemRestoreTest, RestoresTheSelectionAlone) {
  const ItemCase& c = GetParam();
  ASSERT_EQ(run_(c.request), 0) << ReadText(log_);
  for (const auto& [path, content] : c.restored) {
    EXPECT_EQ(ReadText(path), content) << path;
    if (path.starts_with("/home/alice/")) {
      EXPECT_EQ(Owner(path), std::make_pair(1001u, 1001u)) << path;
    }
  }
  for (const std::string& path : c.absent) EXPECT_FALSE(stdfs::exists(path)) << path;
  EXPECT_THAT(EventSummaries(events_), ElementsAreArray(SuccessfulRun(c.steps)));
  EXPECT_THAT(ReadText(log_), HasSubstr("Restore successful"));
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Items, ItemRestoreTest,
    ::testing::Values(
        ItemCase{"NamedFiles",
                 R"({"1001":{"files":["public_html","notes.txt"]}})",
                 {{"/home/alice/public_html/index.html", "backup index"},
                  {"/home/alice/notes.txt", "notes"}},
                 {"/home/alice/blog", "/home/alice/mail", "/home/alice/etc"},
                 {"restore_files"}},
        ItemCase{"EveryFileButMail",
                 R"({"1001":{"files":[]}})",
                 {{"/home/alice/public_html/index.html", "backup index"},
                  {"/home/alice/blog/b.html", "blog"},
                  {"/home/alice/etc/alice.test/info/filter", "filter rules"}},
                 {"/home/alice/mail"},
                 {"restore_files"}},
        ItemCase{"MailWhenNamed",
                 R"({"1001":{"files":["mail"]}})",
                 {{"/home/alice/mail/alice.test/info/cur/1.backup:2,S", "info mail"}},
                 {"/home/alice/public_html"},
                 {"restore_files"}},
        ItemCase{"OneSubDomain",
                 R"({"1001":{"domains":["blog.alice.test"]}})",
                 {{"/home/alice/blog/b.html", "blog"}},
                 {"/home/alice/public_html", "/home/alice/shop.test", "/home/alice/notes.txt"},
                 {"restore_domains"}},
        ItemCase{"TheMainDomainWithoutItsSubDomains",
                 R"({"1001":{"domains":["alice.test"]}})",
                 {{"/home/alice/public_html/index.html", "backup index"}},
                 {"/home/alice/blog", "/home/alice/shop.test", "/home/alice/notes.txt"},
                 {"restore_domains"}},
        // The addon domain shares its document root with the sub-domain that serves it, which
        // is left out: the selected domain's files still come back.
        ItemCase{"TheMainDomainAndAnAddonDomain",
                 R"({"1001":{"domains":["alice.test","shop.test"]}})",
                 {{"/home/alice/public_html/index.html", "backup index"},
                  {"/home/alice/shop.test/index.html", "shop"}},
                 {"/home/alice/blog", "/home/alice/notes.txt"},
                 {"restore_domains"}},
        ItemCase{"AnAddonDomain",
                 R"({"1001":{"domains":["shop.test"]}})",
                 {{"/home/alice/shop.test/index.html", "shop"}},
                 {"/home/alice/public_html", "/home/alice/blog"},
                 {"restore_domains"}},
        ItemCase{"OneFilterAndOneDomainsForwarders",
                 R"({"1001":{"filters":["info@alice.test"],"forwarders":["alice.test"]}})",
                 {{"/home/alice/etc/alice.test/info/filter", "filter rules"},
                  {"/home/alice/etc/alice.test/info/filter.yaml", "yaml rules"},
                  {"/etc/valiases/alice.test", "info: alice@elsewhere.test\n"},
                  {"/etc/vdomainaliases/alice.test", ""}},
                 {"/etc/valiases/blog.alice.test", "/home/alice/notes.txt",
                  "/home/alice/etc/alice.test/shadow"},
                 {"restore_filters", "restore_mail_forwarders"}},
        ItemCase{"EveryForwarderButTheAddonDomains",
                 R"({"1001":{"forwarders":[]}})",
                 {{"/etc/valiases/alice.test", "info: alice@elsewhere.test\n"},
                  {"/etc/valiases/blog.alice.test", "blog: alice\n"}},
                 {"/etc/valiases/shop.test"},
                 {"restore_mail_forwarders"}},
        ItemCase{"AFileOfNoAccount",
                 R"({"0":{"files":["/srv/shared/data.txt"]}})",
                 {{"/srv/shared/data.txt", "no account's file"}},
                 {"/home/alice/public_html"},
                 {"restore_files"}},
        // An empty selection copies nothing (never the whole backup onto the host's root); the
        // entry's database step still runs.
        ItemCase{"NoFileOfNoAccountFromAnEmptyList",
                 R"({"0":{"files":[],"databases":[]}})",
                 {},
                 {"/srv/shared", "/home/alice/public_html"},
                 {"restore_databases"}}),
    [](const ::testing::TestParamInfo<ItemCase>& info) { return info.param.name; });

// A request of nothing, {} or null, reads the backup's metadata and asks no database server
// anything, neither the panel for its credentials nor a server program.
TEST_F(CpanelRestoreE2eTest, ARequestOfNothingDoesNoDatabaseWork) {
  for (const char* request : {"{}", "null", "e30="}) {
    SCOPED_TRACE(request);
    stdfs::remove(events_);
    stdfs::remove(log_);
    ASSERT_EQ(run_.Plain(request), 0) << ReadText(log_);
    EXPECT_THAT(ReadText(log_), HasSubstr("Restore successful"));
    EXPECT_EQ(ReadText(log_).find("Failed to base64 decode"), std::string::npos);
    EXPECT_THAT(EventSummaries(events_),
                ElementsAre("restore started", "read_metadata started", "read_metadata completed",
                            "restore completed"));
  }
  EXPECT_THAT(Calls("whmapi1"), Not(Contains(HasSubstr("remote_mysql_read_profiles"))));
  ExpectNothingLeft();
}

TEST_F(CpanelRestoreE2eTest, MailboxesAreCreatedFromTheBackupsHashOrImportedWhenTheyExist) {
  ASSERT_EQ(run_(R"({"1001":{"mailboxes":["info@alice.test","sales@shop.test",)"
                 R"("locked@alice.test","alice"]}})"),
            0)
      << ReadText(log_);
  // The host lacks info and locked: they are made with the backup's hash (without "*LOCKED*")
  // and quota in MiB; sales exists, and its shadow (a link to /etc/shadow) is never read.
  EXPECT_THAT(
      Calls("uapi"),
      ElementsAre(
          std::string("--user=alice Email add_pop email=info domain=alice.test password_hash=") +
              e2e::kInfoHash + " quota=2000 --output=json",
          std::string("--user=alice Email add_pop email=locked domain=alice.test password_hash=") +
              e2e::kLockedHash + " quota=0 --output=json"));
  // Each mailbox is imported from its own maildir in the backup into its place on the host.
  std::vector<std::string> imports;
  for (const std::string& call : Calls("doveadm")) {
    if (call.starts_with("import ")) imports.push_back(call);
  }
  ASSERT_EQ(imports.size(), 4u) << ::testing::PrintToString(Calls("doveadm"));
  for (const std::string& dir : {std::string("/home/alice/mail/alice.test/info"),
                                 std::string("/home/alice/mail/shop.test/sales"),
                                 std::string("/home/alice/mail/alice.test/locked")}) {
    EXPECT_THAT(Calls("doveadm"), Contains(HasSubstr(mount_ + dir)));
    EXPECT_THAT(Calls("doveadm"), Contains(HasSubstr(":" + dir)));
  }
  EXPECT_THAT(Calls("generate_maildirsize"), Contains("--confirm alice"));
  EXPECT_THAT(EventSummaries(events_), ElementsAreArray(SuccessfulRun({"restore_mailboxes"})));
  ExpectNothingLeft();
}

// The host gives alice other ids than the backup: the copies are handed to the host's ids, and
// the access logs come back with the account's link to them.
class OwnerMappingE2eTest : public CpanelRestoreE2eTest {
 protected:
  unsigned HostUid() const override { return 2001; }
  unsigned HostGid() const override { return 2002; }
};

TEST_F(OwnerMappingE2eTest, FilesTakeTheHostsIdsAndTheAccessLogsAreLinked) {
  stdfs::create_directories("/home/alice/access-logs");  // an empty directory gives way
  ASSERT_EQ(run_(R"({"1001":{"files":["public_html"]}})"), 0) << ReadText(log_);
  EXPECT_EQ(ReadText("/home/alice/public_html/index.html"), "backup index");
  EXPECT_EQ(Owner("/home/alice/public_html/index.html"), std::make_pair(2001u, 2002u));
  EXPECT_EQ(Owner("/home/alice/public_html"), std::make_pair(2001u, 2002u));
  const std::string logs = "/etc/apache2/logs/domlogs/alice";
  EXPECT_EQ(ReadText(logs + "/alice.test"), "GET / 200\n");
  EXPECT_EQ(Owner(logs + "/alice.test"), std::make_pair(2001u, 2002u));
  EXPECT_EQ(stdfs::read_symlink("/home/alice/access-logs"), logs);
  EXPECT_EQ(Owner("/home/alice/access-logs"), std::make_pair(2001u, 2002u));
  EXPECT_THAT(EventSummaries(events_), ElementsAreArray(SuccessfulRun({"restore_files"})));
  ExpectNothingLeft();
}

// A whole account: the panel packs it inside the backup and unpacks it on the host, and the
// later steps bring back what the package leaves to them; the host's suspension is kept.
TEST_F(CpanelRestoreE2eTest, AWholeAccountComesBackAndKeepsTheHostsSuspension) {
  ASSERT_EQ(sandbox_.PlaceInRoot(mount_), "");
  const std::vector<std::string> steps = {"restore_account", "restore_files",
                                          "restore_filters", "restore_mail_forwarders",
                                          "restore_domains", "restore_mailboxes"};
  ASSERT_EQ(run_(R"({"1001":{}})"), 0) << ReadText(log_);
  ASSERT_EQ(Calls("pkgacct").size(), 1u);
  EXPECT_THAT(Calls("pkgacct")[0], HasSubstr("--skipdnszones --skipacctdb --skiphomedir alice "));
  ASSERT_EQ(Calls("restorepkg").size(), 1u);
  EXPECT_THAT(Calls("restorepkg")[0],
              HasSubstr("--allow_reseller --disable=OldHomedirs --skipaccount "));
  EXPECT_THAT(Calls("restorepkg")[0], HasSubstr("/cpmove-alice.tar.gz"));
  EXPECT_THAT(Calls("unsuspendacct"), ElementsAre("alice"));
  EXPECT_THAT(Calls("suspendacct"), IsEmpty());
  EXPECT_EQ(ReadText("/home/alice/public_html/index.html"), "backup index");
  EXPECT_EQ(ReadText("/home/alice/shop.test/index.html"), "shop");
  EXPECT_EQ(ReadText("/home/alice/etc/alice.test/info/filter"), "filter rules");
  EXPECT_EQ(ReadText("/etc/valiases/blog.alice.test"), "blog: alice\n");
  EXPECT_FALSE(stdfs::exists("/home/alice/mail/cur/1.backup:2,S"));  // imported, not copied
  EXPECT_THAT(Calls("uapi"), Contains(HasSubstr("add_pop email=info domain=alice.test")));
  EXPECT_THAT(EventSummaries(events_), ElementsAreArray(SuccessfulRun(steps)));
  ExpectNothingLeft();

  // Suspended on the host before: suspended again, with the host's own reason.
  WriteText("/var/cpanel/suspended/alice", "unpaid");
  ASSERT_EQ(run_(R"({"1001":{}})"), 0) << ReadText(log_);
  EXPECT_THAT(Calls("suspendacct"), ElementsAre("--force alice"));
  EXPECT_EQ(ReadText("/var/cpanel/suspended/alice"), "unpaid");
  EXPECT_THAT(ReadText(log_), Not(HasSubstr("Error while suspending account"))) << ReadText(log_);
  ExpectNothingLeft();
}

// A run killed while suspendacct puts the account back into suspension, before or after the
// tool wrote its own reason, then a boot that empties the temporary directory: the next run finds
// the host's suspension file where the killed one set it aside, suspends the account again and
// keeps the host's reason.
TEST_F(CpanelRestoreE2eTest, AKillDuringTheSuspensionKeepsTheHostsSuspension) {
  ASSERT_EQ(sandbox_.PlaceInRoot(mount_), "");
  const json suspend = replies_["suspendacct *"];
  for (const bool wrote : {false, true}) {
    SCOPED_TRACE(wrote ? "after suspendacct wrote its reason" : "before suspendacct wrote");
    WriteText("/var/cpanel/suspended/alice", "unpaid");
    json hanging = suspend;
    hanging["sleep_ms"] = 60'000;
    if (!wrote) hanging.erase("effects");
    replies_["suspendacct *"] = hanging;
    SetReplies();
    const std::size_t suspensions = Calls("suspendacct").size();
    const pid_t agent = run_.Start(R"({"1001":{}})");
    ASSERT_GT(agent, 0);
    bool reached = false;
    for (int i = 0; i < 6000 && !reached; ++i) {
      reached = Calls("suspendacct").size() > suspensions &&
                (!wrote || ReadText("/var/cpanel/suspended/alice") == "by suspendacct");
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::kill(-agent, SIGKILL), 0);
    EXPECT_EQ(e2e::WaitExit(agent, std::chrono::seconds(30)), 128 + SIGKILL);
    ASSERT_TRUE(reached) << ReadText(log_);
    stdfs::remove_all(run_.tmp_path + "/Velmora");

    replies_["suspendacct *"] = suspend;
    SetReplies();
    const std::size_t unsuspensions = Calls("unsuspendacct").size();
    stdfs::remove(log_);
    ASSERT_EQ(run_(R"({"1001":{}})"), 0) << ReadText(log_);
    EXPECT_EQ(Calls("unsuspendacct").size(), unsuspensions);
    EXPECT_EQ(Calls("suspendacct").size(), suspensions + 2);
    EXPECT_EQ(ReadText("/var/cpanel/suspended/alice"), "unpaid");
    EXPECT_THAT(ReadText(log_), HasSubstr("Put back the suspension file of alice"));
    ExpectNothingLeft();
  }
}

// A suspension file that an earlier version set aside in the working area's root, where it kept
// them, comes back, and the account is suspended again with the host's reason.
TEST_F(CpanelRestoreE2eTest, ASuspensionAnEarlierVersionSetAsideComesBack) {
  ASSERT_EQ(sandbox_.PlaceInRoot(mount_), "");
  const std::string kept = run_.tmp_path + "/Velmora/suspended";
  stdfs::create_directories(kept);
  stdfs::permissions(run_.tmp_path + "/Velmora", stdfs::perms::owner_all);
  stdfs::permissions(kept, stdfs::perms::owner_all);
  WriteText(kept + "/alice", "unpaid");
  stdfs::create_directories("/var/cpanel/suspended");
  ASSERT_EQ(run_(R"({"1001":{}})"), 0) << ReadText(log_);
  EXPECT_EQ(ReadText("/var/cpanel/suspended/alice"), "unpaid");
  EXPECT_FALSE(stdfs::exists(kept + "/alice"));
  EXPECT_THAT(ReadText(log_), HasSubstr("Put back the suspension file of alice"));
  EXPECT_THAT(Calls("unsuspendacct"), IsEmpty());
  ExpectNothingLeft();
}

// What would stop a run half-way stops it before its first change, with the same words: a
// database the request restores (here the whole account's, or all of them by an empty list)
// whose name has no file name refuses the run before the account's package, the copies or the
// panel's delete and create of any database.
TEST_F(CpanelRestoreE2eTest, ADatabaseNameWithoutAFileNameRefusesTheRunWhole) {
  ASSERT_EQ(sandbox_.PlaceInRoot(mount_), "");
  ASSERT_EQ(
      e2e::WriteMetadataArchive(mount_ + "/home/metadata.json",
                                agent::cpanel::MarshalMeta(e2e::CpanelMeta(
                                    {{"mysql", "alice_shop"}, {"mysql", "web1_ünïcødé_数据库"}}))),
      "");
  for (const char* request :
       {R"({"1001":{}})", R"({"1001":{"files":["notes.txt"],"databases":[]}})",
        R"({"1001":{"databases":["web1_ünïcødé_数据库"]}})"}) {
    SCOPED_TRACE(request);
    stdfs::remove(events_);
    ASSERT_EQ(run_(request), 1) << ReadText(log_);
    EXPECT_THAT(ReadText(log_), HasSubstr(R"(parameter validation failed: database name )"
                                          R"(\"web1_ünïcødé_数据库\" has no file name)"));
    EXPECT_THAT(Calls("pkgacct"), IsEmpty());
    EXPECT_THAT(Calls("restorepkg"), IsEmpty());
    EXPECT_THAT(Calls("uapi"), IsEmpty());  // the panel's delete and create of each database
    EXPECT_FALSE(stdfs::exists("/home/alice/notes.txt"));
    EXPECT_FALSE(stdfs::exists("/home/alice/public_html"));
    EXPECT_THAT(EventSummaries(events_),
                ElementsAre("restore started", "read_metadata started", "read_metadata completed",
                            "restore failed 5001001000"));
    ExpectNothingLeft();
  }
}

// An argument of the wrong form (a setting, the request) stops the run before any tool runs: the
// handles' look at each server's configuration ("mysqld --verbose --help", here a stand-in that
// journals it) included.
class ArgumentCheckTest : public CpanelRestoreE2eTest {
 protected:
  ArgumentCheckTest() { tools_ += " mysqld mariadbd"; }
};

TEST_F(ArgumentCheckTest, ABadArgumentStopsTheRunBeforeAnyTool) {
  struct Case {
    const char* request;
    const char* flags;
    const char* message;
  };
  const Case cases[] = {
      {"{}", "--starting-mode some", R"(invalid db starting mode \"some\")"},
      {"{}", "--innodb-force-recovery-level 9", "invalid innodb force recovery level 9"},
      {"", "", "unmarshal failed: invalid JSON: "},
      {R"({"1001":{"files":["../etc"]}})", "", "wrong format of the 'files' received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " " + c.flags);
    ASSERT_EQ(run_(c.request, c.flags), 1) << ReadText(log_);
    EXPECT_THAT(ReadText(log_), HasSubstr(c.message));
    EXPECT_THAT(sandbox_.Journal(), IsEmpty());
    EXPECT_THAT(EventSummaries(events_), IsEmpty());
  }
}

// The failures of a run: each ends it with its message, its step's failed event and the failed
// run event (exit status 1), before the backup's server is stopped, and leaves nothing behind.
class RestoreFailureTest;
struct FailureCase {
  const char* name;
  const char* request;
  std::function<void(RestoreFailureTest&)> arrange;
  const char* message;
  const char* failed_event;  // "" when no step event fails
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RestoreFailureTest : public CpanelRestoreE2eTest,
                           public ::testing::WithParamInterface<FailureCase> {
 public:
  void Reply(const std::string& call, const json& reply) {
    replies_[call] = reply;
    SetReplies();
  }
  void MetaWithDatabases(const std::vector<agent::cpanel::DBInfo>& dbs,
                         const std::vector<agent::cpanel::DBInfo>& unmapped) {
    agent::cpanel::Meta meta = e2e::CpanelMeta(dbs);
    meta.UnmappedDBs = unmapped;
    ASSERT_EQ(
        e2e::WriteMetadataArchive(mount_ + "/home/metadata.json", agent::cpanel::MarshalMeta(meta)),
        "");
  }
  const std::string& Mount() const { return mount_; }
  std::string Tmp(const std::string& rel) const { return tmp_ / rel; }
  PanelSandbox& Sandbox() { return sandbox_; }
};

TEST_P(RestoreFailureTest, EndsTheRunWithItsEvent) {
  const FailureCase& c = GetParam();
  c.arrange(*this);
  ASSERT_EQ(run_(c.request, "--socket-ready-timeout 5 --barrier-timeout 5"), 1) << ReadText(log_);
  EXPECT_THAT(ReadText(log_), HasSubstr(c.message));
  const auto events = EventSummaries(events_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "restore failed 5001001000");
  if (*c.failed_event != '\0') {
    EXPECT_THAT(events, Contains(c.failed_event));
  }
  EXPECT_THAT(events, Not(Contains(HasSubstr("stop_database_server"))));
  ExpectNothingLeft();
}

const agent::cpanel::DBInfo kShopDb{"mysql", "alice_shop"};

INSTANTIATE_TEST_SUITE_P(
    Failures, RestoreFailureTest,
    ::testing::Values(
        FailureCase{"Metadata", "{}",
                    [](RestoreFailureTest& f) { stdfs::remove(f.Mount() + "/home/metadata.json"); },
                    "loadMetaFileFromArchive(", "read_metadata failed 5001001001"},
        FailureCase{
            "Validation", R"({"1001":{"domains":["other.test"]}})", [](RestoreFailureTest&) {},
            "parameter validation failed: other.test domain not found in account alice", ""},
        FailureCase{"MetadataKeyTwice", "{}",
                    [](RestoreFailureTest& f) {
                      // As the request readers do: one of the two would be dropped unseen.
                      const std::string meta = agent::cpanel::MarshalMeta(e2e::CpanelMeta());
                      ASSERT_EQ(e2e::WriteMetadataArchive(f.Mount() + "/home/metadata.json",
                                                          "{\"timestamp\":1," + meta.substr(1)),
                                "");
                    },
                    R"(invalid JSON: duplicate key \"timestamp\")",
                    "read_metadata failed 5001001001"},
        FailureCase{"WorkArea", "{}",
                    [](RestoreFailureTest& f) {
                      stdfs::remove(f.Mount() + "/proc");
                      WriteText(f.Mount() + "/proc", "not a directory");
                    },
                    "setupRestore failed: ", ""},
        FailureCase{"HostAccounts", "{}",
                    [](RestoreFailureTest& f) {
                      f.Reply("whmapi1 listaccts --output=json", {{"exit", 1}, {"stderr", "down"}});
                    },
                    "whmapi1", ""},
        FailureCase{
            "FilesOfNoAccount", R"({"0":{"files":["/srv/shared/data.txt"]}})",
            [](RestoreFailureTest&) { ReadOnly("/srv/shared"); },
            "unmapped file rec failure: RecoverFiles failed: ", "restore_files failed 5001001003"},
        FailureCase{"DatabasesOfNoAccount", R"({"0":{"databases":["orphan"]}})",
                    [](RestoreFailureTest& f) {
                      f.MetaWithDatabases({}, {{"mysql", "orphan"}});
                    },
                    "recoverUnmappedDatabases failed: ", "restore_databases failed 5001001007"},
        FailureCase{"Account", R"({"1001":{}})",
                    [](RestoreFailureTest& f) {
                      ASSERT_EQ(f.Sandbox().PlaceInRoot(f.Mount()), "");
                      f.Reply("pkgacct *", {{"exit", 3}, {"stdout", "cannot pack"}});
                    },
                    "recoverAccount failed: ", "restore_account failed 5001001002"},
        FailureCase{"OwnerMapping", R"({"1001":{"files":["notes.txt"]}})",
                    [](RestoreFailureTest& f) {
                      WriteText(f.Tmp("passwd"), "root:x:0:0::/root:/bin/bash\n");
                      ASSERT_EQ(::mount(f.Tmp("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND,
                                        nullptr),
                                0);
                    },
                    "unknown user alice", ""},
        FailureCase{"Files", R"({"1001":{"files":["notes.txt"]}})",
                    [](RestoreFailureTest&) { ReadOnly("/home/alice"); },
                    "file recovery of alice failed: RecoverFiles failed: ",
                    "restore_files failed 5001001003"},
        FailureCase{"Filters", R"({"1001":{"filters":[]}})",
                    [](RestoreFailureTest&) { ReadOnly("/home/alice/etc"); },
                    "recoverFilters failed: ", "restore_filters failed 5001001004"},
        FailureCase{"Forwarders", R"({"1001":{"forwarders":["alice.test"]}})",
                    [](RestoreFailureTest&) { ReadOnly("/etc/valiases"); },
                    "recoverForwarders failed: ", "restore_mail_forwarders failed 5001001005"},
        FailureCase{"Domains", R"({"1001":{"domains":["alice.test"]}})",
                    [](RestoreFailureTest& f) {
                      f.Reply("uapi --user=alice DomainInfo list_domains --output=json",
                              {{"exit", 1}, {"stderr", "no such user"}});
                    },
                    "recoverDomains failed with listDomains(alice) failed: ",
                    "restore_domains failed 5001001006"},
        FailureCase{"Mailboxes", R"({"1001":{"mailboxes":["sales@shop.test"]}})",
                    [](RestoreFailureTest& f) {
                      f.Reply("whmapi1 list_pops_for user=alice --output=json",
                              JsonReply(WhmOk({{"pops", json::array()}})));
                    },
                    "recoverMailboxes failed: getEmailAccountPasswdHash(sales@shop.test) failed: "
                    "srcFilePath evaluates to /etc/shadow",
                    "restore_mailboxes failed 5001001008"},
        FailureCase{"AccountDatabases", R"({"1001":{"databases":["alice_shop"]}})",
                    [](RestoreFailureTest& f) { f.MetaWithDatabases({kShopDb}, {}); },
                    "recoverDatabasesPhaseOne failed: ", "restore_databases failed 5001001007"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The account restored under a new name, its database with it (from the backup's own data
// directory into a real host server): the database comes back under the new name and the
// request's suffix, and its user, under the new prefix, logs in with its backup password (the
// placeholder no longer works) and holds its grants on that database.
constexpr char kWpPassword[] = "wp-Secret1";
constexpr char kPlaceholder[] = "filler!Key77x";

const std::vector<std::string> kShopSql = {
    "CREATE DATABASE alice_shop",
    "CREATE TABLE alice_shop.orders (id INT PRIMARY KEY) ENGINE=InnoDB",
    "INSERT INTO alice_shop.orders SELECT seq FROM alice_shop.seq_1_to_250",
    "CREATE USER 'alice_wp'@'localhost' IDENTIFIED BY 'wp-Secret1'",
    "GRANT SELECT, INSERT ON `alice\\_shop`.* TO 'alice_wp'@'localhost'",
};

struct RenameCase {
  const char* name;
  const char* request;
  const char* database;  // on the host
  bool suspended;        // the new account, on the host before the restore
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

class RenamedAccountTest : public CpanelRestoreE2eTest,
                           public ::testing::WithParamInterface<RenameCase> {
 protected:
  void SetUp() override {
    // The backup's data directory and the host's server are made with the machine's own users,
    // before the panel's stand-ins replace them.
    namespace dbt = agent::dbserver::testing;
    ASSERT_EQ(dbt::BackupRoot::EnterPrivateMountNamespace(), "");
    root_ = std::make_unique<dbt::BackupRoot>();
    ASSERT_TRUE(root_->ok());
    const agent::base::Error filled =
        dbt::FillBackupDataDir(*root_, dbt::ServerEnd::kClean, BackupSql());
    ASSERT_FALSE(filled) << filled.Message();
    auto host = agent::core::testing::MariadbTestServer::Start();
    ASSERT_TRUE(host.ok()) << host.error().Message();
    host_db_ = std::move(*host);
    std::string mysql_user;
    std::istringstream users(ReadText("/etc/passwd"));
    for (std::string line; std::getline(users, line);) {
      if (line.starts_with("mysql:")) mysql_user = line + "\n";
    }

    CpanelRestoreE2eTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(e2e::WriteCpanelBackup(root_->path(), e2e::CpanelMeta({kShopDb})), "");
    ASSERT_EQ(sandbox_.PlaceInRoot(root_->path()), "");
    stdfs::remove("/etc/mysql/my.cnf");
    WriteText("/etc/mysql/my.cnf", "[client-server]\nsocket=" + host_db_->SocketPath() +
                                       "\n[mysqld]\ndatadir=" + host_db_->DataDir() +
                                       "\n[client]\nuser=root\n");
    // The host knows the new account (restorepkg would have made it) and the private server's
    // user.
    WriteText("/etc/passwd",
              ReadText("/etc/passwd") + mysql_user + "bob:x:2001:2001::/home/bob:/bin/bash\n");
    WriteText("/etc/group", ReadText("/etc/group") + "bob:x:2001:\n");
    stdfs::create_directories("/home/bob");
    ASSERT_EQ(::chown("/home/bob", 2001, 2001), 0);

    const std::string database = GetParam().database;
    const auto sql = [](const std::string& statement) {
      json reply = UapiOk();
      reply["effects"] = {{{"sql", statement}}};
      return reply;
    };
    const std::string uapi = "uapi --output=json --user=bob Mysql ";
    replies_["uapi --user=bob DomainInfo list_domains --output=json"] = ListDomainsReply();
    replies_["whmapi1 list_pops_for user=bob --output=json"] =
        JsonReply(WhmOk({{"pops", {"sales@shop.test"}}}));
    replies_["whmapi1 accountsummary user=bob --output=json"] =
        JsonReply(WhmOk({{"acct", {{{"user", "bob"}, {"mailbox_format", "maildir"}}}}}));
    replies_["dbindex"] = json::object();
    replies_[uapi + "delete_database name=" + database] =
        sql("DROP DATABASE IF EXISTS " + database);
    replies_[uapi + "create_database name=" + database] = sql("CREATE DATABASE " + database);
    // The panel makes the user with the placeholder; its grants come from the backup alone.
    // The run picks a random placeholder; the stand-in makes the user with one of its own.
    replies_[uapi + "create_user name=bob_wp password=*"] =
        sql(std::string("CREATE USER 'bob_wp'@'localhost' IDENTIFIED BY '") + kPlaceholder + "'");
    sandbox_.SetState(
        {{"sql_client", {"mariadb", "--socket=" + host_db_->SocketPath(), "--user=root"}},
         {"replies", replies_}});
  }

  // The stand-ins placed in the backup go before the backup, which is removed with all below it.
  void TearDown() override {
    if (root_ == nullptr) return;
    for (const std::string& dir :
         {std::string("/usr/local"), std::string("/usr/sbin"), sandbox_.Dir()}) {
      ::umount2(root_->Join(dir).c_str(), MNT_DETACH);
    }
    root_.reset();
  }

  // What the backup's server holds.
  virtual std::vector<std::string> BackupSql() const { return kShopSql; }

  std::vector<std::string> RowsAs(const std::string& user, const std::string& password,
                                  const std::string& sql) {
    return e2e::RowsAs(host_db_->SocketPath(), user, password, sql);
  }

  std::unique_ptr<agent::dbserver::testing::BackupRoot> root_;
  std::unique_ptr<agent::core::testing::MariadbTestServer> host_db_;
};

TEST_P(RenamedAccountTest, TheDatabasesUserLogsInUnderTheNewNameWithItsBackupPassword) {
  const RenameCase& c = GetParam();
  const std::string database = c.database;
  // The backup's name belongs to another account on the host, suspended there: the restore
  // leaves it as it is and keeps or lifts the suspension of the account it restores into.
  WriteText("/var/cpanel/suspended/alice", "unpaid");
  if (c.suspended) WriteText("/var/cpanel/suspended/bob", "abuse");
  e2e::RestoreRun run{QUILL_AGENT_PATH, root_->path(), tmp_ / "host-tmp", events_, log_};
  ASSERT_EQ(run(c.request), 0) << ReadText(log_);
  EXPECT_THAT(Calls("restorepkg"), ElementsAre(HasSubstr("--newuser=bob")));
  EXPECT_THAT(Calls("restorepkg"), ElementsAre(Not(HasSubstr("--skipaccount"))));
  EXPECT_EQ(ReadText("/var/cpanel/suspended/alice"), "unpaid");
  if (c.suspended) {
    EXPECT_THAT(Calls("suspendacct"), ElementsAre("--force bob"));
    EXPECT_THAT(Calls("unsuspendacct"), IsEmpty());
    EXPECT_EQ(ReadText("/var/cpanel/suspended/bob"), "abuse");
  } else {
    EXPECT_THAT(Calls("unsuspendacct"), ElementsAre("bob"));
    EXPECT_THAT(Calls("suspendacct"), IsEmpty());
  }
  EXPECT_THAT(
      RowsAs("bob_wp", kWpPassword, "SELECT COUNT(*), SUM(id) FROM " + database + ".orders"),
      ElementsAre("250|31375"));
  EXPECT_THAT(RowsAs("bob_wp", kWpPassword, "SHOW GRANTS"),
              Contains(HasSubstr("GRANT SELECT, INSERT ON `" +
                                 agent::cpanel::EscapeDatabaseName(database) + "`.*")));
  EXPECT_THAT(RowsAs("bob_wp", kPlaceholder, "SELECT 1"), IsEmpty());
  // The old name is not made on the host.
  EXPECT_THAT(RowsAs("root", "", "SELECT User FROM mysql.user WHERE User LIKE 'alice%'"),
              IsEmpty());
  EXPECT_THAT(EventSummaries(events_), Contains("restore_databases completed"));
  const std::vector<std::string> hash = RowsAs("root", "", "SELECT PASSWORD('wp-Secret1')");
  ASSERT_EQ(hash.size(), 1u);
  for (const std::string& secret : {std::string(kWpPassword), std::string(kPlaceholder), hash[0]}) {
    EXPECT_THAT(ReadText(log_), Not(HasSubstr(secret)));
    EXPECT_THAT(ReadText(events_), Not(HasSubstr(secret)));
  }
  EXPECT_THAT(run.SharedLeft(), IsEmpty());
  const std::string root = root_->path();
  EXPECT_THAT(e2e::MountsBelow(root, {root + "/usr", root + "/usr/local", root + "/usr/sbin",
                                      root + sandbox_.Dir()}),
              IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Renames, RenamedAccountTest,
    ::testing::Values(RenameCase{"NewName", R"({"1001":{"new_username":"bob"}})", "bob_shop",
                                 false},
                      RenameCase{"NewNameAndSuffixSuspended",
                                 R"({"1001":{"new_username":"bob","database_suffix":"_old"}})",
                                 "bob_shop_old", true}),
    [](const ::testing::TestParamInfo<RenameCase>& info) { return info.param.name; });

// A users dump the host cannot load (the backup's grant table has a column the host's lacks):
// the host's grant tables go back to what they held before the restore made, changed or deleted
// any user, and the server reads them again.
class UsersLoadFailureTest : public RenamedAccountTest {
 protected:
  std::vector<std::string> BackupSql() const override {
    std::vector<std::string> sql = kShopSql;
    sql.push_back("ALTER TABLE mysql.db ADD COLUMN Extra_priv enum('N','Y') NOT NULL DEFAULT 'N'");
    return sql;
  }

  std::vector<std::string> GrantRows() {
    std::vector<std::string> rows =
        RowsAs("root", "", "SELECT CONCAT_WS(' ', User, Host, Priv) FROM mysql.global_priv");
    for (const std::string& row :
         RowsAs("root", "", "SELECT CONCAT_WS(' ', User, Host, Db, Select_priv) FROM mysql.db")) {
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_P(UsersLoadFailureTest, PutsTheHostsUsersBack) {
  auto pool = agent::core::NewDBConnection("root", "", "", "", host_db_->SocketPath());
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  // A user of the host database, which the restore deletes before the load, and one of another.
  for (const char* sql : {"CREATE USER 'bob_keep'@'localhost' IDENTIFIED BY 'keep-Pass1'",
                          "GRANT SELECT ON `bob\\_shop`.* TO 'bob_keep'@'localhost'",
                          "CREATE USER 'carol_x'@'localhost' IDENTIFIED BY 'carol-Pass1'"}) {
    auto done = (*pool)->Exec(nullptr, sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
  }
  (void)(*pool)->Close();
  const std::vector<std::string> before = GrantRows();
  ASSERT_THAT(before, Contains(HasSubstr("bob_keep localhost bob\\_shop Y")));

  e2e::RestoreRun run{QUILL_AGENT_PATH, root_->path(), tmp_ / "host-tmp", events_, log_};
  ASSERT_EQ(run(GetParam().request), 1) << ReadText(log_);
  EXPECT_THAT(ReadText(log_),
              HasSubstr("recoverDatabasesPhaseOne failed: load of the users dump failed: "));
  EXPECT_THAT(EventSummaries(events_), Contains("restore_databases failed 5001001007"));
  EXPECT_EQ(GrantRows(), before);
  EXPECT_THAT(RowsAs("bob_keep", "keep-Pass1", "SELECT 1"), ElementsAre("1"));
  EXPECT_THAT(RowsAs("carol_x", "carol-Pass1", "SELECT 1"), ElementsAre("1"));
  EXPECT_THAT(RowsAs("bob_wp", kWpPassword, "SELECT 1"), IsEmpty());
  EXPECT_THAT(RowsAs("bob_wp", kPlaceholder, "SELECT 1"), IsEmpty());
  for (const std::string& secret : {std::string(kWpPassword), std::string(kPlaceholder)}) {
    EXPECT_THAT(ReadText(log_), Not(HasSubstr(secret)));
    EXPECT_THAT(ReadText(events_), Not(HasSubstr(secret)));
  }
  EXPECT_THAT(run.SharedLeft(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(UsersLoad, UsersLoadFailureTest,
                         ::testing::Values(RenameCase{
                             "NewName", R"({"1001":{"new_username":"bob"}})", "bob_shop", false}),
                         [](const ::testing::TestParamInfo<RenameCase>& info) {
                           return info.param.name;
                         });

}  // namespace
