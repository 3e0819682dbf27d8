// brisk-agent as the plug-in runs it, in private namespaces: the `plesk` tool and XML API
// stand-ins, the panel's files at their real paths (writable overlays), the host name resolving
// to 127.0.0.1, and a real MariaDB that the freeze holds and the thaw releases.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <future>

#include "agents/base/file_system.h"
#include "agents/base/strings.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/sql.h"
#include "agents/core/db/testing/mariadb_suite_test.h"
#include "agents/core/freeze/freeze_child.h"
#include "agents/core/freeze/testing/end_hold.h"
#include "agents/core/freeze/testing/event_summaries.h"
#include "agents/exec/cmd.h"
#include "agents/plesk/freeze_command.h"
#include "tests/panel/testing/plesk_sandbox.h"

namespace agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Printed by the scripted `plesk bin secret_key` reply and also expected by the test API, so the
// agent's requests are accepted. A test that changes one side alone gets an authentication error.
constexpr char kKey[] = "e2e-key";
// Used twice: as the password of the server's 'admin' account and as the content of .psa.shadow.
// The two have to agree for the freeze to log in.
constexpr char kShadow[] = "Sh4dow-pass";
// This and kAdminRows are keys of the scripted reply table, so they must match the agent's command
// line character for character, down to the missing space in "c.login,c.pname".
constexpr char kAdminLogin[] =
    "plesk db -Ne SELECT c.login FROM clients AS c WHERE c.type = 'admin';";
constexpr char kAdminRows[] =
    "plesk db -Ne SELECT c.id, c.login,c.pname, c.email, c.cr_date, c.guid FROM clients AS c "
    "WHERE c.type = 'admin';";
constexpr char kGuid[] = "00000000-0000-4000-8000-000000000001";

std::string Packet(const std::string& inner) { return "<packet>" + inner + "</packet>"; }

// Maps each request, without its <packet> wrapper, to the reply for it. The ids link the replies:
// webspace 2 has site 2 with mailbox 5 and database 3, which sits on server 1; customers and
// resellers are empty. `db_status` lands in the reply about server 1, so a test can report that
// server as up or down without touching the real one.
nlohmann::json ApiReplies(const std::string& db_status) {
  // Each reply is an object and not a bare string, which leaves room for further settings beside
  // "body", such as the "stall_ms" that the SIGTERM test adds.
  auto reply = [](const std::string& inner) { return nlohmann::json{{"body", Packet(inner)}}; };
  return {
      {"<webspace><get><filter><owner-id>1</owner-id></filter><dataset><hosting/><gen_info/>"
       "</dataset></get></webspace>",
       reply("<webspace><get><result><status>ok</status><id>2</id><data><gen_info><name>shop.test"
             "</name><guid>" +
             std::string(kGuid) +
             "</guid></gen_info></data></result></get>"
             "</webspace>")},
      {"<site><get><filter><id>2</id></filter><dataset><gen_info/><hosting/></dataset></get>"
       "</site>",
       reply("<site><get><result><id>2</id><data><gen_info><name>shop.test</name><ascii-name>"
             "shop.test</ascii-name></gen_info></data></result></get></site>")},
      {"<site><get><filter><parent-id>2</parent-id></filter><dataset><gen_info/><hosting/>"
       "</dataset></get></site>",
       reply("<site><get></get></site>")},
      {"<mail><get_info><filter><site-id>2</site-id></filter><mailbox/><mailbox-usage/>"
       "</get_info></mail>",
       reply("<mail><get_info><result><mailname><id>5</id><name>info</name></mailname></result>"
             "</get_info></mail>")},
      {"<database><get-db><filter><webspace-id>2</webspace-id></filter></get-db></database>",
       reply("<database><get-db><result><id>3</id><name>shop</name><type>mysql</type>"
             "<webspace-id>2</webspace-id><db-server-id>1</db-server-id></result></get-db>"
             "</database>")},
      {"<db_server><get><filter/></get></db_server>",
       reply("<db_server><get><result><id>1</id><data><host>localhost</host><port>3306</port>"
             "<type>mysql</type><status>" +
             db_status +
             "</status></data></result></get>"
             "</db_server>")},
      {"<customer><get><filter/><dataset><gen_info/></dataset></get></customer>",
       reply("<customer><get></get></customer>")},
      {"<reseller><get><filter/><dataset><gen-info/></dataset></get></reseller>",
       reply("<reseller><get></get></reseller>")},
  };
}

struct AgentRun {
  // Stays -1 unless a process state is there to read; no test expects that value, so an agent that
  // never ran cannot pass for one that exited.
  int status = -1;
  std::string output;
};

// Fixture that joins a real MariaDB server with a sandboxed Plesk host. SetUp enters the sandbox
// and writes panel files that lead the agent to that server; the tests then run the agent with
// Agent() and check its output, its files and whether a write to the database gets through.
class BriskAgentTest : public core::testing::MariadbSuiteTest<BriskAgentTest> {
 public:
  // The start-up SQL creates the table that the tests' writers insert into and the 'admin' account
  // that the agent uses. The writers themselves connect as root.
  static core::testing::MariadbTestServerOptions ServerOptions() {
    core::testing::MariadbTestServerOptions options;
    // The std::string around the first literal is what makes the + with kShadow a string
    // concatenation; two plain character arrays cannot be added.
    options.init_sql = std::string(
                           "CREATE DATABASE shop;\n"
                           "CREATE TABLE shop.orders (id INT) ENGINE=InnoDB;\n"
                           "CREATE USER 'admin'@'localhost' IDENTIFIED BY '") +
                       kShadow + "';\nGRANT ALL PRIVILEGES ON *.* TO 'admin'@'localhost';\n";
    return options;
  }

 protected:
  void SetUp() override {
    MariadbSuiteTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this check Enter
    // would go on and use `server_` although the server may not have started.
    if (HasFatalFailure()) return;
    Enter();
  }
  // Ends a hold that a test left behind, for instance when an assertion failed between freeze and
  // thaw. This runs while `work_` still exists, since members are destroyed after TearDown.
  void TearDown() override {
    base::OsFileSystem fs;
    core::testing::EndTestHold(fs, work_.Join("freeze_mysql.lock"));
  }

  // The order matters: the files below go to real paths such as /etc/psa, and those are private
  // overlays only once the sandbox has been entered.
  void Enter() {
    panel_testing::PleskSandbox::Options options;
    options.panel.passwd = "root:x:0:0:root:/root:/bin/bash\n";
    // Enter, StartApi and WriteFile report failure as a text and success as an empty string, so
    // comparing with "" prints the reason when set-up breaks.
    ASSERT_EQ(sandbox_.Enter(
                  {{"replies",
                    {{"plesk version",
                      {{"stdout", "Product version: Plesk Obsidian 18.0.61 Update #2\n"}}},
                     {"plesk bin secret_key -c -description binary access token",
                      {{"stdout", std::string(kKey) + "\n"}}},
                     {"plesk bin database-server -l", {{"stdout", "mysql localhost:3306 ok\n"}}},
                     {kAdminLogin, {{"stdout", "admin\n"}}},
                     {kAdminRows,
                      {{"stdout",
                        std::string("1\tadmin\tAdmin\ta@x.test\t2024-01-01\t") + kGuid + "\n"}}}}}},
                  options),
              "");
    ASSERT_EQ(sandbox_.StartApi({{"key", kKey}, {"replies", ApiReplies("NO_ERROR")}}), "");
    using panel_testing::PleskSandbox;
    // ConfigurationPrecedence expects this directory back as Psa.VhostDir.
    ASSERT_EQ(PleskSandbox::WriteFile("/etc/psa/psa.conf", "HTTPD_VHOSTS_D /var/www/vhosts\n"), "");
    // The file ends in a newline that the server's password does not have, so the agent must strip
    // it before it can log in.
    ASSERT_EQ(PleskSandbox::WriteFile("/etc/psa/.psa.shadow", std::string(kShadow) + "\n"), "");
    ASSERT_EQ(PleskSandbox::WriteFile("/opt/psa/version", "18.0.61\n"), "");
    // Leads the agent to the test server's own socket and data directory instead of the usual
    // system paths.
    ASSERT_EQ(PleskSandbox::WriteFile("/etc/mysql/my.cnf",
                                      "[client]\nsocket=" + server_->SocketPath() +
                                          "\n[mysqld]\ndatadir=" + server_->DataDir() + "\n"),
              "");
  }

  // Runs the agent through bash with its output joined, as the plug-in does, and reads the
  // output to its end: a freeze child that kept the pipe would hang this.
  AgentRun Agent(const std::string& args) {
    // `args` enters the shell line unquoted, so a test may append shell code to it, as the SIGTERM
    // test does. The 2>&1 then applies to the last command of that line alone.
    exec::Cmd cmd("/bin/bash", {"-c", std::string(BRISK_AGENT_PATH) + " " + args + " 2>&1"});
    AgentRun run;
    const base::Error err = cmd.CombinedOutput(run.output);
    // The exit code is taken from the process state and the error is dropped, because many tests
    // run the agent expecting it to fail and judge it by status and output.
    run.status = cmd.State() ? cmd.State()->ExitCode() : -1;
    (void)err;
    return run;
  }
  // Freeze and thaw have to be given the same paths, or thaw would look for the lock file and the
  // archive in another place. The archive appears as metadata.json in `dir_`, the lock file in
  // `work_`.
  std::string Common() {
    return "--event-log-path " + dir_.Join("events.log") + " --work-directory " + work_.path() +
           " --meta-output " + dir_.path();
  }

  panel_testing::PleskSandbox sandbox_;
  base::testing::TempDir dir_;
  base::testing::TempDir work_;
};

// The freeze command itself exits with 0 while a child process keeps the database held. The test
// identifies that child, looks into the archive, shows that a write is blocked, and then thaws and
// checks that the write finishes and the files are gone.
TEST_F(BriskAgentTest, FreezeHoldsTheDatabaseUntilThaw) {
  const AgentRun freeze = Agent("freeze " + Common() + " --log-output " + dir_.Join("freeze.log"));
  // The streamed text, log included, is evaluated only if the assertion fails.
  ASSERT_EQ(freeze.status, 0) << freeze.output
                              << *base::ReadFile(*std::make_unique<base::OsFileSystem>(),
                                                 dir_.Join("freeze.log"));
  base::OsFileSystem fs;
  auto pid = base::ReadFile(fs, work_.Join("freeze_mysql.lock"));
  ASSERT_TRUE(pid.ok());
  // The lock file holds the pid of the process that keeps the hold. /proc separates the arguments
  // in cmdline with NUL bytes, so a single flag can be searched for, but not a flag and its value
  // joined by a space.
  auto cmdline = base::ReadFile(fs, "/proc/" + std::string(base::TrimSpace(*pid)) + "/cmdline");
  ASSERT_TRUE(cmdline.ok());
  EXPECT_THAT(*cmdline, HasSubstr("--db-freeze-only"));

  // The document names the webspace; the key never reaches the log.
  const AgentRun list = Agent("");  // help, status 0
  EXPECT_EQ(list.status, 0);
  // Despite its name, metadata.json is a gzipped tar archive with a member of the same name; -O
  // sends that member to standard output instead of unpacking it to disk.
  exec::Cmd tar("tar", {"-xzOf", dir_.Join("metadata.json"), "metadata.json"});
  std::string document;
  ASSERT_FALSE(tar.Output(document));
  EXPECT_THAT(document, HasSubstr("\"name\":\"shop.test\""));
  EXPECT_THAT(document, HasSubstr("\"plesk\":{\"version\":\"18.0.61\"}"));
  EXPECT_THAT(*base::ReadFile(fs, dir_.Join("freeze.log")), ::testing::Not(HasSubstr(kKey)));
  EXPECT_THAT(*base::ReadFile(fs, dir_.Join("freeze.log")), ::testing::Not(HasSubstr(kShadow)));

  // A write waits while the hold lasts and goes through after the thaw.
  auto writer = core::SqlPool::Open(core::SqlParams{"root", "", "", "", server_->SocketPath()});
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  // The insert blocks its thread, so it needs one of its own. launch::async is required: a
  // deferred call would not start, and wait_for would return `deferred` instead of `timeout`.
  auto write = std::async(std::launch::async, [&] {
    return (*writer)->Exec(base::Context::Background(), "INSERT INTO shop.orders VALUES (1)");
  });
  // Here a timeout is the wanted result: the insert is still waiting, so the hold is in force.
  EXPECT_EQ(write.wait_for(700ms), std::future_status::timeout);
  const AgentRun thaw =
      Agent("thaw --delete-meta " + Common() + " --log-output " + dir_.Join("thaw.log"));
  EXPECT_EQ(thaw.status, 0) << thaw.output;
  // Ten seconds is an upper limit, not a delay. Checking for `ready` first matters because get()
  // would wait without limit.
  ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(write.get().ok());
  (void)(*writer)->Close();
  EXPECT_FALSE(fs.Stat(dir_.Join("metadata.json")).ok());
  EXPECT_FALSE(fs.Stat(work_.Join("freeze_mysql.lock")).ok());

  // Both runs append to one event log, and ElementsAre demands the exact order: eight events from
  // freeze, then six from thaw. The help run in between adds none. The database is thawed before
  // the files are cleaned up, so deleting them does not prolong the hold.
  EXPECT_THAT(core::testing::EventSummaries(dir_.Join("events.log")),
              ElementsAre("backup_prepare started", "backup_metadata started",
                          "backup_metadata_accounts started", "backup_metadata_accounts completed",
                          "backup_metadata completed", "backup_database_freeze started",
                          "backup_database_freeze completed", "backup_prepare completed",
                          "backup_cleanup started", "backup_database_thaw started",
                          "backup_database_thaw completed", "backup_cleanup_files started",
                          "backup_cleanup_files completed", "backup_cleanup completed"));
  // The first and the last journal entry carry the same connection number, which shows that
  // requests reuse a connection. It also shows that thaw sent none: as a separate process it would
  // have needed a connection of its own.
  EXPECT_EQ(sandbox_.ApiJournal().front()["connection"], 1);
  EXPECT_EQ(sandbox_.ApiJournal().back()["connection"], 1);
}

// The host name resolves for the first freeze and is taken away before the thaw, which has to work
// without it; a second freeze then has to fail.
TEST_F(BriskAgentTest, ThawReleasesTheHoldWithoutResolvingTheHost) {
  const AgentRun freeze = Agent("freeze " + Common());
  ASSERT_EQ(freeze.status, 0) << freeze.output;
  // The host's name stops resolving: the hold must still end.
  std::ofstream(sandbox_.Dir() + "/hosts", std::ios::trunc) << "127.0.0.1 localhost\n";
  // The writer connects through the server's socket, so the changed hosts file does not affect it.
  auto writer = core::SqlPool::Open(core::SqlParams{"root", "", "", "", server_->SocketPath()});
  ASSERT_TRUE(writer.ok()) << writer.error().Message();
  auto write = std::async(std::launch::async, [&] {
    return (*writer)->Exec(base::Context::Background(), "INSERT INTO shop.orders VALUES (2)");
  });
  EXPECT_EQ(write.wait_for(500ms), std::future_status::timeout);
  const AgentRun thaw = Agent("thaw --delete-meta " + Common());
  EXPECT_EQ(thaw.status, 0) << thaw.output;
  ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(write.get().ok());
  (void)(*writer)->Close();
  // Freeze itself still needs the address, and says why.
  const AgentRun refused = Agent("freeze " + Common());
  EXPECT_EQ(refused.status, 1);
  // The log line puts its message in quotes and escapes the quotes inside, so the output holds a
  // backslash before each one; `\\\"` is that pair in C++ source.
  EXPECT_THAT(refused.output, HasSubstr("this host's name \\\"plesk.test\\\" does not resolve"));
}

// The work directory and the archive's place set only in the files freeze reads (the settings
// file, the /opt/psa ini): thaw reads them too, ends the hold there and deletes that archive.
TEST_F(BriskAgentTest, ThawReadsTheSettingsFilesFreezeReads) {
  using panel_testing::PleskSandbox;
  // The name differs from the metadata.json that the other tests see, so finding and deleting this
  // file proves that the setting was read.
  const std::string archive = dir_.Join("elsewhere.json");
  ASSERT_EQ(
      PleskSandbox::WriteFile(plesk::kCaptureDataConfig, "work_directory=" + work_.path() + "\n"),
      "");
  ASSERT_EQ(PleskSandbox::WriteFile(plesk::kPleskOptConfigIni,
                                    "[app]\nclient_meta_path = " + archive + "\n"),
            "");
  // No work directory or archive path is passed on the command line, which leaves the two files as
  // the source of both.
  const std::string common = "--event-log-path " + dir_.Join("events.log");
  const AgentRun freeze = Agent("freeze " + common + " --hold-id brisk-1");
  ASSERT_EQ(freeze.status, 0) << freeze.output;
  base::OsFileSystem fs;
  // Both files must exist now, or their absence after the thaw would prove nothing.
  ASSERT_TRUE(fs.Stat(work_.Join("freeze_mysql.lock")).ok());
  ASSERT_TRUE(fs.Stat(archive).ok());
  const AgentRun thaw = Agent("thaw --delete-meta " + common + " --hold-id brisk-1");
  EXPECT_EQ(thaw.status, 0) << thaw.output;
  EXPECT_FALSE(fs.Stat(work_.Join("freeze_mysql.lock")).ok());
  EXPECT_FALSE(fs.Stat(archive).ok());
  EXPECT_FALSE(fs.Stat(archive + ".hold").ok());
}

TEST_F(BriskAgentTest, AuthenticationErrorFailsTheFreezeWithItsReason) {
  // Changes the key on the API's side alone; the scripted `plesk` tool still hands the agent kKey,
  // so its requests are refused.
  sandbox_.SetApiState({{"key", "not-the-key"}, {"replies", ApiReplies("NO_ERROR")}});
  const AgentRun freeze = Agent("freeze " + Common());
  EXPECT_EQ(freeze.status, 1);
  EXPECT_THAT(freeze.output, HasSubstr("error 1001: Authentication failed"));
  // Metadata is collected before the database is frozen, so a refused request must end the run
  // with no hold begun.
  EXPECT_FALSE(base::OsFileSystem().Stat(work_.Join("freeze_mysql.lock")).ok());
}

TEST_F(BriskAgentTest, SigtermEndsAHangingApiRequestWithinSeconds) {
  nlohmann::json replies = ApiReplies("NO_ERROR");
  // The key must equal the one in ApiReplies exactly: operator[] on a JSON object adds a missing
  // entry silently, and then nothing would stall. The 60 s stall is well above the 20 s allowed
  // below, so a run that sat it out would fail the test.
  replies["<db_server><get><filter/></get></db_server>"]["stall_ms"] = 60000;
  sandbox_.SetApiState({{"key", kKey}, {"replies", replies}});
  const auto start = std::chrono::steady_clock::now();
  // The request hangs once the stand-in has journaled it; then the agent gets SIGTERM.
  const std::string journal = sandbox_.ApiJournalPath();
  // The agent runs in the background so that the shell can signal it. The loop polls the journal
  // up to 100 times, 0.1 s apart, or about 10 s, and `wait` passes the agent's exit status on as
  // the shell's own.
  const AgentRun run =
      Agent("freeze " + Common() + " & pid=$!; for i in $(seq 100); do grep -q db_server '" +
            journal + "' 2>/dev/null && break; sleep 0.1; done; kill -TERM $pid; wait $pid");
  // 128 + 15 = 143. A shell reports the same number for a process that the signal killed outright,
  // so the "context canceled" check below is what shows that the agent handled the signal and
  // ended by itself.
  EXPECT_EQ(run.status, 128 + SIGTERM) << run.output;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_THAT(run.output, HasSubstr("context canceled"));
  EXPECT_FALSE(base::OsFileSystem().Stat(work_.Join("freeze_mysql.lock")).ok());
}

TEST_F(BriskAgentTest, FailingFreezeChildRecordsTheNineDigitCodes) {
  // The panel reports its server down, so the collection asks nothing of it; the freeze child
  // gets a password that the server refuses.
  sandbox_.SetApiState({{"key", kKey}, {"replies", ApiReplies("DOWN")}});
  // Replaces the password that Enter wrote; the server still expects kShadow, so each login by the
  // freeze child is refused.
  ASSERT_EQ(panel_testing::PleskSandbox::WriteFile("/etc/psa/.psa.shadow", "wrong-password\n"), "");
  const AgentRun freeze = Agent("freeze " + Common() + " --mysql-freeze-timeout 20");
  EXPECT_EQ(freeze.status, 1);
  EXPECT_THAT(freeze.output,
              HasSubstr("freeze terminated due to number of attempts exceeded, check logs above "
                        "for the reason"));
  // The refused password must not show up in the error output either.
  EXPECT_THAT(freeze.output, ::testing::Not(HasSubstr("wrong-password")));
  // The metadata steps complete, which places the failure in the freeze step. It is recorded twice
  // with different codes: for the database freeze and for the backup_prepare step around it.
  EXPECT_THAT(
      core::testing::EventSummaries(dir_.Join("events.log")),
      ElementsAre("backup_prepare started", "backup_metadata started",
                  "backup_metadata_accounts started", "backup_metadata_accounts completed",
                  "backup_metadata completed", "backup_database_freeze started",
                  "backup_database_freeze failed 500200001", "backup_prepare failed 500200000"));
}

// Runs `version` against three states of the hosts file: the name with an IPv4 address, with an
// IPv6 address only, and missing.
TEST_F(BriskAgentTest, VersionNeedsAnIPv4AddressOfTheHost) {
  const AgentRun version = Agent("version");
  EXPECT_EQ(version.status, 0);
  // The macros are string literals joined with the labels at compile time, so the expected table
  // follows the build; the labels and their padding must match the agent's output exactly.
  EXPECT_THAT(version.output, HasSubstr("Version:       " AGENT_VERSION "\n"
                                        "Build Number:  " AGENT_BUILD_NUMBER "\n"
                                        "Build Date:    " AGENT_BUILD_DATE "\n"
                                        "Brunch Name:   " AGENT_BRANCH_NAME "\n"
                                        "Commit:        " AGENT_COMMIT_HASH "\n"));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the agent starts.
  std::ofstream(sandbox_.Dir() + "/hosts", std::ios::trunc) << "::1 plesk.test\n";
  const AgentRun refused = Agent("version");
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.output, HasSubstr("No IPv4 address found for hostname"));
  EXPECT_THAT(refused.output, ::testing::Not(HasSubstr("Version:")));
  // A name that does not resolve at all: why the agent asks, and what to fix.
  std::ofstream(sandbox_.Dir() + "/hosts", std::ios::trunc) << "127.0.0.1 localhost\n";
  const AgentRun unknown = Agent("version");
  EXPECT_EQ(unknown.status, 1);
  // The text in the parentheses is the reason for the failed lookup; the two checks match what
  // stands before and after it, so its wording does not matter.
  EXPECT_THAT(unknown.output, HasSubstr("this host's name \\\"plesk.test\\\" does not resolve ("));
  EXPECT_THAT(unknown.output, HasSubstr("): brisk-agent reaches Plesk's XML API at the address the "
                                        "name resolves to; add the name to /etc/hosts or to DNS"));
}

// Flag, then environment, then the configuration files (a later one wins), then the default.
TEST_F(BriskAgentTest, ConfigurationPrecedence) {
  using panel_testing::PleskSandbox;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* env;  // BACKUP_AGENT_MYSQL_FREEZE, or null
    bool freeze_mysql;
    const char* work_dir;
  };
  // No case overrides api_tls_skip_verify, so each one must see it as true, whatever it does to
  // the other two settings.
  ASSERT_EQ(PleskSandbox::WriteFile(plesk::kCaptureDataConfig,
                                    "mysql_freeze=true\nwork_directory=/from-capture\n"
                                    "api_tls_skip_verify=true\n"),
            "");
  // Both ini files set the same key to different values, so the result tells which one counted.
  ASSERT_EQ(
      PleskSandbox::WriteFile(plesk::kPleskConfigIni, "[app]\nclient_meta_path = /usr.json\n"), "");
  ASSERT_EQ(
      PleskSandbox::WriteFile(plesk::kPleskOptConfigIni, "[app]\nclient_meta_path = /opt.json\n"),
      "");
  // The cases change one source at a time. In the last, the variable covers the freeze switch
  // alone, so the work directory still comes from the file.
  const Case cases[] = {
      {"files", {}, nullptr, true, "/from-capture"},
      {"flag beats file",
       {"--mysql-freeze=false", "--work-directory", "/flag"},
       nullptr,
       false,
       "/flag"},
      {"environment beats file", {}, "false", false, "/from-capture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Environment variables belong to the whole process, so a case without one has to clear what
    // an earlier case, or the caller's shell, has set.
    if (c.env != nullptr) {
      ::setenv("BACKUP_AGENT_MYSQL_FREEZE", c.env, 1);
    } else {
      ::unsetenv("BACKUP_AGENT_MYSQL_FREEZE");
    }
    static const ovra::VersionInfo version{"1", "2", "3", "4", "5"};
    // A new command tree for each case keeps flags parsed in one from counting in the next.
    auto root = core::NewAgentCommand("test", version, "brisk-agent");
    base::OsFileSystem fs;
    core::Command& freeze =
        plesk::NewFreezeCommand(*root, fs, nullptr, [] { return base::Result<std::string>(""); });
    std::vector<std::string> args = {"freeze"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Parse takes in the flags without running the freeze; PrepareFreeze then merges them with the
    // environment and the files into `config`, in this process, with no agent started.
    ASSERT_TRUE(root->Parse(args).ok());
    plesk::FreezeConfig config;
    ASSERT_FALSE(plesk::PrepareFreeze(freeze, fs, config));
    EXPECT_EQ(config.FreezeMysql, c.freeze_mysql);
    EXPECT_EQ(config.WorkDir, c.work_dir);
    EXPECT_TRUE(config.TLSSkipVerify);
    EXPECT_EQ(config.AppSection.ClientMetaPath, "/opt.json");  // the later file wins
    // Comes from the psa.conf written in Enter, not from the files this test writes.
    EXPECT_EQ(config.Psa.VhostDir, "/var/www/vhosts");
  }
  ::unsetenv("BACKUP_AGENT_MYSQL_FREEZE");
}

}  // namespace
}  // namespace agent
