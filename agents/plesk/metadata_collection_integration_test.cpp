// The whole metadata collection against the XML API stand-in, the `plesk` tool stand-in and a
// real MariaDB: a small panel (admin, reseller and client; sites, subdomains, an orphan
// subdomain, mail accounts, databases, three database servers) compared byte for byte with the
// golden metadata.json.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "agents/base/base_path_file_system.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/db.h"
#include "agents/core/db/testing/mariadb_suite_test.h"
#include "agents/core/freeze/testing/event_summaries.h"
#include "agents/core/metadata/metadata_archive.h"
#include "agents/exec/stream.h"
#include "agents/plesk/metadata_collection.h"
#include "tests/panel/testing/plesk_sandbox.h"

namespace agent::plesk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kKey[] = "collection-key";
// The canned output is keyed by the whole command line. A change to the query's text or spacing,
// even the space that does not follow "c.login,", has to be repeated here.
constexpr char kAdminRows[] =
    "plesk db -Ne SELECT c.id, c.login,c.pname, c.email, c.cr_date, c.guid FROM clients AS c "
    "WHERE c.type = 'admin';";
// The event logger gets the address of this object, so it lives at namespace scope and outlasts
// every fixture.
const ovra::VersionInfo kVersion{"1.0.0", "22", "2026-08-31T09:37:47Z", "c", "master"};

// Pads the number to twelve digits, so Guid(10) ends in 000000000010 and the text keeps the shape
// that Uuid::Parse needs.
std::string Guid(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// Wraps the replies only. The request builders below leave the packet element out, and the keys in
// Replies() have none either.
std::string Packet(const std::string& inner) {
  return "<packet version=\"1.6.9.1\">" + inner + "</packet>";
}

// This and the following builders spell out requests exactly as the client sends them. They are
// used as keys of the replies, so element order and empty elements matter.
std::string WebspacesOf(const std::string& owner) {
  return "<webspace><get><filter><owner-id>" + owner +
         "</owner-id></filter><dataset><hosting/><gen_info/></dataset></get></webspace>";
}
// Asks by parent id and returns the webspace's further sites; Site() below asks by the site's own
// id and serves the webspace's main site.
std::string SitesIn(const std::string& id) {
  return "<site><get><filter><parent-id>" + id +
         "</parent-id></filter><dataset><gen_info/><hosting/></dataset></get></site>";
}
std::string Site(const std::string& id) {
  return "<site><get><filter><id>" + id +
         "</id></filter><dataset><gen_info/><hosting/></dataset></get></site>";
}
std::string Subdomain(const std::string& id) {
  return "<subdomain><get><filter><id>" + id + "</id></filter></get></subdomain>";
}
// One request names one site id, which is why the first test can check the order of the ids from
// the journal.
std::string Mail(const std::string& id) {
  return "<mail><get_info><filter><site-id>" + id +
         "</site-id></filter><mailbox/><mailbox-usage/></get_info></mail>";
}
std::string Databases(const std::string& id) {
  return "<database><get-db><filter><webspace-id>" + id +
         "</webspace-id></filter></get-db></database>";
}

// The id must be numeric text, since std::stoi turns it into the GUID: webspace "3" gets Guid(103)
// and "12" gets Guid(112). Sites start at 300, so the GUIDs of webspaces and sites stay distinct.
std::string WebspaceResult(const std::string& id, const std::string& name,
                           const std::string& properties) {
  return "<result><status>ok</status><id>" + id + "</id><data><gen_info><cr_date>2024-02-0" + id +
         "</cr_date><name>" + name + "</name><ascii-name>" + name + "</ascii-name><guid>" +
         Guid(100 + std::stoi(id)) + "</guid><vendor-guid>" + Guid(200) +
         "</vendor-guid><dns_ip_address>192.0.2.1</dns_ip_address></gen_info><hosting><vrt_hst>" +
         properties + "</vrt_hst></hosting></data></result>";
}
// The value goes in unescaped, so callers pass text that is already valid XML.
std::string Property(const std::string& name, const std::string& value) {
  return "<property><name>" + name + "</name><value>" + value + "</value></property>";
}
// Name and ASCII name are separate parameters so that a test can give them different case and show
// which of the two ends up in the system path.
std::string SiteResult(const std::string& id, const std::string& name, const std::string& ascii,
                       const std::string& properties) {
  return "<result><status>ok</status><id>" + id + "</id><data><gen_info><name>" + name +
         "</name><ascii-name>" + ascii + "</ascii-name><guid>" + Guid(300 + std::stoi(id)) +
         "</guid></gen_info><hosting><vrt_hst>" + properties +
         "</vrt_hst></hosting></data></result>";
}
// Error 1013 is the "not found" answer: here it marks a site as no subdomain, and the collection
// goes on.
std::string NotSubdomain() {
  return Packet(
      "<subdomain><get><result><status>error</status><errcode>1013</errcode><errtext>subdomain "
      "does not exist</errtext></result></get></subdomain>");
}
// The parent is given by name and not by id, which is why the collection matches subdomains to
// site names.
std::string SubdomainOf(const std::string& id, const std::string& parent) {
  return Packet("<subdomain><get><result><status>ok</status><id>" + id + "</id><data><parent>" +
                parent + "</parent><id>" + id +
                "</id><name>x</name></data></result></get>"
                "</subdomain>");
}
// With an empty argument this is a successful answer without accounts, as opposed to an error
// result.
std::string MailNames(const std::string& names) {
  return Packet("<mail><get_info><result><status>ok</status>" + names +
                "</result></get_info></mail>");
}

// The panel: admin (1) with webspace 3 ("admin.test": main site, subdomain blog.admin.test,
// site shop.test, subdomain orphan.other.test of a site elsewhere), reseller 9 without
// webspaces, client 10 of reseller 9 with webspace 12 (no FTP login; site extra.cli.test).
nlohmann::json Replies() {
  // Each reply is an object with a "body"; tests that need another HTTP status add "status" beside
  // it.
  auto reply = [](const std::string& body) { return nlohmann::json{{"body", body}}; };
  nlohmann::json r;
  // The second www_root checks that the scan stops early: the login and the first www_root
  // complete the pair, so "/ignored" is never read.
  r[WebspacesOf("1")] =
      reply(Packet("<webspace><get>" +
                   WebspaceResult("3", "admin.test",
                                  Property("ftp_login", "adminftp") +
                                      Property("www_root", "/var/www/vhosts/admin.test/httpdocs") +
                                      Property("www_root", "/ignored")) +
                   "</get></webspace>"));
  // The mixed-case ASCII name checks the lower-casing: the main site's system path must end in
  // system/admin.test.
  r[Site("3")] = reply(
      Packet("<site><get>" + SiteResult("3", "admin.test", "Admin.Test", "") + "</get></site>"));
  // Site 6 has no www_root, so its document root would be empty; site 5 has an ASCII name in upper
  // case for the system path.
  r[SitesIn("3")] = reply(Packet(
      "<site><get>" +
      SiteResult("4", "blog.admin.test", "blog.admin.test",
                 Property("www_root", "/var/www/vhosts/admin.test/blog")) +
      SiteResult("5", "shop.test", "SHOP.test", Property("www_root", "/var/www/vhosts/shop.test")) +
      SiteResult("6", "orphan.other.test", "orphan.other.test", "") + "</get></site>"));
  // The parent equals the name of webspace 3, so site 4 is nested under the main site and not
  // listed beside it.
  r[Subdomain("4")] = reply(SubdomainOf("4", "admin.test"));
  r[Subdomain("5")] = reply(NotSubdomain());
  // No site of webspace 3 is called other.test, so site 6 is left out of the domains while its id
  // stays in the list for the mail query.
  r[Subdomain("6")] = reply(SubdomainOf("6", "other.test"));
  // The reply carries a password value that must not reach the document. The entities in the
  // description are decoded from XML and then escaped again in the JSON way, and the quota of -1
  // stays text.
  r[Mail("3")] = reply(MailNames(
      "<mailname><id>20</id><name>info</name><mailbox><enabled>true</enabled><quota>-1</quota>"
      "<usage>2048</usage></mailbox><password><value>never-stored</value><type>plain</type>"
      "</password><antivir>inout</antivir><description>Front &amp; back &lt;desk&gt;</description>"
      "</mailname>"));
  r[Mail("4")] = reply(MailNames(""));
  r[Mail("5")] = reply(MailNames(""));
  // Belongs to the orphan subdomain: this account must appear in webspace 3 even though its site
  // does not. Its empty quota and absent description cover fields without content.
  r[Mail("6")] = reply(MailNames(
      "<mailname><id>21</id><name>lost</name><mailbox><enabled>false</enabled><quota></quota>"
      "<usage>0</usage></mailbox><password><type>crypt</type></password></mailname>"));
  r[Databases("3")] = reply(Packet(
      "<database><get-db><result><status>ok</status><id>7</id><name>wp</name><type>mysql</type>"
      "<webspace-id>3</webspace-id><db-server-id>1</db-server-id></result></get-db></database>"));
  // Three cases for CollectDBServers: a healthy local MySQL server, a healthy remote one that gets
  // the same options but is not local, and a PostgreSQL server on localhost whose options stay
  // empty.
  r["<db_server><get><filter/></get></db_server>"] = reply(Packet(
      "<db_server><get>"
      "<result><status>ok</status><id>1</id><data><host>localhost</host><port>3306</port><type>"
      "mysql</type><admin>admin</admin><status>NO_ERROR</status><db_num>1</db_num></data></result>"
      "<result><status>ok</status><id>2</id><data><host>db.remote</host><port>3306</port><type>"
      "mysql</type><admin>root</admin><status>NO_ERROR</status><db_num>0</db_num></data></result>"
      "<result><status>ok</status><id>3</id><data><host>localhost</host><port>5432</port><type>"
      "postgresql</type><admin>postgres</admin><status>NO_ERROR</status><db_num>0</db_num></data>"
      "</result></get></db_server>"));
  // The owner login is empty on purpose: "res" has to come from reseller 9, which works only if
  // resellers are collected before clients.
  r["<customer><get><filter/><dataset><gen_info/></dataset></get></customer>"] = reply(Packet(
      "<customer><get><result><status>ok</status><id>10</id><data><gen_info><cr_date>2024-03-01"
      "</cr_date><pname>Cli Ent</pname><login>cli</login><email>cli@x.test</email><guid>" +
      Guid(10) + "</guid><vendor-guid>" + Guid(9) +
      "</vendor-guid><owner-id>9</owner-id><owner-login></owner-login></gen_info></data></result>"
      "</get></customer>"));
  // The reseller answer spells gen-info and cr-date with hyphens where the customer answer has
  // underscores. It names no owner, so the admin becomes the parent, and the escaped pname checks
  // the way from XML to JSON.
  r["<reseller><get><filter/><dataset><gen-info/></dataset></get></reseller>"] = reply(Packet(
      "<reseller><get><result><status>ok</status><id>9</id><data><gen-info><cr-date>2024-01-01"
      "</cr-date><pname>R&amp;D &lt;Ltd&gt;</pname><login>res</login><email>res@x.test</email>"
      "<guid>" +
      Guid(9) + "</guid></gen-info></data></result></get></reseller>"));
  // An error result with code 1013 means here that the owner has no webspaces, so reseller 9 is
  // collected with an empty map.
  r[WebspacesOf("9")] = reply(
      Packet("<webspace><get><result><status>error</status><errcode>1013</errcode></result></get>"
             "</webspace>"));
  // Has a www_root but no ftp_login, so the main site's document root, home and system user are
  // all written as null.
  r[WebspacesOf("10")] = reply(Packet(
      "<webspace><get>" +
      WebspaceResult("12", "cli.test", Property("www_root", "/var/www/vhosts/cli.test/httpdocs")) +
      "</get></webspace>"));
  r[Site("12")] =
      reply(Packet("<site><get>" + SiteResult("12", "cli.test", "cli.test", "") + "</get></site>"));
  // Site 13 has a www_root of its own, so it gets a document root and a system path while its
  // system user members stay null.
  r[SitesIn("12")] =
      reply(Packet("<site><get>" +
                   SiteResult("13", "extra.cli.test", "extra.cli.test",
                              Property("www_root", "/var/www/vhosts/extra.cli.test")) +
                   "</get></site>"));
  r[Subdomain("13")] = reply(NotSubdomain());
  r[Mail("12")] = reply(MailNames(""));
  r[Mail("13")] = reply(MailNames(""));
  // A successful result without an id or a name stands for "no databases".
  r[Databases("12")] =
      reply(Packet("<database><get-db><result><status>ok</status></result>"
                   "</get-db></database>"));
  return r;
}

// Each test gets its own panel, root directory and client, while the database server comes from
// the suite's base class.
class CollectionTest : public core::testing::MariadbSuiteTest<CollectionTest> {
 public:
  static core::testing::MariadbTestServerOptions ServerOptions() { return {}; }

 protected:
  void SetUp() override {
    MariadbSuiteTest::SetUp();
    // A fatal assertion in the base class ends only that function, so without this check the
    // set-up would go on without a usable server.
    if (HasFatalFailure()) return;
    panel_testing::PleskSandbox::Options options;
    // The panel's FTP login resolves here: UID 2001, GID 2002 and the home directory end up in
    // webspace 3. No other webspace has a login to look up.
    options.panel.passwd =
        "root:x:0:0:root:/root:/bin/bash\n"
        "adminftp:x:2001:2002::/var/www/vhosts/admin.test:/bin/false\n";
    ASSERT_EQ(sandbox_.Enter({{"replies",
                               {{"plesk bin secret_key -c -description binary access token",
                                 {{"stdout", std::string(kKey) + "\n"}}},
                                {kAdminRows,
                                 {{"stdout", "1\tadmin\tAdministrator\troot@x.test\t2024-01-01\t" +
                                                 Guid(1) + "\n"}}}}}},
                             options),
              "");
    ASSERT_EQ(sandbox_.StartApi({{"key", kKey}, {"replies", Replies()}}), "");
    // The socket leads to the suite's server. The data directory is a fixed text, so the document
    // does not depend on where that server keeps its files.
    ASSERT_TRUE(root_.Write("etc/my.cnf", "[client]\nuser=root\nsocket=" + server_->SocketPath() +
                                              "\n[mysqld]\ndatadir=/var/lib/mysql\n"));
    // Paths such as /metadata.json and /events.log are resolved below the temporary root, which is
    // why the tests read the events through root_.
    fs_ = std::make_unique<base::BasePathFileSystem>(root_.path());
    auto db = core::NewDB(*fs_, "", nullptr);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    // A plain pointer: db_ keeps ownership and has to stay alive for as long as config_ is used.
    config_.Database = db_.get();
    config_.MetaOutputFile = "/metadata.json";
    config_.Psa.VhostDir = "/var/www/vhosts";
    auto events = ovra::NewEventLogger(*fs_, "Velmora Brisk Agent", &kVersion, "PLESK", "18.0.61",
                                       "/events.log");
    ASSERT_TRUE(events.ok()) << events.error().Message();
    config_.Events = std::move(*events);
    auto client = CreateClient("https://127.0.0.1:8443/enterprise/control/agent.php", {});
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = std::move(*client);
  }
  void TearDown() override {
    // db_ is still null when the set-up stopped early, and TearDown runs even then.
    if (db_) db_->Close();
  }

  // metadata.json of the archive, with the run's time and the server's version made fixed.
  std::string Document() {
    auto archive = fs_->Open("/metadata.json");
    EXPECT_TRUE(archive.ok());
    if (!archive.ok()) return "";
    exec::FileStream reader(**archive);
    exec::StringWriter out;
    EXPECT_FALSE(core::ReadFileFromArchive(reader, core::kMetadataMemberName, out));
    auto version = core::MysqlVersion(**db_->Handler());
    // Only the digits of the timestamp change from run to run, so they become 0 as in the golden
    // file.
    std::string text =
        std::regex_replace(out.str(), std::regex("\"timestamp\":[0-9]+"), "\"timestamp\":0");
    // The version occurs once for each healthy MySQL server, hence the loop. It ends because the
    // inserted marker does not contain the version text.
    for (std::size_t at; (at = text.find(*version)) != std::string::npos;) {
      text.replace(at, version->size(), "@SERVER_VERSION@");
    }
    return text;
  }

  // Members are destroyed in reverse order: the client and the configuration go first, then the
  // database handle, then the file system it was created with, and the directory and sandbox last.
  panel_testing::PleskSandbox sandbox_;
  base::testing::TempDir root_;
  std::unique_ptr<base::BasePathFileSystem> fs_;
  std::unique_ptr<core::DbConfig> db_;
  FreezeConfig config_;
  std::unique_ptr<PleskClient> client_;
};

TEST_F(CollectionTest, SmallPanelGivesTheGoldenDocument) {
  base::testing::LogCapture log;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(Collect(*fs_, *client_, config_));
  // The document ends without a line break, so those at the end of the golden file are stripped
  // before the comparison.
  std::ifstream golden(std::string(TARVO_PLESK_TESTDATA) + "/metadata.golden.json");
  std::string expected((std::istreambuf_iterator<char>(golden)), std::istreambuf_iterator<char>());
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(Document(), expected);
  // The access key passes through the tool's output and the API requests and must not show up in
  // any log line.
  EXPECT_THAT(log.Text(), Not(HasSubstr(kKey)));
  EXPECT_THAT(log.Text(), HasSubstr("No webspace related to customer id 9"));
  EXPECT_THAT(log.Text(), HasSubstr("No databases related to webspace id 12"));
  EXPECT_THAT(
      core::testing::EventSummaries(root_.Join("events.log")),
      ElementsAre("backup_metadata_accounts started", "backup_metadata_accounts completed"));
  // Mail accounts of every site id, the webspace's own first, in list order.
  std::vector<std::string> mail_requests;
  // The journal holds requests of all kinds; the prefix picks the mail queries and keeps their
  // order. Site 6 is expected among them although it is left out of the domains.
  for (const auto& r : sandbox_.ApiJournal()) {
    const std::string body = r["body"];
    if (body.starts_with("<packet><mail>")) mail_requests.push_back(body);
  }
  EXPECT_THAT(
      mail_requests,
      ElementsAre("<packet>" + Mail("3") + "</packet>", "<packet>" + Mail("4") + "</packet>",
                  "<packet>" + Mail("5") + "</packet>", "<packet>" + Mail("6") + "</packet>",
                  "<packet>" + Mail("12") + "</packet>", "<packet>" + Mail("13") + "</packet>"));
}

TEST_F(CollectionTest, FailuresCarryTheirAccountsCode) {
  // A client's webspace whose database query fails: the client's code hides the inner ones.
  nlohmann::json replies = Replies();
  // The reply is no packet, so the error is not kErrApiResult and ends the run. On the way up it
  // gets the database, webspace and client codes in that order, and base::As finds the outermost,
  // the client's.
  replies[Databases("12")] = {{"body", "<html>gateway</html>"}, {"status", 502}};
  sandbox_.SetApiState({{"key", kKey}, {"replies", replies}});
  base::Error err = Collect(*fs_, *client_, config_);
  ASSERT_TRUE(err);
  // The codes wrap the error without changing its text, so the message is still that of the XML
  // reader.
  EXPECT_EQ(err.Message(), "expected element type <packet> but have <html>");
  const ovra::Error* code = base::As<ovra::Error>(err);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->ErrorCode, kErrCodeClient);
  EXPECT_THAT(core::testing::EventSummaries(root_.Join("events.log")),
              ElementsAre("backup_metadata_accounts started",
                          "backup_metadata_accounts failed 5002000101"));
  EXPECT_FALSE(fs_->Stat("/metadata.json").ok());  // nothing written after a failure

  // A reseller's webspace id that is no number.
  replies = Replies();
  // "x1" fails the number conversion in CollectWebSpace, which is never recorded as the webspace's
  // own failure, so the reseller's collection ends with it.
  replies[WebspacesOf("9")] = {
      {"body", Packet("<webspace><get><result><id>x1</id></result></get></webspace>")}};
  sandbox_.SetApiState({{"key", kKey}, {"replies", replies}});
  err = Collect(*fs_, *client_, config_);
  EXPECT_EQ(err.Message(),
            "webspace id:'x1' conversion failed: strconv.Atoi: parsing \"x1\": invalid syntax");
  EXPECT_EQ(base::As<ovra::Error>(err)->ErrorCode, kErrCodeReseller);

  // A failing database query of the admin's webspace is not wrapped again.
  replies = Replies();
  // The admin's webspaces are read outside CollectCustomer, so the database code set in
  // CollectWebSpaceContent stays outermost.
  replies[Databases("3")] = {{"body", "not xml"}};
  sandbox_.SetApiState({{"key", kKey}, {"replies", replies}});
  err = Collect(*fs_, *client_, config_);
  EXPECT_EQ(base::As<ovra::Error>(err)->ErrorCode, kErrCodeDatabases);
}

// Metadata of the written archive, read back.
Metadata ReadBack(const std::string& document) {
  auto metadata = UnmarshalMetadata(nlohmann::json::parse(document));
  EXPECT_TRUE(metadata.ok()) << metadata.error().Message();
  // After a failed read the test goes on with an empty document, and the failed expectation has
  // already reported the reason.
  return metadata.ok() ? *metadata : Metadata();
}

TEST_F(CollectionTest, AuthenticationErrorPacketFailsTheCollectionWithItsReason) {
  // The API now expects a key other than the one the tool prints, so the first API request of the
  // run, for the admin's webspaces, is refused.
  sandbox_.SetApiState({{"key", "another-key"}, {"replies", Replies()}});
  const base::Error err = Collect(*fs_, *client_, config_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the XML API refused the request: error 1001: Authentication failed");
  EXPECT_FALSE(fs_->Stat("/metadata.json").ok());
}

TEST_F(CollectionTest, ErrorResultsFailTheirQueryNotFoundGivesNone) {
  // The status is "error" as in the "not found" replies, but the code is 1002. Only the code
  // separates "none exist" from a failed query.
  const std::string refused =
      "<result><status>error</status><errcode>1002</errcode><errtext>Internal system error"
      "</errtext></result>";
  struct Case {
    const char* name;
    std::string request;
    std::string body;
    const char* error;
  };
  // These queries run outside CollectWebSpace, so an error result ends the run here, although the
  // same kind of error inside a webspace would only be recorded with it.
  const Case cases[] = {
      {"database servers", "<db_server><get><filter/></get></db_server>",
       Packet("<db_server><get>" + refused + "</get></db_server>"),
       "database servers: the panel answered error 1002: Internal system error"},
      {"customers", "<customer><get><filter/><dataset><gen_info/></dataset></get></customer>",
       Packet("<customer><get>" + refused + "</get></customer>"),
       "customers: the panel answered error 1002: Internal system error"},
      {"webspaces of the admin", WebspacesOf("1"),
       Packet("<webspace><get>" + refused + "</get></webspace>"),
       "webspaces of owner 1: the panel answered error 1002: Internal system error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the full set each time, so that one query fails per case and the others still
    // answer.
    nlohmann::json replies = Replies();
    replies[c.request] = {{"body", c.body}};
    sandbox_.SetApiState({{"key", kKey}, {"replies", replies}});
    const base::Error err = Collect(*fs_, *client_, config_);
    EXPECT_EQ(err.Message(), c.error);
    // The message has the name of the query in front, yet the cause must still be found by
    // identity, since the decision to record or to fail rests on it.
    EXPECT_TRUE(base::Is(err, kErrApiResult));
  }
}

TEST_F(CollectionTest, AWebspaceLeftUnreadIsRecordedAsFailedAndTheRestGoesOn) {
  // The client's webspace: an error result for its databases, not "no databases".
  nlohmann::json replies = Replies();
  // Unlike the 502 page in the failure test, this is a well-formed error result, so
  // WebSpaceOwnFailure accepts it and the run succeeds.
  replies[Databases("12")] = {
      {"body", Packet("<database><get-db><result><status>error</status><errcode>1006</errcode>"
                      "<errtext>Permission denied</errtext></result></get-db></database>")}};
  sandbox_.SetApiState({{"key", kKey}, {"replies", replies}});
  base::testing::LogCapture log;
  // Comparing the message with "" instead of testing for failure makes the reason show up when the
  // assertion does not hold.
  ASSERT_EQ(Collect(*fs_, *client_, config_).Message(), "");
  Metadata m = ReadBack(Document());
  const WebSpace& failed = m.Customers.at("10").Webspaces.at("12");
  EXPECT_EQ(failed.Failure,
            "databases of webspace 12: the panel answered error 1006: Permission denied");
  // The name is filled in before the content is queried and so survives. The domains must be empty
  // although the site queries had succeeded.
  EXPECT_EQ(failed.Name, "cli.test");
  EXPECT_TRUE(failed.Domains.empty());
  EXPECT_TRUE(m.Customers.at("1").Webspaces.at("3").Failure.empty());
  EXPECT_EQ(m.Customers.at("1").Webspaces.at("3").Databases->size(), 1u);
  EXPECT_THAT(log.Text(),
              HasSubstr("Webspace 12 cli.test not collected: databases of webspace 12"));

  // The admin's webspace whose system user was deleted: recorded, and the client's collected.
  sandbox_.SetApiState({{"key", kKey}, {"replies", Replies()}});
  // Truncates the file in place: a bind mount follows the file itself, so a new file put under the
  // same name would not be seen at /etc/passwd.
  std::ofstream(sandbox_.Dir() + "/passwd", std::ios::trunc)  // the file bound at /etc/passwd
      << "root:x:0:0:root:/root:/bin/bash\n";
  ASSERT_EQ(Collect(*fs_, *client_, config_).Message(), "");
  m = ReadBack(Document());
  EXPECT_EQ(m.Customers.at("1").Webspaces.at("3").Failure, "user: unknown user adminftp");
  EXPECT_TRUE(m.Customers.at("10").Webspaces.at("12").Failure.empty());
  // Sites 12 and 13: the failure of the admin's webspace did not keep the client's from being read
  // in full.
  EXPECT_EQ(m.Customers.at("10").Webspaces.at("12").Domains.size(), 2u);
  // Both runs append to one log. A run with a recorded webspace failure still counts as completed.
  EXPECT_THAT(
      core::testing::EventSummaries(root_.Join("events.log")),
      ElementsAre("backup_metadata_accounts started", "backup_metadata_accounts completed",
                  "backup_metadata_accounts started", "backup_metadata_accounts completed"));
}

// The output path is first used after all queries have succeeded, so this covers the last step:
// the error of opening the archive must come back with its identity intact.
TEST_F(CollectionTest, UnwritableArchiveFailsTheCollection) {
  config_.MetaOutputFile = "/no/such/dir/metadata.json";
  const base::Error err = Collect(*fs_, *client_, config_);
  EXPECT_TRUE(base::Is(err, base::kNotExist)) << err.Message();
}

}  // namespace
}  // namespace agent::plesk
