/*
 * Runs real system tools through Cmd and compares what comes back: captured output, error text,
 * exit state and the conditions the child finds itself in. The tests go through the ways a run can
 * end (exit status, signal, ended context, command scope, failed start), the ways streams are fed
 * and drained, and the clean descriptors, signals and credentials of a child. They rely on a
 * shell, the usual small tools and /proc. Tests that change the agent's own signal settings put
 * them back before they end, because all tests share one process.
 */
#include "agents/exec/cmd.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agents/exec/backend.h"
#include "agents/exec/command_scope.h"
#include "agents/exec/limited_buffer.h"
#include "agents/exec/run.h"

namespace agent::exec {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class CmdTest : public ::testing::Test {
 protected:
  // The order matters: with /bin ahead of /usr/bin, `sh` resolves to /bin/sh, which some tests
  // compare literally. The lookup happens when a Cmd is built, so PATH has to be set before that.
  void SetUp() override { setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1); }
};

TEST_F(CmdTest, CombinedOutputKeepsWriteOrder) {
  auto cmd = Command("sh", {"-c", "echo a; echo b >&2; echo c"});
  std::string out;
  ASSERT_FALSE(cmd->CombinedOutput(out)) << out;
  // Both streams share one pipe, so b stays between a and c; with two pipes the order would be
  // lost.
  EXPECT_EQ(out, "a\nb\nc\n");
  EXPECT_EQ(cmd->String(), "/bin/sh -c echo a; echo b >&2; echo c");
}

// Outputs read in gathered pieces arrive whole and in order, more than a pipe holds too, and the
// program's end ends the wait at once: with a gathering time of an hour the run still returns.
TEST_F(CmdTest, GatheredOutputsArriveWholeAndEndWithTheProgram) {
  // Mirrors the first script: every number from 1 to 300 with a comma on standard output, and a
  // mark at each multiple of 50 on standard error, so the two streams are written in turns.
  std::string counted;
  for (int i = 1; i <= 300; ++i) counted += std::to_string(i) + ",";
  const struct {
    const char* script;
    base::Clock::duration gather;
    std::string out, err;
  } cases[] = {
      {"for i in $(seq 1 300); do printf '%s,' $i; [ $((i % 50)) = 0 ] && printf e$i >&2; done",
       std::chrono::hours(1), counted, "e50e100e150e200e250e300"},
      {"printf once", std::chrono::hours(1), "once", ""},
      // A writer that fills the pipe waits for the end of each gathering.
      {"head -c 3000000 /dev/zero", std::chrono::milliseconds(1), std::string(3000000, '\0'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto cmd = Command("/bin/sh", {"-c", c.script});
    StringWriter out, err;
    cmd->stdout_to = &out;
    cmd->stderr_to = &err;
    // The third case needs a short time: 3,000,000 bytes fill even a 1 MiB pipe more than twice,
    // and the writer waits out each gathering. The small outputs never fill it, so only the
    // program's end can cut their hour short.
    cmd->gather_output = c.gather;
    ASSERT_FALSE(cmd->Run());
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST_F(CmdTest, ExitStatusIsReportedAndCarried) {
  auto cmd = Command("sh", {"-c", "echo partial; exit 3"});
  std::string out;
  const base::Error err = cmd->Output(out);
  EXPECT_EQ(err.Message(), "exit status 3");
  EXPECT_EQ(out, "partial\n");
  const ExitError* exit = base::As<ExitError>(err);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code, 3);
  // The exit status can be read in two places: from the error's payload and from State, which is
  // set after a bad end too.
  ASSERT_TRUE(cmd->State().has_value());
  EXPECT_EQ(cmd->State()->ExitCode(), 3);
}

TEST_F(CmdTest, StartFailuresNameTheCause) {
  struct Case {
    std::string name;
    std::string dir;
    std::string want;
  };
  // One case for each stage that can fail: the PATH lookup, the exec itself, and the change of
  // directory, whose error names the directory instead of the program.
  const Case cases[] = {
      {"no-such-tool-4711", "", "exec: \"no-such-tool-4711\": executable file not found in $PATH"},
      {"/nonexistent/tool", "", "fork/exec /nonexistent/tool: no such file or directory"},
      {"true", "/nonexistent-dir", "chdir /nonexistent-dir: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = Command(c.name);
    cmd->dir = c.dir;
    EXPECT_EQ(cmd->Run().Message(), c.want);
    // The second Run fails as well. Whatever its text, it must carry no ExitError, because no
    // process ever ran and ended.
    EXPECT_EQ(base::As<ExitError>(cmd->Run()), nullptr);
  }
  EXPECT_EQ(Command("no-such-tool-4711", {"x"})->String(), "no-such-tool-4711 x");
}

TEST_F(CmdTest, ContextEndSendsTheCancelSignal) {
  struct Case {
    int signal;
    const char* text;
  };
  for (const Case& c : {Case{SIGKILL, "signal: killed"}, Case{SIGTERM, "signal: terminated"}}) {
    SCOPED_TRACE(c.text);
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
    auto cmd = CommandContext(ctx, "sleep", {"10"});
    // SIGKILL is the default, so that case leaves the field alone and tests the default itself.
    if (c.signal != SIGKILL) cmd->cancel_signal = c.signal;
    const auto start = std::chrono::steady_clock::now();
    const base::Error err = cmd->Run();
    // The sleep would take 10 s and the context ends after 100 ms; 5 s tells the two apart and
    // leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(err.Message(), c.text);
    const ExitError* exit = base::As<ExitError>(err);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->signal, c.signal);
    cancel();
  }
}

// The signal comes when the thread that started the child ends, as every thread does when the
// agent is killed; a child started without one outlives its starter.
TEST_F(CmdTest, ParentDeathSignalComesWhenTheStarterEnds) {
  auto guarded = Command("sleep", {"30"});
  guarded->sys_proc_attr.parent_death_signal = SIGKILL;
  auto plain = Command("sleep", {"30"});
  // The join guarantees that the starter has ended before the checks begin. An ASSERT in here
  // leaves only the lambda, so after a failed start the test still goes on to the lines below.
  std::thread([&] {
    ASSERT_FALSE(guarded->Start());
    ASSERT_FALSE(plain->Start());
  }).join();
  const auto start = std::chrono::steady_clock::now();
  const base::Error err = guarded->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(err.Message(), "signal: killed");
  // By the rules of kill(2), signal 0 delivers nothing and only checks the target. The SIGKILL
  // that follows spares Wait the rest of the 30 s.
  EXPECT_FALSE(plain->Signal(0));
  ASSERT_FALSE(plain->Signal(SIGKILL));
  EXPECT_EQ(plain->Wait().Message(), "signal: killed");
}

// The child's own mount namespace is read-only throughout; the agent's mounts stay writable.
TEST_F(CmdTest, ReadOnlyMountsKeepTheChildFromWritingAnywhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a child its own mounts";
  // The process id keeps test runs going on at the same time out of each other's directory.
  const std::string dir = ::testing::TempDir() + "exec-read-only-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/made";
  auto cmd = Command("touch", {file});
  cmd->sys_proc_attr.read_only_mounts = true;
  std::string output;
  // The child does start; it is touch that fails, with status 1 and a message on standard error,
  // hence the combined capture.
  EXPECT_EQ(cmd->CombinedOutput(output).Message(), "exit status 1");
  EXPECT_THAT(output, ::testing::HasSubstr("Read-only file system"));
  EXPECT_FALSE(std::filesystem::exists(file));
  // The same command without the attribute succeeds, so the refusal above came from the child's
  // mounts and not from the directory.
  EXPECT_TRUE(RunCommand("touch", {file}).ok());
  EXPECT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove_all(dir);
}

// The command scope bounds every tool run without a context of its own and names the reason.
TEST_F(CmdTest, CommandScopeKillsHangingToolsAndSaysWhy) {
  auto [ctx, interrupt] = base::WithCancel(base::Context::Background());
  {
    CommandScope scope(ctx, std::chrono::seconds(1));
    EXPECT_THAT(RunCommand("sleep", {"10"}).error().Message(),
                ::testing::MatchesRegex("Command execution failed: Command '.*/sleep 10' failed "
                                        "with 'time-out after 1s \\(signal: killed\\)'. No "
                                        "output from the command"));
    EXPECT_TRUE(RunCommand("true").ok());  // quick tools are untouched
    // The interruption comes after 50 ms, well within the 1 s limit, so the error has to name it
    // and not the time-out.
    std::thread stop([interrupt = interrupt] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      interrupt();
    });
    auto slow = Command("sleep", {"10"});
    EXPECT_EQ(slow->Run().Message(), "interrupted (signal: killed)");
    stop.join();
  }
  // The scope is gone and its context has already ended; a Cmd that still picked that context up
  // would fail here.
  auto unbounded = Command("sleep", {"0.3"});
  EXPECT_FALSE(unbounded->Run());
}

// A scope without a time limit only passes its context's end on.
TEST_F(CmdTest, CommandScopeWithoutTimeLimitOnlyInterrupts) {
  auto [ctx, interrupt] = base::WithCancel(base::Context::Background());
  CommandScope scope(ctx, base::Clock::duration::zero());
  // Taken literally, a limit of zero would kill this at once; the sleep has to run to its end.
  EXPECT_FALSE(Command("sleep", {"0.3"})->Run());
  std::thread stop([interrupt = interrupt] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    interrupt();
  });
  EXPECT_EQ(Command("sleep", {"10"})->Run().Message(), "interrupted (signal: killed)");
  stop.join();
}

// The freeze child is started under the freeze's scope and must outlive its Cmd.
TEST_F(CmdTest, ProcessLeftRunningOutlivesItsCmdUnderAScope) {
  auto [ctx, interrupt] = base::WithCancel(base::Context::Background());
  pid_t pid = 0;
  {
    CommandScope scope(ctx, std::chrono::seconds(30));
    // At the closing brace the Cmd is destroyed first and the scope after it, and neither may
    // signal the child. Without a Wait the child also stays unreaped, so it can be examined below.
    auto cmd = Command("sleep", {"30"});
    ASSERT_FALSE(cmd->Start());
    pid = cmd->Pid();
  }
  // Gives a signal sent by mistake time to end the child before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Zeroed because waitid with WNOHANG returns 0 whether or not the child has ended; only si_pid
  // tells the cases apart, and it stays 0 while the child runs.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), 0);
  EXPECT_EQ(info.si_pid, 0) << "the process ended with its Cmd";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  interrupt();
}

TEST_F(CmdTest, EndedContextPreventsStart) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cmd = CommandContext(ctx, "true");
  EXPECT_TRUE(base::Is(cmd->Run(), base::kCanceled));
  // No process was created: the ended context is noticed before the start.
  EXPECT_EQ(cmd->Pid(), -1);
}

TEST_F(CmdTest, InputFromReaderAndPipes) {
  StringReader input("line one\nline two\n");
  auto cat = Command("cat");
  // The end of the reader must reach cat as end-of-file, otherwise cat would wait for more and
  // Output would not return.
  cat->stdin_from = &input;
  std::string out;
  ASSERT_FALSE(cat->Output(out));
  EXPECT_EQ(out, "line one\nline two\n");

  // Here the three streams go three ways: input is written by hand, standard output goes to a
  // sink, and standard error is read by hand. The pipes have to be requested before Start.
  auto piped = Command("sh", {"-c", "read x; echo got $x; echo oops >&2"});
  auto in = piped->StdinPipe();
  auto err_pipe = piped->StderrPipe();
  ASSERT_TRUE(in.ok() && err_pipe.ok());
  StringWriter sink;
  piped->stdout_to = &sink;
  ASSERT_FALSE(piped->Start());
  ASSERT_TRUE((*in)->Write("hello\n").ok());
  ASSERT_FALSE((*in)->Close());
  StringWriter err_text;
  // Copy reads until the child closes its end. It must come before Wait, which closes the agent's
  // end of the pipe.
  ASSERT_FALSE(Copy(**err_pipe, err_text));
  ASSERT_FALSE(piped->Wait());
  // The sink is complete only now, since Wait joins the thread that fills it.
  EXPECT_EQ(sink.str(), "got hello\n");
  EXPECT_EQ(err_text.str(), "oops\n");
}

TEST_F(CmdTest, ChildThatIgnoresItsInputIsNoFailure) {
  // 4 MiB is far more than a pipe holds by default, so input is left over when `true` exits
  // unread. The broken pipe this gives the feeding side must not become the run's error.
  StringReader input(std::string(4 * 1024 * 1024, 'z'));
  auto cmd = Command("true");
  cmd->stdin_from = &input;
  EXPECT_FALSE(cmd->Run());
}

TEST_F(CmdTest, ChildInheritsNoDescriptorOfTheAgent) {
  // A descriptor opened without close-on-exec, as a library might do.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are open in every child, so a lower one would prove nothing.
  ASSERT_GE(leaky, 3);
  // In a clean child `test` fails and the shell exits with status 1, so the run's error is dropped
  // and only the output counts.
  auto cmd = Command("sh", {"-c", "test -e /dev/fd/" + std::to_string(leaky) + " && echo leaked"});
  std::string out;
  (void)cmd->CombinedOutput(out);
  ::close(leaky);
  EXPECT_EQ(out, "");
}

TEST_F(CmdTest, ChildStartsWithDefaultSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A blocked mask and ignored signals survive exec, so without a reset in the child they would
  // show up in its status.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  auto cmd = Command("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  std::string out;
  const base::Error err = cmd->CombinedOutput(out);
  // Restored before the ASSERT, which would otherwise leave the test with the signals still
  // changed.
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(err) << out;
  // Signal n is bit n-1 of these hex masks: inherited settings would give 4002 for the blocked
  // SIGINT (2) and SIGTERM (15), and 1000 for the ignored SIGPIPE (13).
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(CmdTest, NewSessionAndCredentials) {
  // Field 6 of /proc/<pid>/stat is the session id. The leader of a new session has its own pid
  // there, so both numbers must equal the pid of the Cmd.
  auto cmd = Command("sh", {"-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat) $(id -u):$(id -g)"});
  cmd->sys_proc_attr.setsid = true;
  cmd->sys_proc_attr.credential = Credential{65534, 65534, {}};
  std::string out;
  ASSERT_FALSE(cmd->Output(out)) << out;
  const std::string pid = std::to_string(cmd->Pid());
  EXPECT_EQ(out, pid + " " + pid + " 65534:65534\n");
}

// A child started with a working directory (or a new root, or credentials) takes another way
// into the world than a plain one; both must hand it the same clean state.
TEST_F(CmdTest, EveryKindOfStartGivesACleanChild) {
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  // The empty string sets no working directory and so takes the plain start; the other two set
  // one.
  for (const char* dir : {"", "/", "/proc"}) {
    SCOPED_TRACE(dir);
    auto cmd = Command("sh", {"-c",
                              "grep -E '^Sig(Blk|Ign)' /proc/self/status; pwd; test -e "
                              "/dev/fd/" +
                                  std::to_string(leaky) + " && echo leaked"});
    cmd->dir = dir;
    std::string out;
    (void)cmd->CombinedOutput(out);
    // What `pwd` should print: the agent's own directory when none was set, otherwise the one
    // given.
    const std::string cwd = *dir == '\0' ? std::filesystem::current_path().string() : dir;
    EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n" + cwd + "\n");
  }
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaky);
}

// The child's credentials are its own: the agent and its other threads keep theirs.
TEST_F(CmdTest, CredentialsChangeOnlyTheChild) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::atomic<bool> stop = false;
  std::atomic<uid_t> thread_uid = 0;
  std::thread other([&] {
    while (!stop) {
      // Keeps the highest id seen, so a sampled switch to 65534 stays visible after the thread has
      // gone back to 0.
      thread_uid = std::max<uid_t>(thread_uid, ::geteuid());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Repeated to give the sampling thread more chances to catch a short-lived change.
  for (int i = 0; i < 20; ++i) {
    auto cmd = Command("id", {"-u"});
    cmd->dir = "/";
    cmd->sys_proc_attr.credential = Credential{65534, 65534, {}};
    std::string out;
    ASSERT_FALSE(cmd->Output(out)) << out;
    EXPECT_EQ(out, "65534\n");
  }
  stop = true;
  other.join();
  EXPECT_EQ(::geteuid(), 0U);
  EXPECT_EQ(::getegid(), 0U);
  EXPECT_EQ(thread_uid.load(), 0U);
}

TEST_F(CmdTest, EnvironmentIsReplacedWhenGiven) {
  auto cmd = Command("sh", {"-c", "echo \"$ONLY_VAR|$HOME\""});
  cmd->env = std::vector<std::string>{"ONLY_VAR=1"};
  EXPECT_EQ(cmd->Environ(), std::vector<std::string>{"ONLY_VAR=1"});
  std::string out;
  ASSERT_FALSE(cmd->Output(out));
  // HOME is empty because the given list replaces the environment and is not merged into it. `sh`
  // is still found, as the lookup uses the agent's PATH.
  EXPECT_EQ(out, "1|\n");
}

TEST_F(CmdTest, RunsOnce) {
  auto cmd = Command("true");
  ASSERT_FALSE(cmd->Run());
  // The first Run included the Wait, so both a new start and a new Wait are refused, each with its
  // own text.
  EXPECT_EQ(cmd->Run().Message(), "exec: already started");
  EXPECT_EQ(cmd->Wait().Message(), "exec: Wait was already called");
}

TEST_F(CmdTest, LookPathFindsExecutablesOnly) {
  auto found = LookPath("sh");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "/bin/sh");
  // The file exists but has no execute bit, and on Linux that refuses even root.
  EXPECT_EQ(LookPath("/etc/passwd").error().Message(), "exec: \"/etc/passwd\": permission denied");
}

// Output is drained as it comes, from both streams alike: a child that fills one stream while the
// other is being waited on must not stall, and a sink that gives up must not stall it either.
TEST_F(CmdTest, BothOutputStreamsDrainTogether) {
  // Refuses every write, to show that one broken sink neither blocks the child nor cuts the other
  // stream short.
  class FailingSink final : public Writer {
   public:
    base::Result<std::size_t> Write(std::string_view) override {
      return base::NewError("sink full");
    }
  };
  // Standard error is filled first, with 1 MiB. A reader that took standard output to its end
  // before turning to the other would wait forever, as the child would be stuck writing.
  const std::string script = "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; echo end";
  {
    auto cmd = Command("sh", {"-c", script});
    StringWriter out, err;
    cmd->stdout_to = &out;
    cmd->stderr_to = &err;
    ASSERT_FALSE(cmd->Run());
    // The extra 4 bytes are "end" and its newline.
    EXPECT_EQ(out.str().size(), 1048576U + 4);
    EXPECT_EQ(err.str().size(), 1048576U);
  }
  {
    auto cmd = Command("sh", {"-c", script});
    FailingSink broken;
    StringWriter out;
    cmd->stdout_to = &out;
    cmd->stderr_to = &broken;
    EXPECT_EQ(cmd->Run().Message(), "sink full");
    EXPECT_EQ(out.str().size(), 1048576U + 4) << "the other stream is still read to its end";
    ASSERT_TRUE(cmd->State().has_value());
    // The process itself exited with 0; the error from Run is the sink's alone.
    EXPECT_TRUE(cmd->State()->Success());
  }
}

}  // namespace
}  // namespace agent::exec
