// The backup road through the loaded plug-in: the test host loads libtarvo_sorn.so from a plug-in
// directory that holds quill-agent beside it, and the real agent freezes a private MariaDB server
// of a sandboxed cPanel server (the panel stand-ins answer, /opt and /home are tmpfs in the test's
// own mount namespace). The saved logical structure is checked with sqlite3 and read back through
// the plug-in's read road; faults end in the host's clear error with the database released.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/base/testing/remove_tree.h"
#include "agents/core/db/testing/mariadb_suite_test.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "plugin/places/testing/writer_lock.h"
#include "tests/e2e/panel_database.h"
#include "tests/e2e/restore_run.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace {

namespace stdfs = std::filesystem;
using agent::core::testing::MariadbSuiteTest;
using agent::core::testing::MariadbTestServerOptions;
using e2e::ReadText;
using nlohmann::json;
using panel_testing::JsonReply;
using panel_testing::PanelSandbox;
using panel_testing::WhmOk;
using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::string>;

constexpr char kWrite[] = "INSERT INTO web1_wp.posts VALUES (1)";

// The rows sqlite3 prints for `sql` on the database file `path`, one line a row.
Lines Sqlite3Lines(const std::string& path, const std::string& sql) {
  Lines lines;
  FILE* pipe = ::popen(("sqlite3 '" + path + "' \"" + sql + "\" 2>&1").c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string line;
  for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
    if (c != '\n') {
      line += static_cast<char>(c);
    } else {
      lines.push_back(line);
      line.clear();
    }
  }
  EXPECT_EQ(::pclose(pipe), 0) << sql << " on " << path;
  return lines;
}

// One run of the test host: its exit status and what it printed.
struct HostRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A statement sent on a connection of its own in the background; `done` once it returned.
class BackgroundWrite {
 public:
  BackgroundWrite(const std::string& socket, const std::string& sql)
      : thread_([this, command = "mariadb --no-defaults -S '" + socket + "' -u root -e '" + sql +
                                 "' >/dev/null 2>&1"] {
          status_ = std::system(command.c_str());
          done_ = true;
        }) {}
  ~BackgroundWrite() { thread_.join(); }
  bool Done() const { return done_; }
  // True when it returned within `bound` and succeeded.
  bool WaitSucceeded(std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done_ && status_ == 0;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> status_{-1};
  std::thread thread_;
};

class PluginBackupTest : public MariadbSuiteTest<PluginBackupTest> {
 public:
  static MariadbTestServerOptions ServerOptions() {
    MariadbTestServerOptions options;
    options.init_sql =
        "CREATE DATABASE web1_wp;\nCREATE TABLE web1_wp.posts (id INT) ENGINE=InnoDB;\n"
        "CREATE DATABASE web2_shop;\n";
    return options;
  }

 protected:
  void SetUp() override {
    MariadbSuiteTest::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/plugin-backup-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    t_ = tmpl;
    for (const char* d : {"plugin", "archive", "work", "mnt"})
      stdfs::create_directories(t_ + "/" + d);
    // The plug-in directory as the host installs it: the module and the agent beside it.
    stdfs::copy_file(TARVO_PLUGIN_PATH, t_ + "/plugin/libtarvo_sorn.so");
    stdfs::copy_file(QUILL_AGENT_PATH, t_ + "/plugin/quill-agent");
    PanelSandbox::Options options;
    options.tools = "whmapi1 uapi doveadm findmnt";  // findmnt: no mount-point files on the host
    options.passwd = WithAccounts(ReadText("/etc/passwd"), ":x:%1:%1::/home/%0:/bin/bash\n");
    options.group = WithAccounts(ReadText("/etc/group"), ":x:%1:\n");
    ASSERT_EQ(sandbox_.Enter({{"replies", Replies()}}, options), "");
    ASSERT_EQ(e2e::BindServerOptions(t_, *server_), "");
    // The work directory "/opt/Velmora" and the metadata archive "/home/metadata.json".
    for (const char* dir : {"/opt", "/home"}) {
      ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0);
    }
    stdfs::create_directories("/home/web1/public_html");
    stdfs::create_directories("/home/web2/public_html");
    // The agent's own defaults would put its lock in /tmp and purge /mnt/Velmora.
    ::setenv("BACKUP_AGENT_WORK_DIRECTORY", (t_ + "/work").c_str(), 1);
    ::setenv("BACKUP_AGENT_MOUNT_POINT", (t_ + "/mnt").c_str(), 1);
  }

  void TearDown() override {
    if (server_ != nullptr) (void)server_->Resume();
    if (var_lib_overlay_) ::umount2("/var/lib", MNT_DETACH);
    for (const char* dir : {"/home", "/opt"}) ::umount2(dir, MNT_DETACH);
    e2e::UnbindServerOptions();
    for (const char* name :
         {"BACKUP_AGENT_WORK_DIRECTORY", "BACKUP_AGENT_MOUNT_POINT",
          "BACKUP_AGENT_MYSQL_FREEZE_TIMEOUT", "BACKUP_AGENT_MYSQL_FREEZE_SNAPSHOT_TIMEOUT",
          "APP_TEMP_DIR", "BACKUP_AGENT_MYSQL_FREEZE_ATTEMPTS"}) {
      ::unsetenv(name);
    }
    if (!t_.empty()) agent::base::testing::RemoveTestTree(t_);
  }

  // The machine's users or groups in `lines`, less any that clash with the accounts', and the
  // accounts web1 (1001) and web2 (1002) in the form of `entry` ("%0" the name, "%1" the id).
  static std::string WithAccounts(const std::string& lines, const std::string& entry) {
    std::string out;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("web1:") || line.starts_with("web2:") ||
          line.find(":1001:") != std::string::npos || line.find(":1002:") != std::string::npos) {
        continue;
      }
      out += line + "\n";
    }
    for (const auto& [name, id] : {std::pair{"web1", "1001"}, std::pair{"web2", "1002"}}) {
      std::string text = entry;
      for (std::size_t at; (at = text.find("%0")) != std::string::npos;) text.replace(at, 2, name);
      for (std::size_t at; (at = text.find("%1")) != std::string::npos;) text.replace(at, 2, id);
      out += name + text;
    }
    return out;
  }

  static json Replies() {
    json replies = panel_testing::LocalServerReplies();
    replies.update({
        {"whmapi1 listaccts --output=json",
         JsonReply(WhmOk({{"acct",
                           {{{"user", "web1"}, {"uid", "1001"}, {"owner", "root"}},
                            {{"user", "web2"}, {"uid", "1002"}, {"owner", "root"}}}}}))},
        {"whmapi1 get_domain_info --output=json",
         JsonReply(WhmOk({{"domains",
                           {{{"domain", "web1.example"},
                             {"domain_type", "main"},
                             {"user", "web1"},
                             {"user_owner", "root"},
                             {"docroot", "/home/web1/public_html"}},
                            {{"domain", "shop.example"},
                             {"domain_type", "main"},
                             {"user", "web2"},
                             {"user_owner", "root"},
                             {"docroot", "/home/web2/public_html"}}}}}))},
        {"whmapi1 list_databases --output=json",
         JsonReply(WhmOk({{"payload",
                           {{{"name", "web1_wp"}, {"engine", "mysql"}, {"cpuser", "web1"}},
                            {{"name", "web2_shop"}, {"engine", "mysql"}, {"cpuser", "web2"}}}}}))},
        {"whmapi1 list_pops_for user=web1 --output=json",
         JsonReply(WhmOk({{"pops", {"info@web1.example"}}}))},
        {"whmapi1 list_pops_for user=web2 --output=json",
         JsonReply(WhmOk({{"pops", json::array()}}))},
        {"doveadm user -f home -u info@web1.example", {{"stdout", "/home/web1\n"}}},
        {"doveadm -f json quota get -u info@web1.example",
         {{"stdout", R"([{"root":"User quota","type":"STORAGE","value":"12","limit":"1024"}])"}}},
        {"doveadm *", {{"stdout", ""}}},
        {"findmnt *", {{"stdout", ""}}},
    });
    return replies;
  }


  // What the host is started with beyond the archive and the hook: more arguments, and
  // "NAME=value" entries added to its environment.
  struct HostExtras {
    std::vector<std::string> args;
    std::vector<std::string> env;
  };

  // The test host started on `archive` with `hook` as its pause hook, its output in the files
  // "<name>.out" and "<name>.err"; -1 when it did not start.
  pid_t StartHost(const std::string& archive, const std::string& hook,
                  const std::string& name = "host", const HostExtras& extras = {}) {
    std::vector<std::string> args = {TARVO_TEST_HOST, "--plugin", t_ + "/plugin/libtarvo_sorn.so",
                                     "--archive", archive};
    if (!hook.empty()) {
      args.push_back("--pause-hook");
      args.push_back(hook);
    }
    args.insert(args.end(), extras.args.begin(), extras.args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Built before the fork: the child only executes.
    std::vector<std::string> env = extras.env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = t_ + "/" + name + ".out", err = t_ + "/" + name + ".err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  HostRun FinishHost(pid_t pid, const std::string& name = "host",
                     std::chrono::seconds bound = std::chrono::seconds(120)) {
    HostRun run;
    run.status = e2e::WaitExit(pid, bound);
    run.out = ReadText(t_ + "/" + name + ".out");
    run.err = ReadText(t_ + "/" + name + ".err");
    return run;
  }

  HostRun RunHost(const std::string& archive, const std::string& hook = "",
                  const std::string& name = "host", const HostExtras& extras = {}) {
    return FinishHost(StartHost(archive, hook, name, extras), name);
  }

  // The host's clock stopped at `seconds` (the agents keep the real one). A sanitizer's runtime
  // must come first among the preloaded libraries.
  static HostExtras ClockAt(std::int64_t seconds) {
    std::string preload;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; preload.empty() && std::getline(maps, line);) {
      const std::size_t path = line.find('/');
      if (path == std::string::npos) continue;
      const std::string file = line.substr(path);
      if (file.find("/libasan.so") != std::string::npos ||
          file.find("/libtsan.so") != std::string::npos) {
        preload = file + " ";
      }
    }
    return {{},
            {"LD_PRELOAD=" + preload + TARVO_FIXED_CLOCK,
             "TARVO_TEST_CLOCK_SECONDS=" + std::to_string(seconds)}};
  }

  // A pause hook that copies the metadata file to `copy`, says it is paused and waits until the
  // test resumes it; the paths of its two signal files.
  struct Pause {
    std::string hook, paused, resume;
  };
  Pause PauseHook(const std::string& name, const std::string& copy) {
    Pause p{"", t_ + "/" + name + ".paused", t_ + "/" + name + ".resume"};
    p.hook = "cp /home/metadata.json '" + copy + "' && touch '" + p.paused + "' && while [ ! -e '" +
             p.resume + "' ]; do sleep 0.05; done";
    return p;
  }

  // /var/lib writable inside the test's namespace only, so the agents' settings file can be
  // written where they read it.
  void OverlayVarLib() {
    for (const char* d : {"/varlib-upper", "/varlib-work"}) stdfs::create_directories(t_ + d);
    const std::string options =
        "lowerdir=/var/lib,upperdir=" + t_ + "/varlib-upper,workdir=" + t_ + "/varlib-work";
    ASSERT_EQ(::mount("overlay", "/var/lib", "overlay", 0, options.c_str()), 0)
        << std::strerror(errno);
    var_lib_overlay_ = true;
  }

  // The read-back's exit status and output; its standard error in `err`.
  int ReadBack(const std::string& archive, const std::string& backup_time, std::string& out,
               std::string& err, const std::string& json_copy = "") {
    std::string command = std::string(TARVO_READBACK) + " --archive '" + archive +
                          "' --backup-time " + backup_time + " >'" + t_ + "/readback.out' 2>'" +
                          t_ + "/readback.err'";
    if (!json_copy.empty()) command += " --json '" + json_copy + "'";
    const int status = std::system(command.c_str());
    out = ReadText(t_ + "/readback.out");
    err = ReadText(t_ + "/readback.err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The backup time the archive's session item carries.
  std::string BackupTime(const std::string& archive) {
    const Lines times = Sqlite3Lines(archive + "/metadata.sqlite", "SELECT backupTime FROM items");
    return times.size() == 1 ? times[0] : "";
  }

  // True once `path` exists; false when the host `pid` ended first (it is reaped) or after 2 min.
  static bool WaitForFile(const std::string& path, pid_t pid) {
    for (int i = 0; i < 2400; ++i) {
      if (stdfs::exists(path)) return true;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static std::string FreezeLog() { return "\nfreeze log:\n" + ReadText("/opt/Velmora/freeze.log"); }

  // No freeze child holds the test's database: a write goes through at once.
  bool DatabaseReleased() {
    BackgroundWrite write(server_->SocketPath(), "INSERT INTO web1_wp.posts VALUES (0)");
    return write.WaitSucceeded(std::chrono::seconds(10));
  }

  std::string t_;
  PanelSandbox sandbox_;
  bool var_lib_overlay_ = false;
};

TEST_F(PluginBackupTest, ABackupHoldsWritesWhileThePauseLastsAndReadsBack) {
  const std::string paused = t_ + "/paused", resume = t_ + "/resume";
  const std::string hook = "cp /home/metadata.json '" + t_ + "/metadata.json' && touch '" + paused +
                           "' && while [ ! -e '" + resume + "' ]; do sleep 0.05; done";
  const pid_t host = StartHost(t_ + "/archive", hook);
  ASSERT_GT(host, 0);
  ASSERT_TRUE(WaitForFile(paused, host)) << ReadText(t_ + "/host.err") << FreezeLog();
  {
    BackgroundWrite write(server_->SocketPath(), kWrite);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(write.Done()) << "the write went through during the pause";
    std::ofstream(resume) << "";
    const HostRun run = FinishHost(host);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("logical structure saved into " + t_ + "/archive"));
    EXPECT_THAT(run.out, HasSubstr("plugin [2] Hosting panel DB is unlocked"));
    EXPECT_TRUE(write.WaitSucceeded(std::chrono::seconds(10)));
  }
  EXPECT_FALSE(stdfs::exists("/home/metadata.json"));

  // What sqlite3 sees in the host's archive.
  const std::string archive = t_ + "/archive";
  const auto sql = [&](const std::string& entry, const std::string& query) {
    return Sqlite3Lines(archive + "/" + entry, query);
  };
  const std::string time = BackupTime(archive);
  ASSERT_FALSE(time.empty());
  EXPECT_EQ(sql("metadata.sqlite", "SELECT firstTime, lastTime FROM bunches WHERE bunchId = 1"),
            Lines{time + "|" + time});
  EXPECT_EQ(sql("metadata.sqlite", "SELECT name, typeof(name), type FROM items"),
            Lines{"Session|text|2147483649"});
  EXPECT_EQ(sql("metadata.sqlite", "SELECT name, length(value) FROM attributes ORDER BY name"),
            (Lines{"ArchiveSessionInfo|57", "BackupId|16", "SessionId|16"}));
  EXPECT_EQ(sql("bunch_1_rank_1_meta.sqlite", "SELECT name, typeof(name), backupTime FROM items"),
            Lines{"cPanel|text|" + time});
  EXPECT_EQ(sql("bunch_1_rank_1_meta.sqlite",
                "SELECT name, length(value) FROM attributes WHERE name <> 'JSON' ORDER BY name"),
            (Lines{"BackupMetadata|45", "Instance|6"}));
  const std::string metadata = ReadText(t_ + "/metadata.json");
  ASSERT_FALSE(metadata.empty());
  EXPECT_EQ(
      sql("bunch_1_rank_1_meta.sqlite", "SELECT hex(value) FROM attributes WHERE name = 'JSON'"),
      Sqlite3Lines(":memory:", "SELECT hex(readfile('" + t_ + "/metadata.json'))"));
  EXPECT_EQ(sql("bunch_1_rank_2_meta.sqlite",
                "SELECT i.name, typeof(i.name), a.name FROM items i JOIN attributes a "
                "ON a.itemId = i.itemId ORDER BY i.name, a.name"),
            (Lines{"1001|text|DirectoryPath", "1002|text|DirectoryPath"}));
  // The groups (rank 3) and their members (rank 4) share the deepest rank database.
  EXPECT_EQ(sql("bunch_1_rank_3_meta.sqlite",
                "SELECT rank, group_concat(name, ' ') FROM (SELECT rank, name FROM items "
                "ORDER BY rank, name) GROUP BY rank"),
            (Lines{"3|Databases Databases Emails Emails Websites Websites",
                   "4|info@web1.example shop.example web1 web1.example web1_wp web2 web2_shop"}));
  EXPECT_EQ(sql("bunch_1_rank_3_meta.sqlite", "SELECT DISTINCT typeof(name) FROM items"),
            Lines{"text"});

  // The plug-in's read road gives the same tree and bytes.
  std::string out, err;
  ASSERT_EQ(ReadBack(archive, time, out, err, t_ + "/json.copy"), 0) << err;
  EXPECT_EQ(ReadText(t_ + "/json.copy"), metadata);
  EXPECT_THAT(out, HasSubstr("Session type=2147483649 rank=0\n"));
  EXPECT_THAT(out, HasSubstr("Session/cPanel type=4 rank=1\n"));
  EXPECT_THAT(out, HasSubstr("  Instance = u\"cPanel\"\n"));
  EXPECT_THAT(out, HasSubstr("  JSON = " + std::to_string(metadata.size()) + " bytes"));
  EXPECT_THAT(out, HasSubstr("Session/cPanel/1001 type="));
  EXPECT_THAT(out, HasSubstr("  DirectoryPath = u\"/home/web1\"\n"));
  EXPECT_THAT(out, HasSubstr("Session/cPanel/1001/Databases/web1_wp type="));
  EXPECT_THAT(out, HasSubstr("Session/cPanel/1001/Emails/info@web1.example type="));
  EXPECT_THAT(out, HasSubstr("Session/cPanel/1002/Websites/shop.example type="));
  EXPECT_THAT(out, Not(HasSubstr("QueryResultDepth")));
}

// Two backups in one archive: each backup time reads back that backup alone, with its own
// metadata, and a time that matches none is refused with the times the archive holds.
TEST_F(PluginBackupTest, EachBackupOfAnArchiveReadsBackByItsTime) {
  const std::string archive = t_ + "/archive";
  for (const char* copy : {"/first.json", "/second.json"}) {
    // Backup times are whole seconds: the second backup starts in a later one.
    const std::time_t before = std::time(nullptr);
    while (std::time(nullptr) == before) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const HostRun run = RunHost(archive, "cp /home/metadata.json '" + t_ + copy + "'");
    ASSERT_EQ(run.status, 0) << run.out << run.err << FreezeLog();
  }
  const Lines times = Sqlite3Lines(archive + "/metadata.sqlite",
                                   "SELECT backupTime FROM items ORDER BY backupTime");
  ASSERT_EQ(times.size(), 2u);
  ASSERT_NE(times[0], times[1]);
  const std::string copies[] = {t_ + "/first.json", t_ + "/second.json"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(times[i]);
    std::string out, err;
    ASSERT_EQ(ReadBack(archive, times[i], out, err, t_ + "/json.copy"), 0) << err;
    EXPECT_EQ(ReadText(t_ + "/json.copy"), ReadText(copies[i]));
    // One session and one panel item, each of this backup.
    const auto count = [&](const std::string& line) {
      size_t found = 0;
      for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
        ++found;
      }
      return found;
    };
    EXPECT_EQ(count("Session type=2147483649 rank=0\n"), 1u) << out;
    EXPECT_EQ(count("Session/cPanel type=4 rank=1\n"), 1u) << out;
    EXPECT_EQ(count("Session/cPanel/1002/Websites/shop.example type=4 rank=4\n"), 1u) << out;
  }
  std::string out, err;
  EXPECT_EQ(ReadBack(archive, "1", out, err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "tarvo_readback: no such backup: time 1; the archive holds backups of times " +
                     times[0] + ", " + times[1] + "\n");
}

constexpr char kNoThaw[] =
    "plugin [2] No database hold of this snapshot to end: no thaw run, nothing deleted";

// Two backups within one second, then one after the clock was set back an hour: each gets a time
// of its own, later than every stored one, and reads back alone with its own metadata.
TEST_F(PluginBackupTest, BackupsInOneSecondOrAfterAClockSetBackKeepTheirOwnTimes) {
  const std::string archive = t_ + "/archive";
  const std::int64_t second = std::time(nullptr);
  const std::int64_t clocks[] = {second, second, second - 3600};
  std::vector<std::string> copies;
  for (const std::int64_t clock : clocks) {
    copies.push_back(t_ + "/metadata-" + std::to_string(copies.size()) + ".json");
    const HostRun run =
        RunHost(archive, "cp /home/metadata.json '" + copies.back() + "'", "host", ClockAt(clock));
    ASSERT_EQ(run.status, 0) << run.out << run.err << FreezeLog();
  }
  const Lines times =
      Sqlite3Lines(archive + "/metadata.sqlite", "SELECT backupTime FROM items ORDER BY rowid");
  ASSERT_EQ(times, (Lines{std::to_string(second), std::to_string(second + 1),
                          std::to_string(second + 2)}));
  for (size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(times[i]);
    std::string out, err;
    ASSERT_EQ(ReadBack(archive, times[i], out, err, t_ + "/json.copy"), 0) << err;
    EXPECT_EQ(ReadText(t_ + "/json.copy"), ReadText(copies[i]));
    size_t sessions = 0, panels = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      sessions += line.starts_with("Session type=");
      panels += line.starts_with("Session/cPanel type=");
    }
    EXPECT_EQ(sessions, 1u) << out;
    EXPECT_EQ(panels, 1u) << out;
  }
}

// A clock at the largest second there is: the backup takes the last second a time is broken down
// for, never one wrapped to before 1970, and reads back by it.
TEST_F(PluginBackupTest, AClockPastTheLastTimeGivesTheLastTimeNotANegativeOne) {
  const std::string archive = t_ + "/archive";
  const HostRun run =
      RunHost(archive, "", "host", ClockAt(std::numeric_limits<std::int64_t>::max()));
  ASSERT_EQ(run.status, 0) << run.out << run.err << FreezeLog();
  const Lines times = Sqlite3Lines(archive + "/metadata.sqlite", "SELECT backupTime FROM items");
  ASSERT_EQ(times, (Lines{"922337189107199"}));
  std::string out, err;
  EXPECT_EQ(ReadBack(archive, times[0], out, err, t_ + "/json.copy"), 0) << err;
}

// A host killed in the middle of a save leaves its folder of database copies in the scratch
// directory: the next save removes it, and its own, so nothing piles up.
TEST_F(PluginBackupTest, AKilledSavesScratchFolderGoesWithTheNextSave) {
  ::setenv("BACKUP_AGENT_MYSQL_FREEZE_SNAPSHOT_TIMEOUT", "5", 1);
  const std::string temp = t_ + "/temp";
  ::setenv("APP_TEMP_DIR", temp.c_str(), 1);
  const HostRun killed = RunHost(t_ + "/archive", "", "host", {{"--kill-at-step", "3"}, {}});
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  {
    // The killed host's hold ends with its own time-out; the next freeze waits for no other's.
    BackgroundWrite write(server_->SocketPath(), kWrite);
    EXPECT_TRUE(write.WaitSucceeded(std::chrono::seconds(20)));
  }
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(temp)) {
    if (entry.is_directory()) left.push_back(entry.path().filename());
  }
  ASSERT_FALSE(left.empty()) << "the killed save left no folder of copies";
  for (const std::string& folder : left) {
    EXPECT_TRUE(stdfs::exists(temp + "/" + folder + "/owner.lock")) << folder;
  }

  const HostRun next = RunHost(t_ + "/archive");
  ASSERT_EQ(next.status, 0) << next.out << next.err << FreezeLog();
  for (const auto& entry : stdfs::directory_iterator(temp)) {
    ADD_FAILURE() << "left in the scratch directory: " << entry.path();
  }
}

// A failed save: the host reports the plug-in's error, thaws, and shows nothing as saved; no hold
// is left and the metadata archive is gone. A save whose freeze held has the agent thaw it; one
// whose freeze failed holds nothing, and its Thaw runs no agent.
void ExpectFailedAndReleased(const HostRun& run, const std::string& step, bool held = true) {
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("tarvo_test_host: " + step));
  EXPECT_THAT(run.out, Not(HasSubstr("logical structure saved")));
  EXPECT_THAT(run.out, HasSubstr(held ? "plugin [2] Hosting panel DB is unlocked" : kNoThaw));
  EXPECT_THAT(run.out, HasSubstr("thawed"));
  EXPECT_FALSE(stdfs::exists("/home/metadata.json"));
}

TEST_F(PluginBackupTest, AStoppedDatabaseFailsTheSaveClearly) {
  ::setenv("BACKUP_AGENT_MYSQL_FREEZE_TIMEOUT", "2", 1);
  ASSERT_NE(server_, nullptr);
  const agent::base::Error paused = server_->Pause();
  ASSERT_FALSE(paused) << paused.Message();
  const HostRun run = RunHost(t_ + "/archive");
  const std::string log = ReadText("/opt/Velmora/freeze.log");
  EXPECT_TRUE(server_->Paused()) << "the server ran during the save";
  ASSERT_FALSE(server_->Resume());
  ExpectFailedAndReleased(
      run, "SaveLogicalStructure: error 0x3fd0002: Command '" + t_ + "/plugin/quill-agent freeze",
      false);
  EXPECT_THAT(run.err, HasSubstr(" --log-output /opt/Velmora/freeze.log --event-log-path "
                                 "/opt/Velmora/events.log 2>&1' has failed with exit code 1."));
  EXPECT_THAT(log, HasSubstr("no answer from the database server to a connection attempt"));
  // The host hears the agent's own reason and where its log is.
  EXPECT_THAT(run.err, HasSubstr(" The agent failed with: "));
  EXPECT_THAT(run.err, HasSubstr(". Its last error before that: "));
  EXPECT_THAT(run.err, HasSubstr("no answer from the database server to a connection attempt"));
  EXPECT_THAT(run.err, HasSubstr(" The agent's log is /opt/Velmora/freeze.log."));
  EXPECT_TRUE(DatabaseReleased());
  EXPECT_FALSE(stdfs::exists(t_ + "/work/freeze_mysql.lock"));
}

// An agent that fails on its configuration: the host hears the agent's message as lines, without
// the agent's runtime internals or its raw record.
TEST_F(PluginBackupTest, AnAgentsConfigurationErrorReachesTheHostAsLines) {
  ::setenv("BACKUP_AGENT_MYSQL_FREEZE_ATTEMPTS", "abc", 1);
  const HostRun run = RunHost(t_ + "/archive");
  ::unsetenv("BACKUP_AGENT_MYSQL_FREEZE_ATTEMPTS");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr(" 2>&1' has failed with exit code 1. The agent failed with: 1 "
                                 "error(s) decoding:\n* cannot parse 'mysql_freeze_attempts' as "
                                 "int: parsing \"abc\": invalid syntax. The agent's log is "
                                 "/opt/Velmora/freeze.log.\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("strconv")));
  EXPECT_THAT(run.err, Not(HasSubstr("\\n")));
  EXPECT_TRUE(DatabaseReleased());
}

// A full file system under the archive or the plug-in's scratch directory: the save fails with
// the error of the write that did not fit, its first line naming where, and the database is let
// go. Both fail before any
// freeze: the first write into the archive is the token of the writer's lock entry.
TEST_F(PluginBackupTest, AFullDiskFailsTheSaveClearly) {
  struct Case {
    const char* label;
    const char* full;  // the directory on a full tmpfs, below the test's directory
    const char* temp_env;
    const char* error;
    bool held;  // the freeze came before the failure
  } const cases[] = {
      {"archive directory", "archive-full", nullptr,
       "error 0x15d0012: Failed to perform the file operation. Archive entry "
       "'tarvo-writer.lock': The disk is full.\n"
       "  caused by 0x40004: The disk is full.\n",
       false},
      {"scratch directory", "temp-full", "APP_TEMP_DIR",
       "error 0x15f0001: A SQLite library error: 'database or disk is full'. The scratch folder '",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string full = t_ + "/" + c.full;
    stdfs::create_directories(full);
    ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=256k"), 0);
    // Filled to its last block.
    EXPECT_NE(std::system(("dd if=/dev/zero of='" + full + "/filler' bs=4k 2>/dev/null").c_str()),
              0);
    const std::string archive = c.temp_env == nullptr ? full : t_ + "/archive-" + c.full;
    stdfs::create_directories(archive);
    if (c.temp_env != nullptr) ::setenv(c.temp_env, full.c_str(), 1);
    const HostRun run = RunHost(archive);
    if (c.temp_env != nullptr) ::unsetenv(c.temp_env);
    ExpectFailedAndReleased(run, std::string("SaveLogicalStructure: ") + c.error, c.held);
    // The first line names where the disk is full: the entry, or the scratch folder.
    if (c.temp_env != nullptr) {
      EXPECT_THAT(run.err.substr(0, run.err.find('\n')), HasSubstr("'" + full + "/"));
    }
    EXPECT_TRUE(DatabaseReleased());
    ::umount2(full.c_str(), MNT_DETACH);
  }
}

// A damaged archive entry: the read-back ends in the plug-in's error, never a crash or an empty
// listing.
TEST_F(PluginBackupTest, ADamagedEntryFailsTheReadBack) {
  const HostRun run = RunHost(t_ + "/archive");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string time = BackupTime(t_ + "/archive");
  ASSERT_FALSE(time.empty());
  // Damage SQLite finds is named, a changed page also by its checksum; an emptied entry is one the
  // archive lists among its databases, lost.
  const std::string sqlite = "0x15f0001: A SQLite library error: '";
  const auto emptied = [](const std::string& entry) {
    return "0x15e0038: The database file '" + entry +
           "' of the archive is empty: the archive lists it among its databases, and the backups "
           "it holds cannot be read whole without it. Bring the entry back from a copy of the "
           "archive taken before it was emptied.\n";
  };
  struct Case {
    const char* entry;
    const char* damage;  // a shell command on the entry's copy, "$f"
    std::string error;   // the read-back's standard error, after "error "
  } const cases[] = {
      {"metadata.sqlite", "truncate -s 10000 \"$f\"",
       sqlite +
           "database disk image is malformed'. The database file 'metadata.sqlite' is damaged.\n"
           "  caused by 0x4000d: The database file 'metadata.sqlite' is damaged.\n"},
      {"metadata.sqlite", "printf '\\377\\377\\377\\377' | dd of=\"$f\" bs=1 seek=100 conv=notrunc",
       sqlite +
           "database disk image is malformed'. The database file 'metadata.sqlite' is damaged.\n"
           "  caused by 0x4000d: The database file 'metadata.sqlite' is damaged.\n"
           "  caused by 0x4000d: The database file 'metadata.sqlite' is damaged: its page 1 does "
           "not hold what was written to it (its checksum fails).\n"},
      {"metadata.sqlite", "printf 'XXXXXXXX' | dd of=\"$f\" bs=1 seek=0 conv=notrunc",
       sqlite + "file is not a database'. The database file 'metadata.sqlite' is damaged.\n"
                "  caused by 0x4000d: The database file 'metadata.sqlite' is damaged.\n"},
      {"metadata.sqlite", "truncate -s 0 \"$f\"", emptied("metadata.sqlite")},
      {"bunch_1_rank_2_meta.sqlite", "truncate -s 10000 \"$f\"",
       sqlite +
           "database disk image is malformed'. The database file 'bunch_1_rank_2_meta.sqlite' is "
           "damaged.\n"
           "  caused by 0x4000d: The database file 'bunch_1_rank_2_meta.sqlite' is damaged.\n"},
      {"bunch_1_rank_2_meta.sqlite", "printf 'XXXXXXXX' | dd of=\"$f\" bs=1 seek=0 conv=notrunc",
       sqlite +
           "file is not a database'. The database file 'bunch_1_rank_2_meta.sqlite' is damaged.\n"
           "  caused by 0x4000d: The database file 'bunch_1_rank_2_meta.sqlite' is damaged.\n"},
      {"bunch_1_rank_2_meta.sqlite", "truncate -s 0 \"$f\"", emptied("bunch_1_rank_2_meta.sqlite")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + ": " + c.damage);
    const std::string copy = t_ + "/damaged";
    agent::base::testing::RemoveTestTree(copy);
    stdfs::copy(t_ + "/archive", copy);
    const std::string damage = "f='" + copy + "/" + c.entry + "'; " + c.damage + " 2>/dev/null";
    ASSERT_EQ(std::system(damage.c_str()), 0);
    std::string out, err;
    EXPECT_EQ(ReadBack(copy, time, out, err), 1) << out;
    EXPECT_EQ(err, "tarvo_readback: error " + c.error);
  }
  // The undamaged archive still reads.
  std::string out, err;
  EXPECT_EQ(ReadBack(t_ + "/archive", time, out, err), 0) << err;
}

// The host dies before Thaw: the agent's hold ends with its own time-out, and the next backup and
// its read-back work.
TEST_F(PluginBackupTest, AHostKilledBeforeThawLosesTheHoldToItsTimeOut) {
  // Long enough that a loaded machine's host reaches its kill well within it.
  ::setenv("BACKUP_AGENT_MYSQL_FREEZE_SNAPSHOT_TIMEOUT", "15", 1);
  const HostRun killed = RunHost(t_ + "/archive", "kill -KILL $PPID");
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  EXPECT_THAT(killed.out, Not(HasSubstr("thawed")));
  {
    BackgroundWrite write(server_->SocketPath(), kWrite);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(write.Done()) << "no hold was left to time out";
    EXPECT_TRUE(write.WaitSucceeded(std::chrono::seconds(30)));
  }
  // The agent's thaw of the next backup clears what the killed one left.
  stdfs::create_directories(t_ + "/next");
  const HostRun next = RunHost(t_ + "/next");
  ASSERT_EQ(next.status, 0) << next.out << next.err << FreezeLog();
  const std::string time = BackupTime(t_ + "/next");
  std::string out, err;
  EXPECT_EQ(ReadBack(t_ + "/next", time, out, err), 0) << err;
  EXPECT_THAT(out, HasSubstr("Session/cPanel/1002/Websites/shop.example type=4 rank=4\n"));
  EXPECT_FALSE(stdfs::exists("/home/metadata.json"));
}

// With work_directory set only in the agents' settings file (the ini's keys are all in sections),
// freeze puts its lock file there, and thaw must end the hold there: the writes wait only while
// the pause lasts, not until the hold's own time-out.
TEST_F(PluginBackupTest, ThawEndsTheHoldWhereTheSettingsFilePutIt) {
  OverlayVarLib();
  if (HasFatalFailure()) return;
  const std::string work = t_ + "/capture-work";
  stdfs::create_directories("/var/lib/Velmora/AgentCommData");
  std::ofstream("/var/lib/Velmora/AgentCommData/capture-data-config.sh")
      << "work_directory=" << work << "\n";
  ::unsetenv("BACKUP_AGENT_WORK_DIRECTORY");
  ::setenv("BACKUP_AGENT_MYSQL_FREEZE_SNAPSHOT_TIMEOUT", "60", 1);
  const Pause pause = PauseHook("host", t_ + "/metadata.json");
  const pid_t host = StartHost(t_ + "/archive", pause.hook);
  ASSERT_GT(host, 0);
  ASSERT_TRUE(WaitForFile(pause.paused, host)) << ReadText(t_ + "/host.err") << FreezeLog();
  EXPECT_TRUE(stdfs::exists(work + "/freeze_mysql.lock"));
  BackgroundWrite write(server_->SocketPath(), kWrite);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(write.Done()) << "the write went through during the pause";
  std::ofstream(pause.resume) << "";
  const HostRun run = FinishHost(host);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(write.WaitSucceeded(std::chrono::seconds(10))) << "the hold outlived the thaw";
  EXPECT_FALSE(stdfs::exists(work + "/freeze_mysql.lock"));
  EXPECT_FALSE(stdfs::exists("/home/metadata.json"));
  EXPECT_THAT(ReadText("/opt/Velmora/thaw.log"), Not(HasSubstr("Nothing to thaw")));
}

// The agents' settings may put the metadata archive elsewhere than /home/metadata.json: through
// the environment, or the settings file's meta_output or its app section's client_meta_path. The
// plug-in reads it where the freeze says it wrote it, and thaw deletes it there.
TEST_F(PluginBackupTest, TheMetadataIsReadWhereTheSettingsPutIt) {
  OverlayVarLib();
  if (HasFatalFailure()) return;
  const std::string dir = t_ + "/meta";
  stdfs::create_directories(dir);
  const struct {
    const char* name;
    const char* variable;  // set in the environment, else the settings file's line
    std::string setting;
    std::string archive;
  } cases[] = {
      {"environment", "BACKUP_AGENT_META_OUTPUT", dir, dir + "/metadata.json"},
      {"settings file", nullptr, "meta_output=" + dir, dir + "/metadata.json"},
      {"app section", nullptr, "app.client_meta_path=" + dir + "/other.json", dir + "/other.json"},
  };
  stdfs::create_directories("/var/lib/Velmora/AgentCommData");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = t_ + "/archive-" + std::to_string(&c - cases);
    stdfs::create_directories(archive);
    std::ofstream("/var/lib/Velmora/AgentCommData/capture-data-config.sh")
        << (c.variable == nullptr ? c.setting : "") << "\n";
    if (c.variable != nullptr) ::setenv(c.variable, c.setting.c_str(), 1);
    const HostRun run = RunHost(archive, "cp '" + c.archive + "' '" + t_ + "/copy.json'");
    if (c.variable != nullptr) ::unsetenv(c.variable);
    ASSERT_EQ(run.status, 0) << run.out << run.err << FreezeLog();
    EXPECT_FALSE(stdfs::exists(c.archive));
    EXPECT_FALSE(stdfs::exists("/home/metadata.json"));
    std::string out, err;
    ASSERT_EQ(ReadBack(archive, BackupTime(archive), out, err, t_ + "/json.copy"), 0) << err;
    EXPECT_EQ(ReadText(t_ + "/json.copy"), ReadText(t_ + "/copy.json"));
    EXPECT_THAT(out, HasSubstr("Session/cPanel/1002/Websites/shop.example type=4 rank=4\n"));
  }
}

// Two backups of one server at once. While the first one's snapshot is paused under its hold, a
// second host on the same archive is refused by the archive's writer lock before it freezes (the
// test holds the lock as the first host does during its save), and one on another archive, or on
// the same one once the lock is free, fails its freeze on the first one's hold; none ends that hold
// or touches its metadata file, and the first backup then completes with its own metadata.
TEST_F(PluginBackupTest, ASecondBackupNeverEndsTheFirstOnesHold) {
  ::setenv("BACKUP_AGENT_MYSQL_FREEZE_SNAPSHOT_TIMEOUT", "60", 1);
  const std::string lock = t_ + "/work/freeze_mysql.lock";
  const Pause pause = PauseHook("first", t_ + "/first.json");
  const pid_t first = StartHost(t_ + "/archive", pause.hook, "first");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitForFile(pause.paused, first)) << ReadText(t_ + "/first.err") << FreezeLog();
  const std::string held_lock = ReadText(lock);
  const std::string metadata = ReadText("/home/metadata.json");
  ASSERT_FALSE(held_lock.empty());
  ASSERT_FALSE(metadata.empty());
  BackgroundWrite write(server_->SocketPath(), kWrite);
  stdfs::create_directories(t_ + "/other-archive");
  struct Case {
    const char* label;
    std::string archive;
    bool writer_locked;
    std::string error;
  } const cases[] = {
      {"same archive, its writer lock held", t_ + "/archive", true,
       "tarvo_test_host: SaveLogicalStructure: error 0x15e0030: Another backup is writing to this "
       "archive."},
      {"same archive", t_ + "/archive", false,
       "still holds the database: a freeze cannot start while another's hold lasts"},
      {"another archive", t_ + "/other-archive", false,
       "still holds the database: a freeze cannot start while another's hold lasts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int writer = -1;
    if (c.writer_locked) {
      writer = session_testing::HoldWriterLock(c.archive);
      ASSERT_GE(writer, 0);
    }
    const HostRun second = RunHost(c.archive, "", "second");
    if (writer >= 0) ::close(writer);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_THAT(second.err, HasSubstr(c.error));
    EXPECT_THAT(second.out, HasSubstr(kNoThaw));
    EXPECT_THAT(second.out, Not(HasSubstr("Hosting panel DB is unlocked")));
    // The first hold and its metadata file are as they were, and writes still wait.
    EXPECT_EQ(ReadText(lock), held_lock);
    EXPECT_EQ(ReadText("/home/metadata.json"), metadata);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(write.Done()) << "the first backup's hold ended early";
  }
  const std::string pid = held_lock.substr(0, held_lock.find('\n'));
  EXPECT_THAT(ReadText(t_ + "/second.err"),
              HasSubstr("freeze session " + pid + " still holds the database"));
  EXPECT_THAT(ReadText("/opt/Velmora/thaw.log"), Not(HasSubstr("Terminating freeze session")));

  std::ofstream(pause.resume) << "";
  const HostRun run = FinishHost(first, "first");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("plugin [2] Hosting panel DB is unlocked"));
  EXPECT_TRUE(write.WaitSucceeded(std::chrono::seconds(10)));
  EXPECT_FALSE(stdfs::exists("/home/metadata.json"));
  EXPECT_FALSE(stdfs::exists("/home/metadata.json.hold"));
  // The first backup recorded its own metadata, the file its freeze wrote.
  std::string out, err;
  ASSERT_EQ(ReadBack(t_ + "/archive", BackupTime(t_ + "/archive"), out, err, t_ + "/json.copy"), 0)
      << err;
  EXPECT_EQ(ReadText(t_ + "/json.copy"), metadata);
  EXPECT_EQ(ReadText(t_ + "/first.json"), metadata);
}

// A hold that ended before the first backup's thaw, on its time-out, and was followed by a second
// backup's own hold and thaw while the first was paused: the first backup fails at its Thaw, never
// passing as consistent.
TEST_F(PluginBackupTest, ABackupWhoseHoldEndedEarlyFailsAtThaw) {
  ::setenv("BACKUP_AGENT_MYSQL_FREEZE_SNAPSHOT_TIMEOUT", "2", 1);
  struct Case {
    const char* label;
    bool second_backup;
    std::string error;
  } const cases[] = {
      {"its time-out alone", false, "released the database on its snapshot time-out before thaw"},
      {"then another backup", true, " ended before thaw: no freeze session holds it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = t_ + "/archive-" + std::to_string(&c - cases);
    stdfs::create_directories(archive);
    const Pause pause = PauseHook(std::string("first-") + std::to_string(&c - cases), "/dev/null");
    const pid_t first = StartHost(archive, pause.hook, "first");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitForFile(pause.paused, first)) << ReadText(t_ + "/first.err") << FreezeLog();
    {
      // The hold runs out.
      BackgroundWrite write(server_->SocketPath(), kWrite);
      EXPECT_TRUE(write.WaitSucceeded(std::chrono::seconds(20)));
    }
    if (c.second_backup) {
      stdfs::create_directories(archive + "-second");
      const HostRun second = RunHost(archive + "-second", "", "second");
      EXPECT_EQ(second.status, 0) << second.out << second.err;
    }
    std::ofstream(pause.resume) << "";
    const HostRun run = FinishHost(first, "first");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("tarvo_test_host: Thaw: error 0x3fd0002: "));
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_THAT(run.out, Not(HasSubstr("thawed")));
    EXPECT_FALSE(stdfs::exists("/home/metadata.json"));
    EXPECT_TRUE(DatabaseReleased());
  }
}

}  // namespace
