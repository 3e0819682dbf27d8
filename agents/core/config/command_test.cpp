/*
 * Checks how the agent's command line is read and how a chosen command is run. One fixture builds
 * a root with freeze and restore and sends help text to a temporary file, so a test can tell apart
 * the outcomes of Parse: a command pointer, a null pointer after help was printed, or an error.
 * The tests that call Execute fork a child, because a successful run ends the process; they judge
 * it by its exit code and the files it leaves.
 */
#include "agents/core/config/command.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <tuple>

#include "agents/base/file_system.h"
#include "agents/base/log.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/base/text_format.h"
#include "agents/core/config/shared_flags.h"

namespace agent::core {
namespace {

const ovra::VersionInfo kVersion{"1.0.0", "22", "2026-08-31T09:37:47Z", "c", "master"};

// A trailing slash is dropped before the last component is taken, so "./bin/agent/" gives "agent".
// A path of slashes alone gives "/" and an empty one gives ".", so the name is not empty in these
// cases.
TEST(CommandNameFromArg0, TakesTheBaseName) {
  struct Case {
    std::string_view arg0, name;
  };
  const Case cases[] = {
      {"/usr/local/bin/quill-agent", "quill-agent"},
      {"quill-agent", "quill-agent"},
      {"./bin/agent/", "agent"},
      {"///", "/"},
      {"", "."},
      {"/x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg0);
    EXPECT_EQ(CommandNameFromArg0(c.arg0), c.name);
  }
}

// Builds a root with one freeze-like sub-command; help text goes to a temporary file.
class AgentCommandTest : public ::testing::Test {
 protected:
  // The log output points at the temporary file just while the root is built. Help printed by
  // later Parse calls still lands there, so the root keeps the output it found at construction,
  // while the descriptor in use before is restored.
  void SetUp() override {
    char tmpl[] = "/tmp/agentcmd-XXXXXX";
    help_fd_ = ::mkstemp(tmpl);
    ASSERT_GE(help_fd_, 0);
    help_path_ = tmpl;
    saved_fd_ = base::GetLogOutput();
    base::SetLogOutput(help_fd_);
    root_ = NewAgentCommand("Freeze mysql, thaw current freeze, restore for cPanel", kVersion,
                            "/opt/bin/quill-agent");
    base::SetLogOutput(saved_fd_);
    freeze_ = &FreezeSharedFlags(root_->AddCommand("freeze", "Freeze"));
    restore_ = &RestoreFlags(root_->AddCommand("restore", "Restore"));
  }
  void TearDown() override {
    ::close(help_fd_);
    ::unlink(help_path_.c_str());
  }
  std::string HelpText() {
    base::OsFileSystem fs;
    return *base::ReadFile(fs, help_path_);
  }

  int help_fd_ = -1;
  int saved_fd_ = 2;
  std::string help_path_;
  std::unique_ptr<AgentCommand> root_;
  Command* freeze_ = nullptr;
  Command* restore_ = nullptr;
};

// An ok result may hold a null pointer, meaning that help was printed and there is nothing to run,
// so both have to be tested. The first word that is not a flag decides: in "nosuch freeze" the
// later "freeze" is not selected.
TEST_F(AgentCommandTest, NoSubCommandPrintsHelp) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"nosuch"}, {"-v"}, {"nosuch", "freeze"}, {"--help"}}) {
    SCOPED_TRACE(args.empty() ? "" : args[0]);
    ::ftruncate(help_fd_, 0);
    auto cmd = root_->Parse(args);
    ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
    EXPECT_EQ(*cmd, nullptr);
    const std::string help = HelpText();
    EXPECT_NE(help.find("Freeze mysql, thaw current freeze, restore for cPanel"),
              std::string::npos);
    EXPECT_NE(help.find("quill-agent"), std::string::npos);
  }
}

// Registers "thaw" then "version" to be added when needed; `added` names those added, in order.
void AddWhenNeeded(AgentCommand& root, std::vector<std::string>& added) {
  for (const char* name : {"thaw", "version"}) {
    // The callback runs later, inside Parse. The name is captured by value because the loop
    // variable is gone by then, and the vector behind added has to outlive the parses of this
    // root.
    root.AddCommandWhenNeeded(name, [&added, name](AgentCommand& r) {
      added.push_back(name);
      r.AddCommand(name, std::string("About ") + name).BoolFlag("delete-meta", false, "Delete");
    });
  }
}

// "-v" is passed over and "version" is recognised as a waiting name; its callback registers the
// flags before the words after it are parsed. If thaw's callback ran too, added would hold two
// names.
TEST_F(AgentCommandTest, ACommandAddedWhenNeededIsTheOnlyOneAddedForItsRun) {
  std::vector<std::string> added;
  AddWhenNeeded(*root_, added);
  auto cmd = root_->Parse({"-v", "version", "--delete-meta"});
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  ASSERT_NE(*cmd, nullptr);
  EXPECT_EQ((*cmd)->Name(), "version");
  EXPECT_TRUE((*cmd)->Lookup("delete-meta")->Changed());  // its flags judge the words after it
  EXPECT_EQ(added, std::vector<std::string>{"version"});
}

TEST_F(AgentCommandTest, HelpAddsEveryCommandWaitingInTheOrderRegistered) {
  std::vector<std::string> added;
  AddWhenNeeded(*root_, added);
  auto cmd = root_->Parse({"nosuch", "version"});
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(*cmd, nullptr);
  EXPECT_EQ(added, (std::vector<std::string>{"thaw", "version"}));
  const std::string help = HelpText();
  const auto thaw = help.find("About thaw");
  ASSERT_NE(thaw, std::string::npos);
  EXPECT_LT(help.find("restore"), thaw);
  EXPECT_LT(thaw, help.find("About version"));
  // npos is the largest size value, so the comparison above would also pass with the text missing;
  // this line rules that out.
  EXPECT_NE(help.find("About version"), std::string::npos);
}

TEST_F(AgentCommandTest, SubCommandHelpIsNoError) {
  auto cmd = root_->Parse({"freeze", "--help"});
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(*cmd, nullptr);
  EXPECT_NE(HelpText().find("--mysql-freeze-timeout"), std::string::npos);
}

// Every sub-command takes the root's flags; its help says so, below its own flags.
TEST_F(AgentCommandTest, SubCommandHelpListsTheGlobalOptions) {
  for (const char* name : {"freeze", "restore"}) {
    // Truncating the file does not move the descriptor's offset, so it is also rewound before the
    // parse; otherwise the next text would start after a gap of zero bytes.
    SCOPED_TRACE(name);
    ::ftruncate(help_fd_, 0);
    ::lseek(help_fd_, 0, SEEK_SET);
    auto cmd = root_->Parse({name, "--help"});
    ASSERT_TRUE(cmd.ok());
    const std::string help = HelpText();
    const auto global = help.find("\nGlobal Options:\n");
    ASSERT_NE(global, std::string::npos) << help;
    EXPECT_LT(help.find("--event-log-path"), global);
    const std::string below = help.substr(global);
    EXPECT_NE(below.find("  -v,--verbose "), std::string::npos) << below;
    EXPECT_NE(below.find("Set debug logging level"), std::string::npos);
    EXPECT_NE(below.find("  --log-output "), std::string::npos);
    EXPECT_EQ(below.find("--help"), std::string::npos);  // listed once, above
  }
}

// "-v" stands before the sub-command and "--log-output" after it, and both reach the root. A value
// flag such as --mysql-freeze-timeout can take the next word, while a boolean gets an explicit
// value after "=".
TEST_F(AgentCommandTest, PersistentFlagsWorkOnEitherSide) {
  auto cmd = root_->Parse({"-v", "freeze", "--log-output", "/x/y.log", "--mysql-freeze=false",
                           "--mysql-freeze-timeout", "30"});
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  ASSERT_EQ(*cmd, freeze_);
  EXPECT_TRUE(root_->Verbose());
  EXPECT_EQ(root_->LogOutput(), "/x/y.log");
  const Flag* freeze = freeze_->Lookup("mysql-freeze");
  ASSERT_NE(freeze, nullptr);
  EXPECT_TRUE(freeze->Changed());
  EXPECT_EQ(freeze->Value(), "false");
  EXPECT_EQ(freeze_->Lookup("mysql-freeze-timeout")->Value(), "30");
  const Flag* work = freeze_->Lookup("work-directory");
  // An unset flag still answers with its default but reports no change. ConfigStore::Get relies on
  // that difference to let the environment and the files override a default but not a flag that
  // was given.
  EXPECT_FALSE(work->Changed());
  EXPECT_EQ(work->Value(), "/tmp");
  EXPECT_EQ(freeze_->Lookup("arguments"), nullptr);  // a restore flag
  EXPECT_NE(freeze_->Lookup("verbose"), nullptr);    // inherited

  auto again = root_->Parse({"restore", "--verbose=false", "--arguments", "e30="});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, restore_);
  EXPECT_FALSE(root_->Verbose());
  EXPECT_EQ(restore_->Lookup("arguments")->Value(), "e30=");
  EXPECT_EQ(restore_->Lookup("innodb-force-recovery-level")->Value(), "-1");
}

// An unknown flag is an error even before any sub-command, unlike an unknown word there, which
// prints help. A flag of another command counts as unknown: --arguments belongs to restore, so
// freeze refuses it.
TEST_F(AgentCommandTest, BadFlagsAreErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string_view message;
  };
  const Case cases[] = {
      {{"freeze", "--mysql-freeze-timeout", "abc"},
       R"(invalid argument "abc" for "--mysql-freeze-timeout" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"freeze", "--mysql-freeze=maybe"},
       R"(invalid argument "maybe" for "--mysql-freeze" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"freeze", "--bogus"}, "unknown flag: --bogus"},
      {{"freeze", "--bogus=1"}, "unknown flag: --bogus"},
      {{"freeze", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"freeze", "--arguments", "{}"}, "unknown flag: --arguments"},
      {{"freeze", "--mysql-freeze-timeout"}, "flag needs an argument: --mysql-freeze-timeout"},
      {{"freeze", "--work-directory"}, "flag needs an argument: --work-directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto cmd = root_->Parse(c.args);
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error().Message(), c.message);
  }
}

// "--mysql-freeze 0" fails because a boolean does not consume the next word, which leaves "0" as a
// stray one. Words after "--" are refused as well, and of two stray words the first is named.
TEST_F(AgentCommandTest, StrayWordsAreRefusedWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string_view message;
  };
  const Case cases[] = {
      {{"freeze", "--mysql-freeze", "0"}, R"(unknown command "0" for "quill-agent freeze")"},
      {{"freeze", "now", "-v"}, R"(unknown command "now" for "quill-agent freeze")"},
      {{"-v", "restore", "--arguments", "{}", "x", "y"},
       R"(unknown command "x" for "quill-agent restore")"},
      {{"freeze", "--", "x"}, R"(unknown command "x" for "quill-agent freeze")"},
  };
  for (const auto& c : cases) {
    // Emptying the file makes sure that the usage found below was printed for this case and not
    // for a previous one.
    SCOPED_TRACE(c.message);
    ::ftruncate(help_fd_, 0);
    auto cmd = root_->Parse(c.args);
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error().Message(), c.message);
    EXPECT_NE(HelpText().find("--event-log-path"), std::string::npos);  // the usage was shown
  }
}

// The inputs reach the message as a stray word, a bad number and a bad boolean. A refused flag
// value is quoted twice; each copy cut to 200 characters, with two quotes and "...", takes 205, so
// both take 410 and leave room under 600 for the fixed words.
TEST_F(AgentCommandTest, BadValuesAreQuotedAtMostTwoHundredCharacters) {
  const std::string huge(100000, '9');
  for (const auto& args : {std::vector<std::string>{"freeze", huge},
                           {"freeze", "--mysql-freeze-timeout", huge + "x"},
                           {"freeze", "--mysql-freeze=" + huge}}) {
    auto cmd = root_->Parse(args);
    ASSERT_FALSE(cmd.ok());
    const std::string message = cmd.error().Message();
    EXPECT_NE(message.find(base::Quote(std::string(200, '9')) + "..."), std::string::npos)
        << message;
    EXPECT_LT(message.size(), 600u);
  }
}

// Only a sub-command named among the arguments has its flags parsed; the others still answer
// with their defaults, and flags added after a parse are parsed the next time.
TEST_F(AgentCommandTest, FlagsOfOtherSubCommandsKeepTheirDefaults) {
  auto cmd = root_->Parse({"freeze", "--work-directory", "/a"});
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  const Flag* level = restore_->Lookup("innodb-force-recovery-level");
  ASSERT_NE(level, nullptr);
  EXPECT_FALSE(level->Changed());
  EXPECT_EQ(level->Value(), "-1");

  // The two flags share a name but differ in default, "x" and "y", so reading back "z" and "w"
  // shows that the selected command's own flag was parsed.
  freeze_->StringFlag("late", "x", "Added after a parse");
  restore_->StringFlag("late", "y", "Added after a parse");
  for (const auto& [args, selected, value] :
       {std::tuple{std::vector<std::string>{"freeze", "--late", "z"}, freeze_, "z"},
        std::tuple{std::vector<std::string>{"restore", "--late=w"}, restore_, "w"}}) {
    SCOPED_TRACE(args[0]);
    auto again = root_->Parse(args);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(*again, selected);
    EXPECT_EQ(selected->Lookup("late")->Value(), value);
  }
}

TEST_F(AgentCommandTest, LaterValueOfARepeatedFlagWins) {
  auto cmd = root_->Parse({"freeze", "--work-directory", "/a", "--work-directory=/b"});
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(freeze_->Lookup("work-directory")->Value(), "/b");
}

}  // namespace
}  // namespace agent::core

namespace agent::core {
namespace {

// Execute ends the process, so it runs in a child made by the death-test machinery.
class ExecuteTest : public ::testing::Test {
 protected:
  // The "threadsafe" style would run the test binary again in the child and build a new fixture
  // with its own directory, so the parent would look for the files in the wrong place.
  void SetUp() override {
    // A plain fork: the child shares the fixture's temporary directory.
    GTEST_FLAG_SET(death_test_style, "fast");
  }

  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  // Members are initialised in order of declaration, so this one has to stay below tmp_, whose
  // path it takes.
  std::string dir_ = tmp_.path();
};

// Exit code 0 has to come from Execute, since a return from it leads to exit code 3. Memory
// changed in the child is lost to the parent, so the search path and the order of the steps are
// passed on through the seen file.
TEST_F(ExecuteTest, PreRunSetsUpLoggingAndSearchPathThenExitsZero) {
  const std::string log = dir_ + "/agent.log";
  const std::string seen = dir_ + "/seen";
  EXPECT_EXIT(
      {
        ::setenv("PATH", "/opt/evil:/usr/bin", 1);
        auto root = NewAgentCommand("test", kVersion, "/bin/agent");
        root->TEST_SetIsRoot([] { return true; });  // whoever runs the test
        Command& probe = root->AddCommand("probe", "Probe");
        std::vector<std::string> order;
        probe.pre_run = [&](Command&) {
          order.push_back("pre");
          return base::Error();
        };
        probe.run = [&](Command&) {
          order.push_back("run");
          base::LogDebug("debug line");
          base::LogTrace("trace line");
          return base::WriteFile(fs_, seen,
                                 std::string(::getenv("PATH")) + "|" + order[0] + order[1], 0600);
        };
        (void)root->Execute({"probe", "-v", "--log-output", log});
        std::_Exit(3);  // not reached: Execute ends the process
      },
      ::testing::ExitedWithCode(0), "");
  // The PATH set in the child is replaced by a fixed list rather than extended: its first entry is
  // gone and the sbin directories are new. "prerun" is "pre" followed by "run".
  EXPECT_EQ(*base::ReadFile(fs_, seen), "/sbin:/bin:/usr/sbin:/usr/bin|prerun");
  const std::string text = *base::ReadFile(fs_, log);
  EXPECT_NE(text.find(" level=info msg=\"Running agent, version: 1.0.0-22, built at "
                      "\\\"2026-08-31T09:37:47Z\\\" from \\\"c\\\"\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" level=debug msg=\"debug line\"\n"), std::string::npos);
  EXPECT_EQ(text.find("trace line"), std::string::npos);
}

// A failed pre-run makes Execute return instead of ending the process, so the child can compare
// the message and report a match as exit code 7 and anything else as 8.
TEST_F(ExecuteTest, FailingStepsReturnTheirErrorAndSkipTheRest) {
  const std::string log = dir_ + "/agent.log";
  const std::string seen = dir_ + "/seen";
  EXPECT_EXIT(
      {
        auto root = NewAgentCommand("test", kVersion, "agent");
        root->TEST_SetIsRoot([] { return true; });
        Command& probe = root->AddCommand("probe", "Probe");
        probe.pre_run = [](Command&) { return base::NewError("config broke"); };
        probe.run = [&](Command&) { return base::WriteFile(fs_, seen, "ran", 0600); };
        const base::Error err = root->Execute({"probe", "--log-output", log});
        std::_Exit(err.Message() == "config broke" ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
  // The absent file shows that run was skipped. The log, in contrast, must exist to be read next,
  // so logging is set up before the pre-run.
  EXPECT_TRUE(base::Is(fs_.Stat(seen).error(), base::kNotExist));
  // Without -v no debug line is written.
  EXPECT_EQ(base::ReadFile(fs_, log)->find("level=debug"), std::string::npos);
}

// Run by a user other than root, a command that needs root ends before the log file, its
// pre-run or its action; one that only prints runs for anyone.
TEST_F(ExecuteTest, NotRootEndsBeforeAnythingIsTouched) {
  const std::string log = dir_ + "/agent.log";
  const std::string seen = dir_ + "/seen";
  EXPECT_EXIT(
      {
        auto root = NewAgentCommand("test", kVersion, "/bin/quill-agent");
        root->TEST_SetIsRoot([] { return false; });
        Command& probe = root->AddCommand("probe", "Probe");
        probe.pre_run = [&](Command&) { return base::WriteFile(fs_, seen, "pre", 0600); };
        probe.run = [&](Command&) { return base::WriteFile(fs_, seen, "ran", 0600); };
        const base::Error err = root->Execute({"probe", "--log-output", log});
        std::_Exit(err.Message() == "quill-agent must be run as root" ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_TRUE(base::Is(fs_.Stat(seen).error(), base::kNotExist));
  EXPECT_TRUE(base::Is(fs_.Stat(log).error(), base::kNotExist));

  // needs_root is on by default, as the probe above was refused without setting it. The first
  // child left no seen file, so the same path can serve here and "ran" has to come from this
  // child.
  EXPECT_EXIT(
      {
        auto root = NewAgentCommand("test", kVersion, "/bin/quill-agent");
        root->TEST_SetIsRoot([] { return false; });
        Command& print = root->AddCommand("print", "Print");
        print.needs_root = false;
        print.run = [&](Command&) { return base::WriteFile(fs_, seen, "ran", 0600); };
        (void)root->Execute({"print", "--log-output", log});
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(*base::ReadFile(fs_, seen), "ran");
}

}  // namespace
}  // namespace agent::core

namespace agent::core {
namespace {

// The word after a value flag is taken as its value even when it starts with "-", so "-1" is not
// read as a shorthand flag. As "-1" is also the default, Changed() is what proves that it was
// read.
TEST_F(AgentCommandTest, NegativeNumbersAreValues) {
  auto cmd =
      root_->Parse({"restore", "--innodb-force-recovery-level", "-1", "--barrier-timeout=-5"});
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(restore_->Lookup("innodb-force-recovery-level")->Value(), "-1");
  EXPECT_TRUE(restore_->Lookup("innodb-force-recovery-level")->Changed());
  EXPECT_EQ(restore_->Lookup("barrier-timeout")->Value(), "-5");
}

}  // namespace
}  // namespace agent::core
