/*
 * Tests the metadata records a session writes, by running an archive against in-memory streams and
 * reading the tags and lengths back out of the metadata content. The tests start a session, call
 * single steps of the manager directly, and end the open block before they look, so that the
 * records are in the stream. They cover the byte layout of the session start, calls refused in the
 * wrong state, the splitting of long lists into several records, and empty lists.
 */
#include "plugin/archive/internal/write/metadata_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/write/output_archive.h"
#include "plugin/archive/testing/metadata_walk.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

using archive_testing::MetadataRecords;
using archive_testing::MetadataTags;
using archive_testing::NewArchive;
using archive_testing::U16;
using archive_testing::U32;
using archive_testing::U64;
using error_testing::ThrownCode;

TEST(MetadataManager, SessionStartIsItsOwnStoredSubStream) {
  NewArchive archive;
  archive->StartSession();
  archive->Save(true);
  // The length of a record counts what follows it. For record 67 that is 8 + 4 + 4 + 2 bytes of
  // numbers and 30 zero bytes, which makes the 48 written here, and for record 66 it is the 16
  // bytes of the guid.
  const std::string start = U16(66) + U32(16) + archive_testing::FixedGuidBytes() +  //
                            U16(1) + U16(517) + U64(archive_testing::kFixedClock) +  //
                            U16(static_cast<uint16_t>(-120)) + U16(1) +              //
                            U16(67) + U32(48) + U64(3) + U32(4096) + U32(0) + U16(0) +
                            std::string(30, '\0');
  // Stored: the bytes stand in the file as written, behind the block header and content word.
  const size_t at = archive.metadata.content().find(start);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(at, 20u + 4u + 4u);
  EXPECT_EQ(MetadataTags(archive.metadata.content()),
            (std::vector<uint16_t>{66, 1, 67, 96, 144, 8}));
}

TEST(MetadataManager, SectionStateIsChecked) {
  NewArchive archive;
  // This manager is built beside the archive's own and is given no start, so the calls that need
  // an open section have to refuse.
  MetadataManager fresh(*archive, archive->GetMetadataStreamManager(),
                        archive->GetDataStreamManager());
  EXPECT_EQ(ThrownCode([&] { fresh.DoSynchro(0); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { fresh.DoInvalidateItems(); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { fresh.DoLinks(); }), kInvalidApiUsageError);
  archive->StartSession();
  MetadataManager& started = *archive->GetMetadataManager();
  // A session is already running here, so a second start of either kind is refused, and so is a
  // revert marker, which StartSession writes before the start record.
  EXPECT_EQ(ThrownCode([&] { started.DoStart(1, 0, true); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { started.DoStartSynchro(); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { started.DoRevertLastBlock(); }), kInvalidApiUsageError);
  archive->Save(true);
  // Nothing of the refused calls reached the stream.
  EXPECT_EQ(MetadataTags(archive.metadata.content()),
            (std::vector<uint16_t>{66, 1, 67, 96, 144, 8}));
}

// 300,000 ids from a fresh sub-stream (position 4, its content word): (0x1A0000 - 4) / 8 ids fill
// the first sub-stream, the rest go into a second.
TEST(MetadataManager, InvalidatedIdsAreSplitAtTheSubStreamLimit) {
  NewArchive archive;
  archive->StartSession();
  // (1703936 - 4) / 8 is 212991.5, so 212991 whole ids fit in the first sub-stream and 300000 -
  // 212991 = 87009 are left for the second.
  for (uint64_t id = 1; id <= 300000; ++id) archive->GetInvalidateSupp().InvalidateItem(id);
  archive->GetInvalidateSupp().SetAttributesCount(7, 1, 2);
  archive->GetMetadataManager()->DoInvalidateItems();
  archive->GetMetadataManager()->DoEndMetadataBlock();
  std::vector<uint32_t> lengths;
  std::vector<uint16_t> tags;
  for (const archive_testing::WalkedRecord& record : MetadataRecords(archive.metadata.content())) {
    tags.push_back(record.tag);
    if (record.tag == 72) lengths.push_back(record.length);
  }
  EXPECT_EQ(lengths, (std::vector<uint32_t>{212991 * 8, 87009 * 8}));
  EXPECT_EQ(tags, (std::vector<uint16_t>{66, 1, 67, 72, 72, 74, 14}));
}

// A copied archive's units, listed from a source other than this session's data stream.
class ListedUnits : public UnitInfoSource {
 public:
  explicit ListedUnits(size_t count) {
    // The offsets are made up, one step of 4096 per unit; the tests look at the record lengths and
    // not at these values.
    for (size_t i = 0; i < count; ++i) units_.push_back({4096 * (i + 1), 0x90000000u, 14});
  }
  const CommonUnitInfo& Current() const override { return units_[at_]; }
  void Next() override { ++at_; }
  bool IsValid() const override { return at_ < units_.size(); }

 private:
  std::vector<CommonUnitInfo> units_;
  size_t at_ = 0;
};

// 131,071 entries fill one record; the next starts a record of its own, and the sub-stream open
// for other records is left as it was.
TEST(MetadataManager, UnitsInfoRecordsOfAnyUnitList) {
  NewArchive archive;
  archive->StartSession();
  // One entry more than a record holds, so the second record carries a single entry: 20 + 131071 *
  // 16 = 2097156 bytes, then 20 + 16 = 36.
  ListedUnits units(131072);
  archive->GetMetadataManager()->DoUnitsInfoRecords(units);
  EXPECT_FALSE(units.IsValid());
  archive->GetMetadataManager()->DoEndMetadataBlock();
  std::vector<uint32_t> lengths;
  for (const archive_testing::WalkedRecord& record : MetadataRecords(archive.metadata.content())) {
    if (record.tag == 112) lengths.push_back(record.length);
  }
  EXPECT_EQ(lengths, (std::vector<uint32_t>{8 + 8 + 4 + 131071 * 16, 8 + 8 + 4 + 16}));
  const std::vector<uint16_t> tags = MetadataTags(archive.metadata.content());
  EXPECT_EQ(tags, (std::vector<uint16_t>{66, 1, 67, 112, 112, 14}));
  // An empty list must not leave a record with a count of zero behind, so the tags stay as they
  // were.
  ListedUnits none(0);
  archive->GetMetadataManager()->DoUnitsInfoRecords(none);
  EXPECT_EQ(MetadataTags(archive.metadata.content()), tags);
}

TEST(MetadataManager, NothingToInvalidateWritesNothing) {
  NewArchive archive;
  archive->StartSession();
  // Neither ids nor attribute counts were recorded, so tags 72 and 74 are both missing below.
  archive->GetMetadataManager()->DoInvalidateItems();
  archive->GetMetadataManager()->DoEndMetadataBlock();
  EXPECT_EQ(MetadataTags(archive.metadata.content()), (std::vector<uint16_t>{66, 1, 67, 14}));
}

}  // namespace
}  // namespace ArchiveApi
