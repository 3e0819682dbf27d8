#include "plugin/addon/snapshot_base.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/addon/testing/recording_session.h"
#include "plugin/client/archive_session.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/items/session_info.h"
#include "plugin/places/testing/directory_host_archive.h"
#include "plugin/session/archive_session_factory.h"

namespace AppBackup {
namespace {

using testing::RecordingSession;
using testing::WriteJournal;

constexpr std::int64_t kBackupTime = 1700000000;
constexpr uint64_t kTestSite = 0x11;

// Opens recording sessions and keeps what each was opened with.
struct SessionRecorder {
  std::shared_ptr<WriteJournal> journal = std::make_shared<WriteJournal>();
  std::vector<ArchiveSessionRequest> requests;
  Common::Error fail_create_item_writer;

  SnapshotServices Services() {
    return SnapshotServices{[this](ArchiveSessionRequest& request) {
                              requests.push_back(request);
                              auto session = std::make_shared<RecordingSession>(journal);
                              session->fail_create_item_writer = fail_create_item_writer;
                              return session;
                            },
                            [] { return kBackupTime; }};
  }
};

// Notes the hook calls the base makes through the object.
class HookedSnapshot : public SornBase::SornSnapshotAddon {
 public:
  using SornSnapshotAddon::SornSnapshotAddon;
  void FillApplicationProperties(std::shared_ptr<ItemWriter>& session_item) override {
    ++fill_calls;
    SornSnapshotAddon::FillApplicationProperties(session_item);
  }
  int fill_calls = 0;
};

std::vector<std::u16string> TraceTexts() {
  std::vector<std::u16string> texts;
  for (const skrivo::TraceRecord& record : skrivo::TakeTraceRecords()) {
    EXPECT_EQ(record.kind, skrivo::TraceKind::kText);
    EXPECT_EQ(record.line_tag, nullptr);
    EXPECT_EQ(record.level, 2);
    EXPECT_EQ(record.facility, 0u);
    EXPECT_EQ(record.number, 0u);
    texts.push_back(record.text);
  }
  return texts;
}

constexpr char kSessionJournal[] =
    "root SqliteRanked\n"
    "create Session rank=0 type=0x80000001 time=1700000000\n"
    "props Session @0 ArchiveSessionInfo=bytes[57]\n"
    "props Session @0 BackupId=guid\n"
    "close Session\n"
    "close root\n"
    "close session\n";

// A save mirrors its databases in a temporary directory: each test gets its own, so that the
// tests need no writable /var/lib and run as any user.
class SnapshotBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skrivo::TakeTraceRecords();
    setenv("APP_TEMP_DIR", scratch_.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("APP_TEMP_DIR"); }

 private:
  file_testing::TempDir scratch_;
};

TEST_F(SnapshotBaseTest, SaveWritesTheSessionItemThenClosesItemRootAndSession) {
  SessionRecorder recorder;
  HookedSnapshot snapshot(recorder.Services());
  snapshot.SaveLogicalStructure(nullptr, nullptr);

  EXPECT_EQ(recorder.journal->Text(), kSessionJournal);
  EXPECT_EQ(snapshot.fill_calls, 1);
  EXPECT_EQ(TraceTexts(), (std::vector<std::u16string>{u"Start saving logical structure",
                                                       u"Finish saving logical structure"}));

  // The stored record reads back as the current archive version without a GUID.
  const PropertyMap properties = recorder.journal->PropertiesOf("Session");
  ArchiveSessionInfo info;
  ParseSessionInfo(std::get<PropertyBytes>(properties.at("ArchiveSessionInfo")), info);
  EXPECT_EQ(info.ArchiveVersion, 8u);
  EXPECT_FALSE(info.Guid.HasValue());
  EXPECT_EQ(properties.at("BackupId").index(), kGuidKind);
}

TEST_F(SnapshotBaseTest, FailingItemWriterEndsTheSaveBeforeAnyItemOrClose) {
  SessionRecorder recorder;
  recorder.fail_create_item_writer = InitError(TARVO_ERROR_SITE(kTestSite), 0x15E0006);
  HookedSnapshot snapshot(recorder.Services());
  try {
    snapshot.SaveLogicalStructure(nullptr, nullptr);
    FAIL() << "the item writer's error should pass to the host";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x15E0006u);
  }
  // Neither the backup id nor the hook ran; the session is released unclosed.
  EXPECT_EQ(recorder.journal->Text(), "release session\n");
  EXPECT_EQ(snapshot.fill_calls, 0);
  EXPECT_EQ(TraceTexts(), std::vector<std::u16string>{u"Start saving logical structure"});
}

TEST_F(SnapshotBaseTest, TwoSavesOpenTwoSessionsWithOneBackupTime) {
  SessionRecorder recorder;
  SornBase::SornSnapshotAddon snapshot(recorder.Services());
  snapshot.SaveLogicalStructure(nullptr, nullptr);
  snapshot.SaveLogicalStructure(nullptr, nullptr);

  EXPECT_EQ(recorder.journal->Text(), std::string(kSessionJournal) + kSessionJournal);
  ASSERT_EQ(recorder.requests.size(), 2u);
  EXPECT_NE(recorder.requests[0].archive_id, recorder.requests[1].archive_id);
  ASSERT_EQ(recorder.journal->properties.size(), 4u);
  const auto backup_id = [&](size_t write) {
    return std::get<Common::Guid>(recorder.journal->properties[write].second->at("BackupId"));
  };
  EXPECT_NE(backup_id(1), backup_id(3));
}

// The archive already holds a backup of the clock's second or a later one: the save takes the
// second after the newest, and every item it writes, the subclass's too, carries it.
TEST_F(SnapshotBaseTest, ABackupTimeIsLaterThanEveryStoredOne) {
  struct Case {
    const char* label;
    std::vector<ItemUid> stored;
    std::int64_t time;
  } const cases[] = {
      {"an empty archive", {}, kBackupTime},
      {"earlier backups", {{kSessionItemName, kSessionItemType, kBackupTime - 5}}, kBackupTime},
      {"one of the same second",
       {{kSessionItemName, kSessionItemType, kBackupTime - 5},
        {kSessionItemName, kSessionItemType, kBackupTime}},
       kBackupTime + 1},
      {"a clock set back behind two",
       {{kSessionItemName, kSessionItemType, kBackupTime + 60},
        {kSessionItemName, kSessionItemType, kBackupTime + 7}},
       kBackupTime + 61},
      {"items of other types do not count", {{u"cPanel", 4, kBackupTime + 60}}, kBackupTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto journal = std::make_shared<WriteJournal>();
    std::int64_t seen_by_subclass = 0;
    struct TimedSnapshot : SornBase::SornSnapshotAddon {
      using SornSnapshotAddon::SornSnapshotAddon;
      void FillApplicationProperties(std::shared_ptr<ItemWriter>&) override {
        *seen = GetBackupTime();
      }
      std::int64_t* seen = nullptr;
    } snapshot(SnapshotServices{[&](ArchiveSessionRequest&) {
                                  auto session = std::make_shared<RecordingSession>(journal);
                                  session->stored = c.stored;
                                  return session;
                                },
                                [] { return kBackupTime; }});
    snapshot.seen = &seen_by_subclass;
    snapshot.SaveLogicalStructure(nullptr, nullptr);
    EXPECT_EQ(snapshot.GetBackupTime(), c.time);
    EXPECT_EQ(seen_by_subclass, c.time);
    EXPECT_EQ(journal->lines.at(1),
              "create Session rank=0 type=0x80000001 time=" + std::to_string(c.time));
  }
}

// The times of the session items a directory archive holds, in the order read.
std::vector<std::int64_t> StoredBackupTimes(HostArchive& archive) {
  ArchiveSessionOptions options;
  options.ArchiveVersion = CurrentArchiveVersion;
  options.Options = std::make_shared<PropertyMap>();
  const std::shared_ptr<ArchiveSession> session =
      CreateArchiveSessionFactory(nullptr, &archive, u"check")
          ->CreateSessionOpener(options)
          ->OpenArchiveSession(0);
  std::vector<std::int64_t> times;
  ItemSelection selection;
  selection.Queries.emplace_back();
  for (auto items = session->SelectItems(selection); items->IsValid(); items->MoveNext()) {
    if (items->GetUid().item_type == kSessionItemType) times.push_back(items->GetUid().backup_time);
  }
  session->Close();
  std::sort(times.begin(), times.end());
  return times;
}

// Saves into one archive: two within one second, one object saving twice, then a clock set back
// onto the stored seconds. Each backup keeps a time of its own, so each reads back alone.
TEST_F(SnapshotBaseTest, EachSaveIntoAnArchiveGetsATimeOfItsOwn) {
  file_testing::TempDir directory;
  session_testing::DirectoryHostArchive archive(directory.path());
  const auto at = [](std::int64_t time) {
    SnapshotServices services;
    services.clock = [time] { return time; };
    return services;
  };
  SornBase::SornSnapshotAddon first(at(kBackupTime));
  first.SaveLogicalStructure(&archive, nullptr);
  SornBase::SornSnapshotAddon same_second(at(kBackupTime));
  same_second.SaveLogicalStructure(&archive, nullptr);
  same_second.SaveLogicalStructure(&archive, nullptr);
  SornBase::SornSnapshotAddon set_back(at(kBackupTime - 3600));
  set_back.SaveLogicalStructure(&archive, nullptr);
  SornBase::SornSnapshotAddon later(at(kBackupTime + 60));
  later.SaveLogicalStructure(&archive, nullptr);

  EXPECT_EQ(StoredBackupTimes(archive),
            (std::vector<std::int64_t>{kBackupTime, kBackupTime + 1, kBackupTime + 2,
                                       kBackupTime + 3, kBackupTime + 60}));
  EXPECT_EQ(set_back.GetBackupTime(), kBackupTime + 3);
}

TEST_F(SnapshotBaseTest, ParametersAndHostStateAreKeptButChangeNothing) {
  SessionRecorder recorder;
  SornBase::SornSnapshotAddon snapshot(recorder.Services());
  snapshot.SetParameter("mode");
  snapshot.SetParameter("mode");
  snapshot.SetParameter("other");
  snapshot.SetParameter(nullptr);  // the host's argument is not trusted to be a text
  snapshot.SetHostState(AppAware::HostState{{1, 2, 3, 4}});
  EXPECT_EQ(snapshot.GetParameterNames(), (std::set<std::string>{"mode", "other"}));
  snapshot.SaveLogicalStructure(nullptr, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(recorder.journal->Text(), kSessionJournal);
}

TEST_F(SnapshotBaseTest, SessionIsOpenedOverTheHostArchiveWithTheSnapshotOptions) {
  SessionRecorder recorder;
  SornBase::SornSnapshotAddon snapshot(recorder.Services());
  auto* const archive = reinterpret_cast<HostArchive*>(0x5000);
  snapshot.CreateArchiveSession(archive, reinterpret_cast<void*>(0x6000));
  ASSERT_EQ(recorder.requests.size(), 1u);
  ArchiveSessionRequest& request = recorder.requests[0];

  EXPECT_EQ(request.archive, archive);
  // A GUID as upper-case hexadecimal groups without braces.
  ASSERT_EQ(request.archive_id.size(), 36u);
  for (size_t i = 0; i < request.archive_id.size(); ++i) {
    const char16_t c = request.archive_id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, u'-');
    } else {
      EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << i;
    }
  }
  // Every call of the generator hands out the same fake context.
  ASSERT_NE(request.context, nullptr);
  std::shared_ptr<GenericExecutionContext> first, second;
  request.context->GetValue(first);
  request.context->GetValue(second);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(first->GetCanceller()->IsCancelled());

  const ArchiveSessionOptions& options = request.options;
  EXPECT_EQ(options.ArchiveVersion, 8u);
  EXPECT_EQ(options.ClientArchiveVersion, 8u);
  EXPECT_TRUE(options.DataCopyDisabled);
  EXPECT_FALSE(options.DataCopyRequested);
  ASSERT_NE(options.Options, nullptr);
  EXPECT_TRUE(options.Options->empty());
  EXPECT_FALSE(options.Password.HasValue());
  EXPECT_FALSE(options.StorageAccess.HasValue());
  EXPECT_FALSE(options.ReaderOptions.HasValue());
  EXPECT_FALSE(options.WriterOptions.HasValue());
}

TEST_F(SnapshotBaseTest, WithoutHostArchiveTheSaveFailsClearly) {
  SornBase::SornSnapshotAddon snapshot;
  try {
    snapshot.SaveLogicalStructure(nullptr, nullptr);
    FAIL() << "no session can be opened";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kExpressionErrorCode);
    const ErrorRecord* record = error.GetRecord();
    EXPECT_STREQ(record->operations->GetAnsiParameter(record, "Expression"),
                 "request.archive != nullptr");
  }
  EXPECT_EQ(TraceTexts(), std::vector<std::u16string>{u"Start saving logical structure"});
}

// Writes reach the archive in batches: an entry that cannot be written fails the save when the
// session closes, with the entry's error as the cause, and the save is not reported finished. The
// first line, all a host may show, names the entry and the cause.
TEST_F(SnapshotBaseTest, AnUnwritableArchiveEntryFailsTheSave) {
  struct Case {
    const char* label;
    const char* entry;  // the entry that fails; null: the disk is full
    std::vector<uint32_t> codes;
    const char* text;
  } const cases[] = {
      {"writer database",
       "metadata.sqlite",
       {0x15d0130, 0x40005},
       "Archive entry 'metadata.sqlite': error 0x40005. An invalid file has been detected."},
      {"rank database",
       "bunch_1_rank_1_meta.sqlite",
       {0x15d0130, 0x40005},
       "Archive entry 'bunch_1_rank_1_meta.sqlite': error 0x40005. An invalid file has been "
       "detected."},
      {"full disk",
       nullptr,
       {0x15d0012, 0x40004},
       "Failed to perform the file operation. Archive entry 'bunch_1_rank_1_meta.sqlite': The disk "
       "is full."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    file_testing::TempDir directory;
    session_testing::DirectoryHostArchive archive(directory.path());
    if (c.entry != nullptr) {
      archive.FailEntry(c.entry, 0x40005);
    } else {
      archive.FillDiskAfter(1000);
    }
    SornBase::SornSnapshotAddon snapshot;
    skrivo::TakeTraceRecords();
    try {
      snapshot.SaveLogicalStructure(&archive, nullptr);
      FAIL() << "saved into an archive that fails";
    } catch (const Common::Error& error) {
      std::vector<uint32_t> codes;
      for (const ErrorRecord* r = error.GetRecord(); r != nullptr; r = r->cause) {
        codes.push_back(r->code);
      }
      EXPECT_EQ(codes, c.codes);
      EXPECT_EQ(ConvertToUtf8(error.GetText()), c.text);
    }
    // The session traces its own failures at debug level; the save's lines are at level 2.
    std::vector<std::u16string> lines;
    for (const skrivo::TraceRecord& record : skrivo::TakeTraceRecords()) {
      if (record.level == 2) lines.push_back(record.text);
    }
    EXPECT_EQ(lines, std::vector<std::u16string>{u"Start saving logical structure"});
  }
}

// An archive entry the host refuses to open, a link to another file: the save fails before it
// writes, and its first line names the entry and the host's reason before the code's own words.
TEST_F(SnapshotBaseTest, AnEntryTheHostRefusesIsNamedFirst) {
  const struct {
    const char* label;
    bool symbolic;
    const char* reason;
  } cases[] = {
      {"a symbolic link", true, "it is a symbolic link"},
      {"a hard link", false,
       "it has more than one link (a hard link), and writing it would change the other names' "
       "file too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    file_testing::TempDir directory;
    const std::string outside = directory.path() + "/outside";
    const std::string archive_path = directory.path() + "/archive";
    std::filesystem::create_directory(archive_path);
    file_testing::WriteFileBytes(outside, "another file\n");
    const std::string lock = archive_path + "/tarvo-writer.lock";
    if (c.symbolic) {
      std::filesystem::create_symlink(outside, lock);
    } else {
      std::filesystem::create_hard_link(outside, lock);
    }
    session_testing::DirectoryHostArchive archive(archive_path);
    SornBase::SornSnapshotAddon snapshot;
    try {
      snapshot.SaveLogicalStructure(&archive, nullptr);
      FAIL() << "saved through a link";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0x15d0130u);
      EXPECT_EQ(ConvertToUtf8(error.GetText()),
                std::string("Archive entry 'tarvo-writer.lock': Cannot open the entry "
                            "'tarvo-writer.lock': ") +
                    c.reason + ". An invalid file has been detected.");
    }
    EXPECT_EQ(file_testing::ReadFileBytes(outside), "another file\n");
  }
}

}  // namespace
}  // namespace AppBackup
