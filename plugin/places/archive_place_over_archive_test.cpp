#include "plugin/places/archive_place_over_archive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/places/internal/content_digest.h"
#include "plugin/places/internal/database_list.h"
#include "plugin/places/internal/entry_switch.h"
#include "plugin/places/internal/writer_hold.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/testing/sqlite_bytes.h"

namespace {

using error_testing::ChainCodes;
using error_testing::ExpectThrown;
using file_testing::ReadFileBytes;
using file_testing::WriteFileBytes;
using session_testing::DirectoryHostArchive;
using session_testing::PlaceTest;
using session_testing::ReadAll;
using session_testing::WriteAll;

constexpr std::uint64_t kSiteConstant = 0x2C5D8E1F3A4B6970;

std::uint32_t CrcOf(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::vector<std::int32_t> Modes(std::vector<DirectoryHostArchive::Open> opens) {
  std::vector<std::int32_t> modes;
  for (const auto& open : opens) modes.push_back(open.mode);
  return modes;
}

class ArchivePlaceOverArchiveTest : public PlaceTest {
 protected:
  std::unique_ptr<AppBackup::ArchivePlace> place_ =
      AppBackup::CreateArchivePlaceOverArchive(&host_, u"host://archive");
};

TEST_F(ArchivePlaceOverArchiveTest, EachOperationOpensTheEntryInItsMode) {
  WriteFileBytes(host_.PathOf("a"), "abc");
  const struct {
    const char* operation;
    std::function<void()> call;
    std::int32_t mode;
  } cases[] = {
      {"OpenForRead", [&] { place_->OpenForRead(u"a", 4); }, 1},
      {"DoesExist", [&] { place_->DoesExist(u"b"); }, 1},
      {"OpenForWrite", [&] { place_->OpenForWrite(u"c", 1); }, 0},
      {"OpenForReadWrite", [&] { place_->OpenForReadWrite(u"d", 1); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    host_.TakeOpens();
    c.call();
    EXPECT_EQ(Modes(host_.TakeOpens()), std::vector<std::int32_t>{c.mode});
  }
}

TEST_F(ArchivePlaceOverArchiveTest, WritesReachTheEntryAndReadsSeeThem) {
  std::unique_ptr<rio_file> written = place_->OpenForWrite(u"metadata.sqlite", 1);
  WriteAll(*written, "payload");
  written.reset();
  EXPECT_EQ(ReadFileBytes(host_.PathOf("metadata.sqlite")), "payload");
  std::unique_ptr<ri_file> read = place_->OpenForRead(u"metadata.sqlite", 0);
  EXPECT_EQ(ReadAll(*read), "payload");
  EXPECT_EQ(place_->GetUri(), u"host://archive");
}

// A file opened for writing holds what is written and nothing of a longer content before it: an
// encrypted database whose new trailer came out a byte shorter kept the old one's last byte, and
// its trailer could no longer be found.
TEST_F(ArchivePlaceOverArchiveTest, AWrittenEntryHoldsOnlyWhatWasWritten) {
  for (const std::uint32_t flags : {1u, 1u | AppBackup::kPlaceOpenReplace}) {
    SCOPED_TRACE(flags);
    WriteFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite"), "an older and longer content");
    WriteAll(*place_->OpenForWrite(u"bunch_1_rank_1_meta.sqlite", flags), "new");
    EXPECT_EQ(ReadFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite")), "new");
  }
  std::unique_ptr<AppBackup::ArchivePlace> writer =
      AppBackup::CreateWritingArchivePlaceOverArchive(&host_, u"host://archive");
  WriteFileBytes(host_.PathOf("bunch_1_rank_2_blob"), "an older and longer content");
  WriteAll(*writer->OpenForWrite(u"bunch_1_rank_2_blob", 1), "new");
  EXPECT_EQ(ReadFileBytes(host_.PathOf("bunch_1_rank_2_blob")), "new") << "the writing place's";
}

TEST_F(ArchivePlaceOverArchiveTest, ExistenceIsAskedUntilTheEntryIsKnown) {
  WriteFileBytes(host_.PathOf("read"), "x");
  place_->OpenForRead(u"read", 0);
  host_.TakeOpens();
  EXPECT_TRUE(place_->DoesExist(u"read"));
  EXPECT_EQ(host_.TakeOpens().size(), 1u) << "a read does not make an entry known";
  EXPECT_TRUE(place_->DoesExist(u"read"));
  EXPECT_TRUE(host_.TakeOpens().empty()) << "found once, known for good";

  place_->OpenForWrite(u"written", 1);
  host_.TakeOpens();
  EXPECT_TRUE(place_->DoesExist(u"written"));
  EXPECT_TRUE(host_.TakeOpens().empty());
}

TEST_F(ArchivePlaceOverArchiveTest, MissingEntriesAreAbsentEitherWayTheHostReportsThem) {
  EXPECT_FALSE(place_->DoesExist(u"missing"));
  host_.ReportMissingInSlot(true);
  EXPECT_FALSE(place_->DoesExist(u"missing"));
  EXPECT_EQ(host_.TakeOpens().size(), 2u) << "an absent entry is asked for again";
  host_.FailEntry("broken", kFileReadError);
  EXPECT_FALSE(place_->DoesExist(u"broken"));
}

// An empty database is what an uncommitted first save leaves, unless a saved backup's first bunch
// is beside it: an emptied archive database is then damage for the read to report.
TEST_F(ArchivePlaceOverArchiveTest, AnEmptyDatabaseIsAbsentUnlessABackupIsBesideIt) {
  WriteFileBytes(host_.PathOf("metadata.sqlite"), "");
  WriteFileBytes(host_.PathOf("bunch_1_rank_2_meta.sqlite"), "");
  EXPECT_FALSE(place_->DoesExist(u"metadata.sqlite"));
  EXPECT_FALSE(place_->DoesExist(u"bunch_1_rank_2_meta.sqlite"));
  WriteFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite"), "a saved backup's rank");
  EXPECT_TRUE(place_->DoesExist(u"metadata.sqlite"));
  EXPECT_FALSE(place_->DoesExist(u"bunch_1_rank_2_meta.sqlite")) << "only the archive's database";
  // Its read says so, naming it, rather than reading an empty database that has no tables.
  const Common::Error refused = ExpectThrown([&] { place_->OpenForRead(u"metadata.sqlite", 0); });
  EXPECT_EQ(refused.GetCode(), AppBackup::kArchiveDatabaseLostErrorCode);
  EXPECT_NE(ConvertToUtf8(refused.GetText())
                .find("The database file 'metadata.sqlite' of the archive is empty, though the "
                      "archive holds saved backups"),
            std::string::npos)
      << ConvertToUtf8(refused.GetText());
}

// A host that throws what it is told to, for the errors the directory host does not make.
class ThrowingHost : public AppBackup::HostArchive {
 public:
  explicit ThrowingHost(Common::Error error) : error_(std::move(error)) {}
  rio_file* OpenNamedEntry(const std::string&, std::int32_t) override { throw error_; }

 private:
  Common::Error error_;
};

TEST_F(ArchivePlaceOverArchiveTest, OnlyAMissingFileErrorMeansAbsent) {
  Common::Error denied = InitError(TARVO_ERROR_SITE(kSiteConstant), kFileAccessDenied);
  ThrowingHost host(denied);
  auto place = AppBackup::CreateArchivePlaceOverArchive(&host, u"x");
  EXPECT_EQ(ChainCodes(ExpectThrown([&] { place->DoesExist(u"a"); })),
            std::vector<std::uint32_t>{kFileAccessDenied});
  EXPECT_EQ(ChainCodes(ExpectThrown([&] { place->OpenForRead(u"a", 0); })),
            std::vector<std::uint32_t>{kFileAccessDenied})
      << "the host's own error passes through the opens unchanged";
}

// A host whose entries are fake files carrying an error, noting when each is deleted.
class FailingFileHost : public AppBackup::HostArchive {
 public:
  class NotingFile : public file_testing::FakeFile {
   public:
    explicit NotingFile(int& deleted) : deleted_(deleted) {}
    ~NotingFile() override { ++deleted_; }

   private:
    int& deleted_;
  };

  rio_file* OpenNamedEntry(const std::string&, std::int32_t) override {
    auto* file = new NotingFile(deleted);
    SetFileObjectError(*file, InitError(TARVO_ERROR_SITE(kSiteConstant), kFileReadError));
    return file;
  }
  int deleted = 0;
};

TEST_F(ArchivePlaceOverArchiveTest, AnEntryOpenedWithAnErrorIsInvalidAndDeleted) {
  FailingFileHost host;
  auto place = AppBackup::CreateArchivePlaceOverArchive(&host, u"x");
  const struct {
    const char* operation;
    std::function<void()> call;
    const char* site;
  } cases[] = {
      {"OpenForRead", [&] { place->OpenForRead(u"a", 0); }, "OpenForRead"},
      {"OpenForWrite", [&] { place->OpenForWrite(u"a", 0); }, "OpenForReadWrite"},
      {"OpenForReadWrite", [&] { place->OpenForReadWrite(u"a", 0); }, "OpenForReadWrite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    host.deleted = 0;
    const Common::Error error = ExpectThrown(c.call);
    EXPECT_EQ(ChainCodes(error), (std::vector<std::uint32_t>{kInvalidFileError, kFileReadError}));
    EXPECT_STREQ(error.GetRecord()->function, c.site);
    EXPECT_EQ(host.deleted, 1);
  }
  EXPECT_FALSE(place->DoesExist(u"a")) << "a failed write open leaves the name unknown";
  EXPECT_EQ(host.deleted, 2);
}

TEST_F(ArchivePlaceOverArchiveTest, TheHostSeesTheNameUpToItsFirstNul) {
  WriteFileBytes(host_.PathOf("db"), "x");
  place_->OpenForRead(std::u16string(u"db\0tail", 7), 0);
  place_->OpenForWrite(std::u16string(u"new\0tail", 8), 0);
  const auto opens = host_.TakeOpens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].name, "db");
  EXPECT_EQ(opens[1].name, "new");
}

TEST_F(ArchivePlaceOverArchiveTest, NamesAreConvertedToUtf8) {
  place_->OpenForWrite(u"m\u00e9ta", 0);
  EXPECT_EQ(host_.TakeOpens().at(0).name, "m\xc3\xa9ta");
}

TEST_F(ArchivePlaceOverArchiveTest, RenamingDeletingAndMeasuringAreNotSupported) {
  const struct {
    const char* operation;
    std::function<void()> call;
  } cases[] = {
      {"Rename", [&] { place_->Rename(u"a", u"b"); }},
      {"Delete", [&] { place_->Delete(u"a"); }},
      {"DeleteAll", [&] { place_->DeleteAll(); }},
      {"GetSize", [&] { place_->GetSize(); }},
      {"GetSize", [&] { place_->GetSize(u"a"); }},
      {"GetTapeSliceEnumerator", [&] { place_->GetTapeSliceEnumerator(); }},
      {"GetLocation", [&] { place_->GetLocation(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const Common::Error error = ExpectThrown(c.call);
    EXPECT_EQ(error.GetCode(), 0x15d0016u);
    EXPECT_STREQ(error.GetRecord()->function, c.operation);
  }
  EXPECT_TRUE(host_.TakeOpens().empty());
}

TEST_F(ArchivePlaceOverArchiveTest, AnswersTheFixedValues) {
  EXPECT_EQ(place_->FindStorageProperty(u"SqliteRanked.meta").Get(), u"metadata.sqlite");
  EXPECT_TRUE(place_->FindStorageProperty(u"SqliteRanked").IsEmpty());
  EXPECT_FALSE(place_->CheckDataIntegrity(u"anything").HasError());
  EXPECT_EQ(place_->GetBackupsAccessor(), nullptr);
  EXPECT_FALSE(place_->GetDeletionCoordinator()->IsCoordinatingDeletion());
  EXPECT_EQ(place_->GetDeletionCoordinator(), place_->GetDeletionCoordinator());
  EXPECT_TRUE(place_->GetAccessInfo().IsEmpty());
  EXPECT_EQ(place_->GetPlaceFlags() | place_->GetPlaceKind() | place_->GetPlaceOptions(), 0u);
  place_->Commit({}, true);
  place_->Close();
  EXPECT_TRUE(host_.TakeOpens().empty());
}

// A place of a writing session: it holds the archive and keeps replaced entries beside the live
// ones until its commit.
class WritingPlaceTest : public PlaceTest {
 protected:
  std::unique_ptr<AppBackup::ArchivePlace> Writer() {
    return AppBackup::CreateWritingArchivePlaceOverArchive(&host_, u"host://archive");
  }
  std::unique_ptr<AppBackup::ArchivePlace> Reader() {
    return AppBackup::CreateArchivePlaceOverArchive(&host_, u"host://archive");
  }
  static void Replace(AppBackup::ArchivePlace& place, const std::u16string& name,
                      const std::string& bytes) {
    std::unique_ptr<rio_file> file = place.OpenForWrite(name, 1 | AppBackup::kPlaceOpenReplace);
    AppBackup::SendHdchRequest(TARVO_ERROR_SITE(kSiteConstant), *file, 3);
    WriteAll(*file, bytes);
  }
  static std::string Read(AppBackup::ArchivePlace& place, const std::u16string& name) {
    return ReadAll(*place.OpenForRead(name, 0), 1 << 20);
  }
  std::string Live(const std::string& name) { return ReadFileBytes(host_.PathOf(name)); }
  // The writer switches only sound databases.
  static std::string Db(const std::string& text, int filler_pages = 0) {
    return session_testing::SqliteBytes(text, filler_pages);
  }
};

TEST_F(WritingPlaceTest, ASecondWriterIsRefusedUntilTheFirstEnds) {
  for (const char* ending : {"Close", "destruction"}) {
    SCOPED_TRACE(ending);
    std::unique_ptr<AppBackup::ArchivePlace> first = Writer();
    const Common::Error refused = ExpectThrown([&] { Writer(); });
    EXPECT_EQ(ChainCodes(refused),
              (std::vector<std::uint32_t>{AppBackup::kArchiveInUseErrorCode, kFileLockFailed}));
    EXPECT_NE(refused.GetText().find(u"Only one backup can write to an archive at a time"),
              std::string::npos);
    EXPECT_NO_THROW(Reader()) << "readers take no lock";
    if (std::string(ending) == "Close") {
      first->Close();
    } else {
      first.reset();
    }
    EXPECT_NO_THROW(Writer());
  }
}

TEST_F(WritingPlaceTest, ReplacedEntriesSwitchTogetherAtTheCommit) {
  WriteFileBytes(host_.PathOf("metadata.sqlite"), Db("old metadata", 3));
  WriteFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite"), Db("old rank"));
  auto writer = Writer();
  Replace(*writer, u"metadata.sqlite", Db("new metadata"));
  Replace(*writer, u"bunch_1_rank_1_meta.sqlite", Db("new rank"));
  Replace(*writer, u"bunch_2_rank_1_meta.sqlite", Db("fresh"));
  EXPECT_EQ(Read(*writer, u"metadata.sqlite"), Db("new metadata")) << "the writer sees its own";
  EXPECT_TRUE(writer->DoesExist(u"bunch_2_rank_1_meta.sqlite"));
  auto reader = Reader();
  EXPECT_EQ(Read(*reader, u"metadata.sqlite"), Db("old metadata", 3));
  EXPECT_FALSE(reader->DoesExist(u"bunch_2_rank_1_meta.sqlite"));
  EXPECT_EQ(Live("bunch_1_rank_1_meta.sqlite"), Db("old rank"));
  host_.TakeHdchRequests();

  writer->Commit({}, true);
  EXPECT_EQ(Live("metadata.sqlite"), Db("new metadata"));
  EXPECT_EQ(Live("bunch_1_rank_1_meta.sqlite"), Db("new rank"));
  EXPECT_EQ(Live("bunch_2_rank_1_meta.sqlite"), Db("fresh"));
  EXPECT_EQ(Live("bunch_1_rank_1_meta.sqlite.tarvo-new"), "") << "the shadow's room is given back";
  EXPECT_EQ(Live("tarvo-switch.record"), "");
  std::vector<std::string> tagged;
  for (const auto& request : host_.TakeHdchRequests()) {
    EXPECT_EQ(request.value, 3u);
    tagged.push_back(request.name);
  }
  EXPECT_EQ(tagged, (std::vector<std::string>{"bunch_1_rank_1_meta.sqlite",
                                              "bunch_2_rank_1_meta.sqlite", "metadata.sqlite"}))
      << "the live entries get the tag their shadows were sent";
}

TEST_F(WritingPlaceTest, ASessionThatDoesNotCommitLeavesTheEarlierContent) {
  WriteFileBytes(host_.PathOf("metadata.sqlite"), Db("old"));
  const struct {
    const char* label;
    std::function<void(AppBackup::ArchivePlace&)> end;
  } cases[] = {
      {"commit of a failed session", [](auto& place) { place.Commit({}, false); }},
      {"close without commit", [](auto& place) { place.Close(); }},
      {"dropped", [](auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto writer = Writer();
      Replace(*writer, u"metadata.sqlite", Db("never committed"));
      c.end(*writer);
    }
    EXPECT_EQ(Live("metadata.sqlite"), Db("old"));
    EXPECT_EQ(Read(*Reader(), u"metadata.sqlite"), Db("old"));
    auto next = Writer();
    EXPECT_EQ(Read(*next, u"metadata.sqlite"), Db("old")) << "a stale shadow is ignored";
  }
}

// A full disk at every byte of a session: staging fails and nothing changes; once the record is
// whole the switch counts, readers take the shadows and the next writer finishes the copy.
TEST_F(WritingPlaceTest, AFullDiskAtAnyByteCostsNothingCommitted) {
  const std::string old_meta = Db(std::string(3000, 'o'));
  const std::string new_meta = Db(std::string(5000, 'n'), 1);
  const std::string old_rank = Db("old rank");
  const std::string new_rank = Db(std::string(700, 'r'));
  for (std::uint64_t room = 0;; room += 211) {
    SCOPED_TRACE(room);
    WriteFileBytes(host_.PathOf("metadata.sqlite"), old_meta);
    WriteFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite"), old_rank);
    bool committed = false;
    {
      auto writer = Writer();
      host_.FillDiskAfter(room);
      try {
        std::unique_ptr<rio_file> rank = writer->OpenForWrite(u"bunch_1_rank_1_meta.sqlite", 9);
        CheckedWrite(TARVO_ERROR_SITE(kSiteConstant), *rank, new_rank.data(),
                     static_cast<std::uint32_t>(new_rank.size()));
        std::unique_ptr<rio_file> meta = writer->OpenForWrite(u"metadata.sqlite", 9);
        CheckedWrite(TARVO_ERROR_SITE(kSiteConstant), *meta, new_meta.data(),
                     static_cast<std::uint32_t>(new_meta.size()));
        meta.reset();
        writer->Commit({}, true);
        committed = true;
      } catch (const Common::Error&) {
      }
      host_.FillDiskAfter(UINT64_MAX);
    }
    const bool unfinished = committed && !Live("tarvo-switch.record").empty();
    EXPECT_EQ(Read(*Reader(), u"metadata.sqlite"), committed ? new_meta : old_meta);
    EXPECT_EQ(Read(*Reader(), u"bunch_1_rank_1_meta.sqlite"), committed ? new_rank : old_rank);
    auto next = Writer();
    EXPECT_EQ(Live("metadata.sqlite"), committed ? new_meta : old_meta);
    EXPECT_EQ(Live("bunch_1_rank_1_meta.sqlite"), committed ? new_rank : old_rank);
    if (committed && !unfinished) break;  // every byte fitted
  }
}

// The codes of the error chains traced as warnings since the last call, each with its first text.
std::vector<std::pair<std::uint32_t, std::u16string>> TracedWarnings() {
  std::vector<std::pair<std::uint32_t, std::u16string>> warnings;
  for (const auto& record : skrivo::TakeTraceRecords()) {
    if (record.kind != skrivo::TraceKind::kError || record.codes.empty()) continue;
    warnings.emplace_back(record.codes[0], record.texts.empty() ? u"" : record.texts[0]);
  }
  return warnings;
}

bool Mentions(const std::u16string& text, const std::string& what) {
  return text.find(std::u16string(what.begin(), what.end())) != std::u16string::npos;
}

// A record the archive holds but no writer of it wrote (forged, or its entries changed since): the
// next writer refuses it naming the entry at fault and writes nothing; a reader says so and reads
// the live entries. Removing the record is the way out.
TEST_F(WritingPlaceTest, ARecordNoWriterLeftIsRefusedOnBothSides) {
  namespace stdfs = std::filesystem;
  const std::string victim = stdfs::path(host_.directory()).parent_path() / "victim";
  stdfs::create_directories(victim);
  const std::string rank = "bunch_1_rank_1_meta.sqlite";
  using Entries = std::vector<AppBackup::Detail::SwitchedEntry>;
  const struct {
    const char* label;
    Entries entries;
    std::string named;  // the entry at fault
  } cases[] = {
      {"another archive's database",
       {{"../victim/metadata.sqlite", 0}},
       "../victim/metadata.sqlite"},
      {"an entry beside the archive", {{"../outside", 0}}, "../outside"},
      {"the writer lock", {{"tarvo-writer.lock", 0}}, "tarvo-writer.lock"},
      {"a name no writer switches", {{"notes.txt", 0}}, "notes.txt"},
      {"the database over its emptied shadow", {{"metadata.sqlite", 0}}, "metadata.sqlite"},
      {"an entry twice", {{rank, 8}, {rank, 8}}, rank},
      {"a missing shadow",
       {{"bunch_1_rank_2_meta.sqlite", 5}},
       "bunch_1_rank_2_meta.sqlite.tarvo-new"},
      {"a shadow longer than recorded", {{rank, 7}}, rank + ".tarvo-new"},
      {"a cut shadow", {{rank, 9}}, rank + ".tarvo-new"},
      {"a sound entry before a bad one", {{rank, 8}, {"../outside", 0}}, "../outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFileBytes(host_.PathOf("metadata.sqlite"), "old metadata");
    WriteFileBytes(host_.PathOf("metadata.sqlite.tarvo-new"), "");
    WriteFileBytes(host_.PathOf(rank), "old rank");
    WriteFileBytes(host_.PathOf(rank + ".tarvo-new"), "new rank");
    WriteFileBytes(victim + "/metadata.sqlite", "victim's");
    const std::string record = AppBackup::Detail::EncodeSwitchRecord(c.entries);
    WriteFileBytes(host_.PathOf("tarvo-switch.record"), record);
    skrivo::TakeTraceRecords();

    const Common::Error refused = ExpectThrown([&] { Writer(); });
    EXPECT_EQ(refused.GetCode(), AppBackup::kArchiveSwitchDamagedErrorCode);
    EXPECT_TRUE(Mentions(refused.GetText(), "'" + c.named + "'")) << ChainCodes(refused).size();
    EXPECT_TRUE(Mentions(refused.GetText(), "'tarvo-switch.record' is removed"));
    EXPECT_EQ(Live("metadata.sqlite"), "old metadata");
    EXPECT_EQ(Live(rank), "old rank");
    EXPECT_EQ(Live("tarvo-switch.record"), record);
    EXPECT_EQ(ReadFileBytes(victim + "/metadata.sqlite"), "victim's");
    EXPECT_FALSE(stdfs::exists(victim + "/../outside"));
    EXPECT_FALSE(stdfs::exists(host_.PathOf("bunch_1_rank_2_meta.sqlite")));

    auto reader = Reader();
    const auto warnings = TracedWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].first, AppBackup::kArchiveSwitchDamagedErrorCode);
    EXPECT_TRUE(Mentions(warnings[0].second, "'" + c.named + "'"));
    EXPECT_EQ(Read(*reader, u"metadata.sqlite"), "old metadata");
    EXPECT_EQ(Read(*reader, u"bunch_1_rank_1_meta.sqlite"), "old rank");

    std::remove(host_.PathOf("tarvo-switch.record").c_str());
    EXPECT_NO_THROW(Writer());
  }
}

// A record whose names and sizes are sound but whose shadow does not hold what it gives (zeros,
// another file, a sparse one), or one of an earlier version, which gives nothing to check the
// shadows by: both sides refuse it naming the shadow; the live entries stay as they are.
TEST_F(WritingPlaceTest, AShadowNotHoldingWhatTheRecordGivesIsRefusedOnBothSides) {
  namespace stdfs = std::filesystem;
  const std::string shadow = host_.PathOf("metadata.sqlite.tarvo-new");
  const std::string written = "new metadata";
  constexpr std::uint64_t kTebibyte = 1ull << 40;
  // The version 1 layout of one entry of `size`, with its CRC-32.
  const auto earlier_record = [](std::uint64_t size) {
    std::string bytes("TVSWITCH\x01\0\0\0\x01\0\0\0\x0f\0\0\0metadata.sqlite", 35);
    for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<char>(size >> shift));
    bytes += std::string("\x03\0\0\0", 4);
    const std::uint32_t crc = CrcOf(bytes);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(crc >> shift));
    return bytes;
  };
  const struct {
    const char* label;
    std::function<void()> harm;  // done to the shadow after the record was written for it
    std::function<std::string()> record;
  } cases[] = {
      {"zeros", [&] { WriteFileBytes(shadow, std::string(written.size(), '\0')); }, nullptr},
      {"other bytes", [&] { WriteFileBytes(shadow, "old metadata"); }, nullptr},
      {"changed past its head",
       [&] {
         std::string changed(100 * 1024, 'm');
         changed.back() = 'x';
         WriteFileBytes(shadow, changed);
       },
       nullptr},
      {"a sparse tebibyte", [&] { stdfs::resize_file(shadow, kTebibyte); }, nullptr},
      {"an earlier version's record", [] {}, [&] { return earlier_record(written.size()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFileBytes(host_.PathOf("metadata.sqlite"), "old metadata");
    WriteFileBytes(shadow, c.label == std::string("changed past its head")
                               ? std::string(100 * 1024, 'm')
                               : written);
    WriteFileBytes(host_.PathOf("tarvo-switch.record"), "");
    AppBackup::Detail::SwitchedEntry entry =
        session_testing::DigestedEntry(host_.directory(), "metadata.sqlite", 0);
    entry.size = stdfs::file_size(shadow);
    c.harm();
    if (stdfs::file_size(shadow) == kTebibyte) entry.size = kTebibyte;
    const std::string record =
        c.record ? c.record() : AppBackup::Detail::EncodeSwitchRecord({entry});
    WriteFileBytes(host_.PathOf("tarvo-switch.record"), record);
    skrivo::TakeTraceRecords();

    const Common::Error refused = ExpectThrown([&] { Writer(); });
    EXPECT_EQ(refused.GetCode(), AppBackup::kArchiveSwitchDamagedErrorCode);
    EXPECT_TRUE(Mentions(refused.GetText(), "'metadata.sqlite.tarvo-new'"));
    EXPECT_TRUE(Mentions(refused.GetText(), "'tarvo-switch.record' is removed"));
    EXPECT_EQ(Live("metadata.sqlite"), "old metadata");
    EXPECT_EQ(Live("tarvo-switch.record"), record);

    auto reader = Reader();
    const auto warnings = TracedWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].first, AppBackup::kArchiveSwitchDamagedErrorCode);
    EXPECT_TRUE(Mentions(warnings[0].second, "'metadata.sqlite.tarvo-new'"));
    EXPECT_EQ(Read(*reader, u"metadata.sqlite"), "old metadata");

    std::remove(host_.PathOf("tarvo-switch.record").c_str());
    EXPECT_NO_THROW(Writer());
    std::remove(shadow.c_str());
  }
}

// `bytes` with `count` pages of 4 KiB zeroed from page `first` (1-based), as a disk may leave them.
std::string ZeroPages(std::string bytes, std::size_t first, std::size_t count) {
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((first - 1) * 4096), count * 4096, '\0');
  return bytes;
}

// A shadow whose record is right for it (its digests taken from the shadow as it is) but which is
// no sound database: pages zeroed in a rank database or in the writer database, a zeroed header, a
// sparse tebibyte whose head digest is that of zeros. No writer copies it over the live entry and
// no reader takes it; the way out still works and the live entries hold what they held.
TEST_F(WritingPlaceTest, AShadowThatIsNoSoundDatabaseIsRefusedUnderARightRecord) {
  namespace stdfs = std::filesystem;
  constexpr std::uint64_t kTebibyte = 1ull << 40;
  const std::string live = Db("live", 20);
  const struct {
    const char* label;
    std::string entry;
    std::string shadow;  // empty: a sparse tebibyte
    std::string words;   // in the refusal
  } cases[] = {
      {"a rank database with 8 pages zeroed", "bunch_1_rank_3_meta.sqlite", ZeroPages(live, 9, 8),
       "SQLite's check of it finds"},
      {"the writer database with 8 pages zeroed", "metadata.sqlite", ZeroPages(live, 9, 8),
       "SQLite's check of it finds"},
      {"a zeroed header", "metadata.sqlite", ZeroPages(live, 1, 1),
       "it does not begin with the header of an SQLite database"},
      {"a sparse tebibyte", "metadata.sqlite", "",
       "it does not begin with the header of an SQLite database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFileBytes(host_.PathOf(c.entry), live);
    const std::string shadow = host_.PathOf(c.entry + ".tarvo-new");
    WriteFileBytes(shadow, c.shadow);
    AppBackup::Detail::SwitchedEntry entry{c.entry, kTebibyte};
    if (c.shadow.empty()) {
      // The head of a sparse file is zeros: its digest is what the record gives.
      stdfs::resize_file(shadow, kTebibyte);
      AppBackup::Detail::ContentDigest zeros;
      const std::string head(AppBackup::Detail::ContentDigest::kHeadBytes, '\0');
      zeros.Update(head.data(), static_cast<std::uint32_t>(head.size()));
      entry.head_digest = zeros.head();
    } else {
      entry = session_testing::DigestedEntry(host_.directory(), c.entry, c.shadow.size());
    }
    const std::string record = AppBackup::Detail::EncodeSwitchRecord({entry});
    WriteFileBytes(host_.PathOf("tarvo-switch.record"), record);
    skrivo::TakeTraceRecords();

    const Common::Error refused = ExpectThrown([&] { Writer(); });
    EXPECT_EQ(refused.GetCode(), AppBackup::kArchiveSwitchDamagedErrorCode);
    EXPECT_TRUE(Mentions(refused.GetText(), "The entry '" + c.entry +
                                                ".tarvo-new', which holds the newest backup of "
                                                "the archive, is not a sound database: " +
                                                c.words))
        << ConvertToUtf8(refused.GetText());
    EXPECT_TRUE(Mentions(refused.GetText(), "'tarvo-switch.record' is removed"));
    EXPECT_TRUE(Live(c.entry) == live) << "the live entry keeps the old content";
    EXPECT_EQ(Live("tarvo-switch.record"), record);

    auto reader = Reader();
    const auto warnings = TracedWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].first, AppBackup::kArchiveSwitchDamagedErrorCode);
    EXPECT_TRUE(Read(*reader, ConvertFromUtf8(c.entry)) == live);

    std::remove(host_.PathOf("tarvo-switch.record").c_str());
    auto writer = Writer();
    EXPECT_TRUE(Read(*writer, ConvertFromUtf8(c.entry)) == live);
    writer.reset();
    std::remove(shadow.c_str());
    std::remove(host_.PathOf(c.entry).c_str());
  }
}

// A sparse tebibyte under a record whose head digest is that of zeros, over a live entry just as
// sparse (which would pass for the switch's copy): neither side reads either through, both refuse
// the record at once, naming the shadow.
TEST_F(WritingPlaceTest, ASparseTebibyteOverASparseLiveEntryIsRefusedAtOnce) {
  constexpr std::uint64_t kTebibyte = 1ull << 40;
  for (const char* name : {"metadata.sqlite", "metadata.sqlite.tarvo-new"}) {
    WriteFileBytes(host_.PathOf(name), "");
    std::filesystem::resize_file(host_.PathOf(name), kTebibyte);
  }
  AppBackup::Detail::SwitchedEntry entry{"metadata.sqlite", kTebibyte};
  AppBackup::Detail::ContentDigest zeros;
  const std::string head(AppBackup::Detail::ContentDigest::kHeadBytes, '\0');
  zeros.Update(head.data(), static_cast<std::uint32_t>(head.size()));
  entry.head_digest = zeros.head();
  WriteFileBytes(host_.PathOf("tarvo-switch.record"),
                 AppBackup::Detail::EncodeSwitchRecord({entry}));
  skrivo::TakeTraceRecords();
  const Common::Error refused = ExpectThrown([&] { Writer(); });
  EXPECT_EQ(refused.GetCode(), AppBackup::kArchiveSwitchDamagedErrorCode);
  EXPECT_TRUE(Mentions(refused.GetText(),
                       "'metadata.sqlite.tarvo-new', which holds the newest "
                       "backup of the archive, is not a sound database"));
  auto reader = Reader();
  const auto warnings = TracedWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].first, AppBackup::kArchiveSwitchDamagedErrorCode);
  std::remove(host_.PathOf("metadata.sqlite.tarvo-new").c_str());
  std::remove(host_.PathOf("metadata.sqlite").c_str());
}

// What a save wrote into its shadow, faithfully, but which is no sound database (its local copy
// damaged after SQLite's last write): the commit refuses it before its record, saying that nothing
// is lost, and leaves no entry behind that the save would have created.
TEST_F(WritingPlaceTest, ACommitOfADamagedDatabaseSavesNothingAndSaysSo) {
  const std::string old_meta = Db("old metadata", 20);
  const struct {
    const char* label;
    std::string written;
  } cases[] = {
      {"8 pages zeroed", ZeroPages(Db("new metadata", 20), 9, 8)},
      {"random bytes over its start", ZeroPages(Db("new metadata", 20), 1, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFileBytes(host_.PathOf("metadata.sqlite"), old_meta);
    auto writer = Writer();
    Replace(*writer, u"bunch_2_rank_1_meta.sqlite", Db("fresh"));
    Replace(*writer, u"metadata.sqlite", c.written);
    const Common::Error refused = ExpectThrown([&] { writer->Commit({}, true); });
    EXPECT_EQ(refused.GetCode(), AppBackup::kArchiveSwitchDamagedErrorCode);
    EXPECT_TRUE(Mentions(refused.GetText(),
                         "The database this backup wrote into the entry "
                         "'metadata.sqlite.tarvo-new' is not a sound database: "))
        << ConvertToUtf8(refused.GetText());
    EXPECT_TRUE(Mentions(refused.GetText(),
                         "This backup is not saved. No switch record was "
                         "written: the backups saved before are as they were"));
    EXPECT_FALSE(Mentions(refused.GetText(), "removing it loses"));
    EXPECT_EQ(Live("tarvo-switch.record"), "");
    EXPECT_TRUE(Live("metadata.sqlite") == old_meta);
    EXPECT_FALSE(std::filesystem::exists(host_.PathOf("bunch_2_rank_1_meta.sqlite")))
        << "a save that does not commit creates no live entry";
    writer.reset();
    EXPECT_TRUE(Read(*Reader(), u"metadata.sqlite") == old_meta);
    auto next = Writer();
    Replace(*next, u"metadata.sqlite", Db("next"));
    next->Commit({}, true);
    EXPECT_TRUE(Live("metadata.sqlite") == Db("next"));
  }
}

// A live database the disk damaged: a save does not build on it but fails naming it and the way
// out; a sound one, or none yet, is built on.
TEST_F(WritingPlaceTest, ASaveDoesNotBuildOnADamagedLiveDatabase) {
  const std::string sound = Db("live", 20);
  const struct {
    const char* label;
    std::string live;
    std::string words;
  } cases[] = {
      {"8 pages zeroed", ZeroPages(sound, 9, 8), "SQLite's check of it finds"},
      {"a zeroed header", ZeroPages(sound, 1, 1), "it does not begin with the header"},
      {"cut", sound.substr(0, 10 * 4096),
       "its header gives it " + std::to_string(sound.size()) +
           " bytes where the entry holds 40960"},
  };
  for (const std::string entry : {"metadata.sqlite", "bunch_1_rank_3_meta.sqlite"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(entry + ", " + c.label);
      WriteFileBytes(host_.PathOf(entry), c.live);
      auto writer = Writer();
      const Common::Error refused =
          ExpectThrown([&] { writer->OpenForRead(ConvertFromUtf8(entry), 0); });
      EXPECT_EQ(refused.GetCode(), kFileCorrupted);
      EXPECT_TRUE(Mentions(refused.GetText(), "The database file '" + entry +
                                                  "' of the archive is damaged: " + c.words))
          << ConvertToUtf8(refused.GetText());
      EXPECT_TRUE(Mentions(refused.GetText(), "Bring the entry back from a copy of the archive"));
      EXPECT_TRUE(Live(entry) == c.live);
    }
    WriteFileBytes(host_.PathOf(entry), sound);
    EXPECT_TRUE(Read(*Writer(), ConvertFromUtf8(entry)) == sound);
  }
}

// A switch whose copies were all done before a shadow was lost (cut, or emptied): the live entries
// hold the newest backup, so the next writer clears the record instead of refusing it, and a
// reader reads them without a warning.
TEST_F(WritingPlaceTest, ASwitchCopiedWholeBeforeItsShadowWasLostIsFinished) {
  const std::string written = Db("new metadata", 4);
  for (const bool emptied : {false, true}) {
    SCOPED_TRACE(emptied ? "emptied" : "cut");
    WriteFileBytes(host_.PathOf("metadata.sqlite"), written);
    WriteFileBytes(host_.PathOf("metadata.sqlite.tarvo-new"), written);
    session_testing::WriteSwitchRecord(host_.directory(), {{"metadata.sqlite", written.size()}});
    WriteFileBytes(host_.PathOf("metadata.sqlite.tarvo-new"),
                   emptied ? "" : written.substr(0, 4096));
    skrivo::TakeTraceRecords();
    EXPECT_TRUE(Read(*Reader(), u"metadata.sqlite") == written);
    EXPECT_TRUE(TracedWarnings().empty());
    EXPECT_NO_THROW(Writer());
    EXPECT_EQ(Live("tarvo-switch.record"), "");
    EXPECT_TRUE(Live("metadata.sqlite") == written);
  }
}

// An empty database entry holds nothing: what a save that did not commit left.
TEST_F(WritingPlaceTest, AnEmptyDatabaseEntryIsNoDatabase) {
  WriteFileBytes(host_.PathOf("metadata.sqlite"), "");
  WriteFileBytes(host_.PathOf("bunch_1_rank_1_blob"), "");
  EXPECT_FALSE(Reader()->DoesExist(u"metadata.sqlite"));
  EXPECT_FALSE(Writer()->DoesExist(u"metadata.sqlite"));
  EXPECT_TRUE(Reader()->DoesExist(u"bunch_1_rank_1_blob")) << "a blob file is a file";
}

// A shadow that another process changes after the save wrote it: the commit reads it back and
// fails before its record; one that stays as written commits.
TEST_F(WritingPlaceTest, AShadowChangedBeforeTheCommitFailsIt) {
  for (const bool changed : {true, false}) {
    SCOPED_TRACE(changed ? "changed" : "as written");
    WriteFileBytes(host_.PathOf("metadata.sqlite"), Db("old metadata"));
    auto writer = Writer();
    Replace(*writer, u"metadata.sqlite", Db("new metadata"));
    if (changed) WriteFileBytes(host_.PathOf("metadata.sqlite.tarvo-new"), Db("xxx metadata"));
    if (!changed) {
      writer->Commit({}, true);
      EXPECT_EQ(Live("metadata.sqlite"), Db("new metadata"));
      continue;
    }
    const Common::Error refused = ExpectThrown([&] { writer->Commit({}, true); });
    EXPECT_EQ(refused.GetCode(), AppBackup::kArchiveSwitchDamagedErrorCode);
    EXPECT_TRUE(Mentions(refused.GetText(), "'metadata.sqlite.tarvo-new'"));
    EXPECT_EQ(Live("metadata.sqlite"), Db("old metadata"));
    EXPECT_EQ(Live("tarvo-switch.record"), "");
  }
}

// A damaged schema whose text is not UTF-8 (SQLite quotes it): the switch is refused as damaged,
// its words keeping what decodes, not as an entry the judge could not read.
TEST_F(WritingPlaceTest, ADamagedSchemaNotInUtf8IsADamagedSwitch) {
  const std::string path = host_.PathOf("made.sqlite");
  WriteFileBytes(path, Db("made"));
  ASSERT_EQ(std::system(("sqlite3 '" + path +
                         "' \"PRAGMA writable_schema=ON; UPDATE sqlite_master SET "
                         "name=CAST(X'FF74' AS TEXT), sql='CREATE TABLE ' || CAST(X'FF74' AS "
                         "TEXT) || '(a' WHERE name='content'\"")
                            .c_str()),
            0);
  const std::string damaged = Live("made.sqlite");
  WriteFileBytes(host_.PathOf("metadata.sqlite"), Db("old metadata"));
  auto writer = Writer();
  Replace(*writer, u"metadata.sqlite", damaged);
  const Common::Error refused = ExpectThrown([&] { writer->Commit({}, true); });
  EXPECT_EQ(refused.GetCode(), AppBackup::kArchiveSwitchDamagedErrorCode);
  EXPECT_TRUE(Mentions(refused.GetText(),
                       "'metadata.sqlite.tarvo-new' is not a sound database: "
                       "SQLite's check of it finds \"malformed database schema"))
      << ConvertToUtf8(refused.GetText());
  EXPECT_EQ(Live("metadata.sqlite"), Db("old metadata"));
}

// A database carrying page checksums whose text cell changed by one letter (a mirror changed in
// the scratch space and copied faithfully, or a live entry the disk changed) is structurally sound
// but no longer what was written: the writer refuses it as a shadow, naming the page; the same
// database unchanged passes.
TEST_F(WritingPlaceTest, AValueChangedInAChecksummedDatabaseIsDamage) {
  const std::string sound = session_testing::ChecksummedSqliteBytes("the account cPanel user", 6);
  std::string changed = sound;
  changed[changed.find("account cPanel")] = 'A';
  WriteFileBytes(host_.PathOf("metadata.sqlite"), Db("old metadata"));
  {
    auto writer = Writer();
    Replace(*writer, u"metadata.sqlite", changed);
    const Common::Error refused = ExpectThrown([&] { writer->Commit({}, true); });
    EXPECT_EQ(refused.GetCode(), AppBackup::kArchiveSwitchDamagedErrorCode);
    EXPECT_TRUE(Mentions(refused.GetText(),
                         "'metadata.sqlite.tarvo-new' is not a sound database: its page "))
        << ConvertToUtf8(refused.GetText());
    EXPECT_EQ(Live("metadata.sqlite"), Db("old metadata"));
  }
  {
    auto writer = Writer();
    Replace(*writer, u"metadata.sqlite", sound);
    writer->Commit({}, true);
  }
  EXPECT_TRUE(Live("metadata.sqlite") == sound);
  // A live one is left to the checks of its pages where they are read (plugin/sqlite): the place's
  // judge reads no more than its header.
  WriteFileBytes(host_.PathOf("metadata.sqlite"), changed);
  EXPECT_TRUE(Read(*Writer(), u"metadata.sqlite") == changed);
}

// The archive lists its databases as each switch ends: one removed or emptied since is damage
// that every reader and writer names, never an archive that holds fewer backups. An archive written
// before has no list: it is read as it was, and its next save lists what it holds.
TEST_F(WritingPlaceTest, ADatabaseTheArchiveListsIsMissedWhenRemovedOrEmptied) {
  const struct {
    const char* label;
    const char* entry;
    bool removed;
  } cases[] = {
      {"a rank database removed", "bunch_1_rank_2_meta.sqlite", true},
      {"a rank database emptied", "bunch_1_rank_2_meta.sqlite", false},
      {"the writer database emptied", "metadata.sqlite", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* name : {"metadata.sqlite", "bunch_1_rank_1_meta.sqlite",
                             "bunch_1_rank_2_meta.sqlite", "tarvo-databases.list"}) {
      std::filesystem::remove(host_.PathOf(name));
    }
    // Written before: no list. Its rank databases are found as they are.
    WriteFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite"), Db("rank 1"));
    WriteFileBytes(host_.PathOf("bunch_1_rank_2_meta.sqlite"), Db("rank 2"));
    {
      auto writer = Writer();
      Replace(*writer, u"metadata.sqlite", Db("metadata"));
      writer->Commit({}, true);
    }
    if (c.removed) {
      std::filesystem::remove(host_.PathOf(c.entry));
    } else {
      WriteFileBytes(host_.PathOf(c.entry), "");
    }
    const std::string words = std::string("The database file '") + c.entry +
                              "' of the archive is " + (c.removed ? "missing" : "empty") +
                              ": the archive lists it among its databases";
    for (const bool writing : {true, false}) {
      SCOPED_TRACE(writing ? "a save" : "a read");
      const Common::Error refused = ExpectThrown([&] { writing ? Writer() : Reader(); });
      EXPECT_EQ(refused.GetCode(), AppBackup::kArchiveDatabaseLostErrorCode);
      EXPECT_TRUE(Mentions(refused.GetText(), words)) << ConvertToUtf8(refused.GetText());
    }
  }
}

// A shadow changed after the commit read it back (before the record, after it, just before its
// copy; by a byte, cut, or swapped for another sound database): the live entries get what was
// checked, never what the shadow holds by then, so the save stands and every backup reads right.
// A switch found by the next writer is copied from what its check read the same way.
TEST_F(WritingPlaceTest, AShadowChangedAfterItsCheckReachesNoLiveEntry) {
  const std::string old_meta = Db("old metadata", 6);
  const std::string new_meta = Db("new metadata", 6);
  const std::string new_rank = Db("new rank", 4);
  const struct {
    const char* label;
    std::function<std::string(std::string)> damage;
  } damages[] = {
      {"one byte",
       [](std::string bytes) {
         bytes[bytes.size() / 2 + 7] ^= 0x20;
         return bytes;
       }},
      {"cut", [](std::string bytes) { return bytes.substr(0, bytes.size() / 2); }},
      {"another database", [](std::string) { return Db("swapped in", 6); }},
  };
  const struct {
    const char* label;
    const char* entry;
    bool after;
  } moments[] = {
      {"before the record", "tarvo-switch.record", false},
      {"after the record", "tarvo-switch.record", true},
      {"just before the copy", "metadata.sqlite", false},
  };
  for (const auto& moment : moments) {
    for (const auto& damage : damages) {
      SCOPED_TRACE(std::string(moment.label) + ", " + damage.label);
      WriteFileBytes(host_.PathOf("metadata.sqlite"), old_meta);
      auto writer = Writer();
      Replace(*writer, u"metadata.sqlite", new_meta);
      Replace(*writer, u"bunch_1_rank_1_meta.sqlite", new_rank);
      host_.HookFirstWrite(
          moment.entry,
          [&] {
            for (const char* shadow :
                 {"metadata.sqlite.tarvo-new", "bunch_1_rank_1_meta.sqlite.tarvo-new"}) {
              WriteFileBytes(host_.PathOf(shadow), damage.damage(Live(shadow)));
            }
          },
          moment.after);
      EXPECT_NO_THROW(writer->Commit({}, true));
      writer.reset();
      EXPECT_TRUE(Live("metadata.sqlite") == new_meta);
      EXPECT_TRUE(Live("bunch_1_rank_1_meta.sqlite") == new_rank);
      EXPECT_EQ(Live("tarvo-switch.record"), "");
      EXPECT_TRUE(Read(*Reader(), u"metadata.sqlite") == new_meta);
      auto next = Writer();
      Replace(*next, u"metadata.sqlite", Db("next"));
      EXPECT_NO_THROW(next->Commit({}, true)) << "the next save is let in";
      // A fresh archive for the next case: the list would hold the removed database lost.
      std::filesystem::remove(host_.PathOf("bunch_1_rank_1_meta.sqlite"));
      std::filesystem::remove(host_.PathOf("tarvo-databases.list"));
    }
  }
  // Found by the next writer: the record and its shadows as a save that stopped after the record
  // left them; the shadow is changed just before its copy.
  WriteFileBytes(host_.PathOf("metadata.sqlite"), old_meta);
  WriteFileBytes(host_.PathOf("metadata.sqlite.tarvo-new"), new_meta);
  session_testing::WriteSwitchRecord(host_.directory(), {{"metadata.sqlite", new_meta.size()}});
  host_.HookFirstWrite("metadata.sqlite", [&] {
    WriteFileBytes(host_.PathOf("metadata.sqlite.tarvo-new"), Db("swapped in", 6));
  });
  EXPECT_NO_THROW(Writer());
  EXPECT_TRUE(Live("metadata.sqlite") == new_meta);
  EXPECT_EQ(Live("tarvo-switch.record"), "");
}

// A shadow opened before the writer lost the archive takes no more writes: the writer let in
// since may be writing the same shadow.
TEST_F(WritingPlaceTest, AShadowOfAWriterThatLostTheArchiveTakesNoWrite) {
  host_.RangeLocksOnly(true);  // else the second writer would not come in
  auto first = Writer();
  std::unique_ptr<rio_file> shadow =
      first->OpenForWrite(u"metadata.sqlite", 1 | AppBackup::kPlaceOpenReplace);
  std::remove(host_.PathOf("tarvo-writer.lock").c_str());
  auto second = Writer();
  Replace(*second, u"metadata.sqlite", Db("second"));
  std::uint32_t done = 0;
  shadow->Write("first", 5, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(ChainCodes(TakeFileObjectError(*shadow)),
            std::vector<std::uint32_t>{AppBackup::kWriterLockLostErrorCode});
  second->Commit({}, true);
  EXPECT_EQ(Live("metadata.sqlite"), Db("second"));
}

// Names in a record come from the archive and need not be UTF-8: such a record is damage like any
// other, the error naming the entry as far as it decodes.
TEST_F(WritingPlaceTest, ARecordNamingAnEntryNotInUtf8IsRefusedNamingIt) {
  WriteFileBytes(host_.PathOf("metadata.sqlite"), "old metadata");
  WriteFileBytes(host_.PathOf("tarvo-switch.record"),
                 AppBackup::Detail::EncodeSwitchRecord({{"\xff\xfemetadata.sqlite", 0}}));
  skrivo::TakeTraceRecords();
  const Common::Error refused = ExpectThrown([&] { Writer(); });
  EXPECT_EQ(refused.GetCode(), AppBackup::kArchiveSwitchDamagedErrorCode);
  EXPECT_NE(refused.GetText().find(u"'\uFFFD\uFFFDmetadata.sqlite'"), std::u16string::npos);
  auto reader = Reader();
  const auto warnings = TracedWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].first, AppBackup::kArchiveSwitchDamagedErrorCode);
  EXPECT_EQ(Read(*reader, u"metadata.sqlite"), "old metadata");
}

// Only a lock another open holds means another writer: a host out of locks says so, naming the
// lock entry, and is not taken for a second backup.
TEST_F(WritingPlaceTest, ALockFailingForAnotherReasonIsNoOtherWriter) {
  host_.FailLocks(ENOLCK);
  const Common::Error refused = ExpectThrown([&] { Writer(); });
  EXPECT_EQ(ChainCodes(refused),
            (std::vector<std::uint32_t>{kInvalidFileError, kFileInvalidUsage}));
  const std::string first_line = ConvertToUtf8(refused.GetText());
  EXPECT_NE(first_line.find("Archive entry 'tarvo-writer.lock': Cannot lock the entry "
                            "'tarvo-writer.lock': No locks available."),
            std::string::npos)
      << first_line;
  host_.FailLocks(0);
  EXPECT_NO_THROW(Writer());
}

// A record whose check fails once it is whole is no record either, but the backup it committed is
// gone: both sides warn. A cut one is a save that did not commit, which needs no word.
TEST_F(WritingPlaceTest, AWholeRecordFailingItsCheckIsWarnedOf) {
  WriteFileBytes(host_.PathOf("metadata.sqlite"), "old metadata");
  WriteFileBytes(host_.PathOf("metadata.sqlite.tarvo-new"), "new metadata");
  const std::string record = AppBackup::Detail::EncodeSwitchRecord({{"metadata.sqlite", 12}});
  std::string damaged = record;
  damaged.back() ^= 0x01;
  const struct {
    const char* label;
    std::string bytes;
    bool warned;
  } cases[] = {
      {"damaged", damaged, true},
      {"garbage", std::string(40, 'x'), true},
      {"cut", record.substr(0, record.size() - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    skrivo::TakeTraceRecords();
    WriteFileBytes(host_.PathOf("tarvo-switch.record"), c.bytes);
    EXPECT_EQ(Read(*Reader(), u"metadata.sqlite"), "old metadata");
    const auto warnings = TracedWarnings();
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned && !warnings.empty()) {
      EXPECT_EQ(warnings[0].first, AppBackup::kArchiveSwitchDamagedErrorCode);
      EXPECT_TRUE(Mentions(warnings[0].second, "'tarvo-switch.record'"));
    }
    auto writer = Writer();
    EXPECT_EQ(TracedWarnings().size(), c.warned ? 1u : 0u);
    EXPECT_EQ(Live("metadata.sqlite"), "old metadata");
  }
}

// A writer never commits what the next one would refuse: an empty database over a full one.
TEST_F(WritingPlaceTest, ACommitThatWouldEmptyADatabaseFails) {
  WriteFileBytes(host_.PathOf("metadata.sqlite"), "old metadata");
  auto writer = Writer();
  Replace(*writer, u"metadata.sqlite", "");
  Replace(*writer, u"bunch_1_rank_1_meta.sqlite", "");
  EXPECT_EQ(ExpectThrown([&] { writer->Commit({}, true); }).GetCode(),
            AppBackup::kArchiveSwitchDamagedErrorCode);
  EXPECT_EQ(Live("metadata.sqlite"), "old metadata");
  EXPECT_EQ(Live("tarvo-switch.record"), "");
  EXPECT_THROW(writer->OpenForWrite(u"notes.txt", AppBackup::kPlaceOpenReplace), Common::Error)
      << "only the databases are switched";
}

// The lock entry removed (taken for stale) or emptied while a writer holds it: the writer fails
// before it commits, whether or not a second one came in meanwhile.
TEST_F(WritingPlaceTest, AWriterWhoseLockEntryWasTakenFailsBeforeItsCommit) {
  host_.RangeLocksOnly(true);  // else the second writer would not come in
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "removed" : "emptied");
    WriteFileBytes(host_.PathOf("metadata.sqlite"), Db("old"));
    auto first = Writer();
    Replace(*first, u"metadata.sqlite", Db("first"));
    if (removed) {
      std::remove(host_.PathOf("tarvo-writer.lock").c_str());
      auto second = Writer();
      Replace(*second, u"metadata.sqlite", Db("second"));
      second->Commit({}, true);
    } else {
      WriteFileBytes(host_.PathOf("tarvo-writer.lock"), "");
      EXPECT_THROW(Writer(), Common::Error) << "the first still holds the entry";
    }
    const std::string live = removed ? Db("second") : Db("old");
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { first->OpenForWrite(u"bunch_1_rank_1_meta.sqlite", 9); },
             [&] { first->OpenForReadWrite(u"bunch_1_rank_1_blob", 0); },
             [&] { first->Commit({}, true); }}) {
      const Common::Error lost = ExpectThrown(call);
      EXPECT_EQ(lost.GetCode(), AppBackup::kWriterLockLostErrorCode);
      EXPECT_TRUE(Mentions(lost.GetText(), "'tarvo-writer.lock'"));
    }
    EXPECT_EQ(Live("metadata.sqlite"), live);
    EXPECT_EQ(Live("tarvo-switch.record"), "");
    first.reset();
    EXPECT_NO_THROW(Writer());
  }
}

// Where the host holds the archive for the writer beside the lock entry's range (the directory
// archive's lock of its directory), removing the entry lets no second writer in while the first
// lasts. The first cannot tell its entry from the one the archive names now, and saves nothing.
TEST_F(WritingPlaceTest, ARemovedLockEntryLetsNoSecondWriterInWhereTheHostHoldsTheArchive) {
  WriteFileBytes(host_.PathOf("metadata.sqlite"), "old");
  auto first = Writer();
  Replace(*first, u"metadata.sqlite", "first");
  std::remove(host_.PathOf("tarvo-writer.lock").c_str());
  const Common::Error refused = ExpectThrown([&] { Writer(); });
  EXPECT_EQ(ChainCodes(refused),
            (std::vector<std::uint32_t>{AppBackup::kArchiveInUseErrorCode, kFileLockFailed}));
  EXPECT_EQ(ExpectThrown([&] { first->Commit({}, true); }).GetCode(),
            AppBackup::kWriterLockLostErrorCode);
  first.reset();
  EXPECT_EQ(Live("metadata.sqlite"), "old");
  EXPECT_NO_THROW(Writer()) << "the archive is free once the first is gone";
}

// The lock entry removed while a save copies its switch, alone or with a second writer let in then
// (under a host whose lock the removal ends): the record was whole and held, so the backup is saved
// and says so in a warning. The save writes nothing more; a writer let in finishes the switch
// before anything else, as the next one does otherwise, and readers read the backup meanwhile.
TEST_F(WritingPlaceTest, ALockLostDuringTheOwnSwitchLosesNoBackupReportedSaved) {
  for (const bool let_in : {false, true}) {
    SCOPED_TRACE(let_in ? "a second writer let in" : "the lock entry removed");
    host_.RangeLocksOnly(let_in);
    WriteFileBytes(host_.PathOf("metadata.sqlite"), Db("old metadata"));
    WriteFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite"), Db("old rank"));
    auto first = Writer();
    Replace(*first, u"bunch_1_rank_1_meta.sqlite", Db("first rank"));
    Replace(*first, u"metadata.sqlite", Db("first metadata"));
    std::unique_ptr<AppBackup::ArchivePlace> second;
    // After the first write of the copy, the rank database's: its size is not set yet.
    host_.HookFirstWrite(
        "bunch_1_rank_1_meta.sqlite",
        [&] {
          std::remove(host_.PathOf("tarvo-writer.lock").c_str());
          if (let_in) second = Writer();
        },
        true);
    skrivo::TakeTraceRecords();
    EXPECT_NO_THROW(first->Commit({}, true));
    const auto warnings = TracedWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].first, AppBackup::kWriterLockLostErrorCode);
    EXPECT_TRUE(Mentions(warnings[0].second, "This backup is saved all the same"));
    EXPECT_EQ(Live("tarvo-switch.record").empty(), let_in) << "finished by the writer let in";
    EXPECT_TRUE(Read(*Reader(), u"metadata.sqlite") == Db("first metadata"));
    EXPECT_TRUE(Read(*Reader(), u"bunch_1_rank_1_meta.sqlite") == Db("first rank"));
    first.reset();
    if (!let_in) second = Writer();
    EXPECT_EQ(Live("tarvo-switch.record"), "");
    EXPECT_TRUE(Live("metadata.sqlite") == Db("first metadata"));
    EXPECT_TRUE(Live("bunch_1_rank_1_meta.sqlite") == Db("first rank"));
    Replace(*second, u"metadata.sqlite", Db("second metadata"));
    second->Commit({}, true);
    EXPECT_TRUE(Live("metadata.sqlite") == Db("second metadata"));
    EXPECT_TRUE(Live("bunch_1_rank_1_meta.sqlite") == Db("first rank"));
  }
}

// A host whose lock entry is removed right after its first open, as by someone clearing it for
// stale between a writer's open and its lock.
class LockEntryRemovedOnceHost : public AppBackup::HostArchive {
 public:
  explicit LockEntryRemovedOnceHost(DirectoryHostArchive& host) : host_(host) {}
  rio_file* OpenNamedEntry(const std::string& name, std::int32_t mode) override {
    rio_file* file = host_.OpenNamedEntry(name, mode);
    if (name == "tarvo-writer.lock" && mode == AppBackup::kHostEntryReadWrite && !removed_) {
      removed_ = true;
      std::remove(host_.PathOf(name).c_str());
    }
    return file;
  }

 private:
  DirectoryHostArchive& host_;
  bool removed_ = false;
};

TEST_F(WritingPlaceTest, ALockEntryReplacedBeforeItWasLockedIsTakenAgain) {
  LockEntryRemovedOnceHost host(host_);
  auto writer = AppBackup::CreateWritingArchivePlaceOverArchive(&host, u"host://archive");
  EXPECT_EQ(ExpectThrown([&] { Writer(); }).GetCode(), AppBackup::kArchiveInUseErrorCode)
      << "the entry the archive names is the one held";
  Replace(*writer, u"metadata.sqlite", Db("new"));
  writer->Commit({}, true);
  EXPECT_EQ(Live("metadata.sqlite"), Db("new"));
}

// No name leads a directory archive out of its directory.

// A reader reads the databases as the archive held them when it opened, whatever a save switches
// meanwhile: the first it opens brings copies of them all, checked against the archive's marks.
TEST_F(WritingPlaceTest, AReaderReadsTheStateItOpenedWholeAcrossASave) {
  const auto save = [&](AppBackup::ArchivePlace& writer) {
    Replace(writer, u"metadata.sqlite", Db("new metadata"));
    Replace(writer, u"bunch_1_rank_2_meta.sqlite", Db("new rank 2"));
    Replace(writer, u"bunch_2_rank_1_meta.sqlite", Db("new bunch 2"));
    writer.Commit({}, true);
    writer.Close();
  };
  const struct {
    const char* label;
    bool held;      // a writer held the archive before the reader opened
    bool recorded;  // the reader found that writer's committed record
    const char* opened;
  } cases[] = {
      {"a save after the reader opened", false, false, "old metadata"},
      {"a save that held the archive before the reader opened", true, false, "old metadata"},
      {"a save whose record the reader found", true, true, "committed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFileBytes(host_.PathOf("metadata.sqlite"), Db("old metadata"));
    WriteFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite"), Db("old rank 1"));
    WriteFileBytes(host_.PathOf("bunch_1_rank_2_meta.sqlite"), Db("old rank 2"));
    WriteFileBytes(host_.PathOf("bunch_2_rank_1_meta.sqlite"), Db("old bunch 2"));
    std::unique_ptr<AppBackup::ArchivePlace> writer;
    if (c.held) writer = Writer();
    if (c.recorded) {
      Replace(*writer, u"metadata.sqlite", Db("committed"));
      session_testing::WriteSwitchRecord(host_.directory(),
                                         {{"metadata.sqlite", Db("committed").size()}});
    }
    auto reader = Reader();
    std::unique_ptr<ri_file> metadata = reader->OpenForRead(u"metadata.sqlite", 0);
    if (c.recorded) writer.reset();  // the next save finishes that switch, then writes its own
    save(writer != nullptr ? *writer : *Writer());
    writer.reset();
    EXPECT_EQ(Live("metadata.sqlite"), Db("new metadata"));
    EXPECT_EQ(ReadAll(*metadata, 1 << 20), Db(c.opened));
    metadata.reset();
    EXPECT_EQ(Read(*reader, u"metadata.sqlite"), Db(c.opened)) << "opened again";
    EXPECT_EQ(Read(*reader, u"bunch_1_rank_2_meta.sqlite"), Db("old rank 2"));
    EXPECT_EQ(Read(*reader, u"bunch_2_rank_1_meta.sqlite"), Db("old bunch 2"));
    EXPECT_EQ(Read(*reader, u"bunch_1_rank_1_meta.sqlite"), Db("old rank 1"));
    EXPECT_NO_THROW(reader->Close());
  }
}

// A reading place that writes a database (the sessions of the tests do) reads what it wrote, not
// its copy of the state it opened on.
TEST_F(WritingPlaceTest, AReadingPlaceThatWritesReadsWhatItWrote) {
  WriteFileBytes(host_.PathOf("metadata.sqlite"), Db("old metadata"));
  WriteFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite"), Db("old rank 1"));
  auto reader = Reader();
  EXPECT_EQ(Read(*reader, u"metadata.sqlite"), Db("old metadata"));
  WriteAll(*reader->OpenForWrite(u"bunch_1_rank_1_meta.sqlite", 1), Db("written"));
  EXPECT_EQ(Read(*reader, u"bunch_1_rank_1_meta.sqlite"), Db("written"));
  EXPECT_EQ(Read(*reader, u"metadata.sqlite"), Db("old metadata"));
  EXPECT_NO_THROW(reader->Close());
}

// What a reader cannot read whole after a save: a database it had not copied (one past a bunch
// the archive lacks) once it has read another, or an entry read in place that a save may change
// (neither a database nor a blob file, or a database not whole by its header).
// The read fails in words that say a save finished and to read again. A reader that has read
// nothing yet takes the archive as it is now, once.
TEST_F(WritingPlaceTest, AReaderThatCannotReadWholeIsToldASaveFinished) {
  const auto save = [&] {
    auto writer = Writer();
    Replace(*writer, u"metadata.sqlite", Db("new metadata"));
    Replace(*writer, u"bunch_1_rank_1_meta.sqlite", Db("new rank"));
    Replace(*writer, u"bunch_3_rank_1_meta.sqlite", Db("new bunch 3"));
    writer->Commit({}, true);
  };
  const auto expect_changed = [](const Common::Error& changed) {
    EXPECT_EQ(changed.GetCode(), AppBackup::kArchiveChangedWhileReadErrorCode);
    EXPECT_TRUE(Mentions(changed.GetText(), "a backup was saved into it meanwhile"));
    EXPECT_TRUE(Mentions(changed.GetText(), "Read it again."));
  };
  WriteFileBytes(host_.PathOf("metadata.sqlite"), Db("old metadata"));
  WriteFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite"), Db("old rank"));
  WriteFileBytes(host_.PathOf("bunch_3_rank_1_meta.sqlite"), Db("old bunch 3"));
  WriteFileBytes(host_.PathOf("notes"), "old notes");
  {
    auto reader = Reader();
    EXPECT_EQ(Read(*reader, u"metadata.sqlite"), Db("old metadata"));
    save();
    EXPECT_EQ(Read(*reader, u"bunch_1_rank_1_meta.sqlite"), Db("old rank"));
    expect_changed(ExpectThrown([&] { Read(*reader, u"bunch_3_rank_1_meta.sqlite"); }));
    expect_changed(ExpectThrown([&] { reader->Close(); }));
  }
  {
    auto reader = Reader();
    save();
    EXPECT_EQ(Read(*reader, u"metadata.sqlite"), Db("new metadata")) << "read nothing yet";
    EXPECT_EQ(Read(*reader, u"bunch_1_rank_1_meta.sqlite"), Db("new rank"));
    EXPECT_NO_THROW(reader->Close());
  }
  {
    auto reader = Reader();
    EXPECT_EQ(Read(*reader, u"notes"), "old notes");
    save();
    expect_changed(ExpectThrown([&] { reader->Close(); }));
  }
  {
    // Longer than its header says: not copied, so that SQLite meets it as it is.
    const std::string damaged = Db("rank 2") + "a tail";
    WriteFileBytes(host_.PathOf("bunch_1_rank_2_meta.sqlite"), damaged);
    auto reader = Reader();
    EXPECT_EQ(Read(*reader, u"metadata.sqlite"), Db("new metadata"));
    EXPECT_EQ(Read(*reader, u"bunch_1_rank_2_meta.sqlite"), damaged);
    save();
    expect_changed(ExpectThrown([&] { reader->Close(); }));
    std::remove(host_.PathOf("bunch_1_rank_2_meta.sqlite").c_str());
  }
  {
    auto reader = Reader();
    EXPECT_EQ(Read(*reader, u"notes"), "old notes");
    EXPECT_NO_THROW(reader->Close()) << "no save";
  }
}

// Runs `save` as a reader opens the writer database, once after each look at the lock entry (the
// reader's marks), as long as `saves` lasts: a save that finishes while the reader copies.
class SavingDuringCopiesHost : public AppBackup::HostArchive {
 public:
  SavingDuringCopiesHost(DirectoryHostArchive& host, std::function<void()> save, int saves)
      : host_(host), save_(std::move(save)), saves_(saves) {}
  rio_file* OpenNamedEntry(const std::string& name, std::int32_t mode) override {
    if (mode == AppBackup::kHostEntryReadOnly && name == "tarvo-writer.lock") armed_ = true;
    if (mode == AppBackup::kHostEntryReadOnly && name == "metadata.sqlite" && armed_ &&
        saves_ > 0) {
      armed_ = false;
      --saves_;
      save_();
    }
    return host_.OpenNamedEntry(name, mode);
  }

 private:
  DirectoryHostArchive& host_;
  std::function<void()> save_;
  int saves_;
  bool armed_ = false;
};

// A save that finishes while a reader that has read nothing takes its copies sends it back to the
// archive as it is then; a second one in a row fails the read, saying a save finished.
TEST_F(WritingPlaceTest, AReaderThatHasReadNothingCopiesAgainOnce) {
  int saved = 0;
  const auto save = [&] {
    auto writer = Writer();
    ++saved;
    Replace(*writer, u"metadata.sqlite", Db("metadata " + std::to_string(saved)));
    Replace(*writer, u"bunch_1_rank_1_meta.sqlite", Db("rank " + std::to_string(saved)));
    writer->Commit({}, true);
  };
  for (const int saves : {1, 2}) {
    SCOPED_TRACE(std::to_string(saves) + " saves during the copies");
    WriteFileBytes(host_.PathOf("metadata.sqlite"), Db("old metadata"));
    WriteFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite"), Db("old rank"));
    saved = 0;
    SavingDuringCopiesHost host(host_, save, saves);
    auto reader = AppBackup::CreateArchivePlaceOverArchive(&host, u"host://archive");
    if (saves == 1) {
      EXPECT_EQ(Read(*reader, u"metadata.sqlite"), Db("metadata 1"));
      EXPECT_EQ(Read(*reader, u"bunch_1_rank_1_meta.sqlite"), Db("rank 1"));
      EXPECT_NO_THROW(reader->Close());
      continue;
    }
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { Read(*reader, u"metadata.sqlite"); }, [&] { reader->Close(); }}) {
      const Common::Error changed = ExpectThrown(read);
      EXPECT_EQ(changed.GetCode(), AppBackup::kArchiveChangedWhileReadErrorCode);
      EXPECT_TRUE(Mentions(changed.GetText(), "a backup was saved into it meanwhile"));
    }
    EXPECT_EQ(saved, 2);
  }
}

// Where the scratch space cannot hold a copy (here: the process may write no file longer than
// 8 KiB), the reader reads the databases in place, with a warning, and its close tells whether a
// save changed them meanwhile.
TEST_F(WritingPlaceTest, AReaderWithoutRoomForCopiesReadsInPlace) {
  WriteFileBytes(host_.PathOf("metadata.sqlite"), Db("old metadata", 4));
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "a save meanwhile" : "no save");
    skrivo::TakeTraceRecords();
    auto reader = Reader();
    std::string read;
    {
      struct rlimit unlimited {};
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
      const auto previous = std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit small = unlimited;
      small.rlim_cur = 8192;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      read = Read(*reader, u"metadata.sqlite");
      setrlimit(RLIMIT_FSIZE, &unlimited);
      std::signal(SIGXFSZ, previous);
    }
    EXPECT_EQ(read, Db("old metadata", 4));
    EXPECT_FALSE(TracedWarnings().empty()) << "the copy that failed is traced";
    if (!saved) {
      EXPECT_NO_THROW(reader->Close());
      continue;
    }
    auto writer = Writer();
    Replace(*writer, u"metadata.sqlite", Db("new metadata", 4));
    writer->Commit({}, true);
    writer.reset();
    const Common::Error changed = ExpectThrown([&] { reader->Close(); });
    EXPECT_EQ(changed.GetCode(), AppBackup::kArchiveChangedWhileReadErrorCode);
    // Reading again alone would meet the same: the scratch space is what to mend.
    EXPECT_TRUE(Mentions(changed.GetText(),
                         "The scratch space could not hold the copies of the "
                         "archive's databases, so they were read in place"))
        << ConvertToUtf8(changed.GetText());
    WriteFileBytes(host_.PathOf("metadata.sqlite"), Db("old metadata", 4));
  }
}

TEST_F(ArchivePlaceOverArchiveTest, TheDirectoryArchiveKeepsToItsDirectory) {
  for (const std::string& name : std::vector<std::string>{"../outside", "sub/entry", "/tmp/entry",
                                                          ".", "..", "", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    for (const std::int32_t mode :
         {AppBackup::kHostEntryReadWrite, AppBackup::kHostEntryReadOnly}) {
      std::unique_ptr<rio_file> file(host_.OpenNamedEntry(name, mode));
      EXPECT_EQ(ChainCodes(TakeFileObjectError(*file)),
                std::vector<std::uint32_t>{kFileAccessDenied});
    }
  }
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(host_.directory()).parent_path() / "outside"));
}

// Through an entry of more than one link a write would reach another file: it opens for reading
// only, and the error names it.
TEST_F(ArchivePlaceOverArchiveTest, TheDirectoryArchiveWritesNoEntryOfMoreThanOneLink) {
  const std::string other = (std::filesystem::path(host_.directory()).parent_path() / "other");
  WriteFileBytes(other, "another archive's bytes");
  ASSERT_EQ(link(other.c_str(), host_.PathOf("entry").c_str()), 0);
  const Common::Error refused =
      ExpectThrown([&] { delete host_.OpenNamedEntry("entry", AppBackup::kHostEntryReadWrite); });
  EXPECT_EQ(ChainCodes(refused), (std::vector<std::uint32_t>{kFileOpenError, kFileAccessDenied}));
  EXPECT_TRUE(Mentions(refused.GetText(), "'entry': it has more than one link"));
  std::unique_ptr<rio_file> read(host_.OpenNamedEntry("entry", AppBackup::kHostEntryReadOnly));
  EXPECT_EQ(ReadAll(*read), "another archive's bytes");
  EXPECT_EQ(ReadFileBytes(other), "another archive's bytes");
}

}  // namespace
