// Account collection against scripted panel tools and doveadm, with the accounts' users and
// groups in private /etc/passwd and /etc/group, all inside a private mount namespace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agents/base/testing/temp_dir.h"
#include "agents/cpanel/account_collection.h"
#include "agents/ovra/event_logger.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::cpanel {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using panel_testing::JsonReply;
using panel_testing::PanelSandbox;
using panel_testing::WhmOk;

json Exit(int status, const std::string& err = "") { return {{"exit", status}, {"stderr", err}}; }

// The search resumes after the inserted text, so a replacement that itself contains the pattern,
// such as a temporary path ending in "H" for "H/", does not loop forever.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// One scripted host with two accounts: web1 has domains, databases, mailboxes and filters, while
// web2 has none of these and its mailbox listing fails.
class AccountCollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    for (const char* d : {"web1/etc/a.example/info", "web1/etc/a.example/gone", "web2"}) {
      stdfs::create_directories(h_ + "/" + d);
    }
    // The third file of each round belongs to the main account, whose filters lie directly in etc.
    for (const char* f : {"filter", "filter.yaml", "filter.cache"}) {
      std::ofstream(h_ + "/web1/etc/a.example/info/" + f) << "x";
      std::ofstream(h_ + "/web1/etc/a.example/gone/" + f) << "x";
      std::ofstream(h_ + "/web1/etc/" + std::string(f)) << "x";
    }
    replies_ = {
        {"whmapi1 listaccts --output=json",
         JsonReply(WhmOk({{"acct",
                           {{{"user", "web1"},
                             {"uid", "1001"},
                             {"owner", "root"},
                             {"domain", "ignored.example"}},
                            {{"user", "web2"}, {"uid", "999"}, {"owner", "reseller"}}}}}))},
        {"whmapi1 get_domain_info --output=json",
         JsonReply(WhmOk(
             {{"domains",
               {Domain("a.example", "main", "", h_ + "/web1/public_html"),
                Domain("blog.a.example", "sub", "a.example", h_ + "/web1/blog&news"),
                Domain("bare.a.example", "sub", "", h_ + "/web1/bare"),
                Domain("shop.example", "addon", "shop.a.example", h_ + "/web1/shop"),
                Domain("parked.example", "parked", "a.example", h_ + "/web1/public_html")}}}))},
        {"whmapi1 list_databases --output=json",
         JsonReply(WhmOk({{"payload",
                           {{{"name", "web1_wp"}, {"engine", "mysql"}, {"cpuser", "web1"}},
                            {{"name", "web1_pg"}, {"engine", "postgresql"}, {"cpuser", "web1"}},
                            {{"name", "web1_shop"}, {"engine", "mysql"}, {"cpuser", "web1"}}}}}))},
        {"whmapi1 list_pops_for user=web1 --output=json",
         JsonReply(WhmOk({{"pops", {"info@a.example", "gone@a.example"}}}))},
        {"whmapi1 list_pops_for user=web2 --output=json", Exit(1, "cpsrvd down")},
        {"doveadm user -f home -u info@a.example", {{"stdout", h_ + "/web1\n"}}},
        {"doveadm user -f home -u gone@a.example", {{"stdout", "/USER_IS_MIGRATED\n"}}},
        {"doveadm -f json quota get -u info@a.example",
         JsonReply(json::array({{{"type", "STORAGE"}, {"limit", "1024"}}}))},
    };
  }

  // Each entry belongs to web1, which leaves web2 without a domain list and so on the empty
  // fallback.
  json Domain(const std::string& name, const std::string& type, const std::string& parent,
              const std::string& docroot) {
    return {{"domain", name},     {"domain_type", type}, {"parent_domain", parent},
            {"docroot", docroot}, {"user", "web1"},      {"user_owner", "root"}};
  }

  void Enter(const std::string& extra_groups = "") {
    PanelSandbox::Options options;
    // web2 has uid 999 but group 998, so a result that mixed up the two ids would show.
    options.passwd = "root:x:0:0:root:/root:/bin/bash\nweb1:x:1001:1001::" + h_ +
                     "/web1:/bin/bash\nweb2:x:999:998::" + h_ + "/web2:/bin/bash\n";
    options.group = "root:x:0:\nweb1:x:1001:\nweb2:x:998:\n" + extra_groups;
    ASSERT_EQ(sandbox_.Enter({{"replies", replies_}}, options), "");
  }

  base::testing::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it.
  std::string h_ = tmp_.path();
  // Tests may change these before the sandbox is entered, as the reply set is handed over at that
  // moment.
  json replies_;
  PanelSandbox sandbox_;
  base::OsFileSystem fs_;
};

TEST_F(AccountCollectionTest, CollectsEveryAccount) {
  Enter();
  Meta meta;
  // The "localhost" key is what switches the database step on.
  meta.DBServers["localhost"] = {"localhost", "mysql", "3306", {}};
  auto err = CollectAccounts(fs_, meta);
  ASSERT_FALSE(err) << err.Message();
  // Emptied after the run so that the expected text can end in an empty dbServers.
  meta.DBServers.clear();
  const std::string want = Replace(
      R"({"timestamp":0,"unmappedDBs":[],"accounts":{)"
      R"("1001":{"domain":"a.example","homeDir":"H/web1","subDomains":["blog.a.example","bare.a.example"],)"
      R"("domainsData":{"a.example":{"owner":"root","type":"main_domain","user":"web1","documentroot":"H/web1/public_html"},)"
      R"("bare.a.example":{"owner":"root","type":"sub_domain","user":"web1","documentroot":"H/web1/bare"},)"
      R"("blog.a.example":{"owner":"root","type":"sub_domain","user":"web1","rootdomain":"a.example","documentroot":"H/web1/blog\u0026news"},)"
      R"("shop.example":{"owner":"root","type":"addon_domain","user":"web1","subdomain":"shop.a.example","documentroot":"H/web1/shop"}},)"
      R"("filters":[{"email":"info@a.example","path":"H/web1/etc/a.example/info/filter.cache"},{"email":"web1","path":"H/web1/etc/filter.cache"}],)"
      R"("owner":"root","dbs":[{"type":"mysql","name":"web1_wp"},{"type":"mysql","name":"web1_shop"}],"id":"1001","name":"web1",)"
      R"("addonDomains":["shop.example"],)"
      R"("emails":[{"login":"info@a.example","email":"info@a.example","quota":1024},{"login":"Main Account","email":"web1","quota":0}],"gid":1001},)"
      R"("999":{"domain":"","homeDir":"H/web2","subDomains":[],"domainsData":{},"filters":[],"owner":"reseller","dbs":[],)"
      R"("id":"999","name":"web2","addonDomains":[],"emails":[],"gid":998}},"cpanel":{"version":""},"dbServers":{}})",
      "H/", h_ + "/");
  EXPECT_EQ(MarshalMeta(meta), want);
  // web2's group comes from the private /etc/group through the real getent.
  const auto calls = sandbox_.Journal();
  // Guards the access to the first call below.
  ASSERT_FALSE(calls.empty());
  // The databases are asked for before the account list, so this call opens the journal.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"whmapi1", "list_databases", "--output=json"}));
}

TEST_F(AccountCollectionTest, WithoutLocalServerNoDatabasesAreAsked) {
  Enter();
  Meta meta;
  ASSERT_FALSE(CollectAccounts(fs_, meta));
  // The second word is the subcommand for whmapi1; the doveadm calls pass this check as well, with
  // "user" or "-f" there.
  for (const auto& call : sandbox_.Journal()) EXPECT_NE(call[1], "list_databases");
  // The scripted reply does hold databases for web1, so an empty list shows that the step was
  // skipped.
  EXPECT_TRUE(meta.Accounts.at("1001").DBs.empty());
}

TEST_F(AccountCollectionTest, FailuresEndTheCollection) {
  struct Case {
    const char* name;
    const char* call;
    json reply;
    std::string want_prefix;
    std::int64_t code;  // event code carried by the error, 0 for none
  };
  // Each prefix spells out the chain of wraps, outermost first. The domain list's error is passed
  // on without added text, so its message begins with the panel's own reason. The domain and
  // mailbox steps attach an event code, the other two do not.
  const Case cases[] = {
      {"account list", "whmapi1 listaccts --output=json", Exit(1, "denied"),
       "listAccounts() failed: Command execution failed: Command '/sbin/whmapi1 listaccts "
       "--output=json' failed with 'exit status 1'. Output: denied",
       0},
      {"database list", "whmapi1 list_databases --output=json", Exit(2),
       "collectUserDBS() failed: listDatabases() failed: listDatabases failed to get list of "
       "databases: Command execution failed",
       0},
      {"domain list", "whmapi1 get_domain_info --output=json",
       JsonReply({{"metadata", {{"reason", "Access denied"}}}}), "Access denied",
       kDomainInfoErrorCode},
      {"mailbox quota", "doveadm -f json quota get -u info@a.example", Exit(3, "boom"),
       "collectEmails(web1): emailQuota(info@a.example): exit status 3", kCollectEmailsErrorCode},
  };
  // The sandbox is entered once; each case then swaps its replies through SetState.
  Enter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json replies = replies_;
    // Starts from the full set and replaces one reply, so the steps ahead of the failing one still
    // succeed.
    replies[c.call] = c.reply;
    sandbox_.SetState({{"replies", replies}});
    Meta meta;
    // An empty value is enough, since the key's presence alone is checked.
    meta.DBServers["localhost"] = {};
    const auto err = CollectAccounts(fs_, meta);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.want_prefix)) << err.Message();
    // No ovra::Error found in the error gives null, which counts as code 0.
    const auto* coded = base::As<ovra::Error>(err);
    EXPECT_EQ(coded ? coded->ErrorCode : 0, c.code);
  }
}

// The host's user and group databases are read once for all accounts; what they give must stay
// what a lookup by name gives, which is a name's first entry.
TEST_F(AccountCollectionTest, AUserListedTwiceHasItsFirstEntry) {
  // A sandbox of its own, because the user and group files are set on entering and Enter() would
  // write the usual ones.
  PanelSandbox sandbox;
  PanelSandbox::Options options;
  // The second web1 line differs in its home, so a map that let later entries win would give
  // /elsewhere.
  options.passwd = "root:x:0:0:root:/root:/bin/bash\nweb1:x:1001:1001::" + h_ +
                   "/web1:/bin/bash\nweb2:x:999:998::" + h_ +
                   "/web2:/bin/bash\nweb1:x:1001:1001::/elsewhere:/bin/bash\n";
  // The repeated groups carry 5000 and 5001, ids that would surface in Gid if the last entry won.
  options.group = "root:x:0:\nweb1:x:1001:\nweb2:x:998:\nweb1:x:5000:\nweb2:x:5001:\n";
  ASSERT_EQ(sandbox.Enter({{"replies", replies_}}, options), "");
  Meta meta;
  const auto err = CollectAccounts(fs_, meta);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(meta.Accounts.at("1001").HomeDir, h_ + "/web1");
  EXPECT_EQ(meta.Accounts.at("1001").Gid, 1001);
  EXPECT_EQ(meta.Accounts.at("999").HomeDir, h_ + "/web2");
  EXPECT_EQ(meta.Accounts.at("999").Gid, 998);
}

TEST_F(AccountCollectionTest, UserMissingFromTheHostDatabasesFails) {
  // web3 becomes the single account, so the run's outcome rests on its lookups alone.
  replies_["whmapi1 listaccts --output=json"] =
      JsonReply(WhmOk({{"acct", {{{"user", "web3"}, {"uid", "1003"}, {"owner", "root"}}}}}));
  struct Case {
    const char* name;
    std::string groups;
    std::string want;
  };
  // The group is resolved before the home directory. With neither present the group error comes
  // out, and adding the group lets the second case reach the user lookup.
  const Case cases[] = {
      {"no group", "",
       "groupID(web3) failed: Command execution failed: Command '/bin/getent group web3' "
       "failed with 'exit status 2'. No output from the command"},
      {"no user", "web3:x:1003:\n", "failed to lookup user web3 user: unknown user web3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, as the group file differs between them.
    PanelSandbox sandbox;
    PanelSandbox::Options options;
    options.passwd = "root:x:0:0:root:/root:/bin/bash\n";
    options.group = "root:x:0:\n" + c.groups;
    ASSERT_EQ(sandbox.Enter({{"replies", replies_}}, options), "");
    Meta meta;
    const auto err = CollectAccounts(fs_, meta);
    ASSERT_TRUE(err);
    // Compared whole, not by prefix: these texts also show that a name absent from the tables read
    // in one pass still went through the single lookup, getent for the group and getpwnam_r for
    // the user.
    EXPECT_EQ(err.Message(), c.want);
  }
}

}  // namespace
}  // namespace agent::cpanel
