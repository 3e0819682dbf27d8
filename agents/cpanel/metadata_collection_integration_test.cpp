// The whole metadata collection against a private MariaDB server and scripted panel tools in a
// private mount namespace: the archive it writes, its members and the events it records.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/testing/mariadb_suite_test.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/core/metadata/metadata_archive.h"
#include "agents/cpanel/metadata_collection.h"
#include "agents/exec/run.h"
#include "agents/ovra/event_logger.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::cpanel {
namespace {

namespace stdfs = std::filesystem;
using core::testing::MariadbTestServer;
using nlohmann::json;
using panel_testing::JsonReply;
using panel_testing::PanelSandbox;
using panel_testing::WhmOk;

const ovra::VersionInfo kCollectionVersion{"1.2.3", "45", "2026-12-01", "abc123", "main"};

// A file that cannot be opened reads as empty text, so a missing archive or event log shows up as
// a failed comparison or search in the test rather than as an error here.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The content of `member` in the archive at `path`.
std::string Member(const std::string& path, const std::string& member) {
  exec::StringReader archive(ReadText(path));
  exec::StringWriter out;
  EXPECT_FALSE(core::ReadFileFromArchive(archive, member, out));
  return out.str();
}

class MetadataCollectionTest : public core::testing::MariadbSuiteTest<MetadataCollectionTest> {
 public:
  // The three databases cover the cases of the unmapped search: web1_wp is claimed by an account
  // below, orphan_db by none, and the third has a backtick in its name. SQL doubles the backtick
  // inside quotes, so the real name is odd`name.
  static core::testing::MariadbTestServerOptions ServerOptions() {
    core::testing::MariadbTestServerOptions options;
    options.init_sql =
        "CREATE DATABASE web1_wp;\nCREATE DATABASE orphan_db;\nCREATE DATABASE `odd``name`;\n";
    return options;
  }

 protected:
  // PATH is set before the base class runs its own suite set-up, so whatever that starts already
  // inherits the fixed search path.
  static void SetUpTestSuite() {
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    MariadbSuiteTest::SetUpTestSuite();
  }

  void SetUp() override {
    MariadbSuiteTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function. Without this check the code
    // below would go on to use server_ after a failed start.
    if (HasFatalFailure()) return;
    stdfs::create_directories(t_ + "/home/web1/public_html");
    ASSERT_FALSE(fs_.MkdirAll(server_->BaseDir() + "/etc", 0755));
    // The values here come back in the document: datadir is expected as "/data", and user=root
    // makes the expected myCnfPath "/root/.my.cnf".
    ASSERT_FALSE(base::WriteFile(
        fs_, server_->BaseDir() + "/etc/my.cnf",
        "[mysqld]\ndatadir=/data\nsocket=/mysqld.sock\n[client]\nuser=root\n", 0600));
    auto db = core::NewDB(fs_, server_->BaseDir(), nullptr);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    auto events = ovra::NewEventLogger(fs_, "Velmora Quill Agent", &kCollectionVersion, "CPANEL",
                                       "11.118.0.5", t_ + "/events.log");
    ASSERT_TRUE(events.ok()) << events.error().Message();
    config_.Events = std::move(*events);
    config_.Database = db_.get();
    // Despite its name this is the gzip-compressed tar archive; the JSON document is a member
    // inside it that happens to be called metadata.json too.
    config_.MetaOutputFile = t_ + "/metadata.json";
    config_.FSCollectionTimeoutSec = 10;

    PanelSandbox::Options options;
    options.passwd =
        "root:x:0:0:root:/root:/bin/bash\nweb1:x:1001:1001::" + t_ + "/home/web1:/bin/bash\n";
    options.group = "root:x:0:\nweb1:x:1001:\n";
    // Replies are keyed by the full command line, so a change to a tool's arguments in the
    // collector must be made here as well. They describe one account, web1 with uid 1001, that
    // owns one domain and one database and has no mailboxes, which leaves only the main account's
    // entry in its email list.
    const json replies = {
        {"whmapi1 listaccts --output=json",
         JsonReply(WhmOk({{"acct", {{{"user", "web1"}, {"uid", "1001"}, {"owner", "root"}}}}}))},
        {"whmapi1 get_domain_info --output=json",
         JsonReply(WhmOk({{"domains",
                           {{{"domain", "a.example"},
                             {"domain_type", "main"},
                             {"user", "web1"},
                             {"user_owner", "root"},
                             {"docroot", t_ + "/home/web1/public_html"}}}}}))},
        {"whmapi1 list_databases --output=json",
         JsonReply(WhmOk(
             {{"payload", {{{"name", "web1_wp"}, {"engine", "mysql"}, {"cpuser", "web1"}}}}}))},
        {"whmapi1 list_pops_for user=web1 --output=json",
         JsonReply(WhmOk({{"pops", json::array()}}))},
    };
    // Enter reports trouble as text, so an empty string means the sandbox is in place.
    ASSERT_EQ(sandbox_.Enter({{"replies", replies}}, options), "");
  }

  // GoogleTest calls TearDown even when SetUp stopped at a fatal assertion, so the database and
  // the event logger may not exist yet.
  void TearDown() override {
    if (db_) db_->Close();
    if (config_.Events) ovra::CloseEvents(*config_.Events);
  }

  // Declaration order counts: t_ is initialized from tmp_, so tmp_ has to come first.
  base::testing::TempDir tmp_;
  std::string t_ = tmp_.path();
  base::OsFileSystem fs_;
  std::unique_ptr<core::DbConfig> db_;
  FreezeConfig config_;
  PanelSandbox sandbox_;
};

TEST_F(MetadataCollectionTest, WritesTheDocumentAndTheAccountTrees) {
  config_.FSInfoInMeta = 1;
  auto err = Collect(fs_, config_);
  ASSERT_FALSE(err) << err.Message();

  const json doc = json::parse(Member(config_.MetaOutputFile, "metadata.json"));
  EXPECT_EQ(doc["cpanel"]["version"], "11.118.0.5");
  // The document keeps the order in which the server lists its databases, odd`name before
  // orphan_db. The system databases and web1_wp must not appear.
  EXPECT_EQ(doc["unmappedDBs"], json::parse(R"([{"type":"mysql","name":"odd`name"},)"
                                            R"({"type":"mysql","name":"orphan_db"}])"));
  const json& server = doc["dbServers"]["localhost"];
  EXPECT_EQ(server["type"], "mysql");
  EXPECT_EQ(server["dbmsOptions"]["datadir"], "/data");
  EXPECT_EQ(server["dbmsOptions"]["myCnfPath"], "/root/.my.cnf");
  EXPECT_NE(server["dbmsOptions"]["version"].get<std::string>().find("MariaDB"), std::string::npos);
  const json& web1 = doc["accounts"]["1001"];
  EXPECT_EQ(web1["dbs"], json::parse(R"([{"type":"mysql","name":"web1_wp"}])"));
  EXPECT_EQ(web1["emails"], json::parse(R"([{"login":"Main Account","email":"web1","quota":0}])"));
  EXPECT_EQ(web1["homeDir"], t_ + "/home/web1");

  // The account's member lists its home directory one level deep.
  const json tree = json::parse(Member(config_.MetaOutputFile, "web1"));
  EXPECT_EQ(tree["n"], "web1");
  ASSERT_EQ(tree["i"].size(), 1u);
  EXPECT_EQ(tree["i"][0]["n"], "public_html");
  EXPECT_TRUE(tree["i"][0]["i"].is_null());

  // A standard tar tool sees exactly the two members.
  auto listing = exec::RunCommand("tar", {"-tzf", config_.MetaOutputFile});
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  EXPECT_EQ(*listing, "metadata.json\nweb1\n");

  // Both wrapped steps, the accounts and the file trees, must have left their event in the log.
  const std::string events = ReadText(t_ + "/events.log");
  EXPECT_NE(events.find("backup_metadata_accounts"), std::string::npos);
  EXPECT_NE(events.find("backup_metadata_fs"), std::string::npos);
}

// With the switch at 0 the archive is still written, but it has no member for web1 and the event
// log has no file-tree event.
TEST_F(MetadataCollectionTest, WithoutFileTreesTheArchiveHoldsOnlyTheDocument) {
  config_.FSInfoInMeta = 0;
  ASSERT_FALSE(Collect(fs_, config_));
  auto listing = exec::RunCommand("tar", {"-tzf", config_.MetaOutputFile});
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  EXPECT_EQ(*listing, "metadata.json\n");
  EXPECT_EQ(ReadText(t_ + "/events.log").find("backup_metadata_fs"), std::string::npos);
}

TEST_F(MetadataCollectionTest, FailedAccountCollectionLeavesTheOldArchive) {
  base::WriteFile(fs_, config_.MetaOutputFile, "previous", 0600).ok();
  // Taking away every scripted reply makes the account step fail. Collect then returns before the
  // step that writes the archive, so the earlier content must survive, and the event log must hold
  // a failed record.
  sandbox_.SetState({{"replies", json::object()}});
  const auto err = Collect(fs_, config_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("collectUserDBS() failed")) << err.Message();
  EXPECT_EQ(ReadText(config_.MetaOutputFile), "previous");
  EXPECT_NE(ReadText(t_ + "/events.log").find("\"failed\""), std::string::npos);
}

}  // namespace
}  // namespace agent::cpanel
