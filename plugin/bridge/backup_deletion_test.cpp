#include "plugin/bridge/backup_deletion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "plugin/bridge/local_session_bridge.h"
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
    // The name comes from the number of storages so far, so each one differs.
    storage.name = u"S" + AppBackup::testing::PanelNumber(static_cast<int>(storages.size()));
    storage.chains = std::move(map);
    storages.push_back(std::move(storage));
  }
  auto log = std::make_shared<AppBackup::testing::CallLog>();
  AppBackup::testing::StandInStorageFactory factory(log, storages);
  std::vector<std::shared_ptr<AppBackup::ItemStorageReader>> readers;
  for (auto& candidate : factory.CreateStorages(nullptr, u"a", 0, {})) {
    // Only the readers are kept; the local factory and storage list end with this function.
    readers.push_back(candidate.Reader);
  }
  return readers;
}

// In "part of a chain", 20 is requested but 21 is not, so chain 2 must stay. As 20 is mapped and
// yet left out, the request is dependent, while chain 1 remains deletable.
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
    // Starts as the opposite of the expected value, so a call that never sets the flag fails the
    // case.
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

}  // namespace
