#include "plugin/places/archive_place_over_archive.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/places/testing/session_testing.h"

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
    return ReadAll(*place.OpenForRead(name, 0), 8192);
  }
  std::string Live(const std::string& name) { return ReadFileBytes(host_.PathOf(name)); }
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
  WriteFileBytes(host_.PathOf("metadata.sqlite"), "old metadata, longer than the new");
  WriteFileBytes(host_.PathOf("rank.sqlite"), "old rank");
  auto writer = Writer();
  Replace(*writer, u"metadata.sqlite", "new metadata");
  Replace(*writer, u"rank.sqlite", "new rank");
  Replace(*writer, u"fresh.sqlite", "fresh");
  EXPECT_EQ(Read(*writer, u"metadata.sqlite"), "new metadata") << "the writer sees its own";
  EXPECT_TRUE(writer->DoesExist(u"fresh.sqlite"));
  auto reader = Reader();
  EXPECT_EQ(Read(*reader, u"metadata.sqlite"), "old metadata, longer than the new");
  EXPECT_FALSE(reader->DoesExist(u"fresh.sqlite"));
  EXPECT_EQ(Live("rank.sqlite"), "old rank");
  host_.TakeHdchRequests();

  writer->Commit({}, true);
  EXPECT_EQ(Live("metadata.sqlite"), "new metadata");
  EXPECT_EQ(Live("rank.sqlite"), "new rank");
  EXPECT_EQ(Live("fresh.sqlite"), "fresh");
  EXPECT_EQ(Live("rank.sqlite.tarvo-new"), "") << "the shadow's room is given back";
  EXPECT_EQ(Live("tarvo-switch.record"), "");
  std::vector<std::string> tagged;
  for (const auto& request : host_.TakeHdchRequests()) {
    EXPECT_EQ(request.value, 3u);
    tagged.push_back(request.name);
  }
  EXPECT_EQ(tagged, (std::vector<std::string>{"fresh.sqlite", "metadata.sqlite", "rank.sqlite"}))
      << "the live entries get the tag their shadows were sent";
}

TEST_F(WritingPlaceTest, ASessionThatDoesNotCommitLeavesTheEarlierContent) {
  WriteFileBytes(host_.PathOf("metadata.sqlite"), "old");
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
      Replace(*writer, u"metadata.sqlite", "never committed");
      c.end(*writer);
    }
    EXPECT_EQ(Live("metadata.sqlite"), "old");
    EXPECT_EQ(Read(*Reader(), u"metadata.sqlite"), "old");
    auto next = Writer();
    EXPECT_EQ(Read(*next, u"metadata.sqlite"), "old") << "a stale shadow is ignored";
  }
}

// A full disk at every byte of a session: staging fails and nothing changes; once the record is
// whole the switch counts, readers take the shadows and the next writer finishes the copy.
TEST_F(WritingPlaceTest, AFullDiskAtAnyByteCostsNothingCommitted) {
  const std::string old_meta(3000, 'o');
  const std::string new_meta(5000, 'n');
  const std::string old_rank = "old rank";
  const std::string new_rank(700, 'r');
  for (std::uint64_t room = 0;; room += 211) {
    SCOPED_TRACE(room);
    WriteFileBytes(host_.PathOf("metadata.sqlite"), old_meta);
    WriteFileBytes(host_.PathOf("rank.sqlite"), old_rank);
    bool committed = false;
    {
      auto writer = Writer();
      host_.FillDiskAfter(room);
      try {
        std::unique_ptr<rio_file> rank = writer->OpenForWrite(u"rank.sqlite", 9);
        CheckedWrite(TARVO_ERROR_SITE(kSiteConstant), *rank, new_rank.data(), 700);
        std::unique_ptr<rio_file> meta = writer->OpenForWrite(u"metadata.sqlite", 9);
        CheckedWrite(TARVO_ERROR_SITE(kSiteConstant), *meta, new_meta.data(), 5000);
        meta.reset();
        writer->Commit({}, true);
        committed = true;
      } catch (const Common::Error&) {
      }
      host_.FillDiskAfter(UINT64_MAX);
    }
    const bool unfinished = committed && !Live("tarvo-switch.record").empty();
    EXPECT_EQ(Read(*Reader(), u"metadata.sqlite"), committed ? new_meta : old_meta);
    EXPECT_EQ(Read(*Reader(), u"rank.sqlite"), committed ? new_rank : old_rank);
    auto next = Writer();
    EXPECT_EQ(Live("metadata.sqlite"), committed ? new_meta : old_meta);
    EXPECT_EQ(Live("rank.sqlite"), committed ? new_rank : old_rank);
    if (committed && !unfinished) break;  // every byte fitted
  }
}

}  // namespace
