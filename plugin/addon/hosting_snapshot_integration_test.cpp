// The freeze creates "/opt/Velmora": these tests run as root, each in a mount namespace of its own
// with a tmpfs over /opt, so the host's /opt is never touched.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/addon/hosting_snapshot.h"
#include "plugin/addon/testing/recording_session.h"
#include "plugin/addon/testing/snapshot_logs.h"
#include "plugin/addon/testing/stand_in_plugin.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/places/testing/directory_host_archive.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace TarvoBackup {
namespace {

using AppBackup::testing::SnapshotLogs;
using AppBackup::testing::StandInHost;
using AppBackup::testing::StandInPlugin;
using AppBackup::testing::WriteJournal;

// The journal of a freeze that wrote nothing: the test's own session item, released.
constexpr char kNothingWritten[] = "release Session\n";

// Keeps the permission, set-id and sticky bits. A path that cannot be read gives 0, which matches
// neither mode the tests expect, 0700 or 0750.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Spells out the expected command line by hand, so a change in option order or file names shows up
// as a mismatch. `agent` must already be quoted for the shell, and -v comes before the
// redirection.
std::string FreezeCommand(const std::string& agent, bool verbose) {
  return agent +
         " freeze --hold-id test-hold --log-output /opt/Velmora/freeze.log --event-log-path "
         "/opt/Velmora/events.log" +
         (verbose ? " -v" : "") + " 2>&1";
}

// Runs each freeze against an empty tmpfs on /opt, with the metadata file in a temporary
// directory. `Freeze` leaves what was written in `journal_` and returns the error, so a test can
// check both along with the logged commands.
class FreezeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    // Never undone: the process stays in the new namespace, and a later test in the same process
    // unshares and mounts again.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    // Has to come before the tmpfs mount: where / is a shared mount, a new namespace still passes
    // its mounts on to the host's.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755"), 0);
    // Inherited from the caller's environment, the first could select the legacy scripts and the
    // second would add -v.
    for (const char* name : {"TARVO_LEGACY_SORN_BACKUP", "TARVO_HOSTLER_DEBUG"}) ::unsetenv(name);
    file_testing::WriteFileBytes(host_.metadata_path,
                                 R"({"accounts": {"a": {"id": "a", "homeDir": "/home/a"}}})");
    // The result is dropped: the tests compare the logs whole, so earlier entries must not be
    // among them.
    SnapshotLogs::Take();
  }

  Common::Error Freeze(const std::u16string& agent, const StandInPlugin& plugin) {
    // The snapshot is not kept, so nothing can thaw it afterwards; a test that needs `Thaw` makes
    // its own.
    return AppBackup::testing::FreezeInto(
        *AppBackup::testing::MakeStandInSnapshot(agent, plugin, host_), journal_);
  }

  file_testing::TempDir temp_;
  // Initialised from `temp_`, which therefore has to be declared first.
  StandInHost host_{u"/usr/sbin/backupd", temp_.path(), temp_ / "metadata.json"};
  std::shared_ptr<WriteJournal> journal_;
};

TEST_F(FreezeTest, CommandLinesAndOutcomes) {
  for (const auto& c : AppBackup::testing::CommandLineCases()) {
    SCOPED_TRACE(c.label);
    // A fresh tmpfs for each case removes the previous work directory, so the 0700 below belongs
    // to a directory this freeze created.
    ASSERT_EQ(::umount2("/opt", MNT_DETACH), 0);
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755"), 0);
    StandInPlugin plugin;
    AppBackup::testing::SetDebugSwitch(plugin, c.debug);
    // Two lines let the checks tell the last one, which the error and the level 4 log line quote,
    // from the whole output. Neither names a metadata archive, so the snapshot keeps its
    // configured path.
    plugin.Answer(c.name, c.status, "locking\nlast words\n");
    const Common::Error error = Freeze(c.agent, plugin);
    ::unsetenv("TARVO_HOSTLER_DEBUG");

    const bool verbose = c.debug != AppBackup::testing::DebugSwitch::kNone;
    const SnapshotLogs logs = SnapshotLogs::Take();
    EXPECT_EQ(logs.commands, std::vector<std::string>{FreezeCommand(plugin / c.name, verbose)});
    EXPECT_EQ(ModeOf("/opt/Velmora"), 0700u);
    EXPECT_EQ(ModeOf(plugin / c.name), 0750u);
    std::vector<std::string> lines{"2 Define backup mode",
                                   "2 Fill data in binary mode with: " + c.name};
    if (c.status != 0) {
      EXPECT_EQ(error.GetCode(), 0x3fd0002u);
      EXPECT_NE(ConvertToUtf8(error.GetText()).find("last words"), std::string::npos);
      lines.push_back("4 last words");
      // The agent runs before `WriteMetadata`, so its failure is raised while the journal is still
      // empty.
      EXPECT_EQ(journal_->Text(), kNothingWritten);
    } else {
      EXPECT_FALSE(error.HasError());
      lines.push_back("1 Hosting panel metadata has been dumped, DB is locked");
      lines.push_back("2 Hosting panel metadata collected, DB is locked");
      // Only cPanel records a tree; its content is the tree tests' business.
      if (c.agent == kCpanelAgentName) {
        EXPECT_TRUE(journal_->Text().starts_with("create Session/cPanel ")) << journal_->Text();
      } else {
        // Plesk's `WriteMetadata` does nothing, so even a successful freeze records no item.
        EXPECT_EQ(journal_->Text(), kNothingWritten);
      }
    }
    EXPECT_EQ(logs.lines, lines);
    const auto calls = plugin.Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The shell consumes 2>&1, so the agent does not see it as an argument.
    std::vector<std::string> args{"freeze",
                                  "--hold-id",
                                  "test-hold",
                                  "--log-output",
                                  "/opt/Velmora/freeze.log",
                                  "--event-log-path",
                                  "/opt/Velmora/events.log"};
    if (verbose) args.push_back("-v");
    EXPECT_EQ(calls[0].args, args);
  }
}

TEST_F(FreezeTest, ExistingWorkDirectoryIsNarrowedTo0700) {
  ASSERT_EQ(::mkdir("/opt/Velmora", 0777), 0);
  // The umask cuts the mode given to mkdir, for example 0777 to 0755 under 022; chmod makes the
  // wide starting mode certain.
  ASSERT_EQ(::chmod("/opt/Velmora", 0777), 0);
  StandInPlugin plugin;
  EXPECT_FALSE(Freeze(kPleskAgentName, plugin).HasError());
  EXPECT_EQ(ModeOf("/opt/Velmora"), 0700u);
}

TEST_F(FreezeTest, PleskIsNeverLegacy) {
  ::setenv("TARVO_LEGACY_SORN_BACKUP", "1", 1);
  // With the variable set and a name ending in "qmd", it is the agent's name that has to rule out
  // legacy mode.
  host_.executable = u"/usr/sbin/qmd";
  StandInPlugin plugin;
  const Common::Error error = Freeze(kPleskAgentName, plugin);
  ::unsetenv("TARVO_LEGACY_SORN_BACKUP");
  EXPECT_FALSE(error.HasError());
  const auto calls = plugin.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "brisk-agent");
}

// The plug-in directory reaches the shell as one word whatever it holds, and the agent sees its
// own path byte for byte, also when the bytes are not UTF-8.
TEST_F(FreezeTest, UnusualPluginDirectoriesRunTheAgentThere) {
  struct Case {
    const char* leaf;
    std::string quoted_start;  // how the directory opens the command
  } const cases[] = {
      {"my plugins", "'/"},
      {"it's", "'/"},
      {"plug\xE9in", "'/"},
      {"plain", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    StandInPlugin plugin(c.leaf);
    const auto snapshot = AppBackup::testing::MakeStandInSnapshot(kCpanelAgentName, plugin, host_);
    EXPECT_FALSE(AppBackup::testing::FreezeInto(*snapshot, journal_).HasError());
    // Has to be the snapshot that froze: it holds the hold id, and without one `Thaw` runs no
    // agent and the second call would be missing.
    snapshot->Thaw(nullptr);
    const auto calls = plugin.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, plugin / "quill-agent");
    EXPECT_EQ(calls[0].args[0], "freeze");
    EXPECT_EQ(calls[1].path, plugin / "quill-agent");
    EXPECT_EQ(calls[1].args[0], "thaw");
    const SnapshotLogs logs = SnapshotLogs::Take();
    ASSERT_EQ(logs.commands.size(), 2u);
    EXPECT_EQ(logs.commands[0], FreezeCommand(QuoteForShell(plugin / "quill-agent"), false));
    // Quoting covers the whole path, not just the odd part: /tmp/it's/quill-agent becomes
    // '/tmp/it'\''s/quill-agent', while a path of plain bytes stays bare and opens with a slash.
    EXPECT_TRUE(logs.commands[0].starts_with(c.quoted_start));
    EXPECT_TRUE(logs.commands[1].starts_with(QuoteForShell(plugin / "quill-agent") + " thaw "));
  }
}

// The default session road: the real session factory writes the save into the host's archive
// directory, where the sqlite3 tool finds it.
TEST_F(FreezeTest, SaveGoesThroughTheSessionFactoryIntoTheHostArchive) {
  // Replaces the single account from `SetUp` with the file whose accounts the last query expects.
  file_testing::WriteFileBytes(
      host_.metadata_path,
      file_testing::ReadFileBytes(TARVO_ADDON_TESTING_DIR "/metadata/accounts.json"));
  StandInPlugin plugin;
  file_testing::TempDir archive_dir;
  session_testing::DirectoryHostArchive archive(archive_dir.path());
  AppBackup::testing::MakeStandInSnapshot(kCpanelAgentName, plugin, host_)
      ->SaveLogicalStructure(&archive, nullptr);
  ASSERT_EQ(plugin.Calls().size(), 1u);

  using Lines = std::vector<std::string>;
  const auto sql = [&](const std::string& file, const std::string& query) {
    // Reads the stored files with a separate tool, which joins the columns of a row with a
    // vertical bar.
    return ranked_testing::Sqlite3Lines(archive.PathOf(file), query);
  };
  const std::string time = std::to_string(AppBackup::testing::kStandInBackupTime);
  EXPECT_EQ(sql("metadata.sqlite", "SELECT name, type, backupTime FROM items"),
            Lines{"Session|2147483649|" + time});
  EXPECT_EQ(sql("metadata.sqlite", "SELECT name, length(value) FROM attributes ORDER BY name"),
            (Lines{"ArchiveSessionInfo|57", "BackupId|16", "SessionId|16"}));
  // Each rank has its own database: the panel item is in rank 1, the accounts under it in rank 2.
  EXPECT_EQ(sql("bunch_1_rank_1_meta.sqlite", "SELECT name, backupTime FROM items"),
            Lines{"cPanel|" + time});
  EXPECT_EQ(sql("bunch_1_rank_2_meta.sqlite", "SELECT name FROM items ORDER BY name"),
            (Lines{"alice", "bob", "carol"}));
}

}  // namespace
}  // namespace TarvoBackup
