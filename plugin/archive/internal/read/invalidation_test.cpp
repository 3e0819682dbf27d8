/*
 * Checks the invalidation strategies and the support object that combines them. `Ids` and `Runs`
 * encode records as bytes, `Area` places them in a metadata unit of a fake file, and the factories
 * read them back from there, so decoding and the choice of strategy are tested together. The
 * support tests mostly build strategies directly, as only their order and emptiness matter.
 */
#include "plugin/archive/internal/read/invalidation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/testing/unit_blocks.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

// Areas of one metadata unit holding the bytes a test gives.
struct Area {
  // `manager` takes `file` and `area` points at `manager`, so the declaration order must stay, and
  // the `Area` must outlive the factory call that reads through it.
  explicit Area(const std::string& bytes)
      : file(
            archive_testing::MakeUnitBlock({.type = 0x80, .content = bytes, .check_header = true})),
        manager(file, true, kMetadataUnitCacheBytes, nullptr),
        area{&manager, {0, 0}, static_cast<uint32_t>(bytes.size())} {}

  file_testing::FakeFile file;
  InputStreamManager manager;
  StreamPlainDataContainer area;
};

// Eight little-endian bytes per id, in the order given, so a test can also write lists that are
// not proper runs.
std::string Ids(const std::vector<uint64_t>& ids) {
  std::string out(ids.size() * 8, '\0');
  for (size_t i = 0; i < ids.size(); ++i) PutLittleEndian(&out[i * 8], ids[i], 8);
  return out;
}

// Twelve bytes per run: the first id at offset 0 and the count at offset 8, without padding.
std::string Runs(const std::vector<std::pair<uint64_t, uint32_t>>& runs) {
  std::string out(runs.size() * 12, '\0');
  for (size_t i = 0; i < runs.size(); ++i) {
    PutLittleEndian(&out[i * 12], runs[i].first, 8);
    PutLittleEndian(&out[i * 12 + 8], runs[i].second, 4);
  }
  return out;
}

// Evenly spaced ids that include both ends exactly, which fixes the span. `count` must be at least
// 2 because of the division by `count - 1`.
std::vector<uint64_t> Spread(uint64_t first, uint64_t last, size_t count) {
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < count; ++i) ids.push_back(first + (last - first) * i / (count - 1));
  return ids;
}

TEST(InvalidationStrategy, RepresentationFollowsTheShapeOfTheIds) {
  std::shared_ptr<InvalidationStrategy> none = CreateInvalidationStrategy(nullptr);
  EXPECT_FALSE(none->Contains(0));

  Area run(Ids({100, 101, 102}));
  std::shared_ptr<InvalidationStrategy> consecutive = CreateInvalidationStrategy(&run.area);
  // The bitmap and the list derive from `RunListStrategy`, so this cast would succeed for them
  // too; the next two rule them out.
  EXPECT_NE(dynamic_cast<RunListStrategy*>(consecutive.get()), nullptr);
  EXPECT_EQ(dynamic_cast<VectorStrategy*>(consecutive.get()), nullptr);
  EXPECT_EQ(dynamic_cast<MapStrategy*>(consecutive.get()), nullptr);
  for (const auto& [id, held] : {std::pair{99, false}, {100, true}, {102, true}, {103, false}}) {
    EXPECT_EQ(consecutive->Contains(id), held) << id;
  }

  // The last bitmap: the span is 12799 and 12799 / 128 is 99, less than the 100 ids.
  const std::vector<uint64_t> dense = Spread(1000, 1000 + 12798, 100);
  Area vector_area(Ids(dense));
  std::shared_ptr<InvalidationStrategy> vector = CreateInvalidationStrategy(&vector_area.area);
  EXPECT_NE(dynamic_cast<VectorStrategy*>(vector.get()), nullptr);
  // One id further the span is 12800, and 12800 / 128 is 100, no longer less than the count, so
  // the sorted list is chosen.
  const std::vector<uint64_t> sparse = Spread(1000, 1000 + 12799, 100);
  Area map_area(Ids(sparse));
  std::shared_ptr<InvalidationStrategy> map = CreateInvalidationStrategy(&map_area.area);
  EXPECT_NE(dynamic_cast<MapStrategy*>(map.get()), nullptr);
  for (const auto& [ids, strategy] : {std::pair{&dense, vector}, {&sparse, map}}) {
    for (const uint64_t id : *ids) EXPECT_TRUE(strategy->Contains(id)) << id;
    // Neighbouring ids are about 129 apart, so the id after the front falls into a gap; the other
    // two probes lie just outside the range.
    EXPECT_FALSE(strategy->Contains(ids->front() + 1));
    EXPECT_FALSE(strategy->Contains(ids->front() - 1));
    EXPECT_FALSE(strategy->Contains(ids->back() + 1));
  }

  // One id is a span of 1 with a count of 1, so it becomes a run from 7 to 7.
  Area single(Ids({7}));
  EXPECT_TRUE(CreateInvalidationStrategy(&single.area)->Contains(7));

  // As long as its span but not a run: only the ids named are held.
  Area repeated(Ids({5, 5, 5, 8}));
  // The span from 5 to 8 equals the count of 4, yet the ids do not step by one. The bitmap chosen
  // instead sets the bits for 5 and 8 only.
  std::shared_ptr<InvalidationStrategy> named = CreateInvalidationStrategy(&repeated.area);
  for (const auto& [id, held] : {std::pair{5, true}, {6, false}, {7, false}, {8, true}}) {
    EXPECT_EQ(named->Contains(id), held) << id;
  }
}

// A record size that leaves part of an element is damage, not a shorter list.
TEST(InvalidationStrategy, ARaggedRecordIsCorrupt) {
  Area ragged(Ids({5, 9}) + "1234");  // 20 bytes: two ids and a remainder
  EXPECT_EQ(error_testing::ThrownCode([&] { CreateInvalidationStrategy(&ragged.area); }),
            kMetadataCorruptedError);
  // 14 bytes: one run of 12 and 2 left over.
  Area ragged_runs(Runs({{10, 5}}) + "12");
  EXPECT_EQ(error_testing::ThrownCode([&] { CreateRunListSetStrategy(&ragged_runs.area); }),
            kMetadataCorruptedError);
}

TEST(InvalidationStrategy, RunsAreSearchedAtTheFirstRunEndingAtOrAfterTheIdBefore) {
  Area area(Runs({{10, 5}, {20, 2}}));
  std::shared_ptr<RunListSetStrategy> runs = CreateRunListSetStrategy(&area.area);
  // Going through every id from 0 to 29 covers both edges of each run, the gap from 15 to 19 and
  // the ids outside.
  for (uint64_t id = 0; id < 30; ++id) {
    EXPECT_EQ(runs->Contains(id), (id >= 10 && id <= 14) || id == 20 || id == 21) << id;
  }
  Area touching(Runs({{10, 5}, {15, 3}}));
  // The search for 15 looks for a run ending at or after 14 and stops at the first, which ends at
  // 14. The run starting at 15 is not asked, which is why runs need a gap between them.
  EXPECT_FALSE(CreateRunListSetStrategy(&touching.area)->Contains(15));
  Area zero(Runs({{0, 3}}));
  // For id 0 the value searched for wraps to the largest u64, and the run ending at 2 is below it.
  // Id 1 searches for 0 and finds the run.
  EXPECT_FALSE(CreateRunListSetStrategy(&zero.area)->Contains(0));
  EXPECT_TRUE(CreateRunListSetStrategy(&zero.area)->Contains(1));
}

TEST(InputSessionInvalidateSupp, AnswersByStrategyPositionAndAdditions) {
  const StrategyList strategies = {std::make_shared<RunListStrategy>(1, 10),
                                   std::make_shared<RunListStrategy>(20, 30),
                                   std::make_shared<RunListStrategy>(40, 50)};
  const AttributeCounts counts = {{7, {{3, 9}}}};
  // With 2 completed, the strategies at positions 0 and 1 answer 2 and the one from 40 to 50
  // answers 1.
  InputSessionInvalidateSupp support(strategies, 2, counts);
  EXPECT_EQ(support.IsItemInvalidated(5), 2);
  EXPECT_EQ(support.IsItemInvalidated(45), 1);
  EXPECT_EQ(support.IsItemInvalidated(60), 0);
  support.InvalidateItem(5);
  support.InvalidateItem(60);
  // Id 5 answered 2 above; once added, it answers 1, because additions are asked before the
  // strategies.
  EXPECT_EQ(support.IsItemInvalidated(5), 1);
  EXPECT_EQ(support.IsItemInvalidated(60), 1);

  InputSessionInvalidateSupp never_completed(strategies, -1, counts);
  // -1 counts as no completed records, so even the first strategy answers 1.
  EXPECT_EQ(never_completed.IsItemInvalidated(5), 1);

  uint32_t count = 0;
  EXPECT_TRUE(support.GetAttributesCount(7, 3, &count));
  EXPECT_EQ(count, 9u);
  // Item 7 is known but has no count for index 4; a match on the item alone is not enough.
  EXPECT_FALSE(support.GetAttributesCount(7, 4, &count));
  // Both calls are accepted: the first creates the entry, the second lowers it from 5 to 4. The
  // added count then hides the session's 9.
  support.SetAttributesCount(7, 3, 5);
  support.SetAttributesCount(7, 3, 4);
  EXPECT_TRUE(support.GetAttributesCount(7, 3, &count));
  EXPECT_EQ(count, 4u);
  support.SetAttributesCount(7, 3, 6);  // reported, and still stored
  EXPECT_TRUE(support.GetAttributesCount(7, 3, &count));
  EXPECT_EQ(count, 6u);
}

// Consolidation skips its invalidation walk on a false answer, so an empty-looking strategy that
// holds an id would lose that item's invalidation.
TEST(InputSessionInvalidateSupp, TellsWhetherAnythingIsInvalidated) {
  // The three areas separate an empty record, runs that are present but hold no ids, and one real
  // run behind an empty one.
  Area no_runs(Runs({}));
  Area zero_runs(Runs({{10, 0}, {20, 0}}));
  Area one_run(Runs({{10, 0}, {20, 1}}));
  const struct {
    const char* name;
    StrategyList strategies;
    bool expected;
  } cases[] = {
      {"no records", {}, false},
      {"empty records", {CreateInvalidationStrategy(nullptr), nullptr}, false},
      {"runs of no ids",
       {CreateRunListSetStrategy(&no_runs.area), CreateRunListSetStrategy(&zero_runs.area)},
       false},
      {"one run of one id", {CreateRunListSetStrategy(&one_run.area)}, true},
      {"ids after an empty record",
       {CreateInvalidationStrategy(nullptr), std::make_shared<RunListStrategy>(5, 5)},
       true},
      {"a list of ids", {std::make_shared<MapStrategy>(std::vector<uint64_t>{3, 9})}, true},
  };
  // The support keeps references to the counts and to each row's strategy list, so both have to
  // outlive it.
  const AttributeCounts counts;
  for (const auto& c : cases) {
    InputSessionInvalidateSupp support(c.strategies, 0, counts);
    EXPECT_EQ(support.MayHaveInvalidatedItems(), c.expected) << c.name;
    // One added id is enough to turn the answer true, also in the rows whose strategies hold
    // nothing.
    support.InvalidateItem(42);
    EXPECT_TRUE(support.MayHaveInvalidatedItems()) << c.name;
  }
}

}  // namespace
}  // namespace ArchiveApi
