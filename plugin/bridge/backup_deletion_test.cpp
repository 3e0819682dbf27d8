#include "plugin/bridge/backup_deletion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "plugin/bridge/archive_session_factory.h"
#include "plugin/bridge/local_session_bridge.h"
#include "plugin/bridge/standard_storage_factory.h"
#include "plugin/bridge/testing/panel_tree.h"
#include "plugin/bridge/testing/recording_storages.h"
#include "plugin/bridge/testing/shared_place_access.h"
#include "plugin/bridge/testing/stand_in_session.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/testing/test_places.h"

namespace {

using AppBackup::ChainMap;
using AppBackup::VersionSet;
using AppBackup::testing::Describe;
using AppBackup::testing::StandInStorage;

// The readers of stand-in storages with these chains, in order.
std::vector<std::shared_ptr<AppBackup::ItemStorageReader>> Readers(std::vector<ChainMap> chains) {
  std::vector<StandInStorage> storages;
  for (auto& map : chains) {
    StandInStorage storage;
    storage.name = u"S" + AppBackup::testing::PanelNumber(static_cast<int>(storages.size()));
    storage.chains = std::move(map);
    storages.push_back(std::move(storage));
  }
  auto log = std::make_shared<AppBackup::testing::CallLog>();
  AppBackup::testing::StandInStorageFactory factory(log, storages);
  std::vector<std::shared_ptr<AppBackup::ItemStorageReader>> readers;
  for (auto& candidate : factory.CreateStorages(nullptr, u"a", 0, {})) {
    readers.push_back(candidate.Reader);
  }
  return readers;
}

TEST(ResolveDeletableChains, KeepsWholeChainsAndTellsWhenOneWasLeft) {
  const struct {
    const char* what;
    std::vector<ChainMap> storages;
    VersionSet versions;
    std::string chains;
    bool dependent;
  } cases[] = {
      {"whole chains of two storages",
       {{{1, {10}}, {2, {20, 21}}}, {{3, {30}}}},
       {10, 20, 21, 30},
       "1:{10} 2:{20,21} 3:{30}",
       false},
      {"part of a chain", {{{1, {10}}, {2, {20, 21}}}}, {10, 20}, "1:{10}", true},
      {"unmapped versions are no matter", {{{1, {10}}}}, {10, 99}, "1:{10}", false},
      {"nothing mapped", {{{1, {10}}}}, {99}, "-", false},
      {"a chain another storage holds more of", {{{1, {10}}}, {{1, {10, 11}}}}, {10}, "-", true},
      {"empty request", {{{1, {10}}}}, {}, "-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto readers = Readers(c.storages);
    ChainMap out{{7, {7}}};  // cleared first
    bool dependent = !c.dependent;
    AppBackup::ResolveDeletableChains(readers, c.versions, out, dependent);
    EXPECT_EQ(Describe(out), c.chains);
    EXPECT_EQ(dependent, c.dependent);
    EXPECT_EQ(AppBackup::CollectDeletableVersions(readers, c.versions),
              AppBackup::CollectMappedVersions(out));
  }
  // a's chain holds only a; b's chain also holds a version not asked for.
  EXPECT_EQ(AppBackup::CollectDeletableVersions(Readers({{{1, {5}}, {2, {6, 7}}}}), {5, 6}),
            VersionSet{5});
}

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
