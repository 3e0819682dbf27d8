/*
 * Checks how the index is built and searched over small containers held in memory. A chain of
 * blocks is put behind a fake file or a container that answers volume queries and is then indexed.
 * The result is compared as plain extents, or the thrown error as its codes. Chains of three
 * blocks hold 10, 20 and 30 data bytes, so their blocks begin at plain offsets 0, 10 and 30 and
 * the stream ends at 60. The volume cases share one layout, with a volume per block, and choose
 * which volumes are missing.
 */
#include "plugin/streams/crypt/block_index.h"

#include <gtest/gtest.h>

#include <functional>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/model/testing/volume_container.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/streams/crypt/testing/block_chain.h"
#include "plugin/streams/stream_errors.h"

namespace {

using Backup::Streams::Crypto::DecryptionBlocks;
using Backup::Streams::Crypto::FindBlockByDataOffset;
using Backup::Streams::Crypto::InitDecryptionBlocks;
using crypt_testing::AppendBlock;
using crypt_testing::AsString;
using crypt_testing::Bytes;
using crypt_testing::Chain;
using error_testing::ExpectThrown;
using file_testing::ChainCodes;
using file_testing::FakeFile;
using file_testing::Volume;
using file_testing::VolumeContainer;

// What a test compares of an index entry; decryptor, volumes and container are left out. The
// expected values are brace lists, so they depend on the order of the members here.
struct Extent {
  uint64_t start, size, data_offset, data_length;
  bool present;
  bool operator==(const Extent&) const = default;
};

std::vector<Extent> Extents(const DecryptionBlocks& blocks) {
  std::vector<Extent> extents;
  for (const auto& b : blocks)
    extents.push_back(
        {b.data.start, b.data.size, b.data.data_offset, b.data.data_length, b.present});
  return extents;
}

// Indexes with the key information held outside the blocks, so a chain here needs none inside it.
DecryptionBlocks Index(const std::shared_ptr<ri_file>& container, int64_t end) {
  return InitDecryptionBlocks(container, end, true);
}

// Three volumes, one block each, of 10, 20 and 30 data bytes; `version` of their trailers.
struct ThreeVolumes {
  // The third argument of each `AppendBlock` is the block's plain offset, the sum of the lengths
  // before it: 0, 10, 10 + 20 = 30.
  explicit ThreeVolumes(int version = 1) {
    AppendBlock(bytes, 10, 0, version);
    ends.push_back(bytes.size());
    AppendBlock(bytes, 20, 10, version);
    ends.push_back(bytes.size());
    AppendBlock(bytes, 30, 30, version);
    ends.push_back(bytes.size());
  }
  // `present` needs one flag per volume, in container order. Volumes are numbered from 0 and touch
  // one another, since each starts where the block before it ends.
  std::shared_ptr<VolumeContainer> Container(std::vector<bool> present) const {
    std::vector<Volume> volumes;
    for (int i = 0; i < 3; ++i) {
      const uint64_t start = i == 0 ? 0 : ends[i - 1];
      volumes.push_back({i, start, ends[i] - start, present[i]});
    }
    return std::make_shared<VolumeContainer>(AsString(bytes), volumes);
  }
  Bytes bytes;
  // The container offset just past each block; the last one is the end of the chain.
  std::vector<uint64_t> ends;
};

TEST(BlockIndex, FollowsTheTrailerChainOfBothVersions) {
  for (const int version : {1, 0}) {
    SCOPED_TRACE(version);
    const Bytes chain = Chain({10, 20, 30}, version);
    // A plain file answers no volume query: the trailers alone give the index.
    const auto container = std::make_shared<FakeFile>(AsString(chain));
    const DecryptionBlocks blocks = Index(container, static_cast<int64_t>(chain.size()));
    // Blocks of 10, 20, 30 bytes take 32 + 36, 48 + 36 and 48 + 36 container bytes (v1).
    const uint64_t trailer = version == 1 ? 36 : 24;
    const uint64_t end1 = 32 + trailer;
    // The second block is filled up to a multiple of 16 after the first. For version 1, end1 is 68
    // and 68 % 16 = 4, so 12 bytes of fill give 68 + 16 + 12 + 32 + 36 = 164. For version 0, end1
    // is 56, the fill is 8 and the result is 136. The outer `% 16` keeps the fill at 0, not 16,
    // when end1 is already a multiple.
    const uint64_t end2 = end1 + 16 + (16 - end1 % 16) % 16 + 32 + trailer;
    EXPECT_EQ(Extents(blocks), (std::vector<Extent>{{0, end1, 0, 10, true},
                                                    {end1, end2, 10, 20, true},
                                                    {end2, chain.size(), 30, 30, true}}));
    EXPECT_EQ(blocks[0].container, container);
  }
}

TEST(BlockIndex, AnEndOfZeroOrBelowGivesNoBlocks) {
  const auto container = std::make_shared<FakeFile>(AsString(Chain({5})));
  EXPECT_TRUE(Index(container, 0).empty());
  EXPECT_TRUE(Index(container, -1).empty());
  // The empty answer must come before the container is touched: a read at such an end would have
  // no trailer to find.
  EXPECT_EQ(container->reads(), 0u);
}

TEST(BlockIndex, FindsBlocksByDataOffset) {
  const Bytes chain = Chain({10, 20, 30});
  const DecryptionBlocks blocks =
      Index(std::make_shared<FakeFile>(AsString(chain)), static_cast<int64_t>(chain.size()));
  // The offsets sit on the edges: 9 is the last byte of the first block and 10 the first of the
  // second. 60 is the stream's end and still belongs to the last block, while 61 is past it. The
  // value 3 is `blocks.size()`, the answer for no block.
  const struct {
    uint64_t offset;
    size_t block;  // 3: none
    uint32_t code;
  } cases[] = {{0, 0, 0}, {9, 0, 0}, {10, 1, 0}, {29, 1, 0}, {60, 2, 0}, {61, 3, kFileEndReached}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    Common::Error error;
    EXPECT_EQ(FindBlockByDataOffset(blocks, 60, c.offset, true, error), c.block);
    EXPECT_EQ(error.GetCode(), c.code);
  }
  Common::Error error;
  // With no entries there is no last block to own the end, so even offset 0 of an empty stream is
  // an error. The returned 0 is again `blocks.size()`, not the first entry, so callers must look
  // at the error.
  EXPECT_EQ(FindBlockByDataOffset(DecryptionBlocks(), 0, 0, false, error), 0u);
  EXPECT_EQ(error.GetCode(), kFileEndReached);
}

TEST(BlockIndex, WalksVolumesPreloadingEach) {
  const ThreeVolumes layout;
  const auto container = layout.Container({true, true, true});
  const DecryptionBlocks blocks = Index(container, static_cast<int64_t>(layout.ends[2]));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[2].data.data_offset, 30u);
  ASSERT_EQ(container->preloads.size(), 3u);
  // The walk runs backwards, so the first preload covers the last volume, from the end of the
  // second block to the end of the chain.
  EXPECT_EQ(container->preloads[0].offset, layout.ends[1]);
  EXPECT_EQ(container->preloads[0].length, layout.ends[2] - layout.ends[1]);
  // The first query asks for the chain's last byte, because the end itself is one past it and may
  // lie in no volume.
  EXPECT_EQ(container->volume_queries[0].offset, layout.ends[2] - 1);
}

TEST(BlockIndex, MissingVolumesBecomeOnePlaceholder) {
  const ThreeVolumes layout;
  {  // The middle volume missing: a placeholder over the gap.
    const auto container = layout.Container({true, false, true});
    const DecryptionBlocks blocks = Index(container, static_cast<int64_t>(layout.ends[2]));
    // The gap is measured from both sides. It starts where the first block ends, at plain offset 0
    // + 10 = 10, and stops where the last block starts, at 30, which leaves 20 bytes.
    EXPECT_EQ(Extents(blocks),
              (std::vector<Extent>{{0, layout.ends[0], 0, 10, true},
                                   {layout.ends[0], layout.ends[1], 10, 20, false},
                                   {layout.ends[1], layout.ends[2], 30, 30, true}}));
    Common::Error error;
    // Offset 15 falls in the placeholder, so the answer depends on `require_present`: no block
    // with an error here, entry 1 when the flag is false.
    EXPECT_EQ(FindBlockByDataOffset(blocks, 60, 15, true, error), 3u);
    EXPECT_EQ(error.GetCode(), kFileNotFound);
    error = Common::Error();
    EXPECT_EQ(FindBlockByDataOffset(blocks, 60, 15, false, error), 1u);
    EXPECT_EQ(container->volume_queries[2].volume_number, 0);  // asked by number after the gap
  }
  {  // The first two missing: one leading placeholder.
    const DecryptionBlocks blocks =
        Index(layout.Container({false, false, true}), static_cast<int64_t>(layout.ends[2]));
    // With nothing in front, the placeholder begins at 0 in both coordinates. Its 30 plain bytes
    // come from the offset that the last block's trailer records, and the two missing volumes
    // share the one entry.
    EXPECT_EQ(Extents(blocks),
              (std::vector<Extent>{{0, layout.ends[1], 0, 30, false},
                                   {layout.ends[1], layout.ends[2], 30, 30, true}}));
  }
  {  // Version 0 records no offset: a leading placeholder measures nothing, with no error.
    const ThreeVolumes old(0);
    const DecryptionBlocks blocks =
        Index(old.Container({false, false, true}), static_cast<int64_t>(old.ends[2]));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].data.data_length, 0u);
  }
}

TEST(BlockIndex, RefusesVolumesItCannotWalk) {
  const ThreeVolumes layout;
  const ThreeVolumes old(0);
  const auto end = static_cast<int64_t>(layout.ends[2]);
  const auto refusing_query = [&] {
    auto container = layout.Container({true, true, true});
    container->FailVolumeQuery(2, kFileReadError);
    return container;
  };
  const auto refusing_preload = [&] {
    auto container = layout.Container({true, true, true});
    container->FailPreload(2, kFileReadError);
    return container;
  };
  // The codes run from the thrown error to its cause. A missing last volume has no cause, while a
  // failed query or preload keeps the container's own error below the stream's. The version 0 case
  // fails where a leading gap does not: the gap lies between two blocks, and the trailer after it
  // gives no offset to measure it by.
  const struct {
    const char* label;
    std::shared_ptr<VolumeContainer> container;
    int64_t end;
    std::vector<uint32_t> codes;
  } cases[] = {
      {"last volume missing", layout.Container({true, true, false}), end, {kStreamFileError}},
      {"placeholder before version 0",
       old.Container({true, false, true}),
       static_cast<int64_t>(old.ends[2]),
       {kStreamFileError, kFileNotFound}},
      {"volume query fails later", refusing_query(), end, {kStreamFileError, kFileReadError}},
      {"preload fails", refusing_preload(), end, {kStreamFileError, kFileReadError}},
      // Asked by number for the volume before the gap, the container names the last one again.
      {"numbers out of order",
       std::make_shared<VolumeContainer>(
           AsString(layout.bytes),
           std::vector<Volume>{{5, 0, layout.ends[0]},
                               {1, layout.ends[0], layout.ends[1] - layout.ends[0], false},
                               {0, layout.ends[1], layout.ends[2] - layout.ends[1]}}),
       end,
       {kStreamFormatError}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ChainCodes(ExpectThrown([&] { Index(c.container, c.end); })), c.codes);
  }
}

// A trailer's error must come out as it is, without the wrapping that a failed volume query gets.
TEST(BlockIndex, TrailerErrorsLeaveTheWalk) {
  Bytes damaged = Chain({10, 20});
  // The first block takes 32 + 36 = 68 bytes, so its magic ends at byte 67. The second block is
  // intact and is read first, so the error arises in the middle of the walk.
  const size_t first_end = 32 + 36;
  damaged[first_end - 1] = 0;  // the first block's magic
  EXPECT_EQ(ChainCodes(ExpectThrown([&] {
              Index(std::make_shared<FakeFile>(AsString(damaged)),
                    static_cast<int64_t>(damaged.size()));
            })),
            std::vector<uint32_t>{kStreamFormatError});
  // The container's first bytes cut off: the first block would begin before position 0.
  const Bytes whole = Chain({10});
  // The cut leaves 60 of 68 bytes. The trailer at the end is whole, but the block it describes is
  // 8 bytes longer than what lies before the end.
  const Bytes cut(whole.begin() + 8, whole.end());
  EXPECT_EQ(ChainCodes(ExpectThrown([&] {
              Index(std::make_shared<FakeFile>(AsString(cut)), static_cast<int64_t>(cut.size()));
            })),
            std::vector<uint32_t>{kStreamFormatError});
}

}  // namespace
