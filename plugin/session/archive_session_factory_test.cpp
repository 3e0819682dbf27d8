#include "plugin/session/archive_session_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/bridge/testing/panel_tree.h"
#include "plugin/bridge/testing/recording_storages.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/protocol/testing/recording_bridge.h"
#include "plugin/storage/archive2/testing/storage_testing.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"
#include "plugin/values/property_value_conversions.h"

namespace {

using AppBackup::ArchiveSessionOptions;
using Lines = std::vector<std::string>;

constexpr std::int64_t kTime = 1700000000;
constexpr int kAccounts = 3;

class ArchiveSessionRoadTest : public session_testing::PlaceTest {
 protected:
  ArchiveSessionRoadTest() { options_.ArchiveVersion = 8; }  // the snapshot addon's defaults

  Lines Sql(const std::string& file, const std::string& sql) {
    return ranked_testing::Sqlite3Lines(host_.PathOf(file), sql);
  }

  ArchiveSessionOptions options_;
};

TEST_F(ArchiveSessionRoadTest, OpenersCopyTheirNameAndOptions) {
  auto factory = AppBackup::CreateArchiveSessionFactory(nullptr, &host_, u"ARCHIVE-GUID");
  options_.Password = std::u16string(u"first");
  auto first = factory->CreateSessionOpener(options_);
  options_.Password = std::u16string(u"changed");
  EXPECT_EQ(first->GetArchivePlaceUri(), u"ARCHIVE-GUID");
  EXPECT_EQ(first->GetArchiveName(), u"ARCHIVE-GUID");
  EXPECT_EQ(first->GetArchiveStreamName(), u"ARCHIVE-GUID");
  EXPECT_EQ(first->GetPlaceAccessInfo().first, u"");
  EXPECT_EQ(first->GetPlaceAccessInfo().second, u"");
  EXPECT_EQ(first->GetSessionOptions().Password.Get(), u"first");

  auto unnamed = AppBackup::CreateArchiveSessionFactory(nullptr, &host_, u"");
  const Common::Error error =
      error_testing::ExpectThrown([&] { unnamed->CreateSessionOpener(options_); });
  EXPECT_EQ(error.GetCode(), 0x15d001fu);
  EXPECT_EQ(AppBackup::testing::ExpressionOf(error),
            "!ArchivePlaceUri.empty() && !ArchiveStreamName.empty()");
}

TEST_F(ArchiveSessionRoadTest, ABackupWrittenInProcessReadsBackFromTheHostArchive) {
  Common::Guid backup_id;
  ASSERT_TRUE(GenerateGuid(backup_id, kRandomGuid));
  auto factory = AppBackup::CreateArchiveSessionFactory(nullptr, &host_, u"ARCHIVE-GUID");
  auto opener = factory->CreateSessionOpener(options_);
  int written = 0;
  {
    std::shared_ptr<AppBackup::ArchiveSession> session = opener->OpenArchiveSession(1);
    auto root = session->CreateItemWriter(u"SqliteRanked", nullptr);
    written = AppBackup::testing::WritePanelTree(*root, kTime, kAccounts, backup_id);
    root->Close();
    session->Close();
  }
  factory.reset();

  // The sqlite3 tool finds the backup in the host's archive entries.
  EXPECT_EQ(Sql("metadata.sqlite", "SELECT name, backupTime FROM items"),
            Lines{"Session|" + std::to_string(kTime)});
  EXPECT_EQ(Sql("bunch_1_rank_1_meta.sqlite", "SELECT name FROM items"), Lines{"cPanel"});
  EXPECT_EQ(Sql("bunch_1_rank_2_meta.sqlite", "SELECT count(*) FROM items"),
            Lines{std::to_string(kAccounts)});
  EXPECT_EQ(Sql("bunch_1_rank_3_meta.sqlite", "SELECT count(*) FROM items"),
            Lines{std::to_string(kAccounts * 9)});

  // A reading session selects them back.
  std::shared_ptr<AppBackup::ArchiveSession> reading = opener->OpenArchiveSession(0);
  AppBackup::ItemSelection selection;
  AppBackup::ItemQuery query;
  query.What.BackupTime = static_cast<std::uint64_t>(kTime);
  selection.Queries.push_back(query);
  std::vector<std::string> paths;
  for (auto items = reading->SelectItems(selection); items->IsValid(); items->MoveNext()) {
    const std::u16string path = items->GetUid().name;
    paths.emplace_back(path.begin(), path.end());
    if (path == u"Session") {
      AppBackup::PropertyMapHolder properties;
      items->CreateDataReader()->ReadProperties(0, properties);
      ASSERT_EQ(properties->count("BackupId"), 1u);
      Common::Guid stored;
      AppBackup::ExtractPropertyValue(properties->at("BackupId"), stored);
      EXPECT_EQ(stored, backup_id);
    }
  }
  reading->Close();
  EXPECT_EQ(static_cast<int>(paths.size()), written);
  EXPECT_EQ(paths.front(), "Session");
  EXPECT_EQ(paths.back(), "Session/cPanel/user2/Websites/user2_1");
}

// Archive2 over the host's archive: its files change in place, which the archive cannot keep
// whole, so a writing session is refused at its opening, saying why, before it touches a file of
// the storage; an Archive2 archive already stored reads back as before.
TEST_F(ArchiveSessionRoadTest, Archive2IsReadFromTheHostArchiveAndRefusedForWriting) {
  {
    archive2_testing::OpenedStorage stored(
        std::make_shared<archive2_testing::DirectoryPlace>(host_), 1, {}, u"ARCHIVE-GUID");
    std::unique_ptr<AppBackup::ItemWriter> root = stored.OpenRoot(nullptr);
    root->CreateChild(0, {u"site", 1, kTime})->Close();
    root->Close();
    stored.Save();
    ASSERT_TRUE(stored.Close());
  }
  const std::vector<std::string> files = {"ARCHIVE-GUID.zrk", "ARCHIVE-GUID.zrk.meta"};
  std::vector<std::string> stored;
  for (const std::string& file : files)
    stored.push_back(file_testing::ReadFileBytes(host_.PathOf(file)));
  ASSERT_FALSE(stored[1].empty());

  options_.ModeMarker = true;  // the Archive2 storage's sessions
  auto opener = AppBackup::CreateArchiveSessionFactory(nullptr, &host_, u"ARCHIVE-GUID")
                    ->CreateSessionOpener(options_);
  for (const std::int32_t mode : {1, 3}) {
    SCOPED_TRACE(mode);
    const Common::Error refused =
        error_testing::ExpectThrown([&] { opener->OpenArchiveSession(mode); });
    EXPECT_EQ(refused.GetCode(), AppBackup::kArchive2NotWritableErrorCode);
    EXPECT_NE(refused.GetText().find(u"The Archive2 storage cannot be written into the host's "
                                     u"archive: it changes its files in place"),
              std::u16string::npos);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(file_testing::ReadFileBytes(host_.PathOf(files[i])), stored[i]) << files[i];
  }

  std::shared_ptr<AppBackup::ArchiveSession> reading = opener->OpenArchiveSession(0);
  AppBackup::ItemSelection selection;
  selection.Queries.emplace_back();
  std::vector<std::u16string> names;
  for (auto items = reading->SelectItems(selection); items->IsValid(); items->MoveNext()) {
    names.push_back(items->GetUid().name);
  }
  reading->Close();
  EXPECT_EQ(names, std::vector<std::u16string>{u"site"});
}

}  // namespace
