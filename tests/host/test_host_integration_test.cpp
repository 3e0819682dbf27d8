// The test host program on the shipped module, with stand-in agents and legacy scripts beside it
// that journal their calls. The snapshot creates "/opt/Velmora" and reads "/home/metadata.json":
// each test runs in a mount namespace of its own with a tmpfs over /opt and /home.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/file/model/testing/file_testing.h"
#include "plugin/places/testing/directory_host_archive.h"
#include "plugin/places/testing/writer_lock.h"

namespace {

namespace stdfs = std::filesystem;

class TestHostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    for (const char* dir : {"/opt", "/home"}) {
      ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0);
    }
    // The test's own files live on the fresh /home: nothing outlives the namespace.
    dir_ = "/home/test-host";
    for (const char* sub : {"plugin", "archive", "temp"}) {
      stdfs::create_directories(dir_ + "/" + sub);
    }
    // The saves' mirrors too: a killed save leaves its temporary directory behind, which belongs
    // on the namespace's /home, not in the machine's /var/lib.
    ::setenv("APP_TEMP_DIR", (dir_ + "/temp").c_str(), 1);
    stdfs::copy_file(TARVO_PLUGIN_PATH, dir_ + "/plugin/libtarvo_sorn.so");
    // Each stand-in journals its name and first argument; a freeze or the pre-capture script
    // leaves the metadata file the snapshot reads, a thaw removes it.
    for (const char* name : {"quill-agent", "brisk-agent", "tarvoprecapture", "tarvopostcapture"}) {
      std::ofstream(dir_ + "/plugin/" + name)
          << "#!/bin/bash\necho \"" << name << " $1\" >>" << dir_ << "/journal\n"
          << "case \"" << name << " $1\" in\n"
          << "  *' freeze'|tarvoprecapture*) echo '{\"accounts\":{}}' >/home/metadata.json ;;\n"
          << "  *' thaw'|tarvopostcapture*) rm -f /home/metadata.json ;;\n"
          << "esac\n";
      stdfs::permissions(dir_ + "/plugin/" + name, stdfs::perms::owner_all);
    }
  }
  void TearDown() override {
    ::unsetenv("TARVO_LEGACY_SORN_BACKUP");
    ::unsetenv("APP_TEMP_DIR");
  }

  // The exit status of `program` with `arguments` (shell words); its output in out_ and err_.
  int Run(const std::string& program, const std::string& arguments) {
    const std::string command =
        "'" + program + "' " + arguments + " >" + dir_ + "/out 2>" + dir_ + "/err </dev/null";
    const int status = std::system(command.c_str());
    out_ = file_testing::ReadFileBytes(dir_ + "/out");
    err_ = file_testing::ReadFileBytes(dir_ + "/err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Backup() const { return BackupInto(dir_ + "/archive"); }
  std::string BackupInto(const std::string& archive) const {
    return "--plugin " + dir_ + "/plugin/libtarvo_sorn.so --archive " + archive;
  }

  std::string TakeJournal() {
    const std::string journal = file_testing::ReadFileBytes(dir_ + "/journal");
    stdfs::remove(dir_ + "/journal");
    return journal;
  }

  std::string dir_;
  std::string out_;
  std::string err_;
};

// The legacy road is taken by the cPanel addon only, in a host named for the service process, and
// only when the switch is set.
TEST_F(TestHostProgram, TheCopyNamedForTheServiceProcessTakesTheLegacyRoad) {
  const struct {
    const char* label;
    const char* program;
    const char* legacy;  // TARVO_LEGACY_SORN_BACKUP, or null
    const char* addon;
    const char* journal;
  } cases[] = {
      {"test host, switch set", TARVO_TEST_HOST, "1", "cpanel",
       "quill-agent freeze\nquill-agent thaw\n"},
      {"qmd copy, switch set", TARVO_TEST_HOST_QMD, "1", "cpanel",
       "tarvoprecapture \ntarvopostcapture \n"},
      {"qmd copy, switch empty", TARVO_TEST_HOST_QMD, "", "cpanel",
       "quill-agent freeze\nquill-agent thaw\n"},
      {"qmd copy, Plesk", TARVO_TEST_HOST_QMD, "1", "plesk",
       "brisk-agent freeze\nbrisk-agent thaw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.legacy == nullptr) {
      ::unsetenv("TARVO_LEGACY_SORN_BACKUP");
    } else {
      ::setenv("TARVO_LEGACY_SORN_BACKUP", c.legacy, 1);
    }
    EXPECT_EQ(Run(c.program, Backup() + " --addon " + c.addon), 0) << out_ << err_;
    EXPECT_EQ(TakeJournal(), c.journal);
    EXPECT_NE(out_.find("logical structure saved into " + dir_ + "/archive\n"), std::string::npos)
        << out_;
    EXPECT_NE(out_.find("thawed\n"), std::string::npos) << out_;
  }
}

TEST_F(TestHostProgram, BadUsageAndFaultsEndInTheirStatus) {
  const struct {
    const char* label;
    std::string arguments;
    int status;
    std::string err;      // in the standard error
    const char* journal;  // the stand-ins called
  } cases[] = {
      {"no arguments", "", 2, "usage: ", ""},
      {"a flag without its value", Backup() + " --pause-hook", 2, "usage: ", ""},
      {"an unknown addon", Backup() + " --addon other", 2, "usage: ", ""},
      {"a trace level out of range", Backup() + " --trace-level 5", 2, "usage: ", ""},
      {"no archive directory",
       "--plugin " + dir_ + "/plugin/libtarvo_sorn.so --archive " + dir_ + "/none", 2,
       "the archive directory /home/test-host/none does not exist", ""},
      {"no module", "--plugin " + dir_ + "/none.so --archive " + dir_ + "/archive", 3,
       "cannot load /home/test-host/none.so", ""},
      // The save happened; the database is let go all the same.
      {"a failing pause hook", Backup() + " --pause-hook 'exit 7'", 4,
       "the pause hook failed (status 1792): exit 7", "quill-agent freeze\nquill-agent thaw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Run(TARVO_TEST_HOST, c.arguments), c.status) << out_ << err_;
    EXPECT_NE(err_.find(c.err), std::string::npos) << err_;
    EXPECT_EQ(TakeJournal(), c.journal);
  }
}

// A failed freeze: the plug-in's error reaches the host's standard error with its code and text,
// and nothing is shown as saved. Thaw still comes, but runs no agent: the failed freeze holds
// nothing, and a hold on the server then is another backup's.
TEST_F(TestHostProgram, AFailedFreezeIsReportedAndThawsNothing) {
  std::ofstream(dir_ + "/plugin/quill-agent")
      << "#!/bin/bash\necho \"quill-agent $1\" >>" << dir_ << "/journal\n"
      << "[ \"$1\" = thaw ] && exit 0\necho 'database busy'\nexit 1\n";
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1) << out_ << err_;
  const std::string start = "tarvo_test_host: SaveLogicalStructure: error 0x3fd0002: Command '" +
                            dir_ + "/plugin/quill-agent freeze --hold-id ";
  const std::string end =
      " --log-output /opt/Velmora/freeze.log --event-log-path /opt/Velmora/events.log 2>&1' has "
      "failed with exit code 1. Last output line: database busy. For details check tarvo_addon "
      "log. The agent's log is /opt/Velmora/freeze.log.\n";
  EXPECT_TRUE(err_.starts_with(start) && err_.ends_with(end)) << err_;
  EXPECT_EQ(err_.size(), start.size() + 32 + end.size()) << "a 32-digit hold id: " << err_;
  EXPECT_EQ(out_.find("logical structure saved"), std::string::npos) << out_;
  EXPECT_NE(out_.find("plugin [2] No database hold of this snapshot to end: no thaw run, nothing "
                      "deleted\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("thawed\n"), std::string::npos) << out_;
  EXPECT_EQ(TakeJournal(), "quill-agent freeze\n");
}

// An archive no save has committed to, empty or left by a first save killed before its commit at
// any of its writes and truncations, holds no backup, and the read-back says so rather than naming
// a store it could not open; a save killed after its record holds its backup.
TEST_F(TestHostProgram, AFirstSaveKilledBeforeItsCommitLeavesNoBackup) {
  for (int step = 0;; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    const std::string archive = dir_ + "/archive-" + std::to_string(step);
    stdfs::create_directories(archive);
    if (step != 0) {
      const int saved =
          Run(TARVO_TEST_HOST, "--plugin " + dir_ + "/plugin/libtarvo_sorn.so --archive " +
                                   archive + " --kill-at-step " + std::to_string(step));
      if (saved == 0) break;  // no step left to kill it at
      EXPECT_EQ(saved, 128 + SIGKILL);
    }
    EXPECT_EQ(Run(TARVO_READBACK, "--archive " + archive + " --backup-time 1"), 1);
    const bool committed = err_.find("no such backup") != std::string::npos;
    EXPECT_TRUE(committed || err_.find("The archive holds no backup") != std::string::npos) << err_;
    stdfs::remove_all(archive);
  }
}

// Saves into one archive that hold the backups saved before it: a failed or killed one must cost
// none of them, and the next save must work.
class SavesIntoOneArchive : public TestHostProgram {
 protected:
  void SetUp() override {
    TestHostProgram::SetUp();
    if (!IsSkipped()) WriteAgent(3);
  }

  // A stand-in agent whose freeze leaves metadata of `accounts` accounts, each with a database and
  // a site: a few hundred make the databases grow between two saves. Its thaw keeps the file: two
  // hosts at once share it, and one's thaw would take it from under the other's save.
  void WriteAgent(int accounts) {
    std::string members;
    for (int i = 0; i < accounts; ++i) {
      const std::string user = "user" + std::to_string(i);
      members += std::string(i == 0 ? "" : ",") + "\"" + user + "\":{\"id\":\"" + user +
                 "\",\"homeDir\":\"/home/" + user + "\",\"dbs\":[{\"name\":\"" + user +
                 "_wp\",\"type\":\"mysql\"}],\"domainsData\":{\"" + user +
                 ".example\":{\"type\":\"main\"}}}";
    }
    std::ofstream(dir_ + "/plugin/quill-agent")
        << "#!/bin/bash\ncase \"$1\" in\n"
        << "  freeze) echo '{\"accounts\":{" << members << "}}' >/home/metadata.json ;;\n"
        << "esac\n";
  }

  // The read-back of every backup from the first's time on, each by its own time, in the order of
  // their times (the first one's tree comes first).
  std::string ReadBack() {
    const std::string query = "'SELECT DISTINCT backupTime FROM items WHERE backupTime >= " +
                              std::to_string(first_time_) + " ORDER BY backupTime'";
    EXPECT_EQ(Run("sqlite3", dir_ + "/archive/metadata.sqlite " + query), 0) << err_;
    std::istringstream times(out_);
    std::string all;
    for (std::string time; std::getline(times, time);) {
      EXPECT_EQ(Run(TARVO_READBACK, "--archive " + dir_ + "/archive --backup-time " + time), 0)
          << err_;
      all += out_;
    }
    return all;
  }

  // The first backup, saved whole; its read-back is kept.
  void SaveFirst() {
    ASSERT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
    ASSERT_EQ(Run("sqlite3", dir_ + "/archive/metadata.sqlite 'SELECT min(backupTime) FROM items'"),
              0);
    first_time_ = std::stoll(out_);
    first_ = ReadBack();
    ASSERT_NE(first_.find("Session/cPanel type="), std::string::npos) << first_;
  }

  // The first backup reads back as it did, and every backup read back holds one panel item.
  void ExpectEarlierBackupsWhole() {
    const std::string now = ReadBack();
    EXPECT_TRUE(now.starts_with(first_)) << "the first backup reads back otherwise";
    EXPECT_EQ(Count(now, "Session type="), Count(now, "Session/cPanel type=")) << now;
  }

  // The lines of `text` that start with `what`.
  static std::size_t Count(const std::string& text, const std::string& what) {
    const std::string lines = "\n" + text;
    std::size_t count = 0;
    for (std::size_t at = lines.find("\n" + what); at != std::string::npos;
         at = lines.find("\n" + what, at + 1)) {
      ++count;
    }
    return count;
  }

  std::int64_t first_time_ = 0;
  std::string first_;
};

// A kill at each write and truncation of a save, the copy back into the archive included.
TEST_F(SavesIntoOneArchive, AKillAtAnyStepKeepsEveryEarlierBackup) {
  SaveFirst();
  int step = 1;
  for (; step < 1000; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    const int status = Run(TARVO_TEST_HOST, Backup() + " --kill-at-step " + std::to_string(step));
    if (status == 0) break;  // the save had fewer steps
    ExpectEarlierBackupsWhole();
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << "the next save: " << err_;
    ExpectEarlierBackupsWhole();
    if (HasFailure()) break;
  }
  EXPECT_GT(step, 10);
}

// A disk that fills at many points of a save: the save fails clearly and costs nothing.
TEST_F(SavesIntoOneArchive, ADiskThatFillsAnywhereKeepsEveryEarlierBackup) {
  WriteAgent(300);
  SaveFirst();
  std::uint64_t room = 0;
  for (; room < 64 * 1024 * 1024; room = room * 3 / 2 + 4096) {
    SCOPED_TRACE("full after " + std::to_string(room) + " bytes");
    const int status = Run(TARVO_TEST_HOST, Backup() + " --full-after " + std::to_string(room + 1));
    if (status == 0) break;  // the save fitted
    EXPECT_EQ(status, 1) << err_;
    EXPECT_NE(err_.find("The disk is full"), std::string::npos) << err_;
    ExpectEarlierBackupsWhole();
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << "the next save: " << err_;
    if (HasFailure()) break;
  }
  EXPECT_GT(room, 256u * 1024) << "the saves failed at many points";
  ExpectEarlierBackupsWhole();
}

// The field trial: a second backup into the archive on a file system that is full.
TEST_F(SavesIntoOneArchive, ABackupIntoAFullFileSystemKeepsTheFirst) {
  WriteAgent(300);
  ASSERT_EQ(::mount("tmpfs", (dir_ + "/archive").c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0);
  SaveFirst();
  ASSERT_EQ(Run("dd", "if=/dev/zero of=" + dir_ + "/archive/filler bs=4k"), 1);
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1);
  EXPECT_NE(err_.find("The disk is full"), std::string::npos) << err_;
  ExpectEarlierBackupsWhole();
  stdfs::remove(dir_ + "/archive/filler");
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
  ExpectEarlierBackupsWhole();
  EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 2u) << "the later backup is saved";
}

// A writer that holds the archive (its lock entry's first byte, as the host's stand-in keeps it)
// makes a second one fail clearly; once it lets go, the save works.
TEST_F(SavesIntoOneArchive, ASecondWriterIsRefusedWhileTheFirstHoldsTheArchive) {
  SaveFirst();
  const int held = session_testing::HoldWriterLock(dir_ + "/archive");
  ASSERT_GE(held, 0);
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1);
  EXPECT_NE(err_.find("error 0x15e0030: Another backup is writing to this archive. Only one "
                      "backup can write to an archive at a time."),
            std::string::npos)
      << err_;
  ::close(held);
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
  ExpectEarlierBackupsWhole();
}

// Two hosts started together, again and again: each saves or is refused, and every save that
// reported success reads back once.
TEST_F(SavesIntoOneArchive, TwoHostsAtOnceEachSaveOrAreRefused) {
  SaveFirst();
  std::size_t saved = 1;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string host = "'" + std::string(TARVO_TEST_HOST) + "' " + Backup();
    Run("/bin/bash", "-c \"" + host + " >" + dir_ + "/a.out 2>&1 & a=\\$!; " + host + " >" + dir_ +
                         "/b.out 2>&1; b=\\$?; wait \\$a; echo \\$? \\$b\"");
    const std::string statuses = out_;
    for (const char* name : {"/a.out", "/b.out"}) {
      const std::string output = file_testing::ReadFileBytes(dir_ + name);
      if (output.find("logical structure saved") != std::string::npos) {
        ++saved;
      } else {
        EXPECT_NE(output.find("error 0x15e0030"), std::string::npos) << output;
      }
    }
    EXPECT_TRUE(statuses == "0 0\n" || statuses == "0 1\n" || statuses == "1 0\n") << statuses;
  }
  ExpectEarlierBackupsWhole();
  EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), saved);
}

// A switch record in the archive that no save of it wrote (someone else's, or forged) names entries
// outside the archive, the archive's own databases over their emptied shadows, or a bunch the
// archive has not: the save refuses it naming the entry, writes nothing (no live entry for that
// bunch either), and the earlier backups stay. Removing the record is the way out.
TEST_F(SavesIntoOneArchive, ASwitchRecordNoSaveWroteIsRefusedAndHarmsNothing) {
  SaveFirst();
  const std::string archive = dir_ + "/archive";
  stdfs::create_directories(dir_ + "/victim");
  stdfs::copy_file(archive + "/metadata.sqlite", dir_ + "/victim/metadata.sqlite");
  const std::string victim = file_testing::ReadFileBytes(dir_ + "/victim/metadata.sqlite");
  ASSERT_TRUE(stdfs::exists(archive + "/metadata.sqlite.tarvo-new")) << "emptied, not removed";
  const std::string by_record = "error 0x15e0031: The switch record 'tarvo-switch.record'";
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    std::string words;
    std::string named;
  } cases[] = {
      {"another archive's database",
       {{"../victim/metadata.sqlite", 0}},
       by_record,
       "'../victim/metadata.sqlite'"},
      {"a file beside the archive", {{"../outside", 0}}, by_record, "'../outside'"},
      {"the archive's database over its emptied shadow",
       {{"metadata.sqlite", 0}},
       by_record,
       "'metadata.sqlite'"},
      {"a bunch the archive has not, without its shadow",
       {{"bunch_9_rank_1_meta.sqlite", 4096}},
       "error 0x15e0031: The entry 'bunch_9_rank_1_meta.sqlite.tarvo-new', which holds the newest "
       "backup of the archive, is missing.",
       "'tarvo-switch.record' is removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    session_testing::WriteSwitchRecord(archive, c.entries);
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1);
    EXPECT_NE(err_.find(c.words), std::string::npos) << err_;
    EXPECT_NE(err_.find(c.named), std::string::npos) << err_;
    EXPECT_EQ(file_testing::ReadFileBytes(dir_ + "/victim/metadata.sqlite"), victim);
    EXPECT_FALSE(stdfs::exists(dir_ + "/outside"));
    EXPECT_FALSE(stdfs::exists(archive + "/bunch_9_rank_1_meta.sqlite")) << "no stray live entry";
    ExpectEarlierBackupsWhole();
    EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 1u);
    stdfs::remove(archive + "/tarvo-switch.record");
  }
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
  ExpectEarlierBackupsWhole();
  EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 2u);
}

// An entry of the archive replaced by a symbolic link to a file outside it, as another program or
// a tenant with a foothold may leave: the save refuses it naming the entry, and the file outside
// keeps its bytes. The root backup process must never write through such a link.
TEST_F(SavesIntoOneArchive, AnEntryThatIsALinkIsRefusedAndTheFileOutsideKeptAsItWas) {
  SaveFirst();
  const std::string archive = dir_ + "/archive";
  const std::string outside = dir_ + "/outside";
  for (const char* entry : {"metadata.sqlite.tarvo-new", "metadata.sqlite", "tarvo-writer.lock",
                            "tarvo-switch.record", "bunch_1_rank_1_meta.sqlite"}) {
    SCOPED_TRACE(entry);
    std::ofstream(outside) << "another archive's bytes\n";
    const std::string path = archive + "/" + entry;
    ASSERT_TRUE(stdfs::exists(path));
    stdfs::rename(path, dir_ + "/aside");
    stdfs::create_symlink(outside, path);
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1) << out_;
    const std::string first_line = err_.substr(0, err_.find('\n'));
    EXPECT_NE(first_line.find("'" + std::string(entry) + "'"), std::string::npos) << err_;
    EXPECT_NE(first_line.find("it is a symbolic link"), std::string::npos) << err_;
    EXPECT_EQ(first_line.find(": An invalid file has been detected."), std::string::npos)
        << "the entry's words lead: " << err_;
    EXPECT_EQ(file_testing::ReadFileBytes(outside), "another archive's bytes\n");
    stdfs::remove(path);
    stdfs::rename(dir_ + "/aside", path);
    ExpectEarlierBackupsWhole();
  }
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
  EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 2u);
}

// An entry that is a hard link, to another archive's database or to a plain file: the save
// refuses it naming it and writes nothing through it; a live database linked from another archive
// is refused already as it is read (its identity), by the save and by a read alike. An
// archive folder copied with `cp -al` shares every file with its copy: the next save refuses to
// write, and the copy stays as it was.
TEST_F(SavesIntoOneArchive, AnEntryOfMoreThanOneLinkIsNeverWritten) {
  const std::string other = dir_ + "/other";
  stdfs::create_directories(other);
  ASSERT_EQ(Run(TARVO_TEST_HOST, BackupInto(other)), 0) << err_;
  ASSERT_EQ(Run("sqlite3", other + "/metadata.sqlite 'SELECT max(backupTime) FROM items'"), 0);
  const std::string other_time = out_.substr(0, out_.find('\n'));
  SaveFirst();
  const std::string archive = dir_ + "/archive";
  const std::string plain = dir_ + "/plain";
  const std::string another = " is not one of this archive's";
  const std::string linked = ": it has more than one link";
  // What the save's first line says: a live database of another archive is refused as it is read,
  // before it would be written.
  const struct {
    const char* entry;
    std::string target;
    std::string refused;
  } cases[] = {
      {"metadata.sqlite.tarvo-new", other + "/metadata.sqlite",
       "'metadata.sqlite.tarvo-new'" + linked},
      {"metadata.sqlite", other + "/metadata.sqlite", "'bunch_1_rank_1_meta.sqlite'" + another},
      {"bunch_1_rank_3_meta.sqlite", other + "/bunch_1_rank_3_meta.sqlite",
       "'bunch_1_rank_3_meta.sqlite'" + another},
      {"tarvo-writer.lock", plain, "'tarvo-writer.lock'" + linked},
      {"tarvo-switch.record", plain, "'tarvo-switch.record'" + linked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    std::ofstream(plain) << "a file of its own\n";
    const std::string target = file_testing::ReadFileBytes(c.target);
    const std::string path = archive + "/" + c.entry;
    ASSERT_TRUE(stdfs::exists(path));
    stdfs::rename(path, dir_ + "/aside");
    stdfs::create_hard_link(c.target, path);
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1) << out_;
    EXPECT_NE(err_.substr(0, err_.find('\n')).find(c.refused), std::string::npos) << err_;
    if (std::string(c.entry) == "metadata.sqlite") {
      EXPECT_EQ(Run(TARVO_READBACK, "--archive " + archive + " --backup-time " + other_time), 1);
      EXPECT_NE(err_.find(c.refused), std::string::npos) << err_;
    }
    EXPECT_EQ(file_testing::ReadFileBytes(c.target), target);
    stdfs::remove(path);
    stdfs::rename(dir_ + "/aside", path);
    ExpectEarlierBackupsWhole();
  }

  const std::string copy = dir_ + "/rotated";
  ASSERT_EQ(Run("cp", "-al " + archive + " " + copy), 0) << err_;
  std::vector<std::pair<std::string, std::string>> copied;
  for (const std::string& name : session_testing::ListDirectory(copy)) {
    copied.emplace_back(name, file_testing::ReadFileBytes(copy + "/" + name));
  }
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1) << out_;
  EXPECT_NE(err_.find("'tarvo-writer.lock': it has more than one link"), std::string::npos) << err_;
  for (const auto& [name, bytes] : copied) {
    EXPECT_EQ(file_testing::ReadFileBytes(copy + "/" + name), bytes) << name;
  }
  ExpectEarlierBackupsWhole();
  stdfs::remove_all(copy);
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
  EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 2u);
}

// Another archive's rank database copied over this one's: reads and the next save refuse it,
// naming it, and with the archive's own file back every backup reads as before.
TEST_F(SavesIntoOneArchive, ARankDatabaseOfAnotherArchiveIsRefused) {
  const std::string other = dir_ + "/other";
  stdfs::create_directories(other);
  ASSERT_EQ(Run(TARVO_TEST_HOST, BackupInto(other)), 0) << err_;
  SaveFirst();
  const std::string rank = dir_ + "/archive/bunch_1_rank_1_meta.sqlite";
  stdfs::copy_file(rank, dir_ + "/own");
  stdfs::copy_file(other + "/bunch_1_rank_1_meta.sqlite", rank,
                   stdfs::copy_options::overwrite_existing);
  const std::string refused = "'bunch_1_rank_1_meta.sqlite' is not one of this archive's";
  EXPECT_EQ(Run(TARVO_READBACK,
                "--archive " + dir_ + "/archive --backup-time " + std::to_string(first_time_)),
            1);
  EXPECT_NE(err_.find(refused), std::string::npos) << err_;
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1) << out_;
  EXPECT_NE(err_.find(refused), std::string::npos) << err_;
  stdfs::copy_file(dir_ + "/own", rank, stdfs::copy_options::overwrite_existing);
  ExpectEarlierBackupsWhole();
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
  EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 2u);
}

// A FIFO where the switch record or a shadow the record names should be: opening it to read would
// wait for a writer that never comes. Saves and reads end promptly, the save refused naming the
// entry, the read taking the live entries.
TEST_F(SavesIntoOneArchive, AFifoInPlaceOfAnEntryIsRefusedPromptly) {
  SaveFirst();
  const std::string archive = dir_ + "/archive";
  const std::string shadow = archive + "/metadata.sqlite.tarvo-new";
  const std::string record = archive + "/tarvo-switch.record";
  const std::string limit = "30 '";  // seconds before `timeout` ends a stalled run (status 124)
  for (const std::string& fifo : {record, shadow}) {
    SCOPED_TRACE(fifo);
    if (fifo == shadow) session_testing::WriteSwitchRecord(archive, {{"metadata.sqlite", 4096}});
    stdfs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(Run("timeout", limit + TARVO_TEST_HOST + "' " + Backup()), 1) << out_;
    const std::string first_line = err_.substr(0, err_.find('\n'));
    EXPECT_NE(first_line.find("'" + stdfs::path(fifo).filename().string() + "'"), std::string::npos)
        << err_;
    EXPECT_NE(first_line.find("not a regular file"), std::string::npos) << err_;
    EXPECT_EQ(Run("timeout", limit + TARVO_READBACK + "' --archive " + archive + " --backup-time " +
                                 std::to_string(first_time_)),
              0)
        << err_;
    EXPECT_NE(out_.find("Session/cPanel type="), std::string::npos) << out_;
    stdfs::remove(fifo);
    std::ofstream{fifo};
    std::ofstream{record};
    ExpectEarlierBackupsWhole();
  }
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
  EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 2u);
}

// What a host archive, another program or the machine does to the entries of a save: the first
// line of the error, which a host may show alone, names the entry and the cause.
TEST_F(SavesIntoOneArchive, AnEntryThatCannotBeUsedIsNamedWithTheCause) {
  SaveFirst();
  const std::string archive = dir_ + "/archive";
  const auto make_directory = [&](const std::string& entry) {
    return [&, entry](bool harm) {
      stdfs::remove(archive + "/" + entry);
      if (harm) stdfs::create_directory(archive + "/" + entry);
    };
  };
  const std::string live = archive + "/metadata.sqlite";
  const struct {
    const char* label;
    std::function<void(bool)> harm;  // true: do it; false: undo it
    std::string arguments;
    std::string entry;
    std::string cause;
  } cases[] = {
      {"the lock entry a directory", make_directory("tarvo-writer.lock"), "", "tarvo-writer.lock",
       "it is a directory"},
      {"a shadow a directory", make_directory("metadata.sqlite.tarvo-new"), "",
       "metadata.sqlite.tarvo-new", "it is a directory"},
      {"the switch record a directory", make_directory("tarvo-switch.record"), "",
       "tarvo-switch.record", "it is a directory"},
      {"a live entry refusing writes",
       [&](bool harm) {
         if (harm) {
           ASSERT_EQ(::mount(live.c_str(), live.c_str(), nullptr, MS_BIND, nullptr), 0);
           ASSERT_EQ(
               ::mount(nullptr, live.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
               0);
         } else {
           ASSERT_EQ(::umount(live.c_str()), 0);
         }
       },
       "", "metadata.sqlite", "Read-only file system"},
      {"a shadow removed while the save writes it", [](bool) {},
       " --hook-entry metadata.sqlite.tarvo-new --hook 'rm " + archive +
           "/metadata.sqlite.tarvo-new'",
       "metadata.sqlite.tarvo-new", "cut, replaced or removed it meanwhile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.harm(true);
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup() + c.arguments), 1) << out_;
    const std::string first_line = err_.substr(0, err_.find('\n'));
    EXPECT_NE(first_line.find("'" + c.entry + "'"), std::string::npos) << err_;
    EXPECT_NE(first_line.find(c.cause), std::string::npos) << err_;
    c.harm(false);
    std::ofstream(archive + "/" + c.entry, std::ios::app).flush();
    ExpectEarlierBackupsWhole();
  }
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
  EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 2u);
}

// A scratch space (APP_TEMP_DIR) too small for the save's databases, filling at many points: the
// save fails with a first line that names the folder and says it is full, and costs nothing.
TEST_F(SavesIntoOneArchive, AFullScratchSpaceIsNamed) {
  WriteAgent(300);
  SaveFirst();
  const std::string temp = dir_ + "/temp";
  std::size_t kilobytes = 16;
  for (; kilobytes < 4096; kilobytes += 48) {
    SCOPED_TRACE(std::to_string(kilobytes) + " KiB of scratch space");
    const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0700";
    ASSERT_EQ(::mount("tmpfs", temp.c_str(), "tmpfs", 0, options.c_str()), 0);
    const int status = Run(TARVO_TEST_HOST, Backup());
    ASSERT_EQ(::umount(temp.c_str()), 0);
    if (status == 0) break;
    EXPECT_EQ(status, 1) << err_;
    const std::string first_line = err_.substr(0, err_.find('\n'));
    EXPECT_NE(first_line.find("'" + temp), std::string::npos) << err_;
    EXPECT_NE(first_line.find("is full"), std::string::npos) << err_;
    ExpectEarlierBackupsWhole();
    if (HasFailure()) break;
  }
  EXPECT_GT(kilobytes, 64u) << "the saves failed at several points";
}

// A save killed after its commit, before its copy of the new databases over the live ones begins
// (the rank databases go first), whose shadow of "metadata.sqlite" is then lost, cut or grown: the
// next save refuses the switch naming the shadow and what is wrong with it, the earlier backups
// still read back, and removing the record (the way out, losing the killed save's backup) lets
// saves go on.
TEST_F(SavesIntoOneArchive, ACommittedSwitchThatCannotBeFinishedNamesTheEntry) {
  SaveFirst();
  const std::string shadow = dir_ + "/archive/metadata.sqlite.tarvo-new";
  const struct {
    const char* label;
    std::function<void()> harm;
    const char* what;
  } cases[] = {
      {"removed", [&] { stdfs::remove(shadow); }, "is missing"},
      {"cut", [&] { stdfs::resize_file(shadow, stdfs::file_size(shadow) - 1000); },
       " bytes where "},
      {"grown", [&] { std::ofstream(shadow, std::ios::app) << "more"; }, " bytes where "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Run(TARVO_TEST_HOST,
                  Backup() + " --hook-entry bunch_1_rank_1_meta.sqlite --hook 'kill -KILL $PPID'"),
              128 + SIGKILL);
    ASSERT_GT(stdfs::file_size(dir_ + "/archive/tarvo-switch.record"), 0u) << "committed";
    c.harm();
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1);
    EXPECT_NE(err_.find("error 0x15e0031: The entry 'metadata.sqlite.tarvo-new', which holds the "
                        "newest backup of the archive,"),
              std::string::npos)
        << err_;
    EXPECT_NE(err_.find(c.what), std::string::npos) << err_;
    EXPECT_NE(err_.find("'tarvo-switch.record' is removed"), std::string::npos) << err_;
    ExpectEarlierBackupsWhole();
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1) << "until the way out is taken";
    stdfs::remove(dir_ + "/archive/tarvo-switch.record");
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
    ExpectEarlierBackupsWhole();
  }
}

// Reads that a save changes under them: the reader opens on the shadows of a committed switch a
// killed save left, and while it reads, the next save finishes that switch, empties the shadows and
// writes its own into them before it is killed too, uncommitted. The read reads the state of the
// archive it opened whole (from its copies of the databases), or reads again when it could not,
// and never the uncommitted backup.
TEST_F(SavesIntoOneArchive, AReadDuringASaveReadsTheStateItOpened) {
  WriteAgent(300);  // enough items that the read is still pulling them when the save comes
  SaveFirst();
  const std::string kill_at_copy =
      Backup() + " --hook-entry bunch_1_rank_1_meta.sqlite --hook 'kill -KILL $PPID'";
  const std::string kill_at_record =
      "'" + std::string(TARVO_TEST_HOST) + "' " + Backup() +
      " --hook-entry tarvo-switch.record --hook 'kill -KILL \\$PPID' >/dev/null 2>&1";
  const std::string once = dir_ + "/hook-ran";
  const std::string read = "--archive " + dir_ + "/archive --backup-time ";
  for (const int items : {0, 100, 2000}) {
    SCOPED_TRACE("the save after " + std::to_string(items) + " items read");
    ASSERT_EQ(Run(TARVO_TEST_HOST, kill_at_copy), 128 + SIGKILL);
    // What any read reads now, the killed save's backup the newest: its time, its tree, and the
    // times a read of no backup names.
    ASSERT_EQ(Run("sqlite3", dir_ + "/archive/metadata.sqlite.tarvo-new 'SELECT max(backupTime) "
                                    "FROM items'"),
              0);
    const std::string newest = out_.substr(0, out_.find('\n'));
    ASSERT_EQ(Run(TARVO_READBACK, read + newest), 0) << err_;
    const std::string tree = out_;
    EXPECT_EQ(Run(TARVO_READBACK, read + "0"), 1);
    const std::string times = err_;
    ASSERT_NE(times.find(", " + newest + "\n"), std::string::npos) << times;

    const std::string race = " --hook-at-item " + std::to_string(items) + " --hook \"[ -e " + once +
                             " ] || { touch " + once + "; " + kill_at_record + "; }\"";
    // Each read races the save from the state the killed save left.
    const std::string archive = dir_ + "/archive";
    stdfs::copy(archive, dir_ + "/left", stdfs::copy_options::recursive);
    EXPECT_EQ(Run(TARVO_READBACK, read + "0" + race), 1);
    EXPECT_TRUE(err_.ends_with(times)) << "another state's backups: " << err_;
    EXPECT_EQ(err_.find("reading it again"), std::string::npos) << "refused once: " << err_;
    stdfs::remove_all(archive);
    stdfs::rename(dir_ + "/left", archive);
    stdfs::remove(once);
    EXPECT_EQ(Run(TARVO_READBACK, read + newest + race), 0) << err_;
    EXPECT_EQ(out_, tree);
    EXPECT_EQ(err_.find("reading it again"), std::string::npos) << "refused once: " << err_;
    stdfs::remove(once);
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << "the next save: " << err_;
    ExpectEarlierBackupsWhole();
  }
  // A whole save after the first item of every read: each read goes on from the databases as it
  // opened them.
  const std::string every_time = " --hook-at-item 1 --hook \"'" + std::string(TARVO_TEST_HOST) +
                                 "' " + Backup() + " >/dev/null 2>&1\"";
  EXPECT_EQ(Run(TARVO_READBACK, read + std::to_string(first_time_) + every_time), 0) << err_;
  EXPECT_EQ(out_, first_);
  EXPECT_EQ(err_, "") << "no read refused";
  ExpectEarlierBackupsWhole();
}

// A committed save killed before its copy, whose shadow of "metadata.sqlite" is then replaced by
// bytes of the recorded size that are not what the save wrote: the next save refuses the switch
// naming the shadow, copies nothing over the live database, and the way out still works.
TEST_F(SavesIntoOneArchive, AShadowOfTheRightSizeThatIsNotTheSavesIsNeverCopied) {
  SaveFirst();
  const std::string archive = dir_ + "/archive";
  const std::string other = dir_ + "/other";
  stdfs::create_directories(other);
  ASSERT_EQ(
      Run(TARVO_TEST_HOST, "--plugin " + dir_ + "/plugin/libtarvo_sorn.so --archive " + other), 0)
      << err_;
  const std::string shadow = archive + "/metadata.sqlite.tarvo-new";
  const struct {
    const char* label;
    std::string harm;  // a shell command; $S is the shadow, $N its size
  } cases[] = {
      {"zeros", "head -c $N /dev/zero >$S.x && mv $S.x $S"},
      {"random bytes", "head -c $N /dev/urandom >$S.x && mv $S.x $S"},
      {"another archive's database",
       "cp " + other + "/metadata.sqlite $S.x && truncate -s $N $S.x && mv $S.x $S"},
      {"a sparse file", "truncate -s 0 $S && truncate -s $N $S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Run(TARVO_TEST_HOST,
                  Backup() + " --hook-entry bunch_1_rank_1_meta.sqlite --hook 'kill -KILL $PPID'"),
              128 + SIGKILL);
    ASSERT_GT(stdfs::file_size(archive + "/tarvo-switch.record"), 0u) << "committed";
    const std::string live = file_testing::ReadFileBytes(archive + "/metadata.sqlite");
    ASSERT_EQ(Run("/bin/bash", "-c 'S=" + shadow + "; N=$(stat -c %s $S); " + c.harm + "'"), 0)
        << err_;
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1);
    EXPECT_NE(err_.find("error 0x15e0031: The entry 'metadata.sqlite.tarvo-new', which holds the "
                        "newest backup of the archive, "),
              std::string::npos)
        << err_;
    EXPECT_NE(err_.find("'tarvo-switch.record' is removed"), std::string::npos) << err_;
    EXPECT_EQ(file_testing::ReadFileBytes(archive + "/metadata.sqlite"), live);
    ExpectEarlierBackupsWhole();
    stdfs::remove(archive + "/tarvo-switch.record");
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
    ExpectEarlierBackupsWhole();
  }
}

// Damage to an archive's databases of the kinds a disk or a scratch space may do, each on an
// archive whose databases hold several pages: 8 pages zeroed (from the second on), a zeroed header.
class DamagedDatabases : public SavesIntoOneArchive {
 protected:
  void SetUp() override {
    SavesIntoOneArchive::SetUp();
    if (IsSkipped()) return;
    archive_ = dir_ + "/archive";
    WriteAgent(300);
    SaveFirst();
  }
  // A shell command zeroing 8 pages of 4 KiB of the file $F from its second page on.
  static constexpr const char* kEightPagesZeroed =
      "dd if=/dev/zero of=$F bs=4096 seek=1 count=8 conv=notrunc status=none";
  static constexpr const char* kHeaderZeroed =
      "dd if=/dev/zero of=$F bs=100 count=1 conv=notrunc status=none";
  void Harm(const std::string& file, const std::string& harm) {
    ASSERT_GT(stdfs::file_size(file), 9u * 4096) << "a database of more pages than are zeroed";
    ASSERT_EQ(Run("/bin/bash", "-c 'F=" + file + "; " + harm + "'"), 0) << err_;
  }
  std::string archive_;
};

// A shadow that is no sound database under a record right for it (its digests are the shadow's as
// it is): the save refuses it naming the shadow, the live entry keeps the old content, readers
// read the backups saved before, and the way out works. A sparse tebibyte whose head digest is that
// of zeros is refused at once, by its missing header, without being read through.
TEST_F(DamagedDatabases, AShadowThatIsNoSoundDatabaseIsNeverCopied) {
  const struct {
    const char* label;
    std::string entry;
    std::string harm;  // on the shadow $F, a copy of the live entry
    std::string words;
  } cases[] = {
      // The databases a save writes carry page checksums: the first page zeroed fails its own.
      {"a rank database, 8 pages zeroed", "bunch_1_rank_3_meta.sqlite", kEightPagesZeroed,
       "its page 2 does not hold what was written to it (its checksum fails)"},
      {"the writer database, 8 pages zeroed", "metadata.sqlite", kEightPagesZeroed,
       "its page 2 does not hold what was written to it (its checksum fails)"},
      {"a zeroed header", "bunch_1_rank_3_meta.sqlite", kHeaderZeroed,
       "it does not begin with the header of an SQLite database"},
      {"a sparse tebibyte", "metadata.sqlite", "truncate -s 0 $F && truncate -s 64K $F",
       "it does not begin with the header of an SQLite database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string live = archive_ + "/" + c.entry;
    const std::string shadow = live + ".tarvo-new";
    const std::string intact = file_testing::ReadFileBytes(live);
    stdfs::copy_file(live, shadow, stdfs::copy_options::overwrite_existing);
    Harm(shadow, c.harm);
    const bool sparse = c.label == std::string("a sparse tebibyte");
    // The digests of the shadow as it is: for the sparse one, of its 64 KiB of zeros.
    session_testing::WriteSwitchRecord(archive_,
                                       {{c.entry, sparse ? 1ull << 40 : stdfs::file_size(shadow)}});
    if (sparse) stdfs::resize_file(shadow, 1ull << 40);
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1);
    EXPECT_NE(err_.find("error 0x15e0031: The entry '" + c.entry +
                        ".tarvo-new', which holds the newest backup of the archive, is not a "
                        "sound database: " +
                        c.words),
              std::string::npos)
        << err_;
    EXPECT_NE(err_.find("'tarvo-switch.record' is removed"), std::string::npos) << err_;
    EXPECT_TRUE(file_testing::ReadFileBytes(live) == intact) << "the live entry is as it was";
    ExpectEarlierBackupsWhole();
    stdfs::remove(archive_ + "/tarvo-switch.record");
    stdfs::remove(shadow);
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
    ExpectEarlierBackupsWhole();
  }
  EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 5u);
}

// A save's own local copy of a rank database overwritten with 1 MiB of random bytes after SQLite's
// last write and before the copy back (while the first database is copied): the save copies it
// faithfully, then refuses it before its record, saying that nothing is lost, and the next works.
TEST_F(DamagedDatabases, ASaveWhoseCopyIsDamagedAfterItsLastWriteSavesNothing) {
  const std::string overwrite =
      "find " + dir_ +
      "/temp -name bunch_1_rank_3_meta.sqlite -type f -exec dd if=/dev/urandom of={} bs=1M "
      "count=1 conv=notrunc status=none \\;";
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup() +
                                     " --hook-entry bunch_1_rank_1_meta.sqlite.tarvo-new "
                                     "--hook '" +
                                     overwrite + "'"),
            1);
  EXPECT_NE(err_.find("error 0x15e0031: The database this backup wrote into the entry "
                      "'bunch_1_rank_3_meta.sqlite.tarvo-new' is not a sound database: "),
            std::string::npos)
      << err_;
  EXPECT_NE(err_.find("This backup is not saved. No switch record was written"), std::string::npos)
      << err_;
  EXPECT_EQ(err_.find("removing it loses"), std::string::npos) << err_;
  EXPECT_EQ(file_testing::ReadFileBytes(archive_ + "/tarvo-switch.record"), "");
  ExpectEarlierBackupsWhole();
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
  ExpectEarlierBackupsWhole();
  EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 2u);
}

// The save's local copy of the writer database damaged while the save still works on it (its
// header zeroed once the rank databases are copied): the damage SQLite then finds is named as the
// archive's entry, the copy only in a line beneath, and nothing is lost.
TEST_F(DamagedDatabases, DamageFoundInASavesCopyNamesTheEntry) {
  const std::string harm = "for F in $(find " + dir_ + "/temp -name metadata.sqlite -type f); do " +
                           kHeaderZeroed + "; done";
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup() +
                                     " --hook-entry bunch_1_rank_1_meta.sqlite.tarvo-new "
                                     "--hook '" +
                                     harm + "'"),
            1);
  const std::string first_line = err_.substr(0, err_.find('\n'));
  EXPECT_NE(first_line.find("The database file 'metadata.sqlite' is damaged."), std::string::npos)
      << err_;
  EXPECT_EQ(first_line.find(dir_ + "/temp/"), std::string::npos) << err_;
  EXPECT_NE(err_.find("SQLite found the damage in its local copy '" + dir_ + "/temp/"),
            std::string::npos)
      << err_;
  EXPECT_EQ(file_testing::ReadFileBytes(archive_ + "/tarvo-switch.record"), "");
  ExpectEarlierBackupsWhole();
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
  ExpectEarlierBackupsWhole();
  EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 2u);
}

// A live database the disk damaged, with no record: every save fails naming it and the way out,
// saving no backup that cannot be read; once it is brought back, saves go on.
TEST_F(DamagedDatabases, ASaveOnADamagedLiveDatabaseFailsNamingIt) {
  for (const std::string entry : {"bunch_1_rank_3_meta.sqlite", "metadata.sqlite"}) {
    for (const std::string harm : {kEightPagesZeroed, kHeaderZeroed}) {
      SCOPED_TRACE(entry + ": " + harm);
      const std::string live = archive_ + "/" + entry;
      const std::string intact = file_testing::ReadFileBytes(live);
      Harm(live, harm);
      const std::string damaged = file_testing::ReadFileBytes(live);
      for (int save = 0; save < 2; ++save) {
        EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1);
        const std::string first_line = err_.substr(0, err_.find('\n'));
        EXPECT_NE(first_line.find("The database file '" + entry + "' of the archive is damaged: "),
                  std::string::npos)
            << err_;
        EXPECT_EQ(err_.find(dir_ + "/temp/"), std::string::npos) << "not its local copy: " << err_;
        EXPECT_NE(err_.find("Bring the entry back from a copy of the archive taken before it was "
                            "damaged, or save the next backups into another archive."),
                  std::string::npos)
            << err_;
        EXPECT_EQ(file_testing::ReadFileBytes(archive_ + "/tarvo-switch.record"), "");
        EXPECT_TRUE(file_testing::ReadFileBytes(live) == damaged) << "nothing written over it";
      }
      std::ofstream(live, std::ios::binary | std::ios::trunc) << intact;
      ExpectEarlierBackupsWhole();
    }
  }
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
  ExpectEarlierBackupsWhole();
  EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 2u);
}

// A live rank database written before page checksums, one byte of a b-tree page changed: SQLite's
// check finds the damage, and the save's first line names the entry as damaged beside the store
// that would not open.
TEST_F(DamagedDatabases, DamageInADatabaseWithoutChecksumsIsNamedInTheFirstLine) {
  const std::string live = archive_ + "/bunch_1_rank_3_meta.sqlite";
  // The same database rebuilt by the sqlite3 tool, without the bytes page checksums take.
  const std::string rebuild =
      "A=$(sqlite3 $F \"PRAGMA application_id\"); U=$(sqlite3 $F \"PRAGMA user_version\"); "
      "sqlite3 $F .dump >$F.sql && rm $F && sqlite3 $F \"PRAGMA page_size=4096\" \".read $F.sql\" "
      "\"PRAGMA application_id=$A\" \"PRAGMA user_version=$U\" && rm $F.sql";
  Harm(live, rebuild);
  ASSERT_EQ(Run("sqlite3", live + " 'PRAGMA integrity_check'"), 0) << err_;
  ASSERT_EQ(out_, "ok\n");
  ASSERT_EQ(file_testing::ReadFileBytes(live)[20], '\0') << "no bytes reserved on its pages";
  ASSERT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << "a database without checksums is sound: " << err_;
  // The type byte of page 3, a b-tree page.
  Harm(live, "printf \"\\377\" | dd of=$F bs=1 seek=8192 conv=notrunc status=none");
  const std::string damaged = file_testing::ReadFileBytes(live);
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1);
  EXPECT_TRUE(
      err_.starts_with("tarvo_test_host: SaveLogicalStructure: error 0x1650009: Failed to "
                       "open the data store 'SqliteRanked'. The database file "
                       "'bunch_1_rank_3_meta.sqlite' of the archive is damaged: "))
      << err_;
  EXPECT_NE(err_.find("caused by 0x4000d: The database file 'bunch_1_rank_3_meta.sqlite'"),
            std::string::npos)
      << err_;
  EXPECT_TRUE(file_testing::ReadFileBytes(live) == damaged) << "nothing written over it";
  ExpectEarlierBackupsWhole();
}

// Damage in a live database is named in the first line of the reader's error. A damaged shadow a
// switch record names is never read in place of the live entry: the reader reads the backups saved
// before, and the next save refuses the switch.
TEST_F(SavesIntoOneArchive, AReaderNamesTheEntryItFoundDamaged) {
  SaveFirst();
  const std::string archive = dir_ + "/archive";
  const std::string read = "--archive " + archive + " --backup-time " + std::to_string(first_time_);
  const struct {
    const char* label;
    std::string harm;  // a shell command on the file $F
  } damages[] = {
      {"not a database", "printf XXXXXXXXXXXXXXXX | dd of=$F bs=1 conv=notrunc 2>/dev/null"},
      {"cut", "truncate -s 10000 $F"},
  };
  // The writer database, opened itself, and a rank database, attached to the reading connection.
  for (const std::string entry : {"metadata.sqlite", "bunch_1_rank_2_meta.sqlite"}) {
    for (const auto& d : damages) {
      SCOPED_TRACE(entry + ", " + d.label);
      const std::string live = archive + "/" + entry;
      const std::string shadow = live + ".tarvo-new";
      const std::string intact = file_testing::ReadFileBytes(live);
      const auto first_line = [this] { return err_.substr(0, err_.find('\n')); };
      // The shadow as a committed save left it, damaged before the save's copy, with the live
      // entry intact.
      stdfs::copy_file(live, shadow, stdfs::copy_options::overwrite_existing);
      ASSERT_EQ(Run("/bin/bash", "-c 'F=" + shadow + "; " + d.harm + "'"), 0) << err_;
      session_testing::WriteSwitchRecord(archive, {{entry, stdfs::file_size(shadow)}});
      EXPECT_EQ(Run(TARVO_READBACK, read), 0) << err_;
      EXPECT_EQ(out_, first_);
      EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 1);
      EXPECT_NE(err_.find("error 0x15e0031: The entry '" + entry +
                          ".tarvo-new', which holds the newest backup of the archive, is not a "
                          "sound database"),
                std::string::npos)
          << err_;
      stdfs::remove(archive + "/tarvo-switch.record");

      ASSERT_EQ(Run("/bin/bash", "-c 'F=" + live + "; " + d.harm + "'"), 0) << err_;
      EXPECT_EQ(Run(TARVO_READBACK, read), 1);
      EXPECT_NE(first_line().find("The database file '" + entry + "' is damaged."),
                std::string::npos)
          << err_;
      EXPECT_EQ(err_.find(".tarvo-new"), std::string::npos) << err_;
      std::ofstream(live, std::ios::binary | std::ios::trunc) << intact;
    }
  }
  ExpectEarlierBackupsWhole();
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << "the damaged shadows left are ignored: " << err_;
  ExpectEarlierBackupsWhole();
}

// Another process cuts or replaces a shadow the save has written (the rank database's, before the
// save writes the next one): the save fails naming it before it commits, and nothing is lost.
TEST_F(SavesIntoOneArchive, AShadowCutOrReplacedWhileTheSaveWritesFailsTheSave) {
  SaveFirst();
  const std::string shadow = dir_ + "/archive/bunch_1_rank_1_meta.sqlite.tarvo-new";
  const struct {
    const char* label;
    std::string harm;  // $S is the shadow, $N its size
  } cases[] = {
      {"cut", "truncate -s 0 $S"},
      {"replaced by zeros", "head -c $N /dev/zero >$S.x && mv $S.x $S"},
      {"replaced by the live database",
       "cp " + dir_ +
           "/archive/bunch_1_rank_1_meta.sqlite $S.x && truncate -s $N $S.x && mv $S.x $S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string harm = "S=" + shadow + "; N=$(stat -c %s $S); " + c.harm;
    EXPECT_EQ(Run(TARVO_TEST_HOST,
                  Backup() + " --hook-entry metadata.sqlite.tarvo-new --hook '" + harm + "'"),
              1);
    EXPECT_NE(err_.find("error 0x15e0031: The entry 'bunch_1_rank_1_meta.sqlite.tarvo-new'"),
              std::string::npos)
        << err_;
    // No record was written, so the way out of a damaged switch is not for it.
    EXPECT_NE(err_.find("This backup is not saved. No switch record was written"),
              std::string::npos)
        << err_;
    EXPECT_EQ(err_.find("removing it loses"), std::string::npos) << err_;
    EXPECT_EQ(file_testing::ReadFileBytes(dir_ + "/archive/tarvo-switch.record"), "");
    ExpectEarlierBackupsWhole();
    EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 1u);
  }
  EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << err_;
  EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), 2u);
}

// The lock entry removed while a save writes its shadows, before its record or during its copy,
// and a second save run then: the directory archive's lock of its directory keeps the second out
// (0x15e0030). The first cannot tell its entry from the one the archive names now: before its
// record is held it stops and saves nothing (0x15e0032); during its copy, its record whole, it
// stops writing and reports its backup saved, which the next save finishes. Nothing reported saved
// is lost, and nothing reported failed is kept.
TEST_F(SavesIntoOneArchive, ALockEntryRemovedDuringASaveLetsNoSecondWriterIn) {
  const struct {
    const char* label;
    std::string hook;  // where the second save runs
    bool saved;        // the first
  } cases[] = {
      {"while the first writes its shadows", "--hook-entry metadata.sqlite.tarvo-new", false},
      {"before the first's record", "--hook-entry tarvo-switch.record", false},
      {"during the first's copy", "--hook-entry bunch_1_rank_2_meta.sqlite --hook-after-write",
       true},
  };
  // Databases of several chunks each, which grow with every backup.
  WriteAgent(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(dir_ + "/archive");
    stdfs::create_directories(dir_ + "/archive");
    SaveFirst();
    const std::string second = "rm " + dir_ + "/archive/tarvo-writer.lock && '" + TARVO_TEST_HOST +
                               "' " + Backup() + " >" + dir_ + "/second.out 2>&1";
    const int first = Run(TARVO_TEST_HOST, Backup() + " " + c.hook + " --hook \"" + second + "\"");
    if (c.saved) {
      EXPECT_EQ(first, 0) << err_;
    } else {
      EXPECT_EQ(first, 1);
      EXPECT_NE(err_.find("error 0x15e0032: The lock entry 'tarvo-writer.lock'"), std::string::npos)
          << err_;
      EXPECT_NE(err_.find("This backup is not saved."), std::string::npos) << err_;
    }
    const std::string second_out = file_testing::ReadFileBytes(dir_ + "/second.out");
    EXPECT_NE(second_out.find("error 0x15e0030: Another backup is writing to this archive"),
              std::string::npos)
        << second_out;
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup()), 0) << "saves go on: " << err_;
    ExpectEarlierBackupsWhole();
    // The first, the one just now, and the first writer's where it reported it saved.
    EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), c.saved ? 3u : 2u);
  }
}

// The local copy of a database cut or written over while it is copied into the archive, under a
// host that reads the bytes it is handed: the save fails naming the copy, the host lives, and
// nothing is lost.
TEST_F(SavesIntoOneArchive, AMirrorChangedDuringTheCopyBackFailsTheSaveNotTheHost) {
  SaveFirst();
  const std::string changed =
      "The local copy 'metadata.sqlite' of a database changed while it was copied into the "
      "archive.";
  const struct {
    const char* label;
    const char* change;  // run on the mirror "{}"
    std::string words;
  } cases[] = {
      {"cut", "truncate -s 0 {}", changed},
      {"written over in place", "dd if=/dev/zero of={} bs=4096 count=1 conv=notrunc status=none",
       changed},
      {"removed", "rm {}", "An invalid file has been detected. Scratch file '" + dir_ + "/temp/"},
  };
  std::size_t saved = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string change =
        "find " + dir_ + "/temp -name metadata.sqlite -type f -exec " + c.change + " \\;";
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup() +
                                       " --read-written --hook-entry "
                                       "metadata.sqlite.tarvo-new --hook '" +
                                       change + "'"),
              1);
    const std::string first_line = err_.substr(0, err_.find('\n'));
    EXPECT_NE(first_line.find(c.words), std::string::npos) << err_;
    EXPECT_FALSE(first_line.ends_with(": ")) << "words that name no cause: " << err_;
    ExpectEarlierBackupsWhole();
    EXPECT_EQ(Run(TARVO_TEST_HOST, Backup() + " --read-written"), 0) << err_;
    EXPECT_EQ(Count(ReadBack(), "Session/cPanel type="), ++saved);
  }
}

}  // namespace
