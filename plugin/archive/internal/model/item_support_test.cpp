/*
 * Checks the mark distance and its 32-bit narrowing at their limits, the calls an end mark
 * refuses, and the order in which the collector returns policies and links. Marks with made-up
 * offsets take the place of real archive units, so no archive is opened.
 */
#include "plugin/archive/internal/model/item_support.h"

#include <gtest/gtest.h>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

using error_testing::ThrownCode;

// Knows its unit size, unlike EmulateEndMark, so it can serve as the begin of a part that starts
// and ends in one unit.
class PlacedMark : public Mark {
 public:
  PlacedMark(uint64_t unit_offset, uint32_t unit_size) : offset_(unit_offset), size_(unit_size) {}
  bool IsValid() override { return true; }
  uint64_t GetUnitOffset() override { return offset_; }
  uint32_t GetUnitSize() override { return size_; }
  uint32_t GetOffsetInUnit() override { return 0; }
  std::unique_ptr<Mark> Clone() override { return std::make_unique<PlacedMark>(offset_, size_); }

 private:
  uint64_t offset_;
  uint32_t size_;
};

// The data size of 1 plays no role in the results: GetPartSize looks at the two marks only.
NonresidentPart PartOf(uint64_t begin, uint32_t unit_size, uint64_t end) {
  return {std::make_shared<PlacedMark>(begin, unit_size), std::make_shared<EmulateEndMark>(end), 1};
}

TEST(MarkDistance, MeasuresFromTheBeginUnitToTheEndUnit) {
  struct Case {
    uint64_t begin;
    uint32_t unit_size;
    uint64_t end;
    uint64_t distance;
  };
  const Case cases[] = {
      {1000, 300, 1300, 300},
      {1000, 300, 1000, 300},  // one unit: its size
      {1000, 300, 5000, 4000},
      {0, 4096, 0x100000000, 0x100000000},  // kept whole past 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    PlacedMark begin(c.begin, c.unit_size);
    EmulateEndMark end(c.end);
    EXPECT_EQ(GetMarkDistance(&begin, &end), c.distance);
  }
}

// A part's record holds its stream size in 32 bits; a size that does not fit is refused, never
// written truncated, since the space it names is what the sparser keeps.
TEST(PartSize, RefusesWhatItsRecordCannotHold) {
  // The largest size that fits: the end lies 0xFFFFFFFF past the begin. One byte more, in the next
  // check, must throw.
  EXPECT_EQ(GetPartSize(PartOf(4096, 4096, 4096 + 0xFFFFFFFFull)), 0xFFFFFFFFu);
  EXPECT_EQ(ThrownCode([] { GetPartSize(PartOf(4096, 4096, 4096 + 0x100000000ull)); }),
            kStreamCorruptedError);
  // The end lies before the begin, so GetMarkDistance answers all ones, which GetPartSize refuses
  // as too large.
  EXPECT_EQ(ThrownCode([] { GetPartSize(PartOf(8192, 4096, 4096)); }), kStreamCorruptedError);
  NonresidentPart open = MakeOpenNonresidentPart(std::make_unique<PlacedMark>(0, 1), 7);
  EXPECT_EQ(open.data_size, 7u);
  // An open part has no end mark, so the distance itself is refused as a wrong call before any
  // size is compared.
  EXPECT_EQ(ThrownCode([&] { GetPartSize(open); }), kInvalidApiUsageError);
}

TEST(EmulateEndMark, KnowsOnlyItsUnitOffset) {
  EmulateEndMark mark(1300);
  EXPECT_TRUE(mark.IsValid());
  EXPECT_EQ(mark.Clone()->GetUnitOffset(), 1300u);
  EXPECT_EQ(ThrownCode([&] { mark.GetUnitSize(); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { mark.GetOffsetInUnit(); }), kInvalidApiUsageError);
}

TEST(LinkCollector, GroupsLinksByPolicyInAddedOrder) {
  std::unique_ptr<LinkCollector> links = CreateLinkCollector();
  EXPECT_EQ(links->GetLinkPolicyCount(), 0u);
  EXPECT_EQ(ThrownCode([&] { links->GetLinkPolicy(0); }), kInvalidApiUsageError);
  links->AddLink(3, 10, 7);
  // Asking for the count here makes the collector build its policy list with one entry, so the
  // policy added next proves that the list is rebuilt.
  EXPECT_EQ(links->GetLinkPolicyCount(), 1u);
  links->AddLink(1, 11, 7);
  links->AddLink(3, 12, 8);
  ASSERT_EQ(links->GetLinkPolicyCount(), 2u);
  // Policy 1 comes first although policy 3 was added before it.
  EXPECT_EQ(links->GetLinkPolicy(0), 1);
  EXPECT_EQ(links->GetLinkPolicy(1), 3);
  const std::vector<CollectedLink>& three = links->GetLinkCollection(3);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].linked_item_id, 7u);
  EXPECT_EQ(three[0].item_id, 10u);
  EXPECT_EQ(three[1].linked_item_id, 8u);
  EXPECT_EQ(three[1].item_id, 12u);
  EXPECT_EQ(ThrownCode([&] { links->GetLinkPolicy(2); }), kInvalidApiUsageError);
  // Policy 2 lies between the two known ones but has no links; looking it up must fail rather than
  // create it.
  EXPECT_EQ(ThrownCode([&] { links->GetLinkCollection(2); }), kInvalidApiUsageError);
}

}  // namespace
}  // namespace ArchiveApi
