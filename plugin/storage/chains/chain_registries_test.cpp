/*
 * Runs the opening check of a storage's chains and the deletion-aware registry against substitutes
 * for what they ask. The chain sets are real properties of the fixture's place, while a delegate
 * around it answers existence and integrity from the case's data and logs each checked stream.
 * That log lets the table verify the order of the walk and where it stops, not just its results.
 * The registry test switches a deletion flag between two questions about the same chain.
 */
#include "plugin/storage/chains/chain_registries.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/items/item_storage_coordinator.h"
#include "plugin/places/archive_place.h"
#include "plugin/sqlite/testing/mirrored_place_test.h"

namespace {

using AppBackup::ChainIds;

// Existence and integrity per entry as the case says; properties are the wrapped place's.
class StandInPlace final : public AppBackup::ArchivePlaceDelegate {
 public:
  using ArchivePlaceDelegate::ArchivePlaceDelegate;
  bool DoesExist(const std::u16string& name) override { return existing.count(name) != 0; }
  Common::Error CheckDataIntegrity(const std::u16string& name) override {
    // Logged before the outcome is known, so failing and sound entries both appear, in the order
    // they were asked.
    checked.push_back(name);
    const auto found = failing.find(name);
    // An entry without a planned failure gets a default error, which the walk accepts as sound.
    if (found == failing.end()) return Common::Error();
    return InitErrorWithMessage(Common::LineTag{1, "f", "Check", 2}, found->second, u"damaged");
  }

  std::set<std::u16string> existing;
  std::map<std::u16string, std::uint32_t> failing;
  std::vector<std::u16string> checked;
};

// A storage's names as a finder gives them.
class StandInFinder final : public AppBackup::LastChainFinder {
 public:
  std::u16string GetChainsName() const override { return u"Test.chains"; }
  std::u16string GetCorruptedChainsName() const override { return u"Test.chains.corrupted"; }
  std::u16string GetMetaStreamName(std::uint64_t chain) const override {
    const std::string number = std::to_string(chain);
    // Decimal digits are ASCII, so widening them one by one is enough: chain 3 gives `meta_3`.
    return u"meta_" + std::u16string(number.begin(), number.end());
  }
  Common::Error GetCorruptedChainError(std::uint64_t) const override {
    return AppBackup::CreateLastChainCorruptedError(Common::LineTag{1, "f", "Finder", 2});
  }
};

std::u16string Meta(std::uint64_t chain) { return StandInFinder().GetMetaStreamName(chain); }

class ValidateStorageChainsTest : public sqlite_testing::MirroredPlaceTest {};

TEST_F(ValidateStorageChainsTest, FindsTheLastIntactChainAndRecordsCorruptedOnes) {
  constexpr std::uint32_t kDamaged = 0x40004;
  // Stands for an empty optional in the `int` columns; no case uses a chain that could collide
  // with it.
  constexpr int kNone = -1;
  struct Case {
    const char* label;
    ChainIds chains;
    std::optional<ChainIds> corrupted_before;  // absent: no property
    ChainIds missing;                          // listed chains without a meta stream
    ChainIds damaged;
    int last_intact;
    int last;
    std::optional<ChainIds> corrupted_after;
    std::vector<std::uint64_t> checked;
    std::size_t warnings;
  };
  // In "the last damaged", 3 is checked first, fails and joins the corrupted set; 2 is sound and
  // ends the walk, so 1 is not checked. The results are 2 as last intact and 3 as last. In "a
  // corrupted one sound again", 2 passes its check and yet stays recorded as corrupted.
  const std::vector<Case> cases = {
      {"nothing listed", {}, std::nullopt, {}, {}, kNone, kNone, std::nullopt, {}, 0},
      {"only corrupted ones", {}, ChainIds{4, 6}, {}, {}, kNone, 6, ChainIds{4, 6}, {}, 0},
      {"all intact", {1, 2, 3}, std::nullopt, {}, {}, 3, 3, std::nullopt, {3}, 0},
      {"the last damaged", {1, 2, 3}, std::nullopt, {}, {3}, 2, 3, ChainIds{3}, {3, 2}, 1},
      {"the last missing", {1, 2, 3}, std::nullopt, {3}, {}, 2, 2, std::nullopt, {2}, 0},
      {"a corrupted one above", {1, 2}, ChainIds{5}, {}, {}, 2, 5, ChainIds{5}, {2}, 0},
      {"a corrupted one sound again", {1, 2}, ChainIds{2}, {}, {}, 2, 2, ChainIds{2}, {2}, 0},
      {"all damaged", {1, 2}, std::nullopt, {}, {1, 2}, kNone, 2, ChainIds{1, 2}, {2, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one place, so a corrupted list left by the previous case has to go first;
    // otherwise cases that expect no property would find one.
    place_->RemoveStorageProperty(u"Test.chains.corrupted");
    // Written even when empty, so "nothing listed" tests a present property without ids, not an
    // absent one.
    AppBackup::WriteChainMapProperty(*place_, u"Test.chains", c.chains);
    if (c.corrupted_before) {
      AppBackup::WriteChainMapProperty(*place_, u"Test.chains.corrupted", *c.corrupted_before);
    }
    // A new delegate per case starts with an empty log; its property calls still reach `place_`,
    // where the results are read back.
    auto place = std::make_shared<StandInPlace>(place_);
    for (const std::uint64_t chain : c.chains) {
      if (c.missing.count(chain) == 0) place->existing.insert(Meta(chain));
    }
    for (const std::uint64_t chain : c.damaged) place->failing[Meta(chain)] = kDamaged;
    // Drops whatever was traced before the call, so the records counted below are the walk's own.
    skrivo::TakeTraceRecords();

    // No case contains 77, so a result the function fails to reset or set would show up.
    Core::Optional<std::uint64_t> last_intact = 77;
    Core::Optional<std::uint64_t> last = 77;
    AppBackup::ValidateStorageChains(StandInFinder(), place, last_intact, last);

    EXPECT_EQ(last_intact.HasValue() ? int(last_intact.Get()) : kNone, c.last_intact);
    EXPECT_EQ(last.HasValue() ? int(last.Get()) : kNone, c.last);
    if (c.corrupted_after) {
      EXPECT_EQ(AppBackup::ReadChainMapProperty(*place_, u"Test.chains.corrupted"),
                *c.corrupted_after);
    } else {
      // With nothing corrupted the property must not even be created with an empty set.
      EXPECT_FALSE(place_->FindStorageProperty(u"Test.chains.corrupted").HasValue());
    }
    std::vector<std::u16string> checked;
    for (const std::uint64_t chain : c.checked) checked.push_back(Meta(chain));
    // Comparing vectors makes the order count: the highest chain has to come first.
    EXPECT_EQ(place->checked, checked);
    const auto records = skrivo::TakeTraceRecords();
    ASSERT_EQ(records.size(), c.warnings);
    for (const auto& record : records) {
      EXPECT_EQ(record.level, 3);
      // The chain's own error comes first, followed by the integrity error attached as its cause.
      EXPECT_EQ(record.codes,
                (std::vector<std::uint32_t>{AppBackup::kLastChainCorruptedErrorCode, kDamaged}));
    }
  }
}

class SwitchableDeletion final : public AppBackup::NullDeletionCoordinator {
 public:
  bool IsCoordinatingDeletion() override { return on; }
  bool on = false;
};

class HoldingCoordinator final : public AppBackup::ItemStorageCoordinator {
 public:
  std::uint64_t GetChainNumber() const override { return 0; }
  bool ContainsChain(std::uint64_t chain) const override { return chain == 3; }
};

TEST(ActualChainRegistry, AsksTheOthersOnlyWhileDeletionIsCoordinated) {
  auto deletion = std::make_shared<SwitchableDeletion>();
  // Known: 1, 2, 3; meta streams of 2 and 3 exist; an open reader holds 3.
  auto registry = AppBackup::CreateActualChainRegistry(
      deletion, AppBackup::CreateSimpleChainExistenceRegistry({1, 2, 3}),
      AppBackup::CreateSimpleChainExistenceRegistry({2, 3}),
      std::make_shared<HoldingCoordinator>());
  // Each pair holds the answer without a deletion, then with one. Under deletion 1 fails for want
  // of a meta stream and 3 because a reader holds it; 4 is unknown and fails both times.
  const std::vector<std::pair<std::uint64_t, std::pair<bool, bool>>> answers = {
      {1, {true, false}}, {2, {true, true}}, {3, {true, false}}, {4, {false, false}}};
  for (const auto& [chain, expected] : answers) {
    SCOPED_TRACE(chain);
    // One registry object answers both questions, so reading the flag only at construction would
    // fail here.
    deletion->on = false;
    EXPECT_EQ(registry->GetValue(chain), expected.first);
    deletion->on = true;
    EXPECT_EQ(registry->GetValue(chain), expected.second);
  }
}

}  // namespace
