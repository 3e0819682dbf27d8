// Panel tool operations against scripted whmapi1, uapi and cPanel scripts in a private mount
// namespace: the command lines they run, what they make of the replies, and their errors.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agents/base/base_path_file_system.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/cpanel/panel_tools.h"
#include "agents/dbserver/testing/backup_root.h"
#include "agents/exec/run.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::cpanel {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using panel_testing::JsonReply;
using panel_testing::PanelSandbox;
using panel_testing::WhmOk;
using Argv = std::vector<std::string>;

// Scripted reply of a tool that ends with `status`. Error text goes to standard output because the
// operations quote that stream: "locked" ends up as "Output: locked", while the default empty text
// ends up as "No output from the command".
json ExitWithStdout(int status, const std::string& out = "") {
  return {{"exit", status}, {"stdout", out}};
}
// The smallest uapi reply that counts as success: null errors and status 1. It carries no data, so
// it suits operations that return only an error.
json UapiStatusOk() { return JsonReply({{"result", {{"errors", nullptr}, {"status", 1}}}}); }

// Each test scripts its tools first, then calls the operation, then reads the journal, which holds
// one argument vector per tool run, oldest first and with the tool name at index 0.
class PanelToolsTest : public ::testing::Test {
 protected:
  // The directory order matters, because error messages quote the resolved path: the tests expect
  // "/sbin/uapi" and "/bin/getent" word for word.
  void SetUp() override { ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1); }

  // `replies` maps a command line, or a pattern ending in "*", to the scripted answer.
  void Enter(json replies) {
    PanelSandbox::Options options;
    // The group tests depend on these two entries: web1 has id 1001 and root has id 0.
    options.group = "root:x:0:\nweb1:x:1001:\n";
    ASSERT_EQ(sandbox_.Enter({{"replies", std::move(replies)}}, options), "");
  }

  PanelSandbox sandbox_;
  // Gives the scripted side effects a real directory to write to. Members are destroyed in reverse
  // order, so it goes away before the sandbox does.
  base::testing::TempDir sandbox_dir_;
};

// The first reply carries only a reason, "already controls it", which CreateAddonDomain must take
// as success for the sub domain. If it stopped there, the parked domain would never be made and
// the journal would hold one entry instead of two.
TEST_F(PanelToolsTest, AddonDomainGoesOnWhenItsSubDomainExists) {
  Enter({{"whmapi1 create_subdomain domain=shop.a.example document_root=shop --output=json",
          JsonReply({{"metadata",
                      {{"reason", "(XID 9) The domain shop.a.example already controls it."}}}})},
         {"whmapi1 create_parked_domain_for_user domain=shop.example username=web1 "
          "web_vhost_domain=shop.a.example --output=json",
          JsonReply(WhmOk(json::object()))}});
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on an operation means that
  // it succeeded.
  EXPECT_FALSE(
      CreateAddonDomain("web1", "/home/web1/shop", "shop.a.example", "shop.example", "/home/web1"));
  ASSERT_EQ(sandbox_.Journal().size(), 2u);
  EXPECT_EQ(sandbox_.Journal()[1][1], "create_parked_domain_for_user");
}

TEST_F(PanelToolsTest, SubDomainRootRelativeToHome) {
  struct Case {
    std::string docroot;
    std::string want_arg;
  };
  // The home directory and the slash after it are cut off: "/home/web1/public_html/blog" becomes
  // "public_html/blog", and the home itself with a trailing slash becomes an empty value. A path
  // outside the home is passed on unchanged and stays absolute.
  const Case cases[] = {
      {"/home/web1/public_html/blog", "document_root=public_html/blog"},
      {"/home/web1/", "document_root="},
      {"/srv/elsewhere", "document_root=/srv/elsewhere"},
  };
  // One pattern answers every whmapi1 call, so a wrong argument shows up in the journal comparison
  // and not as an unanswered command.
  Enter({{"whmapi1 *", JsonReply(WhmOk(json::object()))}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.docroot);
    EXPECT_FALSE(CreateSubDomain(c.docroot, "blog.a.example", "/home/web1"));
    EXPECT_EQ(sandbox_.Journal().back(),
              (Argv{"whmapi1", "create_subdomain", "domain=blog.a.example", c.want_arg,
                    "--output=json"}));
  }
}

// The tool itself exits normally here; the failure is only in the JSON. The reason becomes the
// error message unchanged, with no tool name in front, unlike failures of the command itself.
TEST_F(PanelToolsTest, RepliesThatReportFailureFail) {
  Enter({{"whmapi1 create_subdomain domain=x.a.example document_root=x --output=json",
          JsonReply({{"metadata", {{"reason", "Sorry, no."}}}})}});
  EXPECT_EQ(CreateSubDomain("/home/web1/x", "x.a.example", "/home/web1").Message(), "Sorry, no.");
}

TEST_F(PanelToolsTest, MalformedAddressRunsNothing) {
  Enter({});
  for (const char* address : {"nobody", "a@b@c.example"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(CreateEmailAddress("web1", address, "100", "$6$hash").Message(), "malformed email");
  }
  EXPECT_TRUE(sandbox_.Journal().empty());
}

// The address is split at the "@" into email=info and domain=a.example. The hash is one argument
// and its "$" signs arrive untouched, as no shell expands them.
TEST_F(PanelToolsTest, EmailAddressCommandLine) {
  Enter({{"uapi *", UapiStatusOk()}});
  EXPECT_FALSE(CreateEmailAddress("web1", "info@a.example", "1024", "$6$salt$hash"));
  EXPECT_EQ(sandbox_.Journal().back(),
            (Argv{"uapi", "--user=web1", "Email", "add_pop", "email=info", "domain=a.example",
                  "password_hash=$6$salt$hash", "quota=1024", "--output=json"}));
}

// Two different failures: a normal exit whose reply lists "already exists" maps to
// kErrMysqlUserExists, which callers can test for, and a nonzero exit becomes a general error that
// quotes the command line and its output.
TEST_F(PanelToolsTest, MysqlUserOutcomes) {
  // The scripted command lines hold the real password, since the tool has to receive it. Only the
  // error text masks it.
  const std::string existing =
      "uapi --output=json --user=web1 Mysql create_user name=web1_old "
      "password=s3cret";
  const std::string broken =
      "uapi --output=json --user=web1 Mysql create_user name=web1_new "
      "password=s3cret";
  Enter({{existing, {{"stdout", R"({"result":{"errors":["The user web1_old already exists."]}})"}}},
         {broken, ExitWithStdout(1, "cpsrvd is down")}});
  EXPECT_TRUE(base::Is(CreateMysqlUser("web1", "web1_old", "s3cret"), kErrMysqlUserExists));
  const auto err = CreateMysqlUser("web1", "web1_new", "s3cret");
  ASSERT_TRUE(err);
  // The quoted command line must show ******** in place of the password, because error messages
  // can end up in logs.
  EXPECT_EQ(err.Message().find("s3cret"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message(),
            "uapi create_user failed: Command '/sbin/uapi --output=json --user=web1 Mysql "
            "create_user name=web1_new password=********' failed with 'exit status 1'. Output: "
            "cpsrvd is down");
}

// uapi reports a database the account does not control as plain text in "errors";
// DeleteMysqlDatabase has to turn that text into the kErrDatabaseNotExist identity that callers
// compare against.
TEST_F(PanelToolsTest, DeletingADatabaseTheAccountDoesNotOwn) {
  Enter({{"uapi --output=json --user=web1 Mysql delete_database name=other_db",
          {{"stdout", R"({"result":{"errors":["The user web1 does not control a MySQL )"
                      R"(database named other_db."]}})"}}}});
  // With an account the pool is not used; this one never connects.
  auto pool = core::SqlPool::Open({});
  ASSERT_TRUE(pool.ok());
  EXPECT_TRUE(base::Is(DeleteMysqlDatabase("web1", "other_db", **pool), kErrDatabaseNotExist));
}

TEST_F(PanelToolsTest, GroupID) {
  Enter({});
  auto gid = GroupID("web1");
  ASSERT_TRUE(gid.ok()) << gid.error().Message();
  EXPECT_EQ(*gid, 1001);
  // Group lookup runs no getent, yet a missing group must still read like a failed getent run,
  // with its path and exit status 2.
  auto unknown = GroupID("nosuchgroup");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(),
            "Command execution failed: Command '/bin/getent group nosuchgroup' failed with 'exit "
            "status 2'. No output from the command");
}

// The lookup happens in-process; what it answers (and how it fails) is what getent answers.
TEST_F(PanelToolsTest, GroupIDAgreesWithGetent) {
  Enter({});
  // Names, decimal ids, ids with a sign or a leading space, absent keys, the empty key and a key
  // containing a colon: inputs where an in-process lookup could easily parse differently from
  // getent. The expected answer is not written down here; it comes from running getent on the same
  // group file.
  for (const std::string key :
       {"web1", "root", "1001", "0", "+1001", " 1001", "nosuchgroup", "", "4242", "web1:x"}) {
    SCOPED_TRACE(key);
    auto gid = GroupID(key);
    auto out = exec::RunCommand("getent", {"group", key});
    // When getent fails, GroupID must fail too, with an identical message, including the quoted
    // command line.
    if (!out.ok()) {
      ASSERT_FALSE(gid.ok());
      EXPECT_EQ(gid.error().Message(), out.error().Message());
      continue;
    }
    ASSERT_TRUE(gid.ok()) << gid.error().Message();
    // name:password:gid:members
    const std::size_t gid_at = out->find(':', out->find(':') + 1) + 1;
    // For "web1:x:1001:" the colons are at 4, 6 and 11, so gid_at is 7 and the four characters
    // from there are "1001".
    EXPECT_EQ(std::to_string(*gid), out->substr(gid_at, out->find(':', gid_at) - gid_at));
  }
}

// SuspendAccount moves the suspension file to the keep directory, runs suspendacct and moves the
// file back, so the original reason survives and nothing is left in /keep.
TEST_F(PanelToolsTest, SuspendKeepsTheSuspensionFile) {
  base::testing::TempDir tmp;
  const std::string& root = tmp.path();
  stdfs::create_directories(root + "/var/cpanel/suspended");
  stdfs::create_directories(root + "/keep");
  std::ofstream(root + "/var/cpanel/suspended/web1") << "reason: unpaid";
  // Paths given to this file system are resolved below the temporary root, so the operation can
  // use the panel's absolute paths without touching the host's files.
  base::BasePathFileSystem fs(root);
  Enter({{"suspendacct --force web1", {{"stdout", "suspended"}}},
         {"suspendacct --force web2", ExitWithStdout(1, "no such account")}});

  EXPECT_FALSE(SuspendAccount(fs, "web1", "/keep"));
  EXPECT_EQ(sandbox_.Journal().back(), (Argv{"suspendacct", "--force", "web1"}));
  std::ifstream kept(root + "/var/cpanel/suspended/web1");
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "reason: unpaid");
  EXPECT_FALSE(stdfs::exists(root + "/keep/web1"));

  // No suspension file: nothing runs.
  const std::size_t calls = sandbox_.Journal().size();
  // Moving the file away is the first step, so a missing file ends the call before suspendacct
  // runs. The message quotes the paths as the caller knows them, without the temporary root.
  const auto err = SuspendAccount(fs, "web3", "/keep");
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.Message().starts_with("rename(/var/cpanel/suspended/web3, /keep/web3) failed: rename "))
      << err.Message();
  EXPECT_EQ(sandbox_.Journal().size(), calls);
}

// A rename cannot cross file systems, so with /keep on its own tmpfs the file has to be carried
// over and back by other means, with both its content and its mode intact.
TEST_F(PanelToolsTest, SuspendKeepsTheFileAcrossFileSystemsAndWhenSuspendactFails) {
  base::testing::TempDir tmp;
  const std::string& root = tmp.path();
  stdfs::create_directories(root + "/var/cpanel/suspended");
  stdfs::create_directories(root + "/keep");
  base::BasePathFileSystem fs(root);
  Enter({{"suspendacct --force web1", {{"stdout", "suspended"}}},
         {"suspendacct --force web2", ExitWithStdout(1, "no such account")}});
  // The temporary directory on a file system of its own, as /tmp often is.
  ASSERT_EQ(::mount("tmpfs", (root + "/keep").c_str(), "tmpfs", 0, nullptr), 0);
  const auto read = [&](const std::string& name) {
    std::ifstream in(root + "/var/cpanel/suspended/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (const char* name : {"web1", "web2"}) {
    std::ofstream(root + "/var/cpanel/suspended/" + name) << "reason: unpaid";
    // Mode 0400 differs from what a newly created file would normally get, so a copy that forgot
    // the mode would be noticed. The stream above is a temporary, closed at the end of its
    // statement, so the text is written before the mode changes.
    stdfs::permissions(root + "/var/cpanel/suspended/" + name, stdfs::perms::owner_read);
  }

  EXPECT_FALSE(SuspendAccount(fs, "web1", "/keep"));
  EXPECT_EQ(sandbox_.Journal().back(), (Argv{"suspendacct", "--force", "web1"}));
  EXPECT_EQ(read("web1"), "reason: unpaid");
  EXPECT_EQ(stdfs::status(root + "/var/cpanel/suspended/web1").permissions(),
            stdfs::perms::owner_read);
  EXPECT_TRUE(stdfs::is_empty(root + "/keep"));

  // A failing suspendacct fails the call but leaves the file and its reason in place.
  const auto err = SuspendAccount(fs, "web2", "/keep");
  // The file has to be put back on the failure path too; otherwise the account would lose its
  // suspension reason whenever suspendacct fails.
  EXPECT_NE(err.Message().find("suspendacct failed"), std::string::npos) << err.Message();
  EXPECT_EQ(read("web2"), "reason: unpaid");
  // This has to be checked while the tmpfs is still mounted: after the unmount the path shows the
  // empty directory underneath, and the check would prove nothing.
  EXPECT_TRUE(stdfs::is_empty(root + "/keep"));
  ::umount2((root + "/keep").c_str(), MNT_DETACH);
}

TEST_F(PanelToolsTest, LiveServerCredentialsFillOnlyEmptyFields) {
  Enter({{"whmapi1 remote_mysql_read_profiles --output=json",
          JsonReply(WhmOk({{"localhost",
                            {{"active", 1},
                             {"mysql_host", "localhost"},
                             {"mysql_port", "3306"},
                             {"mysql_user", "root"},
                             {"mysql_pass", "frompanel"}}}}))}});
  core::DatabaseServer client;
  // A value that is already set wins over the profile: the password stays "fromconfig" although
  // the profile says "frompanel", while user, host and port were empty and are filled in.
  client.password = "fromconfig";
  base::OsFileSystem fs;
  ASSERT_FALSE(WrappedMysqlServer(fs, "/ignored", client));
  EXPECT_EQ(client.password, "fromconfig");
  EXPECT_EQ(client.user, "root");
  EXPECT_EQ(client.host, "localhost");
  EXPECT_EQ(client.port, "3306");
}

TEST_F(PanelToolsTest, CommandLinesOfTheRemainingOperations) {
  struct Case {
    const char* name;
    // Operations return either an Error or a Result, so each case reduces its outcome to a bool:
    // `.ok()` for a Result, `!` for an Error.
    std::function<bool()> run;  // true on success
    Argv want;
  };
  auto pool = core::SqlPool::Open({});
  ASSERT_TRUE(pool.ok());
  // The whole argument vector is compared, so order counts: creating or dropping a database puts
  // --output=json first, while the other API calls put it last. "ALL PRIVILEGES" stays a single
  // argument despite its space. Both database cases name an account and therefore go through uapi,
  // not the pool.
  const Case cases[] = {
      {"list domains",
       [] { return ListDomains("web1").ok(); },
       {"uapi", "--user=web1", "DomainInfo", "list_domains", "--output=json"}},
      {"account summary",
       [] { return GetAccountSummary("web1").ok(); },
       {"whmapi1", "accountsummary", "user=web1", "--output=json"}},
      {"revoke",
       [] { return !RevokeAccessToDatabase("web1", "web1_u", "web1_db"); },
       {"uapi", "--user=web1", "Mysql", "revoke_access_to_database", "user=web1_u",
        "database=web1_db", "--output=json"}},
      {"privileges",
       [] { return !SetUserPrivilege("web1", "web1_u", "web1_db", "ALL PRIVILEGES"); },
       {"uapi", "--user=web1", "Mysql", "set_privileges_on_database", "user=web1_u",
        "database=web1_db", "privileges=ALL PRIVILEGES", "--output=json"}},
      {"create database",
       [&] { return !CreateMysqlDatabase("web1", "web1_db", **pool); },
       {"uapi", "--output=json", "--user=web1", "Mysql", "create_database", "name=web1_db"}},
      {"delete database",
       [&] { return !DeleteMysqlDatabase("web1", "web1_db", **pool); },
       {"uapi", "--output=json", "--user=web1", "Mysql", "delete_database", "name=web1_db"}},
      {"unsuspend", [] { return !UnsuspendAccount("web1"); }, {"unsuspendacct", "web1"}},
  };
  // Listing domains and reading the account summary decode data, so their replies carry some; the
  // other uapi calls need only a success status.
  Enter({{"uapi --user=web1 DomainInfo list_domains --output=json",
          JsonReply({{"result", {{"data", {{"main_domain", "a.example"}}}, {"errors", nullptr}}}})},
         {"whmapi1 accountsummary user=web1 --output=json",
          JsonReply(WhmOk({{"acct", {{{"user", "web1"}, {"uid", "1001"}}}}}))},
         {"uapi *", UapiStatusOk()},
         {"unsuspendacct web1", {{"stdout", "done"}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.run());
    EXPECT_EQ(sandbox_.Journal().back(), c.want);
  }
}

TEST_F(PanelToolsTest, ScriptedSideEffectsChangeTheHostBeforeTheAnswer) {
  const std::string dir = sandbox_dir_.path();
  const std::string package = dir + "/packages/cpmove-web1.tar.gz";
  // Effects run in the listed order, and that order matters: writing .restored creates the missing
  // home/web1, without which the plain mkdir (no -p) would fail. The mode is a C++ octal literal,
  // so 0600 is stored in the JSON as 384.
  Enter({{"restorepkg " + package,
          {{"stdout", "restored"},
           {"effects",
            {{{"write", dir + "/home/web1/.restored"}, {"content", "web1"}, {"mode", 0600}},
             {{"run", {"mkdir", dir + "/home/web1/public_html"}}}}}}},
         {"restorepkg *", {{"effects", {{{"run", {"false"}}}}}}},
         {"remove_dovecot_index_files --user web1", {{"stdout", ""}}},
         {"generate_maildirsize --confirm web1", {{"stdout", "ok"}}}});
  std::string out;
  ASSERT_FALSE(Restorepkg({package}, out));
  EXPECT_EQ(out, "restored");
  EXPECT_EQ(stdfs::status(dir + "/home/web1/.restored").permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_TRUE(stdfs::is_directory(dir + "/home/web1/public_html"));

  // A failing effect fails the tool, with the reason on its standard error.
  base::Error failed = Restorepkg({"other"}, out);
  EXPECT_NE(failed.Message().find("exit status 70"), std::string::npos) << failed.Message();

  // The maildir refresh reaches /scripts as well as cPanel's own scripts.
  EXPECT_FALSE(RefreshMaildirSize("web1"));
  EXPECT_EQ(sandbox_.Journal().back(), (Argv{"generate_maildirsize", "--confirm", "web1"}));
}

// Pkgacct runs with the backup as its root directory, so "/packages" in the arguments and in the
// scripted effect means a directory inside the backup. Seen from the host, the archive is found
// below root.Join.
TEST_F(PanelToolsTest, PkgacctRunsInsideTheBackupAndSharesTheScript) {
  Enter({{"pkgacct alice /packages",
          {{"stdout", "packed"},
           {"effects", {{{"write", "/packages/cpmove-alice.tar.gz"}, {"content", "archive"}}}}}}});
  dbserver::testing::BackupRoot root;
  ASSERT_TRUE(root.ok());
  // Has to come before Pkgacct: once the root directory is switched, the tool can only be found if
  // it is inside the backup.
  ASSERT_EQ(sandbox_.PlaceInRoot(root.path()), "");
  std::string out;
  ASSERT_FALSE(Pkgacct(root.path(), {"alice", "/packages"}, out));
  EXPECT_EQ(out, "packed");
  std::ifstream in(root.Join("/packages/cpmove-alice.tar.gz"));
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "archive");
  // The run inside the backup is recorded in the same journal as runs on the host.
  EXPECT_EQ(sandbox_.Journal().back(), (Argv{"pkgacct", "alice", "/packages"}));
}

TEST_F(PanelToolsTest, TheSandboxShadowFileIsPrivate) {
  // Enters the sandbox directly because the fixture's Enter sets only the group file, and this
  // test needs its own shadow content.
  PanelSandbox::Options options;
  options.shadow = "web1@a.example:$6$salt$hash:::\n";
  ASSERT_EQ(sandbox_.Enter({{"replies", json::object()}}, options), "");
  std::ifstream in("/etc/shadow");
  std::string line;
  std::getline(in, line);
  // The expected text lacks the final newline because getline drops it.
  EXPECT_EQ(line, "web1@a.example:$6$salt$hash:::");
}

// The wording differs by operation: ListDomains returns just the exit status, revoking access adds
// the function name and a pointer to cPanel's error log, and unsuspending quotes the script's full
// path. Callers and logs may see these texts, so they are compared exactly.
TEST_F(PanelToolsTest, FailuresNameTheTool) {
  Enter({{"uapi *", ExitWithStdout(1)}, {"unsuspendacct *", ExitWithStdout(3, "locked")}});
  auto domains = ListDomains("web1");
  ASSERT_FALSE(domains.ok());
  EXPECT_EQ(domains.error().Message(), "exit status 1");
  EXPECT_EQ(RevokeAccessToDatabase("web1", "u", "d").Message(),
            "uapi revoke_access_to_database failed, check /usr/local/cpanel/logs/error_log: "
            "Command execution failed: Command '/sbin/uapi --user=web1 Mysql "
            "revoke_access_to_database user=u database=d --output=json' failed with 'exit status "
            "1'. No output from the command");
  EXPECT_EQ(UnsuspendAccount("web1").Message(),
            "unsuspendacct failed: Command '/usr/local/cpanel/scripts/unsuspendacct web1' failed "
            "with 'exit status 3'. Output: locked");
}

TEST_F(PanelToolsTest, BackupServerCredentialsFromItsProfileFile) {
  base::testing::TempDir tmp;
  const std::string& root = tmp.path();
  stdfs::create_directories(root + "/var/cpanel/mysql/remote_profiles");
  std::ofstream(root + "/var/cpanel/mysql/remote_profiles/profiles.json")
      << R"({"localhost":{"active":1,"mysql_host":"localhost","mysql_port":"3307",)"
         R"("mysql_user":"admin","mysql_pass":"pw"}})";
  // A plain file system this time: GetMysqlServerInformation itself has to put `root` in front of
  // the profile path.
  base::OsFileSystem fs;
  core::DatabaseServer client;
  // The port is set beforehand to differ from the profile's 3307, so the final 3306 shows that a
  // filled field is not overwritten.
  client.port = "3306";
  ASSERT_FALSE(GetMysqlServerInformation(fs, root, client));
  EXPECT_EQ(client.user, "admin");
  EXPECT_EQ(client.password, "pw");
  EXPECT_EQ(client.host, "localhost");
  EXPECT_EQ(client.port, "3306");
  stdfs::remove_all(root);
  core::DatabaseServer other;
  // A missing profile file keeps its kNotExist identity, so a caller can tell a backup without a
  // profile from an unreadable one.
  EXPECT_TRUE(base::Is(GetMysqlServerInformation(fs, root, other), base::kNotExist));
}

TEST(NewMySqlServer, PicksTheActiveLocalProfile) {
  struct Case {
    const char* name;
    const char* profiles;
    const char* want_user;  // nullptr: fails with want_error
    const char* want_error;
  };
  const Case cases[] = {
      {"active as text", R"({"a":{"active":"1","mysql_host":"localhost","mysql_user":"u1"}})", "u1",
       nullptr},
      {"only remote active",
       R"({"a":{"active":1,"mysql_host":"127.0.0.1"},"b":{"active":0,"mysql_host":"localhost"}})",
       nullptr, "there is no active local mysql server"},
      {"not json", "garbage", nullptr, "unmarshall failed:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto profile = NewMySqlServer(c.profiles);
    if (c.want_user != nullptr) {
      ASSERT_TRUE(profile.ok()) << profile.error().Message();
      EXPECT_EQ(profile->User, c.want_user);
    } else {
      ASSERT_FALSE(profile.ok());
      // Only the start is compared, because the JSON parser's own description follows "unmarshall
      // failed:".
      EXPECT_TRUE(profile.error().Message().starts_with(c.want_error)) << profile.error().Message();
    }
  }
}

// A backtick inside a name is doubled, so it cannot end the quoted identifier: a`b becomes `a``b`,
// and the DROP text after it remains part of the name.
TEST(QuoteIdentifier, DoublesBackticks) {
  EXPECT_EQ(QuoteIdentifier("plain"), "`plain`");
  EXPECT_EQ(QuoteIdentifier("a`b; DROP DATABASE x"), "`a``b; DROP DATABASE x`");
}

}  // namespace
}  // namespace agent::cpanel
