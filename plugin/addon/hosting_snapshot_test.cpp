#include "plugin/addon/hosting_snapshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/addon/testing/recording_session.h"
#include "plugin/addon/testing/snapshot_logs.h"
#include "plugin/addon/testing/stand_in_plugin.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/error.h"

namespace TarvoBackup {
namespace {

using AppBackup::testing::FreezeInto;
using AppBackup::testing::SnapshotLogs;
using AppBackup::testing::StandInPlugin;
using AppBackup::testing::WriteJournal;

// Mode and verbosity depend on environment variables, which are shared by the whole process, so
// the fixture clears them before a test rather than trusting the shell that started it or the test
// that ran before.
class HostingSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TARVO_LEGACY_SORN_BACKUP", "TARVO_HOSTLER_DEBUG"}) ::unsetenv(name);
    // The result is dropped on purpose: taking the logs empties them, so lines of an earlier test
    // cannot appear in this one's comparisons.
    SnapshotLogs::Take();
  }
  void TearDown() override { SetUp(); }

  // A snapshot of the panel whose agent is `agent`, beside `plugin`, in a host process
  // `executable`.
  std::unique_ptr<SornHostingSnapshotAddon> Make(const std::u16string& agent,
                                                 const StandInPlugin& plugin,
                                                 std::u16string executable = u"/usr/sbin/backupd") {
    // The four settings leave out the hold id, and the snapshots made here then use the fixed id
    // test-hold, which is why expected command lines can contain it literally.
    return AppBackup::testing::MakeStandInSnapshot(
        agent, plugin,
        {std::move(executable), vz_.path(), metadata_ / "metadata.json", work_.path()});
  }
  // A snapshot of `agent` whose freeze has held, its calls and log lines taken.
  std::unique_ptr<SornHostingSnapshotAddon> Frozen(const std::u16string& agent,
                                                   const StandInPlugin& plugin) {
    // An account list without entries is enough for the freeze to hold. The document has to be
    // there before FreezeInto runs.
    file_testing::WriteFileBytes(metadata_ / "metadata.json", R"({"accounts": {}})");
    auto snapshot = Make(agent, plugin);
    std::shared_ptr<WriteJournal> journal;
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns one. After a failed freeze the test is marked as failed
    // but goes on.
    EXPECT_FALSE(FreezeInto(*snapshot, journal).HasError());
    // This empties the logs but not the plug-in's record: plugin.Calls() still holds the freeze at
    // index 0, so callers find their thaw at index 1.
    SnapshotLogs::Take();
    return snapshot;
  }

  // Looked in for veinfo and stats, the markers that tell a container from a host node.
  file_testing::TempDir vz_;
  file_testing::TempDir metadata_;
  // Receives the agent's logs: freeze.log, thaw.log and events.log.
  file_testing::TempDir work_;
};

// The freeze's own line says where its settings put the archive; its last one counts, and a line
// without an absolute path names none.
TEST(AgentMetadataPath, TheFreezesLastLineWinsOverTheDefault) {
  // The marker has to open its line, so "say Metadata archive: /x.json" falls back to the default.
  // In the third row both /a.json and /b.json qualify and the later one wins, although its line
  // has no newline at the end.
  const struct {
    const char* output;
    std::u16string path;
  } cases[] = {
      {"", u"/home/metadata.json"},
      {"Metadata archive: /srv/meta/metadata.json\n", u"/srv/meta/metadata.json"},
      {"noise\nMetadata archive: /a.json\nMetadata archive: /b.json", u"/b.json"},
      {"Metadata archive: relative.json\n", u"/home/metadata.json"},
      {"Metadata archive: \n", u"/home/metadata.json"},
      {"say Metadata archive: /x.json\n", u"/home/metadata.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(AgentMetadataPath(c.output, kMetadataPath), c.path);
  }
}

// Two conditions have to hold together: the path ends in a known name, and the process is not in a
// container. For /usr/sbin/qmd the answer is true without markers, false with veinfo alone, and
// true again once stats is there as well.
TEST_F(HostingSnapshotTest, HostServiceProcessIsVantorOrQmdOutsideContainers) {
  struct Case {
    std::u16string executable;
    bool veinfo;
    bool stats;
    bool expected;
  } const cases[] = {
      {u"/usr/sbin/qmd", false, false, true},
      {u"/opt/host/bin/vantor-bin", false, false, true},
      {u"/usr/bin/xqmd", false, false, true},  // only the last characters count
      {u"/usr/bin/qmd.old", false, false, false},
      {u"/usr/sbin/backupd", false, false, false},
      {u"", false, false, false},
      {u"/usr/sbin/qmd", true, false, false},  // inside an OpenVZ container
      {u"/usr/sbin/qmd", true, true, true},    // on an OpenVZ host node
  };
  StandInPlugin plugin;
  // The marker directory lasts for the whole test, so both files are removed at the start of a
  // row. Without that, a row's result would depend on the rows before it.
  for (const Case& c : cases) {
    // The reference points into the array, so the difference is the row's index. Looping over
    // copies would break this.
    SCOPED_TRACE(&c - cases);
    ::unlink((vz_ / "veinfo").c_str());
    ::unlink((vz_ / "stats").c_str());
    if (c.veinfo) file_testing::WriteFileBytes(vz_ / "veinfo", "");
    if (c.stats) file_testing::WriteFileBytes(vz_ / "stats", "");
    EXPECT_EQ(Make(kCpanelAgentName, plugin, c.executable)->IsHostServiceProcess(), c.expected);
  }
}

TEST_F(HostingSnapshotTest, FullPathReplacesThePluginFileNameAndKeepsItsBytes) {
  // The escape ends before the "i", which is no hex digit, so the name holds the single byte E9. A
  // path converted through UTF-8 on its way would come back with other bytes and miss the files
  // beside the plug-in.
  StandInPlugin plugin("plug\xE9in");  // Latin-1, not UTF-8
  const auto snapshot = Make(kCpanelAgentName, plugin);
  EXPECT_EQ(snapshot->GetFullPath(u"quill-agent"), plugin / "quill-agent");
  EXPECT_EQ(snapshot->GetFullPath(u"debug.txt"), plugin / "debug.txt");

  HostingEnvironment nowhere;
  nowhere.module_path = [] { return std::string(); };
  SornPleskSnapshotAddon lost({}, nowhere);
  try {
    // The lookup has to throw, not return a bare file name, which would be resolved against the
    // current directory.
    lost.GetFullPath(u"brisk-agent");
    FAIL() << "a plug-in without a path has no files beside it";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x15d0134u);
  }
}

TEST_F(HostingSnapshotTest, ShellQuotingLeavesOrdinaryPathsAlone) {
  // Inside single quotes the shell expands nothing, so $(reboot) stays text. A single quote cannot
  // be escaped there, so it's becomes 'it'\''s': close the quotes, add an escaped quote, open them
  // again. Bytes outside ASCII are quoted too, and pass through unchanged.
  struct Case {
    std::string text;
    std::string quoted;
  } const cases[] = {
      {"/usr/lib/vantor/plugins/quill-agent", "/usr/lib/vantor/plugins/quill-agent"},
      {"/a_b/c+d/e.f-1", "/a_b/c+d/e.f-1"},
      {"/opt/my plugins/quill-agent", "'/opt/my plugins/quill-agent'"},
      {"/opt/it's/quill-agent", "'/opt/it'\\''s/quill-agent'"},
      {"/opt/$(reboot)/x", "'/opt/$(reboot)/x'"},
      {"/opt/plug\xE9in/x", "'/opt/plug\xE9in/x'"},
      {"", "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QuoteForShell(c.text), c.quoted);
  }
}

// Thaw's command lines after a freeze that held, for both panels, every debug switch and both exit
// statuses: it names the freeze's hold. A failed thaw may leave writes held and the metadata file
// behind, or report that the hold ended before it: the host's Thaw fails.
TEST_F(HostingSnapshotTest, ThawCommandLinesAndOutcomes) {
  for (const auto& c : AppBackup::testing::CommandLineCases()) {
    SCOPED_TRACE(c.label);
    StandInPlugin plugin;
    AppBackup::testing::SetDebugSwitch(plugin, c.debug);
    const auto snapshot = Frozen(c.agent, plugin);
    // Scripted only after Frozen has returned, so the freeze succeeds and the status applies to
    // the thaw alone. The output ends in a blank line to show that the last line with text, "last
    // words", is the one reported.
    plugin.Answer(c.name, c.status, "thawing\nlast words\n\n");
    // Stays without an error when Thaw returns normally, so one variable serves both outcomes.
    Common::Error error;
    try {
      snapshot->Thaw(nullptr);
    } catch (const Common::Error& raised) {
      error = raised;
    }
    ::unsetenv("TARVO_HOSTLER_DEBUG");
    if (c.status != 0) {
      EXPECT_EQ(error.GetCode(), 0x3fd0002u);
      EXPECT_NE(ConvertToUtf8(error.GetText()).find("Last output line: last words."),
                std::string::npos);
    } else {
      EXPECT_FALSE(error.HasError());
    }

    // Whichever way debugging is switched on, the effect is the same single flag, placed just
    // before the redirection.
    const std::string verbose = c.debug == AppBackup::testing::DebugSwitch::kNone ? "" : " -v";
    const SnapshotLogs logs = SnapshotLogs::Take();
    EXPECT_EQ(logs.commands,
              std::vector<std::string>{plugin / c.name +
                                       " thaw --delete-meta --hold-id test-hold --log-output " +
                                       (work_ / "thaw.log") + " --event-log-path " +
                                       (work_ / "events.log") + verbose + " 2>&1"});
    std::vector<std::string> lines{"2 Saving changes",
                                   "2 Saving changes in binary mode with: " + c.name};
    // After a failure the agent's last words stand where the unlock message would, so the log does
    // not claim an unlocked database.
    lines.push_back(c.status != 0 ? "4 last words" : "2 Hosting panel DB is unlocked");
    EXPECT_EQ(logs.lines, lines);
    // A failed thaw is reported by the exception alone; no error is logged besides it.
    EXPECT_TRUE(logs.errors.empty());
    const auto calls = plugin.Calls();
    // Fatal on a mismatch, since calls[1] would otherwise read past the end.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].name, c.name);
    EXPECT_EQ(calls[1].args[0], "thaw");
  }
}

// Each freeze names its hold with a fresh id, and Thaw passes that id alone: a snapshot whose
// freeze failed, or that has thawed already, runs no thaw at all, since a hold or metadata file on
// the server then belongs to another backup.
TEST_F(HostingSnapshotTest, ThawEndsOnlyTheHoldItsOwnFreezeMade) {
  StandInPlugin plugin;
  file_testing::WriteFileBytes(metadata_ / "metadata.json", R"({"accounts": {}})");
  // Differs from Make in passing a fifth setting, with which a freeze makes its own id instead of
  // using test-hold. The ids can then tell the snapshots apart.
  const auto make = [&] {
    return AppBackup::testing::MakeStandInSnapshot(
        kCpanelAgentName, plugin,
        {u"/usr/sbin/backupd", vz_.path(), metadata_ / "metadata.json", work_.path(), ""});
  };
  // Gives one entry per call that names a hold, such as "freeze <id>" or "thaw <id>", in call
  // order. The bound i + 1 keeps a flag without a value from reading past the arguments.
  const auto hold_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& call : plugin.Calls()) {
      for (size_t i = 0; i + 1 < call.args.size(); ++i) {
        if (call.args[i] == "--hold-id") ids.push_back(call.args[0] + " " + call.args[i + 1]);
      }
    }
    return ids;
  };
  std::shared_ptr<WriteJournal> journal;
  const auto first = make();
  ASSERT_FALSE(FreezeInto(*first, journal).HasError());
  // Frozen while the first hold still stands, so a thaw that used the latest id instead of its
  // snapshot's own would show up below.
  const auto second = make();
  ASSERT_FALSE(FreezeInto(*second, journal).HasError());
  plugin.Answer("quill-agent", 1, "a hold already exists\n");
  const auto refused = make();
  EXPECT_TRUE(FreezeInto(*refused, journal).HasError());
  // The agent succeeds again from here on. A thaw run by mistake would therefore raise nothing,
  // and it is the call count that has to catch it.
  plugin.Answer("quill-agent", 0, "");
  refused->Thaw(nullptr);
  first->Thaw(nullptr);
  // The first thaw used up the hold, so this second one has nothing to end and must run no
  // command.
  first->Thaw(nullptr);
  const auto never_frozen = make();
  never_frozen->Thaw(nullptr);

  const std::vector<std::string> ids = hold_ids();
  // Three freezes, the refused one included, and then the one thaw that ran: 3 + 1 = 4. The
  // refused freeze still counts because its id was on the command line before the agent turned it
  // down.
  ASSERT_EQ(ids.size(), 4u);
  // Drops the operation and the space, leaving the bare id.
  const std::string first_id = ids[0].substr(ids[0].find(' ') + 1);
  EXPECT_EQ(first_id.size(), 32u);
  EXPECT_EQ(first_id.find_first_not_of("0123456789abcdef"), std::string::npos) << first_id;
  // All three entries begin with "freeze ", so a difference between them has to lie in the id.
  EXPECT_NE(ids[1], ids[0]);
  EXPECT_NE(ids[2], ids[0]);
  EXPECT_EQ(ids[3], "thaw " + first_id);
  const auto calls = plugin.Calls();
  // Counts calls rather than ids, so a thaw started without --hold-id, which hold_ids would pass
  // over, is caught as well.
  ASSERT_EQ(calls.size(), 4u) << "the refused, thawed and never frozen snapshots run no thaw";
  const SnapshotLogs logs = SnapshotLogs::Take();
  size_t skipped = 0;
  for (const std::string& line : logs.lines) {
    if (line == "2 No database hold of this snapshot to end: no thaw run, nothing deleted") {
      ++skipped;
    }
  }
  // The refused snapshot, the first one's second thaw and the one never frozen: three skips, each
  // of them logged.
  EXPECT_EQ(skipped, 3u);
}

// A failed agent gives the host its own reason: the runner's text first, then the agent's fatal
// record and the error before it (from its output, else from what this run added to its log),
// then the log's path.
TEST_F(HostingSnapshotTest, FailedAgentsNameTheirFatalRecordAndLog) {
  // Already in the log when the agent starts. Were the whole log searched, the cases without a
  // fatal record of their own would wrongly name "an earlier run" as the cause.
  const std::string earlier = "time=\"2026-01-01T00:00:00Z\" level=fatal msg=\"an earlier run\"\n";
  const std::string info = "time=\"2026-01-02T00:00:00Z\" level=info msg=\"Running quill-agent\"\n";
  struct Case {
    const char* label;
    std::string output;
    std::string records;  // what the run appends to its log
    std::string cause;    // after the runner's text, before the log's path
  } const cases[] = {
      {"fatal record in the log", "",
       info + "time=\"2026-01-02T00:00:01Z\" level=fatal msg=\"invalid value \\\"2x\\\" for "
              "BACKUP_AGENT_MYSQL_FREEZE_TIMEOUT.\"\n",
       " The agent failed with: invalid value \"2x\" for BACKUP_AGENT_MYSQL_FREEZE_TIMEOUT."},
      {"fatal record after the error it points back at", "",
       "time=\"2026-01-02T00:00:01Z\" level=error msg=\"no answer from the database server\"\n"
       "time=\"2026-01-02T00:00:02Z\" level=fatal msg=\"attempts exceeded, check logs above\"\n",
       " The agent failed with: attempts exceeded, check logs above. Its last error before that: "
       "no answer from the database server."},
      {"fatal record on its output",
       "time=\"2026-01-02T00:00:00Z\" level=fatal msg=\"Error on opening log file\"\n", info,
       " The agent failed with: Error on opening log file."},
      {"no fatal record from this run", "", info, ""},
      {"nothing logged", "", "", ""},
  };
  for (const char* operation : {"freeze", "thaw"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(operation) + ": " + c.label);
      // Separate from the fixture's directory, so that no case finds log records of the one before
      // and the byte comparison at the end can be exact.
      file_testing::TempDir work;
      // Wrapped in std::string because comparing two char pointers would compare addresses, not
      // text.
      const std::string log =
          work / (operation == std::string("freeze") ? "freeze.log" : "thaw.log");
      file_testing::WriteFileBytes(log, earlier);
      StandInPlugin plugin;
      plugin.Answer("quill-agent", 1, c.output);
      plugin.Log("quill-agent", c.records);
      const auto snapshot = AppBackup::testing::MakeStandInSnapshot(
          kCpanelAgentName, plugin,
          {u"/usr/sbin/backupd", vz_.path(), metadata_ / "metadata.json", work.path()});
      Common::Error error;
      std::string command = plugin / "quill-agent";
      std::shared_ptr<WriteJournal> journal;
      if (operation == std::string("freeze")) {
        error = FreezeInto(*snapshot, journal);
        // A refused freeze only releases the session: no item was created in it.
        EXPECT_EQ(journal->Text(), "release Session\n");
        command += " freeze --hold-id test-hold";
      } else {
        // The thaw of a freeze that held; its own run appends nothing to the thaw's log.
        plugin.Answer("quill-agent", 0, "");
        plugin.Log("quill-agent", "");
        file_testing::WriteFileBytes(metadata_ / "metadata.json", R"({"accounts": {}})");
        ASSERT_FALSE(FreezeInto(*snapshot, journal).HasError());
        // Failure is switched on again only now, after the freeze has held. A snapshot without a
        // hold would skip its thaw, and no error would come to check.
        plugin.Answer("quill-agent", 1, c.output);
        plugin.Log("quill-agent", c.records);
        try {
          snapshot->Thaw(nullptr);
        } catch (const Common::Error& raised) {
          error = raised;
        }
        command += " thaw --delete-meta --hold-id test-hold";
      }
      // The error text quotes the command in full, so the arguments and their order have to match
      // exactly.
      command += " --log-output " + log + " --event-log-path " + (work / "events.log") + " 2>&1";
      EXPECT_EQ(error.GetCode(), 0x3fd0002u);
      const std::string runner = "Command '" + command + "' has failed with exit code 1.";
      // Comparing the whole text fixes the order of its parts. With no cause found, the log's path
      // follows the runner's sentence directly.
      EXPECT_EQ(ConvertToUtf8(error.GetText()),
                runner + c.cause + " The agent's log is " + log + ".");
      // The earlier record is still in front of the new ones, so neither the run nor the search
      // for a cause truncates the log or adds to it.
      EXPECT_EQ(file_testing::ReadFileBytes(log), earlier + c.records);
      SnapshotLogs::Take();
    }
  }
}

TEST_F(HostingSnapshotTest, AgentsRunWithoutLoaderVariablesOrInheritedDescriptors) {
  StandInPlugin plugin;
  ::setenv("LD_PRELOAD", "", 1);
  ::setenv("LD_LIBRARY_PATH", "/nonexistent-tarvo-libs", 1);
  ::setenv("VELMORA_ERROR_REPORT_FILE", "/tmp/nonexistent-tarvo-report", 1);
  ::setenv("TARVO_HOSTLER_DEBUG", "on", 1);
  // Runs both operations while the variables are set, so the two recorded calls cover the freeze
  // and the thaw.
  Frozen(kPleskAgentName, plugin)->Thaw(nullptr);
  // The debug switch is not in this list because the fixture clears it; these three are unknown to
  // the fixture and would reach later tests.
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "VELMORA_ERROR_REPORT_FILE"}) {
    ::unsetenv(name);
  }
  const auto calls = plugin.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    SCOPED_TRACE(call.args[0]);
    // The debug switch has to reach the agent, while the loader and report variables must not.
    EXPECT_EQ(call.env, std::vector<std::string>{"TARVO_HOSTLER_DEBUG=on"});
    // An agent that reads its input gets end of file from /dev/null instead of waiting. A fourth
    // entry would be a descriptor leaked from the host.
    EXPECT_EQ(call.fds, (std::vector<std::string>{"0 /dev/null", "1 pipe", "2 pipe"}));
  }
}

// The mode decision is the same for freeze and thaw; thaw shows it without a freeze: the legacy
// script runs, the agent does not (no hold of this snapshot's to end).
TEST_F(HostingSnapshotTest, LegacyModeOnlyForCpanelInTheHostServiceWithTheSwitch) {
  // The first two rows meet all the conditions, with "1" and "yes" both accepted as the switch.
  // The rows after them each change one thing from the qmd row, so a failure points at the
  // condition that was ignored.
  struct Case {
    const char* label;
    std::u16string agent;
    std::u16string executable;
    const char* legacy;  // null: unset
    bool container;
    bool expect_legacy;
  } const cases[] = {
      {"qmd", kCpanelAgentName, u"/usr/sbin/qmd", "1", false, true},
      {"vantor-bin", kCpanelAgentName, u"/usr/lib/vantor-bin", "yes", false, true},
      {"other host", kCpanelAgentName, u"/usr/sbin/backupd", "1", false, false},
      {"switch unset", kCpanelAgentName, u"/usr/sbin/qmd", nullptr, false, false},
      {"switch empty", kCpanelAgentName, u"/usr/sbin/qmd", "", false, false},
      {"container", kCpanelAgentName, u"/usr/sbin/qmd", "1", true, false},
      {"plesk", kPleskAgentName, u"/usr/sbin/qmd", "1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StandInPlugin plugin;
    ::unlink((vz_ / "veinfo").c_str());
    if (c.container) file_testing::WriteFileBytes(vz_ / "veinfo", "");
    if (c.legacy != nullptr) ::setenv("TARVO_LEGACY_SORN_BACKUP", c.legacy, 1);
    Make(c.agent, plugin, c.executable)->Thaw(nullptr);
    ::unsetenv("TARVO_LEGACY_SORN_BACKUP");

    const SnapshotLogs logs = SnapshotLogs::Take();
    const auto calls = plugin.Calls();
    if (c.expect_legacy) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].name, "tarvopostcapture");
      // The script's command carries no hold id, unlike the agent's, which is how it can run here
      // without a freeze before it.
      EXPECT_EQ(logs.commands,
                std::vector<std::string>{"/bin/bash " + plugin / "tarvopostcapture" + " 2>&1"});
      EXPECT_EQ(logs.lines, (std::vector<std::string>{
                                "2 Saving changes", "2 Saving changes in legacy mode",
                                "1 Starting cPanel SORN finalization", "2 cPanel DB is unlocked"}));
    } else {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(logs.lines.back(),
                "2 No database hold of this snapshot to end: no thaw run, nothing deleted");
    }
  }
}

// The switch alone does not select legacy mode, so the tests built on this fixture also pass the
// qmd executable and the cPanel agent name.
class LegacyFreezeTest : public HostingSnapshotTest {
 protected:
  void SetUp() override {
    // Has to come first: the base version unsets the very variable that is set next.
    HostingSnapshotTest::SetUp();
    ::setenv("TARVO_LEGACY_SORN_BACKUP", "1", 1);
  }
};

TEST_F(LegacyFreezeTest, PreCaptureThenThePanelItemWithoutTree) {
  StandInPlugin plugin;
  const std::string json = R"({"accounts": {"a": {"id": "a", "homeDir": "/home/a"}}})";
  file_testing::WriteFileBytes(metadata_ / "metadata.json", json);
  std::shared_ptr<WriteJournal> journal;
  EXPECT_FALSE(FreezeInto(*Make(kCpanelAgentName, plugin, u"/usr/sbin/qmd"), journal).HasError());

  // The size of BackupMetadata is read back from the journal, as its encoding is not what is
  // tested here, while JSON must have exactly the file's length. Account "a" gets no item of its
  // own: the panel is the only one created.
  EXPECT_EQ(journal->Text(),
            "create Session/cPanel rank=1 type=0x4 time=1700000000\n"
            "props Session/cPanel @1 BackupMetadata=bytes[" +
                std::to_string(std::get<AppBackup::PropertyBytes>(
                                   journal->PropertiesOf("Session/cPanel").at("BackupMetadata"))
                                   .size()) +
                "] Instance=u\"cPanel\" JSON=bytes[" + std::to_string(json.size()) +
                "]\n"
                "close Session/cPanel\n"
                "release Session\n");
  const SnapshotLogs logs = SnapshotLogs::Take();
  EXPECT_EQ(logs.commands,
            std::vector<std::string>{"/bin/bash " + plugin / "tarvoprecapture" + " 2>&1"});
  EXPECT_EQ(logs.lines,
            (std::vector<std::string>{"2 Define backup mode", "2 Fill data in legacy mode",
                                      "1 Starting filling cPanel metadata",
                                      "1 cPanel metadata has been dumped, DB is locked",
                                      "2 cPanel metadata collected, DB is locked"}));
  // One call in all, so the agent did not run beside the script.
  ASSERT_EQ(plugin.Calls().size(), 1u);
  EXPECT_EQ(plugin.Calls()[0].name, "tarvoprecapture");
}

// The file the script was to write is missing: the save fails naming it rather than pass as saved
// without a panel.
TEST_F(LegacyFreezeTest, UnreadableMetadataFailsTheSaveNamingTheFile) {
  // No metadata document is written in this test, and the script keeps its default answer, so the
  // read that follows it is what fails.
  StandInPlugin plugin;
  std::shared_ptr<WriteJournal> journal;
  const Common::Error error =
      FreezeInto(*Make(kCpanelAgentName, plugin, u"/usr/sbin/qmd"), journal);
  EXPECT_EQ(error.GetCode(), 0x3fd0002u);
  EXPECT_EQ(ConvertToUtf8(error.GetText()),
            "Cannot read cPanel metadata from the file: " + metadata_ / "metadata.json");
  EXPECT_EQ(journal->Text(), "release Session\n");
  const SnapshotLogs logs = SnapshotLogs::Take();
  EXPECT_TRUE(logs.errors.empty());
  // The last line still reports the dump, so the script itself passed and the error arose
  // afterwards. The missing "metadata collected" line keeps the log from claiming more.
  EXPECT_EQ(logs.lines.back(), "1 cPanel metadata has been dumped, DB is locked");
}

TEST_F(LegacyFreezeTest, FailedPreCaptureAndPostCaptureAreRaised) {
  StandInPlugin plugin;
  // Different exit codes, 1 and 2, keep the two failures apart in the messages.
  plugin.Answer("tarvoprecapture", 1, "no lock\n");
  plugin.Answer("tarvopostcapture", 2, "");
  std::shared_ptr<WriteJournal> journal;
  const auto snapshot = Make(kCpanelAgentName, plugin, u"/usr/sbin/qmd");
  EXPECT_EQ(FreezeInto(*snapshot, journal).GetCode(), 0x3fd0002u);
  EXPECT_EQ(journal->Text(), "release Session\n");
  SnapshotLogs logs = SnapshotLogs::Take();
  // A failed pre-capture is logged as an error as well as raised, whereas the unreadable file
  // above is only raised.
  ASSERT_EQ(logs.errors.size(), 1u);
  EXPECT_EQ(logs.errors[0].level, 4);

  try {
    // The post-capture runs even though the freeze failed. Agent mode differs here: it skips the
    // thaw when its freeze did not hold.
    snapshot->Thaw(nullptr);
    // Not FAIL, which would leave the test at once: the log checks below should still run.
    ADD_FAILURE() << "a failed post-capture fails Thaw";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x3fd0002u);
    EXPECT_EQ(ConvertToUtf8(error.GetText()), "Command '/bin/bash " + plugin / "tarvopostcapture" +
                                                  " 2>&1' has failed with exit code 2.");
  }
  logs = SnapshotLogs::Take();
  EXPECT_EQ(logs.commands,
            std::vector<std::string>{"/bin/bash " + plugin / "tarvopostcapture" + " 2>&1"});
  // Also shows that the pre-capture's error went with the earlier Take and that the failed Thaw
  // logged none of its own.
  EXPECT_TRUE(logs.errors.empty());
  EXPECT_EQ(logs.lines.back(), "1 Starting cPanel SORN finalization");
}

}  // namespace
}  // namespace TarvoBackup
