#include "plugin/sqlite/database_mirroring_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/database_page_checksums.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/testing/sqlite_bytes.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/custom_sqlite_vfs.h"
#include "plugin/sqlite/error_transfer.h"
#include "plugin/sqlite/internal/mirror_folder_owner.h"
#include "plugin/sqlite/sqlite_errors.h"
#include "plugin/sqlite/testing/default_vfs.h"
#include "plugin/sqlite/testing/mirrored_place_test.h"

namespace {

using error_testing::ChainCodes;
using error_testing::ExpectThrown;
using sqlite_testing::Wide;

class MirrorTest : public sqlite_testing::MirroredPlaceTest {
 protected:
  // Rows of `table` in the place's copy of `name`, read with SQLite's own VFS.
  std::int32_t PlaceRows(const std::string& name, const std::u16string& table) {
    auto database = Data::OpenSqliteDatabaseForReading(Wide(host_.PathOf(name)),
                                                       sqlite_testing::MakeDefaultVfs());
    return database->GetConnection()
        ->CreateCommand(u"SELECT count(*) FROM " + table)
        ->ExecuteQuery()
        ->GetInt32(0);
  }
  static void Run(Data::Database& database, const std::u16string& sql) {
    Data::ExecuteSqlNonQuery(database.GetConnection(), sql);
  }
};

TEST_F(MirrorTest, ChangesReachThePlaceOnlyWhenCopied) {
  {
    auto database = Data::OpenSqliteDatabaseForWriting(u"metadata.sqlite", mirror_vfs_);
    Run(*database, u"CREATE TABLE items (id INTEGER PRIMARY KEY)");
    Run(*database, u"INSERT INTO items VALUES (1)");
  }
  EXPECT_FALSE(place_->DoesExist(u"metadata.sqlite"));
  engine_->CopyToPlace();
  EXPECT_EQ(PlaceRows("metadata.sqlite", u"items"), 1);
  const auto tags = host_.TakeHdchRequests();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].name, "metadata.sqlite");
  EXPECT_EQ(tags[0].value, 3u);
  engine_->CopyToPlace();  // an empty schedule does nothing
  EXPECT_TRUE(host_.TakeHdchRequests().empty());
}

// A database of several of the copy's writes and a part of one: a full disk midway fails the copy
// with the mirror and the schedule kept, and the copy once there is room brings every byte.
TEST_F(MirrorTest, ACopyOfManyWritesArrivesWholeOnceThereIsRoom) {
  {
    auto database = Data::OpenSqliteDatabaseForWriting(u"big.sqlite", mirror_vfs_);
    Run(*database, u"CREATE TABLE blobs (b)");
    Run(*database, u"INSERT INTO blobs VALUES (randomblob(2600000)), (randomblob(70000))");
  }
  const std::u16string mirror = engine_->CreateEmptyFile(u"big.sqlite", u"big.sqlite");
  const std::string expected =
      file_testing::ReadFileBytes(std::string(mirror.begin(), mirror.end()));
  ASSERT_GT(expected.size(), 2600000u);
  ASSERT_NE(expected.size() % (1 << 20), 0u);

  host_.FillDiskAfter(1500000);
  const Common::Error error = ExpectThrown([&] { engine_->CopyToPlace(); });
  EXPECT_EQ(ChainCodes(error).back(), kFileDiskFull);
  EXPECT_EQ(file_testing::ReadFileBytes(std::string(mirror.begin(), mirror.end())), expected);

  host_.FillDiskAfter(UINT64_MAX);
  engine_->CopyToPlace();
  EXPECT_EQ(file_testing::ReadFileBytes(host_.PathOf("big.sqlite")), expected);
  EXPECT_EQ(PlaceRows("big.sqlite", u"blobs"), 2);
}

TEST_F(MirrorTest, AReopenBeforeTheCopyKeepsTheUncopiedRows) {
  {
    auto database = Data::OpenSqliteDatabaseForWriting(u"db.sqlite", mirror_vfs_);
    Run(*database, u"CREATE TABLE items (id INTEGER)");
    Run(*database, u"INSERT INTO items VALUES (1)");
  }
  engine_->CopyToPlace();
  {
    auto database = Data::OpenSqliteDatabaseForWriting(u"db.sqlite", mirror_vfs_);
    Run(*database, u"INSERT INTO items VALUES (2)");
  }
  {
    // Reopened and attached again: SQLite resolves the name each time.
    auto main = Data::OpenSqliteDatabaseForWriting(u"db.sqlite", mirror_vfs_);
    auto attached = Data::AttachDatabase(main->GetConnection(), u"db.sqlite", u"again");
    EXPECT_EQ(main->GetConnection()
                  ->CreateCommand(u"SELECT count(*) FROM items")
                  ->ExecuteQuery()
                  ->GetInt32(0),
              2);
    Run(*main, u"INSERT INTO items VALUES (3)");
  }
  EXPECT_EQ(PlaceRows("db.sqlite", u"items"), 1);
  engine_->CopyToPlace();
  EXPECT_EQ(PlaceRows("db.sqlite", u"items"), 3);
}

TEST_F(MirrorTest, OnlyPlainFileNamesAreMirrored) {
  for (const std::u16string name :
       {u"sub/db.sqlite", u"sub\\db.sqlite", u"file:db.sqlite", u"/tmp/db.sqlite"}) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    const Common::Error error =
        ExpectThrown([&] { Data::OpenSqliteDatabaseForWriting(name, mirror_vfs_); });
    EXPECT_EQ(ChainCodes(error).back(), kSqliteNameNotFlatErrorCode);
  }
  EXPECT_EQ(ExpectThrown([&] { engine_->CreateEmptyFile(u"a/b", u"b"); }).GetCode(),
            kSqliteNameNotFlatErrorCode);
  auto memory = Data::OpenSqliteDatabaseForWriting(u":memory:", mirror_vfs_);
  EXPECT_EQ(ChainCodes(ExpectThrown([&] {
              Data::AttachDatabase(memory->GetConnection(), u"file:x.sqlite?vfs=unix", u"x");
            })).back(),
            kSqliteNameNotFlatErrorCode);
}

TEST_F(MirrorTest, RenamingsAndTheFirstScheduledNameDecideWhereACopyGoes) {
  engine_->AddRenaming(u"new.sqlite", u"renamed.sqlite");
  {
    auto database = Data::OpenSqliteDatabaseForWriting(u"new.sqlite", mirror_vfs_);
    Run(*database, u"CREATE TABLE t (a)");
  }
  engine_->ScheduleCopy(u"new.sqlite", u"ignored.sqlite");
  engine_->CopyToPlace();
  EXPECT_TRUE(place_->DoesExist(u"renamed.sqlite"));
  EXPECT_FALSE(place_->DoesExist(u"new.sqlite"));
  EXPECT_FALSE(place_->DoesExist(u"ignored.sqlite"));
  EXPECT_EQ(PlaceRows("renamed.sqlite", u"t"), 0);
}

TEST_F(MirrorTest, TheMirrorDirectoryIsPrivateAndGoesWithTheEngine) {
  const std::u16string path = engine_->CreateEmptyFile(u"x.sqlite", u"x.sqlite");
  const std::string directory(path.begin(), path.end() - 8);
  struct stat status {};
  ASSERT_EQ(stat(directory.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(directory.rfind(temp_, 0), 0u);
}

// The folder of the engine's mirrors, without its trailing separator.
std::string MirrorFolder(AppBackup::FileMirroringEngine& engine) {
  const std::u16string path = engine.CreateEmptyFile(u"probe.sqlite", u"probe.sqlite");
  const std::string file(path.begin(), path.end());
  return file.substr(0, file.rfind('/'));
}

std::vector<std::string> Folders(const std::string& directory) {
  std::vector<std::string> names = session_testing::ListDirectory(directory);
  std::sort(names.begin(), names.end());
  return names;
}

bool DirectoryExists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void Age(const std::string& path, std::chrono::seconds age) {
  const timespec times[2] = {{time(nullptr) - age.count(), 0}, {time(nullptr) - age.count(), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A host killed mid-save leaves its folder of copies: the next save's engine removes it, and never
// the folder of a save that still runs, in this process (a second engine) or another (a process
// holding the mark's lock).
TEST_F(MirrorTest, AKilledSavesFolderGoesWithTheNextEngineAndLiveOnesStay) {
  const std::string live_here = MirrorFolder(*engine_);
  // A save killed with its copies open: the child marks its folder and dies without a clean-up.
  const pid_t killed = fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    auto engine = AppBackup::CreateDatabaseMirroringEngine(place_);
    const std::string folder = MirrorFolder(*engine);
    const int copy = ::open((folder + "/probe.sqlite").c_str(), O_WRONLY | O_CREAT, 0600);
    if (copy < 0 || ::write(copy, "copy", 4) != 4) ::_exit(1);
    ::raise(SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::vector<std::string> left = Folders(temp_);
  ASSERT_EQ(left.size(), 2u);
  const std::string killed_folder =
      temp_ + "/" + (left[0] == NameOf(live_here) ? left[1] : left[0]);
  EXPECT_EQ(session_testing::ListDirectory(killed_folder).size(), 2u);  // the copy and the mark

  // Another process's save: its mark is locked by a process that lives on.
  const std::string elsewhere = temp_ + "/0123ABCD-0000-4000-8000-00000000ABCD";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const std::string ready = root_ / "locked";
  const std::string command = "flock -o -x '" + elsewhere + "/owner.lock' sh -c 'echo $$ >" +
                              ready + ".pid; touch " + ready + "; exec sleep 60' >/dev/null 2>&1 " +
                              "& echo $!";
  FILE* shell = popen(command.c_str(), "r");
  ASSERT_NE(shell, nullptr);
  long holder = 0;
  ASSERT_EQ(fscanf(shell, "%ld", &holder), 1);
  pclose(shell);
  for (int i = 0; i < 500 && access(ready.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(access(ready.c_str(), F_OK), 0);
  const long sleeper = std::stol(file_testing::ReadFileBytes(ready + ".pid"));

  {
    const auto next = AppBackup::CreateDatabaseMirroringEngine(place_);
    const std::string next_folder = MirrorFolder(*next);
    EXPECT_FALSE(DirectoryExists(killed_folder));
    EXPECT_TRUE(DirectoryExists(live_here));
    EXPECT_TRUE(DirectoryExists(elsewhere));
    EXPECT_TRUE(DirectoryExists(next_folder));
  }
  kill(static_cast<pid_t>(holder), SIGKILL);
  kill(static_cast<pid_t>(sleeper), SIGKILL);
  // The holder gone, its folder is abandoned too.
  for (int i = 0; i < 500; ++i) {
    const int fd = ::open((elsewhere + "/owner.lock").c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    if (free) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  AppBackup::CreateDatabaseMirroringEngine(place_).reset();
  EXPECT_FALSE(DirectoryExists(elsewhere));
  EXPECT_EQ(Folders(temp_), std::vector<std::string>{NameOf(live_here)});
}

// A folder without the mark (an earlier version's, or one killed before it marked it) goes once
// it has been left alone for long; what the engine does not name as it names its folders stays.
TEST_F(MirrorTest, OnlyLongUnchangedUnmarkedMirrorFoldersAreRemoved) {
  struct Case {
    const char* name;
    const char* kind;  // "dir", "file" or "link"
    std::chrono::seconds age;
    bool removed;
  } const cases[] = {
      {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "dir", std::chrono::hours(7), true},
      {"1A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "dir", std::chrono::hours(5), false},
      {"2a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "dir", std::chrono::hours(7), false},
      {"{3A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", "dir", std::chrono::hours(7), false},
      {"raw_cache", "dir", std::chrono::hours(7), false},
      {"4A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "file", std::chrono::hours(7), false},
      {"5A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "link", std::chrono::hours(7), false},
  };
  const std::string outside = root_ / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  file_testing::WriteFileBytes(outside + "/keep", "x");
  for (const Case& c : cases) {
    const std::string path = temp_ + "/" + c.name;
    if (std::string(c.kind) == "dir") {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      file_testing::WriteFileBytes(path + "/metadata.sqlite", "copy");
    } else if (std::string(c.kind) == "file") {
      file_testing::WriteFileBytes(path, "x");
    } else {
      ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
    }
    Age(path, c.age);
  }
  AppBackup::CreateDatabaseMirroringEngine(place_).reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat status {};
    EXPECT_EQ(lstat((temp_ + "/" + c.name).c_str(), &status) != 0, c.removed);
  }
  EXPECT_EQ(session_testing::ListDirectory(outside), std::vector<std::string>{"keep"});
  for (const Case& c : cases) session_testing::RemoveTree(temp_ + "/" + c.name);
}

// An engine whose folder cannot be marked is refused: unmarked, a folder in use could be taken
// for abandoned.
TEST(MirrorFolderOwner, AFolderThatCannotBeMarkedIsAnError) {
  const Common::Error error =
      ExpectThrown([] { AppBackup::MirrorFolderOwner owner("/nonexistent/folder"); });
  EXPECT_EQ(error.GetCode(), 0x15d0130u);
  // The host may show the first line alone: it names the file and the system's words.
  EXPECT_EQ(ConvertToUtf8(error.GetText()),
            "An invalid file has been detected. Scratch file '/nonexistent/folder': No such file "
            "or directory");
}

// Every text of `error`'s chain, a line each.
std::string DescribeChain(const Common::Error& error) {
  std::string text;
  for (const ErrorRecord* record = error.GetRecord(); record != nullptr; record = record->cause) {
    std::u16string line;
    record->operations->GetRecordText(line, record);
    text += ConvertToUtf8(line) + "\n";
  }
  return text;
}

// The texts of the records after `error`'s first.
std::vector<std::u16string> CauseTexts(const Common::Error& error) {
  std::vector<std::u16string> texts;
  for (const ErrorRecord* record = error.GetRecord()->cause; record != nullptr;
       record = record->cause) {
    std::u16string text;
    record->operations->GetRecordText(text, record);
    texts.push_back(text);
  }
  return texts;
}

// Damage SQLite finds in a mirror, damaged after its fill, in the main database or in one attached,
// is named as the place's file the mirror copies, in the first line and its cause, and the mirror
// beneath; an attach that fails names the file it was asked for.
TEST_F(MirrorTest, DamageInAMirrorIsNamedAsThePlacesFileItCopies) {
  for (const std::u16string name : {u"header.sqlite", u"cut.sqlite"}) {
    auto database = Data::OpenSqliteDatabaseForWriting(name, mirror_vfs_);
    Run(*database, u"CREATE TABLE u (b)");
    for (int i = 0; i < 50; ++i) Run(*database, u"INSERT INTO u VALUES (randomblob(1000))");
  }
  engine_->CopyToPlace();
  // Both filled now; the cut one is cut once it is attached, when SQLite has read its schema.
  const std::u16string header = engine_->CreateEmptyFile(u"header.sqlite", u"header.sqlite");
  const std::u16string cut = engine_->CreateEmptyFile(u"cut.sqlite", u"cut.sqlite");
  {
    std::FILE* file = std::fopen(ConvertToUtf8(header).c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fputs("XXXXXXXXXXXXXXXX", file);
    std::fclose(file);
  }
  const struct {
    const char* label;
    std::function<void()> read;
    std::u16string entry;
    std::u16string mirror;  // named beneath, if at all
  } cases[] = {
      {"the main database",
       [&] {
         auto database = Data::OpenSqliteDatabaseForWriting(u"header.sqlite", mirror_vfs_);
         Run(*database, u"SELECT count(*) FROM u");
       },
       u"header.sqlite", header},
      {"one attached, cut after its attach",
       [&] {
         auto memory = Data::OpenSqliteDatabaseForWriting(u":memory:", mirror_vfs_);
         auto attached = Data::AttachDatabase(memory->GetConnection(), u"cut.sqlite", u"a");
         ASSERT_EQ(::truncate(ConvertToUtf8(cut).c_str(), 8192), 0);
         Run(*memory, u"SELECT count(*), sum(length(b)) FROM a.u");
       },
       u"cut.sqlite", cut},
      {"attaching",
       [&] {
         auto memory = Data::OpenSqliteDatabaseForWriting(u":memory:", mirror_vfs_);
         Data::AttachDatabase(memory->GetConnection(), u"header.sqlite", u"a");
       },
       u"header.sqlite", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Common::Error error = ExpectThrown(c.read);
    const std::vector<std::uint32_t> codes = ChainCodes(error);
    ASSERT_GE(codes.size(), c.mirror.empty() ? 2u : 3u) << DescribeChain(error);
    EXPECT_EQ(codes[0], kSqliteErrorCode);
    EXPECT_EQ(codes[1], kDamagedDatabaseErrorCode);
    const std::u16string named = u"The database file '" + c.entry + u"' is damaged.";
    const std::u16string first_line = error.GetText();
    EXPECT_TRUE(first_line.ends_with(u"'. " + named)) << ConvertToUtf8(first_line);
    const std::vector<std::u16string> texts = CauseTexts(error);
    EXPECT_EQ(texts[0], named);
    if (c.mirror.empty()) continue;
    EXPECT_EQ(codes[2], kDamagedDatabaseErrorCode);
    EXPECT_EQ(texts[1], u"SQLite found the damage in its local copy '" + c.mirror + u"'.");
  }
}

// Something else where a mirror goes, put there by whoever has the rights: a link to a file
// outside, a FIFO, a directory. The engine and SQLite neither write through it nor wait on it, and
// the error names the file; the mirror removed before its copy back is named too.
TEST_F(MirrorTest, AMirrorThatIsNoRegularFileIsRefusedNamingIt) {
  const std::string folder = MirrorFolder(*engine_);
  const std::string outside = host_.PathOf("outside");
  file_testing::WriteFileBytes(host_.PathOf("filled.sqlite"), "the place's copy");
  enum Step { kFilled, kOpenedBySqlite, kCopiedBack };
  const struct {
    const char* label;
    Step step;
    std::function<void(const std::string&)> put;  // at the mirror's path
    const char* why;
  } cases[] = {
      {"a link filled from the place", kFilled,
       [&](const std::string& path) { ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0); },
       "It is not a regular file"},
      {"a FIFO opened by SQLite", kOpenedBySqlite,
       [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "It is not a regular file"},
      {"a link opened by SQLite", kOpenedBySqlite,
       [&](const std::string& path) { ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0); },
       "It is not a regular file"},
      {"a FIFO copied back", kCopiedBack,
       [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "It is not a regular file"},
      {"a directory copied back", kCopiedBack,
       [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
       "It is not a regular file"},
      {"removed before the copy back", kCopiedBack, [](const std::string&) {},
       "No such file or directory"},
  };
  // A stalled open would hang the test: the alarm ends it instead.
  alarm(60);
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    file_testing::WriteFileBytes(outside, "outside");
    const std::string made_name = "made" + std::to_string(++made) + ".sqlite";
    const std::u16string name =
        c.step == kFilled ? u"filled.sqlite" : std::u16string(made_name.begin(), made_name.end());
    const std::string path = folder + "/" + std::string(name.begin(), name.end());
    if (c.step == kCopiedBack) {
      {
        auto database = Data::OpenSqliteDatabaseForWriting(name, mirror_vfs_);
        Run(*database, u"CREATE TABLE t (a)");
      }
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
    c.put(path);
    const Common::Error error = ExpectThrown([&] {
      if (c.step == kFilled) engine_->CreateEmptyFile(name, name);
      if (c.step == kOpenedBySqlite) Data::OpenSqliteDatabaseForWriting(name, mirror_vfs_);
      if (c.step == kCopiedBack) engine_->CopyToPlace();
    });
    const std::string text = DescribeChain(error);
    EXPECT_NE(text.find("Scratch file '" + path + "': " + c.why), std::string::npos) << text;
    EXPECT_EQ(file_testing::ReadFileBytes(outside), "outside");
    if (c.step == kCopiedBack) {
      EXPECT_EQ(ConvertToUtf8(error.GetText())
                    .find("An invalid file has been detected. Scratch "
                          "file '" +
                          path + "'"),
                0u)
          << "the first line";
    }
    session_testing::RemoveTree(path);
    // A failed copy keeps its schedule: a sound mirror lets it end before the next case.
    file_testing::WriteFileBytes(path, "");
    engine_->ScheduleCopy(name, name);
    engine_->CopyToPlace();
  }
  alarm(0);
}

}  // namespace

namespace {

// A database this layer writes carries page checksums, and a page changed under SQLite (one letter
// of a text cell, in the mirror or in the place's file) is damage the moment it is read, named as
// the place's file; a database without them (one written before) reads as it did.
TEST_F(MirrorTest, EveryPageWrittenIsSealedAndAChangedOneFailsItsRead) {
  {
    auto database = Data::OpenSqliteDatabaseForWriting(u"metadata.sqlite", mirror_vfs_);
    Run(*database, u"CREATE TABLE items (name TEXT)");
    for (int i = 0; i < 200; ++i) {
      Run(*database, u"INSERT INTO items VALUES ('account number " + Wide(std::to_string(i)) +
                         u" of the panel')");
    }
  }
  engine_->CopyToPlace();
  std::string stored = file_testing::ReadFileBytes(host_.PathOf("metadata.sqlite"));
  EXPECT_EQ(stored.size(), session_testing::SealDatabasePages(stored).size());
  EXPECT_TRUE(session_testing::SealDatabasePages(stored) == stored) << "every page sealed";
  const auto letter = stored.find("account number 123 ");
  ASSERT_NE(letter, std::string::npos);
  EXPECT_EQ(static_cast<int>(stored[20]), AppBackup::kPageChecksumBytes);

  const auto count = [&](std::shared_ptr<Data::Sqlite::Vfs> vfs) {
    auto database = Data::OpenSqliteDatabaseForReading(u"metadata.sqlite", std::move(vfs));
    return database->GetConnection()
        ->CreateCommand(u"SELECT count(*) FROM items WHERE name LIKE 'account%'")
        ->ExecuteQuery()
        ->GetInt32(0);
  };
  // Each reading place keeps its own copies of the databases as it first read them.
  const auto fresh_place = [&] {
    return std::shared_ptr<AppBackup::ArchivePlace>(
        AppBackup::CreateArchivePlaceOverArchive(&host_, u"host://a"));
  };
  EXPECT_EQ(count(AppBackup::CreateVfsOverPlace(fresh_place())), 200);
  stored[letter] = 'A';
  file_testing::WriteFileBytes(host_.PathOf("metadata.sqlite"), stored);
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "a save's mirror" : "read from the place");
    const Common::Error damaged = ExpectThrown([&] {
      count(mirrored ? AppBackup::CreateVfsOverMirroringEngine(
                           AppBackup::CreateDatabaseMirroringEngine(fresh_place()))
                     : AppBackup::CreateVfsOverPlace(fresh_place()));
    });
    // Read from the place, SQLite meets the page; mirrored, the mirror's filling does.
    const std::string text = ConvertToUtf8(damaged.GetText());
    EXPECT_NE(text.find(mirrored ? "The database file 'metadata.sqlite' of the archive is damaged"
                                 : "The database file 'metadata.sqlite' is damaged"),
              std::string::npos)
        << text;
    std::u16string chain;
    for (const ErrorRecord* record = damaged.GetRecord(); record != nullptr;
         record = record->cause) {
      record->operations->GetRecordText(chain, record);
      chain += u"\n";
    }
    EXPECT_NE(ConvertToUtf8(chain).find("damaged: its page "), std::string::npos)
        << ConvertToUtf8(chain);
  }

  // A mirror changed in the scratch space under an open save: SQLite meets the page as it reads it.
  stored[letter] = 'a';
  file_testing::WriteFileBytes(host_.PathOf("metadata.sqlite"), stored);
  {
    std::shared_ptr<AppBackup::FileMirroringEngine> engine =
        AppBackup::CreateDatabaseMirroringEngine(fresh_place());
    std::shared_ptr<Data::Sqlite::Vfs> mirrored = AppBackup::CreateVfsOverMirroringEngine(engine);
    const std::u16string mirror = engine->CreateEmptyFile(u"metadata.sqlite", u"metadata.sqlite");
    const std::string path = ConvertToUtf8(mirror);
    std::string bytes = file_testing::ReadFileBytes(path);
    bytes[letter] = 'A';
    file_testing::WriteFileBytes(path, bytes);
    const Common::Error damaged = ExpectThrown([&] { count(mirrored); });
    EXPECT_NE(
        ConvertToUtf8(damaged.GetText()).find("The database file 'metadata.sqlite' is damaged"),
        std::string::npos)
        << ConvertToUtf8(damaged.GetText());
  }

  // Written before: no reserved bytes, no checks; a change SQLite cannot see passes as it did.
  std::string old = session_testing::SqliteBytes("old account text");
  old[old.find("old account")] = 'O';
  file_testing::WriteFileBytes(host_.PathOf("old.sqlite"), old);
  auto database = Data::OpenSqliteDatabaseForReading(u"old.sqlite", mirror_vfs_);
  EXPECT_EQ(database->GetConnection()
                ->CreateCommand(u"SELECT text FROM content")
                ->ExecuteQuery()
                ->GetString(0),
            u"Old account text");
}

}  // namespace
