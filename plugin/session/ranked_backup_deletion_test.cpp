// Backup deletion over real backups: each written along the whole session road into the ranked
// storage of one shared place, then deleted through the bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/bridge/backup_deletion.h"
#include "plugin/bridge/local_session_bridge.h"
#include "plugin/bridge/testing/panel_tree.h"
#include "plugin/bridge/testing/recording_storages.h"
#include "plugin/bridge/testing/shared_place_access.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/testing/test_places.h"
#include "plugin/protocol/testing/recording_bridge.h"
#include "plugin/session/archive_session_factory.h"
#include "plugin/session/standard_storage_factory.h"

namespace {

class RankedDeletionTest : public session_testing::PlaceTest {
 protected:
  RankedDeletionTest() { options_.ArchiveVersion = 8; }

  std::shared_ptr<AppBackup::ArchiveSessionBridge> OpenBridge(std::uint32_t mode) {
    auto bridge = AppBackup::CreateLocalArchiveSessionBridge(
        AppBackup::CreateTrivialArchivePlaceAccessEnvironment(
            accessors_, AppBackup::CreateStandardStorageFactory()),
        nullptr);
    bridge->Open(u"archive", mode, options_);
    return bridge;
  }
  void Backup(std::uint32_t mode, std::int64_t time) {
    auto session = AppBackup::OpenLocalArchiveSession(
        accessors_, AppBackup::CreateStandardStorageFactory(), u"archive",
        static_cast<std::int32_t>(mode), options_, AppBackup::CreateStandardCanceller(), nullptr);
    auto root = session->CreateItemWriter(u"SqliteRanked", nullptr);
    Common::Guid id;
    GenerateGuid(id, kRandomGuid);
    ids_.push_back(id);
    AppBackup::testing::WritePanelTree(*root, time, 1, id);
    root->Close();
    session->Close();
  }
  bool Exists(const std::string& name) { return access(host_.PathOf(name).c_str(), F_OK) == 0; }
  std::vector<std::string> Bunch(int bunch) {
    std::vector<std::string> present;
    for (int rank = 1; rank <= 3; ++rank) {
      const std::string name = "bunch_" + std::to_string(bunch) + "_rank_" + std::to_string(rank);
      if (Exists(name + "_meta.sqlite")) present.push_back(name);
    }
    return present;
  }

  // Storage properties live in the place object, so every session shares one.
  std::shared_ptr<AppBackup::testing::SharedPlaceAccessorFactory> accessors_ =
      std::make_shared<AppBackup::testing::SharedPlaceAccessorFactory>(
          std::make_shared<session_testing::Layout2TestPlace>(host_));
  AppBackup::ArchiveSessionOptions options_;
  std::vector<Common::Guid> ids_;
};

TEST_F(RankedDeletionTest, DeleteRootsRemovesWholeBunchesOnly) {
  Backup(1, 1000);  // bunch 1
  Backup(3, 2000);  // bunch 2, which the next backup joins
  Backup(1, 3000);
  ASSERT_EQ(Bunch(1).size(), 3u);
  ASSERT_EQ(Bunch(2).size(), 3u);

  auto deleting = OpenBridge(2);
  EXPECT_EQ(error_testing::ThrownCode([&] { deleting->DeleteRoots(2000, 2000); }),
            AppBackup::kDependentBackupsErrorCode);
  deleting->DeleteRoots(3001, 999);  // an empty range
  EXPECT_EQ(Bunch(1).size(), 3u);
  deleting->DeleteRoots(1000, 1000);
  deleting->Close(true);
  EXPECT_TRUE(Bunch(1).empty());
  EXPECT_EQ(Bunch(2).size(), 3u);

  // Both backups of bunch 2 together go, found by their backup ids through the slice deleter.
  deleting = OpenBridge(2);
  ASSERT_NE(accessors_->last_deleter, nullptr);
  accessors_->last_deleter->DeleteSlices({ids_[1], ids_[2]});
  deleting->Close(true);
  EXPECT_TRUE(Bunch(2).empty());
  // A closed bridge's deleter refuses; a destroyed one's does nothing.
  EXPECT_EQ(AppBackup::testing::ExpressionOf(error_testing::ExpectThrown(
                [&] { accessors_->last_deleter->DeleteSlices({ids_[0]}); })),
            "ActiveSession.ArchiveSessionId");
  deleting.reset();
  accessors_->last_deleter->DeleteSlices({ids_[0]});
}

}  // namespace
