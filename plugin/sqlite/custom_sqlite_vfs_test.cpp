/*
 * Checks an SQLite VFS that reads databases through an archive place, and the adapter that
 * presents a readable file to SQLite. The fixture writes a small database to disk with the default
 * VFS, then the tests open it by its flat name through a VFS laid over that directory. Small
 * delegates around the place refuse names or change reported names, so that the tests can follow
 * one error from the place, through SQLite's integer result codes, into the thrown error's chain
 * of causes. The last two tests leave the place out and drive the adapter directly over a fake
 * file.
 */
#include "plugin/sqlite/custom_sqlite_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/threads/canceller.h"
#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/cancel_checking_archive_place.h"
#include "plugin/places/testing/directory_host_archive.h"
#include "plugin/places/thread_safe_archive_place.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/error_transfer.h"
#include "plugin/sqlite/internal/sqlite_file.h"
#include "plugin/sqlite/sqlite_errors.h"
#include "plugin/sqlite/testing/default_vfs.h"

namespace {

using error_testing::ChainCodes;
using error_testing::ExpectThrown;
using sqlite_testing::Wide;

constexpr std::uint64_t kSiteConstant = 0x5C1E83A70F2D946B;
constexpr std::uint32_t kRefusedCode = 0x15d0130;

// Refuses every name that starts with "missing" with an error whose text is the name.
class RefusingMissingNames final : public AppBackup::ArchivePlaceDelegate {
 public:
  using ArchivePlaceDelegate::ArchivePlaceDelegate;
  std::unique_ptr<ri_file> OpenForRead(const std::u16string& name, std::uint32_t flags) override {
    // Searching backwards from position 0 can match only at the start, so "missing-2" is refused
    // while a name that merely contains "missing" is not.
    if (name.rfind(u"missing", 0) == 0) {
      // Every refusal carries the same code, so the name in the text is what tells one call's
      // error from another's.
      throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kRefusedCode, name.c_str());
    }
    return ArchivePlaceDelegate::OpenForRead(name, flags);
  }
};

// Reports every file whose name starts with "stand-in" as read from "<name>.shadow".
class ReportingStandIns final : public AppBackup::ArchivePlaceDelegate {
 public:
  using ArchivePlaceDelegate::ArchivePlaceDelegate;
  std::u16string GetReportedName(const std::u16string& name) override {
    return name.rfind(u"stand-in", 0) == 0 ? name + u".shadow" : name;
  }
};

// The text of the last record of `error`'s chain.
std::u16string RootCauseText(const Common::Error& error) {
  // An error without a record leaves the pointer null through the walk, and the function then
  // returns an empty text.
  const ErrorRecord* last = error.GetRecord();
  while (last != nullptr && last->cause != nullptr) last = last->cause;
  std::u16string text;
  if (last != nullptr) last->operations->GetRecordText(text, last);
  return text;
}

// A global, since the hook is a plain function without a context argument. A test that reads it
// has to clear it first.
std::vector<std::string> g_assertions;
void RecordAssertion(std::int32_t, std::uint16_t, std::uint16_t, const char* text) {
  g_assertions.push_back(text);
}

// The members are destroyed in reverse order: the VFS goes before the place, the place before the
// host it points to, and the temporary directory last. Keep the declarations in this order.
class VfsOverPlaceTest : public ::testing::Test {
 protected:
  VfsOverPlaceTest() : host_(root_ / "archive") {
    // SQLite creates a database file but not its directory, so this comes before the writer. The
    // place and the VFS already exist by now, because member initializers run before the
    // constructor's body.
    mkdir(host_.directory().c_str(), 0700);
    // Written by full path through the default VFS, as the VFS under test is read-only. The writer
    // is local, so the test body starts after it has been let go.
    auto writer = Data::OpenSqliteDatabaseForWriting(Wide(host_.PathOf("db.sqlite")),
                                                     sqlite_testing::MakeDefaultVfs());
    Data::ExecuteSqlNonQuery(writer->GetConnection(), u"CREATE TABLE items (id INTEGER, name)");
    Data::ExecuteSqlNonQuery(writer->GetConnection(), u"INSERT INTO items VALUES (7, 'seven')");
  }

  file_testing::TempDir root_;
  session_testing::DirectoryHostArchive host_;
  std::shared_ptr<AppBackup::ArchivePlace> place_ =
      AppBackup::CreateArchivePlaceOverArchive(&host_, u"host://a");
  std::shared_ptr<Data::Sqlite::Vfs> vfs_ = AppBackup::CreateVfsOverPlace(place_);
};

TEST_F(VfsOverPlaceTest, MainDatabasesAreReadFromThePlaceOnly) {
  // The in-memory main database only provides a connection to attach to; the rows can come from
  // nowhere but the attached file.
  auto memory = Data::OpenSqliteDatabaseForReading(u":memory:", vfs_);
  auto attached = Data::AttachDatabase(memory->GetConnection(), u"db.sqlite", u"r1");
  auto rows =
      memory->GetConnection()->CreateCommand(u"SELECT id, name FROM r1.items")->ExecuteQuery();
  EXPECT_EQ(rows->GetInt32(0), 7);
  EXPECT_EQ(rows->GetString(1), u"seven");
  rows.reset();
  const auto opens = host_.TakeOpens();
  // The loop below would pass on an empty list without checking anything.
  ASSERT_FALSE(opens.empty());
  for (const auto& open : opens) {
    // SQLite also looks for journals beside a database. If such a lookup reached the host as an
    // open, its name would differ from the database's and fail here.
    EXPECT_EQ(open.name, "db.sqlite");
    EXPECT_EQ(open.mode, AppBackup::kHostEntryReadOnly);
  }

  // Asked for read-write, the file still reports itself read-only.
  auto direct = Data::OpenSqliteDatabaseForWriting(u"db.sqlite", vfs_);
  // The open itself succeeds, and it is the first write that is refused.
  const Common::Error refused = ExpectThrown([&] {
    Data::ExecuteSqlNonQuery(direct->GetConnection(), u"INSERT INTO items VALUES (8, 'x')");
  });
  // The low byte is the primary result code. An extended code such as 1032, which is 8 + 4 * 256,
  // is reduced to 8, SQLITE_READONLY.
  EXPECT_EQ(GetSqliteErrorCode(refused) & 0xff, static_cast<std::uint32_t>(SQLITE_READONLY));
}

TEST_F(VfsOverPlaceTest, APlacesErrorIsTheCauseOfTheFailedOpen) {
  const Common::Error error =
      ExpectThrown([&] { Data::OpenSqliteDatabaseForReading(u"missing.sqlite", vfs_); });
  // The codes run from the outermost error to the root. The last two are the place's own, which an
  // SQLite result code alone could not carry.
  EXPECT_EQ(ChainCodes(error), (std::vector<std::uint32_t>{kSqliteOpenErrorCode, kSqliteErrorCode,
                                                           kFileOpenError, kFileNotFound}));
  const Common::Error sqlite = FindSqliteError(error);
  EXPECT_EQ(GetSqliteErrorCode(sqlite) & 0xff, static_cast<std::uint32_t>(SQLITE_CANTOPEN));

  // SQLite's own call of the hook, without a buffer, is answered and writes nothing.
  sqlite3_vfs* record = vfs_->GetSqliteVfs();
  EXPECT_EQ(record->xGetLastError(record, 0, nullptr), SQLITE_OK);
}

// Damage SQLite finds is named, in the error's first line as well as its cause, as the place
// reports the file it opened, whether SQLite found it in the main database, in one it attached or
// in one it was reading.
TEST_F(VfsOverPlaceTest, DamageIsNamedAsThePlaceReportsTheFile) {
  for (const char* name : {"stand-in-header.sqlite", "stand-in-cut.sqlite", "plain.sqlite"}) {
    auto writer = Data::OpenSqliteDatabaseForWriting(Wide(host_.PathOf(name)),
                                                     sqlite_testing::MakeDefaultVfs());
    Data::ExecuteSqlNonQuery(writer->GetConnection(), u"CREATE TABLE u (b)");
    // Fifty blobs of 1000 bytes make each file larger than 50,000 bytes, so cutting one to 8192
    // bytes loses most of its rows.
    for (int i = 0; i < 50; ++i) {
      Data::ExecuteSqlNonQuery(writer->GetConnection(), u"INSERT INTO u VALUES (randomblob(1000))");
    }
  }
  for (const char* name : {"stand-in-header.sqlite", "plain.sqlite"}) {
    // Mode "r+b" overwrites in place; "wb" would empty the file first.
    std::FILE* file = std::fopen(host_.PathOf(name).c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    // The sixteen characters cover exactly the sixteen-byte signature that opens an SQLite file,
    // and leave the rest as it was.
    std::fputs("XXXXXXXXXXXXXXXX", file);
    std::fclose(file);
  }
  // The header survives this cut, so the damage here is missing pages rather than a bad signature.
  ASSERT_EQ(::truncate(host_.PathOf("stand-in-cut.sqlite").c_str(), 8192), 0);
  const std::shared_ptr<Data::Sqlite::Vfs> vfs =
      AppBackup::CreateVfsOverPlace(std::make_shared<ReportingStandIns>(place_));
  // Uses a fresh connection for each call, so no case sees pages or attachments left by another.
  // The query visits all the rows of the table, not just the header.
  const auto attach = [&](const char16_t* name) {
    auto memory = Data::OpenSqliteDatabaseForReading(u":memory:", vfs);
    auto attached = Data::AttachDatabase(memory->GetConnection(), name, u"a");
    Data::ExecuteSqlNonQuery(memory->GetConnection(), u"SELECT count(*), sum(length(b)) FROM a.u");
  };
  const std::u16string stand_in_header =
      u"The database file 'stand-in-header.sqlite.shadow', read in place of "
      u"'stand-in-header.sqlite', is damaged.";
  // The lambdas run later, inside the loop, and hold `vfs` and `attach` by reference, so both have
  // to outlive this table.
  const struct {
    const char* label;
    std::function<void()> read;
    std::u16string named;
  } cases[] = {
      {"the main database",
       [&] { Data::OpenSqliteDatabaseForReading(u"stand-in-header.sqlite", vfs); },
       stand_in_header},
      {"attaching", [&] { attach(u"stand-in-header.sqlite"); }, stand_in_header},
      {"reading an attached one", [&] { attach(u"stand-in-cut.sqlite"); },
       u"The database file 'stand-in-cut.sqlite.shadow', read in place of 'stand-in-cut.sqlite', "
       u"is damaged."},
      {"a file reported by its own name", [&] { attach(u"plain.sqlite"); },
       u"The database file 'plain.sqlite' is damaged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Common::Error error = ExpectThrown(c.read);
    // Stops the test before the second code and the cause pointer are used on a chain that is too
    // short.
    ASSERT_GE(ChainCodes(error).size(), 2u);
    // Holds for the main database too: a damaged file gives the general SQLite error first, unlike
    // a missing file, whose chain begins with kSqliteOpenErrorCode.
    EXPECT_EQ(ChainCodes(error)[0], kSqliteErrorCode);
    EXPECT_EQ(ChainCodes(error)[1], kDamagedDatabaseErrorCode);
    std::u16string first_line;
    error.GetRecord()->operations->GetRecordText(first_line, error.GetRecord());
    // The damage sentence has to follow a quoted part that closes with a quote and a full stop, so
    // it is added to the first line rather than replacing it.
    EXPECT_TRUE(first_line.ends_with(u"'. " + c.named)) << ConvertToUtf8(first_line);
    const ErrorRecord* cause = error.GetRecord()->cause;
    std::u16string cause_text;
    cause->operations->GetRecordText(cause_text, cause);
    EXPECT_EQ(cause_text, c.named);
  }
}

TEST_F(VfsOverPlaceTest, AFailedOpenReportsNoAssertion) {
  // The hook outlives the test, so it is set back below before anything is checked.
  SetSafeAssertTraceHook(RecordAssertion);
  g_assertions.clear();
  ExpectThrown([&] { Data::OpenSqliteDatabaseForReading(u"missing.sqlite", vfs_); });
  auto memory = Data::OpenSqliteDatabaseForReading(u":memory:", vfs_);
  // Covers the attach path as well, which fails on a connection that is itself already open.
  ExpectThrown([&] { Data::AttachDatabase(memory->GetConnection(), u"gone.sqlite", u"g"); });
  SetSafeAssertTraceHook(TraceAnsiText);
  // The streamed part is evaluated only when the expectation fails, and then the list has a first
  // element.
  EXPECT_TRUE(g_assertions.empty()) << g_assertions.front();
}

// Connections of one VFS on several threads at once, as the ranked storage's bunch readers are:
// half the threads fail opens of names of their own, the other half read until a cancel stops
// them. Each must get the cause its own call met, and nothing may race (run under TSan too).
TEST_F(VfsOverPlaceTest, ThreadsOnOneVfsEachGetTheirOwnErrors) {
  constexpr int kThreads = 8;
  constexpr int kOpenRounds = 200;
  // Bounds the readers: if the cancel never reached them, they would stop after this many queries
  // and report a failure instead of running forever.
  constexpr int kReadLimit = 100000;
  const std::shared_ptr<AppBackup::Canceller> canceller = AppBackup::CreateStandardCanceller();
  // The order of the layers matters. Refusal is outermost, so a refused name throws before the
  // cancel check is reached, and the opening threads get kRefusedCode even after the cancel.
  const std::shared_ptr<Data::Sqlite::Vfs> vfs = AppBackup::CreateVfsOverPlace(
      std::make_shared<RefusingMissingNames>(AppBackup::CreateCancelCheckingArchivePlace(
          AppBackup::CreateThreadSafeArchivePlace(place_), canceller)));

  std::atomic<int> readers_ready{0};
  // Sized before the threads start and written by each thread only at its own index, so it needs
  // no lock. It is read after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    if (t % 2 == 0) {
      // `t` is copied because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        const std::u16string name = u"missing-" + Wide(std::to_string(t));
        // Ends at the first mismatch, which keeps that round's number in the message.
        for (int round = 0; round < kOpenRounds && failures[t].empty(); ++round) {
          const Common::Error error =
              error_testing::Thrown([&] { Data::OpenSqliteDatabaseForReading(name, vfs); });
          // The codes are the same for all the opening threads, so the root text is compared as
          // well: thread 2 must find "missing-2" there and not "missing-4".
          if (ChainCodes(error) != std::vector<std::uint32_t>{kSqliteOpenErrorCode,
                                                              kSqliteErrorCode, kRefusedCode} ||
              RootCauseText(error) != name) {
            failures[t] = "open " + std::to_string(round) + " met another thread's error";
          }
        }
      });
    } else {
      threads.emplace_back([&, t] {
        // Each reader has a connection of its own; what the threads share is the VFS and the place
        // below it.
        auto database = Data::OpenSqliteDatabaseForReading(u"db.sqlite", vfs);
        const auto read = [&] {
          database->GetConnection()->CreateCommand(u"SELECT count(*) FROM items")->ExecuteQuery();
        };
        // One whole query comes before the thread counts as ready, so the cancel meets a later
        // read and not the open, which has a different chain.
        read();
        ++readers_ready;
        Common::Error error;
        for (int i = 0; i < kReadLimit && !error.HasError(); ++i) {
          error = error_testing::Thrown(read);
        }
        // Also catches a loop that ran to its limit: the error is then empty and its chain does
        // not match.
        if (ChainCodes(error) !=
            std::vector<std::uint32_t>{kSqliteErrorCode, AppBackup::kCanceledErrorCode}) {
          failures[t] = "the cancelled read ended without its own cancellation as cause";
        }
      });
    }
  }
  while (readers_ready.load() < kThreads / 2) std::this_thread::yield();
  // Reached once all four readers have finished a query.
  canceller->Cancel();
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST_F(VfsOverPlaceTest, EachVfsHasItsOwnNameAndNoneIsTheDefault) {
  auto second = AppBackup::CreateVfsOverPlace(place_);
  const std::string first_name = vfs_->GetSqliteVfs()->zName;
  EXPECT_EQ(first_name.size(), 36u);
  // One side is a std::string, so the characters are compared and not the pointers.
  EXPECT_NE(first_name, second->GetSqliteVfs()->zName);
  EXPECT_EQ(sqlite3_vfs_find(first_name.c_str()), vfs_->GetSqliteVfs());
  // A null name asks SQLite for its default VFS. Were one of these the default, connections that
  // name no VFS would be read from the place.
  EXPECT_NE(sqlite3_vfs_find(nullptr), vfs_->GetSqliteVfs());
  EXPECT_NE(sqlite3_vfs_find(nullptr), second->GetSqliteVfs());
  // SQLite allocates this many bytes for each file and hands them to the VFS's open, so the record
  // has to fit.
  EXPECT_GE(vfs_->GetSqliteVfs()->szOsFile,
            static_cast<int>(sizeof(Data::Sqlite::SqliteFileRecord)));
  // Letting the second VFS go must not take the first one's registration with it.
  second.reset();
  EXPECT_EQ(sqlite3_vfs_find(first_name.c_str()), vfs_->GetSqliteVfs());
}

TEST_F(VfsOverPlaceTest, FullPathnameKeepsNamesThatFit) {
  sqlite3_vfs* record = vfs_->GetSqliteVfs();
  // Eight bytes hold seven characters and the terminating zero. "1234567" just fits, while
  // "12345678" needs nine and is refused with the buffer left as it was.
  char output[8] = "unset";
  EXPECT_EQ(record->xFullPathname(record, "1234567", sizeof output, output), SQLITE_OK);
  EXPECT_STREQ(output, "1234567");
  char untouched[8] = "unset";
  EXPECT_EQ(record->xFullPathname(record, "12345678", sizeof untouched, untouched),
            SQLITE_CANTOPEN);
  EXPECT_STREQ(untouched, "unset");
}

TEST(SqliteFileOverRiFile, ReadsZeroFillShortReadsAndRefusesWrites) {
  auto last_error = std::make_shared<Data::Sqlite::LastErrors>();
  auto source = std::make_shared<file_testing::FakeFile>("abcdef");
  auto file = Data::Sqlite::CreateSqliteFileOverRiFile(source, last_error);
  char buffer[8];
  // Filled with 'x' so that the zeros found afterwards must have been written by the read.
  std::memset(buffer, 'x', sizeof buffer);
  // Eight bytes are asked for at offset 2 of a six-byte file: four exist, "cdef", and the other
  // four must be zeroed, as SQLite requires of a short read.
  EXPECT_EQ(file->Read(buffer, 8, 2), SQLITE_IOERR_SHORT_READ);
  // The explicit length keeps the zeros, at which a plain literal would end.
  EXPECT_EQ(std::string(buffer, 8), std::string("cdef\0\0\0\0", 8));
  EXPECT_FALSE(last_error->Get().HasError());
  EXPECT_EQ(file->Write(buffer, 1, 0), SQLITE_IOERR_WRITE);
  EXPECT_EQ(file->Truncate(0), SQLITE_IOERR_TRUNCATE);
  EXPECT_EQ(file->Sync(0), SQLITE_IOERR_FSYNC);
  // Refused writes are answered by the result code alone and leave no error behind.
  EXPECT_FALSE(last_error->Get().HasError());

  source->FailRead(2, kFileReadError);
  EXPECT_EQ(file->Read(buffer, 2, 0), SQLITE_IOERR_READ);
  // SQLite is told only SQLITE_IOERR_READ; the file's own code is kept beside it for whoever
  // builds the thrown error.
  EXPECT_EQ(last_error->Get().GetCode(), kFileReadError);
  EXPECT_FALSE(source->HasError()) << "the error moved to the VFS";

  source->FailGetSize(kFileSeekError);
  sqlite3_int64 size = -1;
  EXPECT_EQ(file->FileSize(&size), SQLITE_IOERR_FSTAT);
  // The newer error has replaced the read error stored above.
  EXPECT_EQ(last_error->Get().GetCode(), kFileSeekError);
  EXPECT_NE(size, -1) << "the size the file gave is still written";
}

// A read that fails after moving on, as a file that took part of the request before its error.
class MovingOnFailedRead final : public file_testing::FakeFile {
 public:
  using FakeFile::FakeFile;
  void Read(void* buffer, std::uint32_t size, std::uint32_t* done) override {
    FakeFile::Read(buffer, size, done);
    // The extra move counts as a seek and leaves the file away from where the failed request
    // began, so a position worked out from earlier reads is wrong.
    if (HasError()) SeekRel(size);
  }
};

TEST(SqliteFileOverRiFile, ReadsTheAskedBytesWhereverTheLastReadLeftTheFile) {
  auto source = std::make_shared<MovingOnFailedRead>("0123456789");
  // Strikes the fourth read, the table's "failed, moving on" row; the later rows expect reads to
  // succeed again.
  source->FailRead(4, kFileReadError);
  auto file = Data::Sqlite::CreateSqliteFileOverRiFile(
      source, std::make_shared<Data::Sqlite::LastErrors>());
  struct Case {
    const char* label;
    int offset;
    int amount;
    int result;
    std::string bytes;
    std::uint32_t seeks;  // made so far, the failed read's move included
  };
  // The rows depend on their order, since each starts where the last one left the file. After
  // reading 0 to 2, offset 3 needs no seek and the count stays 1; going back to 1 makes it 2.
  // After the failure offset 3 is sought anew, and so is offset 0 after the short read.
  const Case kCases[] = {
      {"first read", 0, 3, SQLITE_OK, "012", 1},
      {"the next bytes", 3, 3, SQLITE_OK, "345", 1},
      {"back", 1, 2, SQLITE_OK, "12", 2},
      {"failed, moving on", 3, 3, SQLITE_IOERR_READ, "", 3},
      {"after a failure", 3, 3, SQLITE_OK, "345", 4},
      {"short", 8, 4, SQLITE_IOERR_SHORT_READ, std::string("89\0\0", 4), 5},
      {"after a short read", 0, 2, SQLITE_OK, "01", 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string buffer(static_cast<std::size_t>(c.amount), 'x');
    EXPECT_EQ(file->Read(buffer.data(), c.amount, c.offset), c.result);
    // After a failed read the buffer's content is not promised, so it is not compared.
    if (c.result != SQLITE_IOERR_READ) {
      EXPECT_EQ(buffer, c.bytes);
    }
    EXPECT_EQ(source->seeks(), c.seeks);
  }
}

}  // namespace
