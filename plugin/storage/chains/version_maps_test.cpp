/*
 * Checks both map functions against a small fixed mapper in which version 20 belongs to two
 * chains, so shared versions, partly requested chains and unknown chains can all be told apart.
 */
#include "plugin/storage/chains/version_maps.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using AppBackup::ChainMap;
using AppBackup::VersionSet;

// Chain 1 holds 10 and 20, chain 2 holds 20 and 30 (20 lies in both), chain 3 holds 40.
class StandInMapper final : public AppBackup::ChainMapper {
 public:
  std::vector<std::uint64_t> GetChains(std::uint64_t version) const override {
    std::vector<std::uint64_t> holding;
    for (const auto& [chain, versions] : chains_) {
      if (versions.count(version) != 0) holding.push_back(chain);
    }
    return holding;
  }
  VersionSet GetVersions(std::uint64_t chain) const override {
    const auto found = chains_.find(chain);
    // An unknown chain gives an empty set instead of an error, which is what makes the filter keep
    // it.
    return found == chains_.end() ? VersionSet{} : found->second;
  }

 private:
  const std::map<std::uint64_t, VersionSet> chains_ = {{1, {10, 20}}, {2, {20, 30}}, {3, {40}}};
};

TEST(BuildReverseVersionMap, ListsEachVersionUnderEveryChainHoldingIt) {
  const StandInMapper mapper;
  // Version 20 appears under chains 1 and 2, while 25 lies in no chain and leaves no trace.
  EXPECT_EQ(AppBackup::BuildReverseVersionMap(mapper, {10, 20, 25}),
            (ChainMap{{1, {10, 20}}, {2, {20}}}));
  EXPECT_EQ(AppBackup::BuildReverseVersionMap(mapper, {}), ChainMap{});
}

TEST(FilterVersionMap, KeepsWholeAndUnknownChainsOnly) {
  const StandInMapper mapper;
  struct Case {
    const char* label;
    ChainMap requested;
    ChainMap kept;
  };
  // Extra versions such as 50 do not disqualify a chain and stay in its set; an empty request for
  // known chain 3 fails because 40 is lacking.
  const std::vector<Case> cases = {
      {"whole chains", {{1, {10, 20}}, {3, {40, 50}}}, {{1, {10, 20}}, {3, {40, 50}}}},
      {"partly requested", {{1, {10}}, {2, {20, 30}}}, {{2, {20, 30}}}},
      {"empty set of a known chain", {{3, {}}}, {}},
      {"unknown chain", {{9, {}}, {8, {1}}}, {{8, {1}}, {9, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(AppBackup::FilterVersionMap(mapper, c.requested), c.kept);
  }
}

}  // namespace
