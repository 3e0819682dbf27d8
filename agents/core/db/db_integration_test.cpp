/*
 * Runs database handles against a real MariaDB server: detection, fallback to TCP, pinned
 * sessions, ended contexts and call bounds, and the settings asked of the server program. Tests
 * that need a configured handle get it from Handle, which writes etc/my.cnf under the server's
 * base directory and roots the handle there. The suite shares that server, so a test that pauses
 * it has to resume it, and each Handle call replaces the configuration of the one before. The last
 * two tests use an empty root instead, so that nothing is configured.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "agents/base/scope_exit.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/base/unique_fd.h"
#include "agents/core/db/db.h"
#include "agents/core/db/testing/mariadb_suite_test.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/exec/run.h"

namespace agent::core {
namespace {

using base::testing::LogCapture;
using base::testing::TempDir;
using ::testing::HasSubstr;
using testing::MariadbTestServer;

// The TCP login's password: long and odd enough that no temporary path or log line holds it by
// chance, so that the log check below means what it says.
constexpr char kTcpPassword[] = "tcp-Secret-7Qx";

// One real MariaDB server for the suite, also listening on TCP for the fallback case. Handles
// are rooted at the server's base directory, so a configuration there naming "/mysqld.sock"
// reaches the server's socket the way a backup's configuration reaches its mounted socket.
class DbIntegrationTest : public testing::MariadbSuiteTest<DbIntegrationTest> {
 public:
  static testing::MariadbTestServerOptions ServerOptions() {
    testing::MariadbTestServerOptions options;
    options.tcp = true;
    options.init_sql =
        "CREATE USER 'tcpuser'@'127.0.0.1' IDENTIFIED BY '" + std::string(kTcpPassword) + "';";
    return options;
  }

 protected:
  static void SetUpTestSuite() {
    // Set before the base set-up, so that programs looked up by name from here on are also found
    // in the sbin directories.
    setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    MariadbSuiteTest::SetUpTestSuite();
  }

  std::unique_ptr<DbConfig> Handle(const std::string& cnf) {
    base::OsFileSystem fs;
    EXPECT_FALSE(fs.MkdirAll(server_->BaseDir() + "/etc", 0755));
    EXPECT_FALSE(base::WriteFile(fs, server_->BaseDir() + "/etc/my.cnf", cnf, 0600));
    // The handle keeps a pointer to the file system it is given, so it gets the fixture's fs_; the
    // local fs above would be gone when this function returns.
    auto db = NewDB(fs_, server_->BaseDir(), nullptr);
    EXPECT_TRUE(db.ok()) << db.error().Message();
    // A failure is recorded and gives nullptr, so callers check the pointer before they use it.
    return db.ok() ? std::move(*db) : nullptr;
  }
  static std::string RootCnf() {
    return "[mysqld]\ndatadir=/data\nsocket=/mysqld.sock\n[client]\nuser=root\n";
  }

  base::OsFileSystem fs_;
};

// Every socket of this process, the connector's included, must be close-on-exec.
void ExpectSocketsCloseOnExec() {
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  int sockets = 0;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // readlink adds no terminating NUL; the zeroed buffer, offered one byte short, supplies it.
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // The entries "." and ".." are no links, so readlink fails on them and they are skipped.
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target).rfind("socket:", 0) != 0) continue;
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  ::closedir(dir);
  // Without this the check would also pass when no socket is open and nothing was examined.
  EXPECT_GT(sockets, 0);
}

TEST_F(DbIntegrationTest, DetectsMariaDbOverTheSocketUnderTheRoot) {
  LogCapture log;
  auto db = Handle(RootCnf());
  ASSERT_NE(db, nullptr);
  auto dialect = db->Dialect();
  ASSERT_TRUE(dialect.ok()) << dialect.error().Message();
  EXPECT_EQ(*dialect, DialectMariaDB);
  ASSERT_NE(db->ServerVersion(), nullptr);
  // The expected names further down depend on this version, so a server of another release series
  // fails here first.
  EXPECT_EQ(db->ServerVersion()->Segments()[0], 10);
  EXPECT_EQ(db->ServerVersion()->Segments()[1], 11);
  EXPECT_EQ(*db->GetClientAppName(), "mariadb");
  // Version 10.11 lies between the two limits: past 10.5, where the client has its new name, but
  // before 11.0.1, where the dump program gets one.
  EXPECT_EQ(*db->GetDumpCommandName(), "mysqldump");
  // Detection has succeeded above, so false here means a different dialect and not a failed query.
  EXPECT_FALSE(db->CheckDialect(DialectMySQL));
  EXPECT_THAT(log.Text(), HasSubstr("msg=\"Ping successful, db handler established via unix\""));
  // Has to run before Close, while the pool still holds its socket.
  ExpectSocketsCloseOnExec();

  auto pool = db->Handler();
  ASSERT_TRUE(pool.ok());
  auto version = MysqlVersion(**pool);
  ASSERT_TRUE(version.ok());
  EXPECT_THAT(*version, HasSubstr("MariaDB"));

  db->Close();
  EXPECT_THAT(log.Text(), HasSubstr("msg=\"Database connection has been terminated\""));
}

TEST_F(DbIntegrationTest, RefusingSocketFallsBackToTcp) {
  LogCapture log;
  // Nothing listens at /no-such.sock under the base directory. That failure is neither a timeout
  // nor a cancellation, so NewDBConnection goes on to the host and port given here.
  auto db = Handle(
      "[mysqld]\ndatadir=/data\nsocket=/no-such.sock\n[client]\nuser=tcpuser\n"
      "password=" +
      std::string(kTcpPassword) + "\nhost=127.0.0.1\nport=" + std::to_string(server_->TcpPort()) +
      "\n");
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Handler().ok());
  EXPECT_THAT(log.Text(), HasSubstr("msg=\"Ping successful, db handler established via tcp\""));
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr(kTcpPassword)));
  EXPECT_TRUE(db->CheckDialect(DialectMariaDB));
  db->Close();
}

TEST_F(DbIntegrationTest, PinnedConnectionKeepsSessionAndEscapesArguments) {
  auto db = Handle(RootCnf());
  ASSERT_NE(db, nullptr);
  auto pool = db->Handler();
  ASSERT_TRUE(pool.ok());
  auto conn = (*pool)->Conn(nullptr);
  ASSERT_TRUE(conn.ok());
  // A user variable belongs to one session, so reading 42 back below shows that both statements
  // ran on the same connection.
  ASSERT_TRUE((*conn)->Exec(nullptr, "SET @held = ?", {std::int64_t{42}}).ok());
  // Holds both quote characters, a backslash, a comment start and a newline; it comes back
  // unchanged only if it was escaped as data.
  const std::string hostile = "it's \"q\" \\ ; DROP DATABASE mysql; -- \n";
  auto rows = (*conn)->Query(nullptr, "SELECT @held, ?, ?", {hostile, nullptr});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_TRUE((*rows)->Next());
  EXPECT_EQ((*rows)->Value(0), "42");
  EXPECT_EQ((*rows)->Value(1), hostile);
  EXPECT_EQ((*rows)->Value(2), std::nullopt);
  std::vector<std::string> strings;
  // Value can express NULL as nullopt but a plain string cannot, so Scan refuses the row. The
  // column index in the message counts from 0, so 2 is the third column.
  EXPECT_EQ((*rows)->Scan(strings).Message(),
            "sql: Scan error on column index 2, name \"NULL\": converting NULL to string is "
            "unsupported");
  EXPECT_FALSE((*rows)->Next());

  auto bad = (*conn)->Query(nullptr, "SELEC 1");
  ASSERT_FALSE(bad.ok());
  // 1064 is the server's syntax error code, so the error came from the server and kept its number
  // on the way.
  EXPECT_EQ(base::As<SqlError>(bad.error())->code, 1064u);
  db->Close();
}

TEST_F(DbIntegrationTest, EndedContextAbortsARunningStatement) {
  auto db = Handle(RootCnf());
  ASSERT_NE(db, nullptr);
  auto pool = db->Handler();
  ASSERT_TRUE(pool.ok());
  auto conn = (*pool)->Conn(nullptr);
  ASSERT_TRUE(conn.ok());
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto rows = (*conn)->Query(ctx, "SELECT SLEEP(20)");
  // The statement would sleep 20 s and the context ends after 200 ms; the limit of 5 s tells an
  // aborted call from one that waited to the end, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(base::Is(rows.error(), base::kDeadlineExceeded)) << rows.error().Message();
  cancel();
  ASSERT_FALSE((*conn)->Close());
  // The aborted connection is not given back; the pool still serves.
  auto again = (*pool)->Query(nullptr, "SELECT 1");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  db->Close();
}

// A pool with a call bound never hangs on a server that stopped answering: connecting, a
// statement and an interruption each end the call with an error that names it.
TEST_F(DbIntegrationTest, BoundedCallsGiveUpOnAStoppedServer) {
  const SqlParams params{"root", "", "", "", server_->SocketPath()};
  auto [run, interrupt] = base::WithCancel(base::Context::Background());
  auto pool = SqlPool::Open(params, SqlCallBound{run, std::chrono::seconds(1)});
  ASSERT_TRUE(pool.ok());
  auto conn = (*pool)->Conn(nullptr);  // connected while the server answers
  ASSERT_TRUE(conn.ok()) << conn.error().Message();

  // Up to Resume only EXPECT checks are used: a failed ASSERT would leave the test early and the
  // shared server paused for the tests after it.
  ASSERT_FALSE(server_->Pause());
  struct Case {
    const char* label;
    std::function<base::Error()> call;
    std::string message;
  };
  // The interruption must stay last, as it cancels the run context that bounds every call of this
  // pool. The pinned connection serves the statement case; it is not available to Ping, which has
  // to make a new one, hence the messages about a connection attempt.
  const Case cases[] = {
      {"statement", [&] { return (*conn)->Exec(nullptr, "SELECT 1").error(); },
       R"(no answer from the database server to "SELECT 1" within 1s: context deadline exceeded)"},
      {"connection", [&] { return (*pool)->Ping(nullptr); },
       "no answer from the database server to a connection attempt within 1s: context deadline "
       "exceeded"},
      {"interruption",
       [&, interrupt = interrupt] {
         // The detached thread holds its own copy of interrupt, so it does not depend on this
         // frame. Its 200 ms lie well inside the bound of 1 s, so the cancellation comes before
         // the deadline.
         std::thread([interrupt] {
           std::this_thread::sleep_for(std::chrono::milliseconds(200));
           interrupt();
         }).detach();
         return (*pool)->Ping(nullptr);
       },
       "a connection attempt interrupted: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto start = std::chrono::steady_clock::now();
    const base::Error err = c.call();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(err.Message(), c.message);
  }
  // Had the server been running, the errors above would not prove that the bound ended the calls.
  EXPECT_TRUE(server_->Paused()) << "the server ran meanwhile";
  ASSERT_FALSE(server_->Resume());
  (void)(*conn)->Close();
}

TEST_F(DbIntegrationTest, MissingSocketAndDataDirComeFromTheRealServerProgram) {
  TempDir empty_root;
  auto db = NewDB(fs_, empty_root.path(), nullptr);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto help = AskServerProgram("mariadbd");
  ASSERT_TRUE(help.ok()) << help.error().Message();
  std::string datadir;
  std::string socket;
  for (const std::string& line : {std::string("datadir"), std::string("socket")}) {
    // The leading newline and trailing blank match a whole name at the start of a line, not a
    // longer option name or a mention in the help text.
    const std::size_t at = help->find("\n" + line + " ");
    ASSERT_NE(at, std::string::npos);
    // at is the newline, so adding the name's length and 1 gives the first blank after the name.
    // For a newline, "socket" and three blanks the search starts at offset 7 and finds the value
    // at 10.
    const std::size_t value = help->find_first_not_of(' ', at + line.size() + 1);
    (line == "datadir" ? datadir : socket) = help->substr(value, help->find('\n', value) - value);
  }
  EXPECT_EQ((*db)->DataDir(), datadir);
  EXPECT_EQ((*db)->Config().GetSocket(), socket);
  EXPECT_EQ((*db)->Config().mariadbd.socket, socket);
}

// To print its settings the server program opens files of its data directory for writing (Aria's
// control file, a file testing the case of names): asked for a missing socket and data
// directory, it must leave the live one alone. Here the host's program runs on an idle data
// directory of a stopped server.
TEST_F(DbIntegrationTest, AskingTheServerProgramWritesNothingInItsDataDirectory) {
  TempDir dir;
  testing::MariadbTestServerOptions options;
  options.data_dir = dir.Join("data");
  {
    auto idle = MariadbTestServer::Start(options);
    ASSERT_TRUE(idle.ok()) << idle.error().Message();
    // Stopping the server leaves a complete data directory that no process writes to, so a later
    // change can only come from the program being asked.
    ASSERT_FALSE((*idle)->Stop());
  }
  // The wrapper ties the question to the idle directory: --no-defaults shuts out the host's option
  // files, and the caller's own arguments follow through "$@".
  ASSERT_TRUE(dir.Write("bin/mysqld",
                        "#!/bin/sh\nexec /usr/sbin/mariadbd --no-defaults --user=root --datadir=" +
                            options.data_dir + " \"$@\"\n",
                        0755));
  const char* path = std::getenv("PATH");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  const std::string old_path = path != nullptr ? path : "";
  // /usr/sbin is left out, so a lookup by name meets the wrapper and not the host's mariadbd
  // there.
  setenv("PATH", (dir.Join("bin") + ":/usr/bin:/bin").c_str(), 1);
  base::ScopeExit restore_path([&] { setenv("PATH", old_path.c_str(), 1); });

  // Non-blocking, so the read loop below ends once the queue is empty instead of waiting for an
  // event.
  base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_GE(watch.Get(), 0);
  // IN_CLOSE_WRITE also reports a file that was opened for writing and closed without a change.
  constexpr std::uint32_t kChanges =
      IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
  // A watch does not reach into subdirectories, so the mysql one needs its own. Both are set
  // before NewDB asks the program.
  for (const std::string& d : {options.data_dir, options.data_dir + "/mysql"}) {
    ASSERT_GE(::inotify_add_watch(watch.Get(), d.c_str(), kChanges), 0) << d;
  }

  TempDir empty_root;
  auto db = NewDB(fs_, empty_root.path(), nullptr);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // Proves that the wrapper was really asked; otherwise an empty list of changes would mean
  // nothing.
  EXPECT_EQ((*db)->DataDir(), options.data_dir + "/");

  std::vector<std::string> changed;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch.Get(), buf, sizeof buf)) > 0;) {
    for (char* at = buf; at < buf + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // An event about the watched directory itself carries no name; it is kept as an empty
      // string, so it still fails the check below.
      changed.emplace_back(event->len > 0 ? event->name : "");
      // Events vary in size: a fixed header, then len bytes of name with padding. A fixed step
      // would misread the next one.
      at += sizeof(inotify_event) + event->len;
    }
  }
  EXPECT_THAT(changed, ::testing::IsEmpty());
}

}  // namespace
}  // namespace agent::core
