// The tool wrappers against the `plesk` stand-in and real lsof, as root in private namespaces.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "agents/base/base_path_file_system.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/plesk/panel_tools.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::plesk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Repeats the login query of panel_tools.cpp word for word, because the sandbox finds its reply by
// the joined command line. A change to the query there needs the same change here.
constexpr char kAdminLogin[] =
    "plesk db -Ne SELECT c.login FROM clients AS c WHERE c.type = 'admin';";

// Runs the wrappers against canned replies. A test calls Enter first with a map from command line
// to stdout, stderr and exit status, then calls the functions under test.
class PleskToolsTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_EQ can leave only a function that returns nothing.
  void Enter(const nlohmann::json& replies) {
    panel_testing::PanelSandbox::Options options;
    options.tools = "plesk";
    ASSERT_EQ(sandbox_.Enter({{"replies", replies}}, options), "");
  }
  panel_testing::PanelSandbox sandbox_;
};

TEST_F(PleskToolsTest, LocalServerCredentialsFromListAdminAndShadow) {
  Enter({{"plesk bin database-server -l",
          {{"stdout",
            "mysql db.remote:3306 ok\nmysql localhost:3306 ok\nmysql 127.0.0.1:3307 ok\n"}}},
         {kAdminLogin, {{"stdout", "admin\n"}, {"stderr", "mysql: [Warning] deprecated\n"}}}});
  base::testing::TempDir root;
  // The blanks and the newline around the password show that it is trimmed. The file lies below
  // the temporary directory, which the file system object presents as the root.
  ASSERT_TRUE(root.Write("etc/psa/.psa.shadow", "  s3cr3t\n", 0600));
  base::BasePathFileSystem fs(root.path());
  base::testing::LogCapture log;
  core::DatabaseServer client;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here and
  // below.
  ASSERT_FALSE(MysqlServer(fs, client));
  EXPECT_EQ(client.user, "admin");
  EXPECT_EQ(client.password, "s3cr3t");
  EXPECT_EQ(client.host, "localhost");
  EXPECT_EQ(client.port, "3306");
  EXPECT_THAT(log.Text(), HasSubstr("fetchAdminLogin cmd: "));
  // The client's warning is logged although the command succeeded, and the login checked above
  // shows that it did not mix into stdout.
  EXPECT_THAT(log.Text(), HasSubstr("fetchAdminLogin stderr: mysql: [Warning] deprecated"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("s3cr3t")));
}

TEST_F(PleskToolsTest, TheAddressSplitsIntoHostAndThePortBeforeAnyFurtherColon) {
  struct Case {
    const char* address;
    const char* want;  // "host port" or the error
  };
  // In turn: text after a second colon is dropped, an empty port is accepted, and an address
  // without a colon is refused.
  const Case cases[] = {
      {"localhost:3306:extra", "localhost 3306"},
      {"localhost:", "localhost "},
      {"localhost", "database server address has no port: localhost"},
  };
  Enter({{kAdminLogin, {{"stdout", "admin\n"}}}});
  base::testing::TempDir root;
  ASSERT_TRUE(root.Write("etc/psa/.psa.shadow", "s3cr3t\n", 0600));
  base::BasePathFileSystem fs(root.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string output = fmt::format("mysql {} ok\n", c.address);
    auto server = ParseDatabaseServerListOutput(fs, output, "");
    // Joining host and port with a blank lets one expected string cover success and failure;
    // "localhost " with its trailing blank stands for the empty port.
    EXPECT_EQ(server ? server->host + " " + server->port : server.error().Message(), c.want);
  }
}

TEST_F(PleskToolsTest, FailuresAndTheErrorValuesCallersRecognise) {
  // The two "not found" replies arrive on stdout with status 1, so the wrappers can recognise them
  // only if the command's error message carries that output.
  Enter({{kAdminLogin, {{"exit", 1}, {"stderr", "no db"}}},
         {"plesk bin database --remove gone",
          {{"exit", 1}, {"stdout", "An error occurred: Specified database was not found\n"}}},
         {"plesk bin database --remove busy", {{"exit", 1}, {"stdout", "locked\n"}}},
         {"plesk bin database --remove-dbuser u1 -type mysql",
          {{"exit", 1}, {"stdout", "Database user 'u1' is not found\n"}}},
         {"plesk version", {{"stdout", "Product version: Plesk Obsidian 18.0.61 Update 2\n"}}},
         {"plesk bin mail -l",
          {{"stdout", "Mail name  Status\ninfo@a.test on\n  x y@b.test z@c.test\nnone here\n"}}}});
  auto login = FetchAdminLogin("");
  ASSERT_FALSE(login.ok());
  // Only the exit status is in the message; the tool's stderr, "no db", goes to the log.
  EXPECT_EQ(login.error().Message(), "fetchAdminLogin failed with exit status 1");
  EXPECT_TRUE(base::Is(DeleteMysqlDatabase("gone"), kErrDatabaseNotFound));
  // Same exit status as "gone" but other text, so it must come back as the general error and not
  // as the recognised value.
  const base::Error busy = DeleteMysqlDatabase("busy");
  EXPECT_FALSE(base::Is(busy, kErrDatabaseNotFound));
  EXPECT_THAT(busy.Message(),
              HasSubstr("deleteMysqlDatabase failed with Command execution failed"));
  EXPECT_TRUE(base::Is(DeleteMysqlUserForDatabase("u1"), kErrDatabaseUserNotFound));
  EXPECT_EQ(*VendorVersion(), "18.0.61");
  EXPECT_THAT(*ListAllMailboxes(), ElementsAre("info@a.test", "y@b.test"));
}

TEST_F(PleskToolsTest, PasswordsTravelOnlyInTheEnvironment) {
  // The pattern answers every plesk command, since this test is about what is passed and not about
  // what comes back.
  Enter({{"plesk *", {{"stdout", "ok\n"}}}});
  base::testing::LogCapture log;
  ASSERT_FALSE(CreateEmail("info@a.test", "PlainPass1", false, 1048576));
  ASSERT_FALSE(CreateEmail("box@a.test", "$6$crypted", true, -1));
  ASSERT_FALSE(CreateMysqlUserForDatabase("wp", "a.test", "SELECT", "u1", "*HASHED", 12));
  const auto journal = sandbox_.Journal();
  ASSERT_EQ(journal.size(), 3u);
  // A journal entry ends with the name of the password variable the tool received, marked with
  // "$". The last real argument, here the quota, is therefore second from the end.
  EXPECT_EQ(journal[0].back(), "$PSA_PASSWORD");
  EXPECT_EQ(journal[0][journal[0].size() - 2], "1048576B");
  EXPECT_EQ(journal[1].back(), "$PSA_CRYPTED_PASSWORD");
  EXPECT_EQ(journal[2].back(), "$PSA_CRYPTED_PASSWORD");
  // The raw journal is searched too, so a password in an unexpected position would be found.
  // Dereferencing the unique_ptr gives an lvalue that lives until the end of this statement, which
  // a plain temporary would not.
  const std::string text =
      *base::ReadFile(*std::make_unique<base::OsFileSystem>(), sandbox_.Dir() + "/journal");
  for (const char* secret : {"PlainPass1", "$6$crypted", "*HASHED"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_THAT(log.Text(), Not(HasSubstr(secret)));
  }
  EXPECT_THAT(log.Text(), HasSubstr("Created email: info@a.test"));
}

// Processes started in (or outside) a fixture root, each holding the root's dev directory as
// its working directory.
class DanglingProcessesTest : public ::testing::Test {
 protected:
  // Writing the file creates the dev directory that the sleepers change into and lsof is asked
  // about.
  void SetUp() override { ASSERT_TRUE(root_.Write("dev/.keep", "")); }
  // The spared and the outside process are meant to survive their test, so they are ended and
  // reaped here.
  void TearDown() override {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // A child that chroots (or not) into the fixture, sits in its dev directory and waits.
  pid_t Sleeper(bool chrooted, bool ignore_term) {
    // The pipe makes the parent wait until the child sits in its directory. Without it lsof could
    // run too early and miss the child.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Set before the child reports ready, so no SIGTERM can arrive while the default action
      // still applies.
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      if (chrooted) {
        // The chdir follows the chroot, so "/dev" is the fixture's directory and not the host's.
        // The working directory is what makes lsof list the process.
        if (::chroot(root_.path().c_str()) != 0 || ::chdir("/dev") != 0) ::_exit(1);
      } else if (::chdir(root_.Join("dev").c_str()) != 0) {
        ::_exit(1);
      }
      (void)::write(ready[1], "x", 1);
      // pause returns after a handled signal; the loop keeps the child from running on into the
      // test's own code.
      for (;;) ::pause();
    }
    // The parent closes its write end before reading, so if the child exits early the read meets
    // end of file instead of blocking for good.
    char c;
    ::close(ready[1]);
    (void)::read(ready[0], &c, 1);
    ::close(ready[0]);
    pids_.push_back(pid);
    return pid;
  }
  // True when the child has ended; reaps it.
  static bool Ended(pid_t pid) {
    // Polls for up to 100 times 20 ms, about 2 seconds. An expected survivor costs that whole
    // time, which also shows that it was not merely slow to end.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
      ::usleep(20'000);
    }
    return false;
  }

  base::testing::TempDir root_;
  std::vector<pid_t> pids_;
};

TEST_F(DanglingProcessesTest, EndsOnlyTheRootsProcessesAndSparesOne) {
  // Four processes hold the same directory and differ in one respect each: obedient, ignoring
  // SIGTERM, spared by id, and outside the root.
  const pid_t inside = Sleeper(true, false);
  const pid_t stubborn = Sleeper(true, true);
  const pid_t spared = Sleeper(true, false);
  const pid_t outside = Sleeper(false, false);
  base::OsFileSystem fs;
  base::testing::LogCapture log;
  // Three attempts keep the wait for the stubborn process to about 300 ms before SIGKILL.
  ASSERT_FALSE(KillDanglingPleskProcesses(fs, root_.path(), root_.Join("dev"), spared, 3));
  EXPECT_TRUE(Ended(inside));
  EXPECT_TRUE(Ended(stubborn));  // SIGKILL after the bounded SIGTERMs
  EXPECT_FALSE(Ended(spared));
  EXPECT_FALSE(Ended(outside));
  EXPECT_THAT(log.Text(), HasSubstr("Skipping backup mysqld pid: " + std::to_string(spared)));
  EXPECT_THAT(log.Text(), HasSubstr("sending SIGKILL"));
}

// Forwards to the operating system's file system; notes, when a process's root link is read,
// whether this process holds a pid descriptor of that process (its fdinfo names the pid).
class RootReadWatch final : public base::FileSystem {
 public:
  std::string Name() const override { return os_.Name(); }
  base::Result<std::unique_ptr<base::File>> OpenFile(const std::string& p, int flags,
                                                     mode_t mode) override {
    return os_.OpenFile(p, flags, mode);
  }
  base::Result<base::FileInfo> Stat(const std::string& p) override { return os_.Stat(p); }
  base::Result<base::FileInfo> Lstat(const std::string& p) override { return os_.Lstat(p); }
  base::Error Mkdir(const std::string& p, mode_t mode) override { return os_.Mkdir(p, mode); }
  base::Error MkdirAll(const std::string& p, mode_t mode) override { return os_.MkdirAll(p, mode); }
  base::Error Remove(const std::string& p) override { return os_.Remove(p); }
  base::Error RemoveAll(const std::string& p) override { return os_.RemoveAll(p); }
  base::Error Rename(const std::string& a, const std::string& b) override {
    return os_.Rename(a, b);
  }
  base::Error Chmod(const std::string& p, mode_t mode) override { return os_.Chmod(p, mode); }
  base::Error Chown(const std::string& p, uid_t u, gid_t g) override { return os_.Chown(p, u, g); }
  base::Result<std::vector<base::FileInfo>> ReadDir(const std::string& p) override {
    return os_.ReadDir(p);
  }
  base::Result<std::string> RealPath(const std::string& p) override { return os_.RealPath(p); }
  base::Result<std::string> ReadLink(const std::string& p) override {
    if (p.starts_with("/proc/") && p.ends_with("/root")) {
      // "/proc/" has 6 characters and "/root" has 5, hence the 11: "/proc/1234/root" is 15 long,
      // so 4 characters from position 6 give "1234".
      const std::string pid = p.substr(6, p.size() - 11);
      // Checked before the link is read, so the note describes the state at the moment of the
      // read.
      held[pid] = HoldsPidDescriptor(pid);
    }
    return os_.ReadLink(p);
  }

  // Process id as text, mapped to whether its descriptor was held when its root was read.
  std::map<std::string, bool> held;

 private:
  static bool HoldsPidDescriptor(const std::string& pid) {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
      std::ifstream in(fd.path());
      for (std::string line; std::getline(in, line);) {
        // The kernel shows a "Pid:" line in the fdinfo of a pid descriptor. The whole line is
        // compared, so 123 is not taken for 12.
        if (line == "Pid:\t" + pid) return true;
      }
    }
    return false;
  }
  base::OsFileSystem os_;
};

// Read first, the root could be a process's that ended since, whose id a newcomer took before
// the descriptor was opened on it: the newcomer would be signalled.
TEST_F(DanglingProcessesTest, TheRootIsReadWhileThePidDescriptorIsHeld) {
  const pid_t inside = Sleeper(true, false);
  RootReadWatch fs;
  // 0 spares nothing, as lsof lists no process with that id.
  ASSERT_FALSE(KillDanglingPleskProcesses(fs, root_.path(), root_.Join("dev"), 0, 3));
  EXPECT_TRUE(Ended(inside));
  // A single entry also proves that no other process's root was looked up.
  EXPECT_THAT(fs.held, ElementsAre(std::pair(std::to_string(inside), true)));
}

TEST_F(DanglingProcessesTest, NothingOpenIsNoFailure) {
  base::OsFileSystem fs;
  // The directory exists but nobody holds it, so lsof ends with status 1 in silence, which counts
  // as success.
  EXPECT_FALSE(KillDanglingPleskProcesses(fs, root_.path(), root_.Join("dev"), 0, 3));
  const base::Error err = KillDanglingPleskProcesses(fs, root_.path(), root_.Join("absent"), 0, 3);
  // lsof fails on a path that does not exist, with a message of its own.
  EXPECT_THAT(err.Message(),
              HasSubstr("lsof -t " + root_.Join("absent") + "' failed with 'exit status 1'"));
}

}  // namespace
}  // namespace agent::plesk
