#include "plugin/bridge/internal/handle_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace AppBackup {
namespace {

using Detail::HandleTable;

// Every handle the model holds is found with its value, and no other handle of `universe`.
void ExpectSameAs(HandleTable<std::uint64_t>& table,
                  const std::map<std::uint64_t, std::uint64_t>& model,
                  const std::vector<std::uint64_t>& universe) {
  ASSERT_EQ(table.Size(), model.size());
  for (const std::uint64_t handle : universe) {
    const auto* entry = table.Find(handle);
    const auto expected = model.find(handle);
    if (expected == model.end()) {
      EXPECT_EQ(entry, nullptr) << handle;
    } else {
      ASSERT_NE(entry, nullptr) << handle;
      EXPECT_EQ(entry->value, expected->second) << handle;
    }
  }
}

// Erasing from the middle of a probe run must leave every later entry of the run reachable,
// through growth and after wrapping round the end of the slots.
TEST(HandleTable, FollowsAMapThroughInsertsReplacementsAndErasures) {
  std::vector<std::uint64_t> universe;
  for (std::uint64_t h = 0; h < 200; ++h) universe.push_back(h);
  for (const std::uint64_t h :
       {std::uint64_t{1} << 40, ~std::uint64_t{0}, ~std::uint64_t{0} - 16}) {
    universe.push_back(h);
  }
  HandleTable<std::uint64_t> table;
  std::map<std::uint64_t, std::uint64_t> model;
  std::mt19937_64 random(57);
  for (int step = 0; step < 5000; ++step) {
    const std::uint64_t handle = universe[random() % universe.size()];
    if (random() % 3 != 0) {
      table.Assign(handle, step);
      model[handle] = step;
    } else if (auto* entry = table.Find(handle)) {
      table.Erase(entry);
      model.erase(handle);
    }
    ExpectSameAs(table, model, universe);
    if (::testing::Test::HasFailure()) FAIL() << "at step " << step;
  }
}

TEST(HandleTable, ClearReleasesTheValuesAndKeepsWorking) {
  HandleTable<std::shared_ptr<int>> table;
  const auto value = std::make_shared<int>(1);
  for (std::uint64_t h = 1; h <= 40; ++h) table.Assign(h, value);
  table.Assign(7, std::make_shared<int>(2));  // replaced: one entry, the old value released
  EXPECT_EQ(table.Size(), 40u);
  EXPECT_EQ(value.use_count(), 40);
  table.Erase(table.Find(3));
  EXPECT_EQ(value.use_count(), 39);
  table.Clear();
  EXPECT_TRUE(table.Empty());
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_EQ(table.Find(1), nullptr);
  table.Assign(1, value);
  EXPECT_EQ(table.Find(1)->value, value);
}

}  // namespace
}  // namespace AppBackup
