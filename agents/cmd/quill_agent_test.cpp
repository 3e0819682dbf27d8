#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "agents/base/file_system.h"
#include "agents/base/testing/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

struct AgentRun {
  int status = -1;  // -1 when a signal ended it
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};

class QuillAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {}

  // Runs the agent (`program`) with `args`, standard output and error captured in files; with
  // `sigterm_pending`, a SIGTERM is already waiting, blocked, when the program starts.
  AgentRun Agent(const std::vector<std::string>& args, mode_t umask_bits = 022,
                 const char* program = QUILL_AGENT_PATH, bool sigterm_pending = false) {
    const std::string out_path = dir_ + "/stdout";
    const std::string err_path = dir_ + "/stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(merged_ ? out : err, 2);
      ::umask(umask_bits);
      std::vector<char*> argv = {const_cast<char*>(program)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      if (sigterm_pending) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
        ::kill(::getpid(), SIGTERM);
      }
      ::execv(program, argv.data());
      ::_exit(127);
    }
    AgentRun run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.out = *agent::base::ReadFile(fs_, out_path);
    run.err = *agent::base::ReadFile(fs_, err_path);
    return run;
  }

  agent::base::OsFileSystem fs_;
  agent::base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  bool merged_ = false;  // standard error on the standard output's file, as "2>&1" makes it
};

// The agents as a user other than root ("nobody"), through setpriv.
constexpr char kSetpriv[] = "/usr/bin/setpriv";
const std::vector<std::string> kAsNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};

constexpr char kTable[] = "Version:       " AGENT_VERSION
                          "\n"
                          "Build Number:  " AGENT_BUILD_NUMBER
                          "\n"
                          "Build Date:    " AGENT_BUILD_DATE
                          "\n"
                          "Brunch Name:   " AGENT_BRANCH_NAME
                          "\n"
                          "Commit:        " AGENT_COMMIT_HASH "\n";

// time="2026-12-16T04:30:00Z" or with an offset.
constexpr char kTimeField[] =
    "time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[-+][0-9]{2}:[0-9]{2})\"";

std::string StartupLine() {
  return std::string(" level=info msg=\"Running quill-agent, version: ") + AGENT_VERSION + "-" +
         AGENT_BUILD_NUMBER + ", built at \\\"" + AGENT_BUILD_DATE + "\\\" from \\\"" +
         AGENT_COMMIT_HASH + "\\\"\"\n";
}

// The database client library, and OpenSSL with it, is loaded by the commands that connect, not
// at every start: loading them was most of a start, and thaw's start is time the sites' writes
// wait for.
TEST_F(QuillAgentTest, StartsWithoutTheDatabaseClientLibrary) {
  ::setenv("LD_DEBUG", "libs", 1);
  const AgentRun run = Agent({"version"});
  ::unsetenv("LD_DEBUG");
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err, HasSubstr("calling init: "));  // the loader's trace is there
  EXPECT_THAT(run.err, Not(HasSubstr("libmariadb")));
  EXPECT_THAT(run.err, Not(HasSubstr("libcrypto")));
}

// The C++ runtime and the formatting library are part of the program: a start neither loads nor
// relocates them. A shared C++ library linked in later would load a second libstdc++ beside the
// program's own, which one process must never hold.
TEST_F(QuillAgentTest, CarriesItsOwnCxxRuntime) {
  if (!AGENT_OWN_CXX_RUNTIME) GTEST_SKIP() << "sanitizer builds use the shared runtime";
  ::setenv("LD_DEBUG", "libs", 1);
  const AgentRun run = Agent({"version"});
  ::unsetenv("LD_DEBUG");
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err, HasSubstr("calling init: "));
  EXPECT_THAT(run.err, Not(HasSubstr("libstdc++")));
  EXPECT_THAT(run.err, Not(HasSubstr("libgcc_s")));
  EXPECT_THAT(run.err, Not(HasSubstr("libfmt")));
}

// brisk-agent's start likewise: libcurl and the thirty libraries it brings are opened by the
// first XML API client, and RE2 and pugixml are part of the program with the C++ runtime.
TEST_F(QuillAgentTest, BriskAgentStartsWithoutTheHttpsClientOrSharedCxxLibraries) {
  ::setenv("LD_DEBUG", "libs", 1);
  const AgentRun run = Agent({}, 022, BRISK_AGENT_PATH);
  ::unsetenv("LD_DEBUG");
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err, HasSubstr("calling init: "));
  for (const char* library : {"libcurl", "libcrypto", "libmariadb", "libre2", "libpugixml"}) {
    EXPECT_THAT(run.err, Not(HasSubstr(library)));
  }
  if (AGENT_OWN_CXX_RUNTIME) {
    EXPECT_THAT(run.err, Not(HasSubstr("libstdc++")));
    EXPECT_THAT(run.err, Not(HasSubstr("libgcc_s")));
  }
}

// Beyond the C library, a start loads nothing, libm included (the few functions of it the
// agents call are part of the program): each library found, mapped and relocated would be paid
// by every command, thaw's too.
TEST_F(QuillAgentTest, AgentsLoadOnlyTheCLibraryAtStart) {
  if (!AGENT_OWN_CXX_RUNTIME) GTEST_SKIP() << "sanitizer builds load their runtimes";
  for (const char* program : {QUILL_AGENT_PATH, BRISK_AGENT_PATH}) {
    SCOPED_TRACE(program);
    ::setenv("LD_DEBUG", "libs", 1);
    // The help, which every machine answers: brisk-agent's `version` refuses a host whose name
    // has no IPv4 address, as its freeze would.
    const AgentRun run = Agent({}, 022, program);
    ::unsetenv("LD_DEBUG");
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> found;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("find library=");
      if (at == std::string::npos) continue;
      const auto name = line.substr(at + 13);
      found.push_back(name.substr(0, name.find(' ')));
    }
#if defined(__clang__)
    // Clang calls libm's ceil, trunc and ldexp where GCC builds them inline, and the static libm's
    // take the processor's features from the static C library only: a clang build loads libm.
    EXPECT_THAT(found, ::testing::ElementsAre("libm.so.6", "libc.so.6"));
#else
    EXPECT_THAT(found, ::testing::ElementsAre("libc.so.6"));
#endif
  }
}

// A SIGTERM that comes before the command can take it ends the process as by default; one that
// comes during thaw's start, before the hold is released, is taken once it is: the thaw still
// releases the hold, then reports the interruption.
TEST_F(QuillAgentTest, TerminationBeforeTheStartEndsThemAsEachCommandTakesIt) {
  const std::string work = dir_ + "/work";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  const AgentRun version = Agent({"version"}, 022, QUILL_AGENT_PATH, /*sigterm_pending=*/true);
  EXPECT_EQ(version.signal, SIGTERM);
  EXPECT_THAT(version.out, Not(HasSubstr("Version:")));
  if (::geteuid() != 0) GTEST_SKIP() << "thaw runs only as root";
  const AgentRun thaw = Agent({"thaw", "--work-directory", work, "--meta-output", work,
                               "--event-log-path", dir_ + "/events.log"},
                              022, QUILL_AGENT_PATH, /*sigterm_pending=*/true);
  EXPECT_EQ(thaw.signal, 0);
  EXPECT_EQ(thaw.status, 128 + SIGTERM);
  EXPECT_THAT(thaw.out, HasSubstr("Nothing to thaw"));
  EXPECT_THAT(thaw.err, HasSubstr("thaw interrupted: context canceled"));
  EXPECT_THAT(thaw.out, Not(HasSubstr("Thaw successful")));
}

// Both agents: no sub-command, or a first word that names none, prints the help and
// succeeds.
TEST_F(QuillAgentTest, NoSubCommandPrintsHelpAndSucceeds) {
  const struct {
    const char* program;
    const char* panel;
  } agents[] = {{QUILL_AGENT_PATH, "cPanel"}, {BRISK_AGENT_PATH, "Plesk"}};
  for (const auto& agent : agents) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"nosuch"}, {"nosuch", "version"}}) {
      SCOPED_TRACE(std::string(agent.program) + " " + (args.empty() ? "(none)" : args[0]));
      const AgentRun run = Agent(args, 022, agent.program);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, "");
      EXPECT_THAT(
          run.err,
          HasSubstr(std::string("Freeze mysql, thaw current freeze, restore for ") + agent.panel));
      EXPECT_THAT(run.err, HasSubstr("version"));
    }
  }
}

TEST_F(QuillAgentTest, VersionPrintsStartupLineThenTable) {
  const AgentRun run = Agent({"version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const auto table_at = run.out.find("Version:");
  ASSERT_NE(table_at, std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(table_at), kTable);
  const std::string line = run.out.substr(0, table_at);
  EXPECT_THAT(line, MatchesRegex(std::string(kTimeField) + ".*"));
  EXPECT_EQ(line.substr(line.find(' ')), StartupLine());
}

TEST_F(QuillAgentTest, LogOutputCreatesDirectoriesAndAppends) {
  const std::string log = dir_ + "/a/b/agent.log";
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const AgentRun run = Agent({"version", "--log-output", log}, /*umask_bits=*/0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kTable);
    EXPECT_EQ(run.err, "");
  }
  for (const std::string& dir : std::vector<std::string>{dir_ + "/a", dir_ + "/a/b"}) {
    auto info = fs_.Stat(dir);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->Perm(), 0770u) << dir;
  }
  auto info = fs_.Stat(log);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Perm(), 0640u);
  const std::string text = *agent::base::ReadFile(fs_, log);
  const std::string line = text.substr(0, text.find('\n') + 1);
  EXPECT_EQ(line.substr(line.find(' ')), StartupLine());
  EXPECT_EQ(text, line + text.substr(line.size()));
  EXPECT_EQ(text.size(), 2 * line.size());  // appended, one line per run
}

TEST_F(QuillAgentTest, DirectoryAsLogOutputIsFatal) {
  const AgentRun run = Agent({"-v", "version", "--log-output", dir_});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, MatchesRegex(std::string(kTimeField) +
                                    " level=fatal msg=\"Error on opening log file\"\n"));
}

TEST_F(QuillAgentTest, FlagErrorsAreFatalOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"version", "--bogus"}, "msg=\"unknown flag: --bogus\""},
      {{"--verbose=perhaps", "version"},
       R"(msg="invalid argument \"perhaps\" for \"--verbose\" flag: strconv.ParseBool: parsing \"perhaps\": invalid syntax")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const AgentRun run = Agent(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(" level=fatal " + c.message + "\n"));
  }
}

TEST_F(QuillAgentTest, VersionFailsWhenStandardOutputFails) {
  const std::string log = dir_ + "/agent.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int full = ::open("/dev/full", O_WRONLY);
    ::dup2(full, 1);
    ::execl(QUILL_AGENT_PATH, QUILL_AGENT_PATH, "version", "--log-output", log.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(*agent::base::ReadFile(fs_, log),
              HasSubstr("level=fatal msg=\"write /dev/stdout: no space left on device\"\n"));
}

// A failed command's fatal line reaches standard error whatever the log's target, and only once
// when the log is on standard error's own file already.
// On a machine without the panel (its tool is not on the agents' search path), freeze and thaw
// end saying so, after the words of the identity it left incomplete. brisk-agent's freeze, which
// looks for Plesk's files first, is BriskRoot.FreezeLooksForPleskUnderItsRoot: what the machine
// has at /usr/local/psa is no test's to depend on.
TEST_F(QuillAgentTest, WithoutThePanelFreezeAndThawSayNoneWasFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "freeze and thaw run only as root";
  const std::string work = dir_ + "/work";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  const struct {
    const char* program;
    const char* command;
    std::string fatal;
  } cases[] = {
      {QUILL_AGENT_PATH, "freeze", "no cPanel found on this machine: whmapi1"},
      {QUILL_AGENT_PATH, "thaw", "no cPanel found on this machine: whmapi1"},
      {BRISK_AGENT_PATH, "thaw", "no Plesk found on this machine: plesk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.command);
    std::vector<std::string> args = {
        c.command,          "--work-directory",  work, "--meta-output", work,
        "--event-log-path", dir_ + "/events.log"};
    if (std::string(c.command) == "freeze") {
      args.insert(args.end(), {"--mount-point", dir_ + "/mnt"});
    }
    const AgentRun run = Agent(args, 022, c.program);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err,
                HasSubstr("level=fatal msg=\"module information is not complete: " + c.fatal +
                          " is not on the search path (/sbin:/bin:/usr/sbin:/usr/bin)\""));
  }
}

TEST_F(QuillAgentTest, AFatalErrorReachesStandardErrorOnce) {
  const std::string log = dir_ + "/agent.log";
  // As another user the root check is the failure.
  const std::string fatal = ::geteuid() == 0
                                ? R"( level=fatal msg="invalid mount point \"\": none given")"
                                : R"( level=fatal msg="quill-agent must be run as root")";
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find(fatal); at != std::string::npos; at = text.find(fatal, at + 1)) ++n;
    return n;
  };
  {
    SCOPED_TRACE("log file");
    const AgentRun run = Agent({"restore", "--log-output", log});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(count(run.err), 1u) << run.err;
    EXPECT_EQ(count(*agent::base::ReadFile(fs_, log)), 1u);
  }
  {
    // Two files that may well reach one screen: the line goes to standard error alone.
    SCOPED_TRACE("standard output");
    const AgentRun run = Agent({"restore"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(count(run.out), 0u) << run.out;
    EXPECT_EQ(count(run.err), 1u) << run.err;
  }
  {
    SCOPED_TRACE("standard output on standard error's file");
    merged_ = true;
    const AgentRun run = Agent({"restore"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(count(run.out), 1u) << run.out;
  }
}

// Run by another user, an agent says it must be run as root and ends before it does anything:
// no log file, no event log, no step (thaw used to report "Thaw successful" first). What only
// prints still works for anyone.
TEST_F(QuillAgentTest, AnotherUserIsRefusedBeforeAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string open = dir_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  const std::vector<std::string> files = {"--log-output", open + "/agent.log", "--event-log-path",
                                          open + "/events.log"};
  struct Case {
    const char* program;
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {QUILL_AGENT_PATH, "quill-agent", {"thaw", "--work-directory", open, "--meta-output", open}},
      {QUILL_AGENT_PATH, "quill-agent", {"restore", "--mount-point", "/proc", "--tmp-path", open}},
      {QUILL_AGENT_PATH,
       "quill-agent",
       {"freeze", "--work-directory", open, "--meta-output", open}},
      {BRISK_AGENT_PATH, "brisk-agent", {"thaw", "--work-directory", open, "--meta-output", open}},
      {BRISK_AGENT_PATH, "brisk-agent", {"restore", "--mount-point", "/proc", "--tmp-path", open}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args[0]);
    std::vector<std::string> args = kAsNobody;
    args.push_back(c.program);
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), files.begin(), files.end());
    const AgentRun run = Agent(args, 022, kSetpriv);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, MatchesRegex(std::string(kTimeField) + " level=fatal msg=\"" + c.name +
                                      " must be run as root\"\n"));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(open)) {
      left.push_back(entry.path().filename());
    }
    EXPECT_THAT(left, IsEmpty());
  }
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"version"}, {"thaw", "--help"}, {"--help"}}) {
    SCOPED_TRACE(words[0]);
    std::vector<std::string> args = kAsNobody;
    args.push_back(QUILL_AGENT_PATH);
    args.insert(args.end(), words.begin(), words.end());
    EXPECT_EQ(Agent(args, 022, kSetpriv).status, 0);
  }
}

// Every sub-command's help lists, below its own flags, the flags that every sub-command takes.
TEST_F(QuillAgentTest, EachCommandsHelpListsTheGlobalOptions) {
  const std::pair<const char*, std::vector<const char*>> agents[] = {
      {QUILL_AGENT_PATH, {"freeze", "thaw", "file-copy", "restore", "version"}},
      {BRISK_AGENT_PATH, {"freeze", "thaw", "restore", "version"}},
  };
  for (const auto& [program, commands] : agents) {
    for (const char* command : commands) {
      SCOPED_TRACE(std::string(program) + " " + command);
      const AgentRun run = Agent({command, "--help"}, 022, program);
      EXPECT_EQ(run.status, 0);
      const auto global = run.err.find("\nGlobal Options:\n");
      ASSERT_NE(global, std::string::npos) << run.err;
      EXPECT_THAT(run.err.substr(global), HasSubstr("\n  -v,--verbose "));
      EXPECT_THAT(run.err.substr(global), HasSubstr("\n  --log-output "));
    }
  }
}

}  // namespace
