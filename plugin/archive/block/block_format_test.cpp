/*
 * Checks the framing functions against fixed numbers: word layout, padded sizes, header length by
 * format number, padding blocks and check headers. Several cases sit at an edge where one more
 * byte adds a whole padding unit.
 */
#include "plugin/archive/block/block_format.h"

#include <gtest/gtest.h>

#include <vector>

#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

TEST(BlockFormat, HeaderWordPacksAndReadsBack) {
  const uint32_t word = MakeBlockHeaderWord(0x70, 8, 0x1000);
  uint8_t bytes[4];
  PutLittleEndian(bytes, word, 4);
  // The low byte comes first and joins type and nibble; the size follows in three bytes.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x78, 0x00, 0x10, 0x00}));
  EXPECT_EQ(GetBlockType(word), 0x70);
  EXPECT_EQ(GetBlockCompression(word), 8);
  EXPECT_EQ(GetBlockPackedSize(word), 0x1000u);
}

TEST(BlockFormat, PackedSizeFillsTheBlockToThePaddingUnit) {
  struct Case {
    uint32_t header;
    uint64_t payload;
    uint64_t packed;
  };
  // 4088 payload bytes with 8 of framing fill 4096 exactly; one more byte needs a second unit, and
  // 8192 - 4 = 8188.
  const Case cases[] = {{20, 100, 4076}, {4, 4088, 4092}, {4, 4089, 8188}, {4, 104, 4092}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const uint64_t packed = PaddedPackedSize(c.payload, c.header, 4096);
    EXPECT_EQ(packed, c.packed);
    EXPECT_EQ((c.header + packed) % 4096, 0u);
  }
}

TEST(BlockFormat, CheckHeaderOnlyForMetadataAboveFormat513) {
  EXPECT_EQ(UnitHeaderBytes(513, kMetadataUnitType), 4u);
  EXPECT_EQ(UnitHeaderBytes(514, kMetadataUnitType), 20u);
  EXPECT_EQ(UnitHeaderBytes(514, kRevertMarkerType), 20u);
  // Format 517 is above the limit, but the type is neither metadata unit nor revert marker.
  EXPECT_EQ(UnitHeaderBytes(517, kWholeStreamUnitType), 4u);
}

TEST(BlockFormat, PaddingBlockEndsAtTheNextMultiple) {
  EXPECT_TRUE(MakePaddingBlock(4096 * 3, 4096).empty());
  // 16 bytes remain before the multiple, just enough for a block without zero fill.
  const std::vector<uint8_t> shortest = MakePaddingBlock(4096 * 3 + 4080, 4096);
  ASSERT_EQ(shortest.size(), 16u);
  EXPECT_EQ(GetLittleEndian<uint32_t>(shortest.data()), MakeBlockHeaderWord(0x40, 8, 12));
  EXPECT_EQ(std::vector<uint8_t>(shortest.begin() + 4, shortest.begin() + 12),
            (std::vector<uint8_t>{0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(GetLittleEndian<uint32_t>(shortest.data() + 12), MakeBlockHeaderWord(0x70, 8, 12));
  // With 15 bytes left the block must reach one multiple further: 15 + 4096 = 4111 bytes, 4095 of
  // them fill.
  const std::vector<uint8_t> longest = MakePaddingBlock(4096 * 3 + 4081, 4096);
  ASSERT_EQ(longest.size(), 4111u);
  EXPECT_EQ(GetBlockPackedSize(GetLittleEndian<uint32_t>(longest.data())), 4095u + 12);
}

TEST(BlockFormat, CheckHeaderCarriesItsCrc) {
  uint8_t header[kCheckHeaderBytes];
  MakeCheckHeader(0x0000EC80, header);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 4), (std::vector<uint8_t>{0x77, 0x14, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(header + 8, header + 20),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xEC, 0x00, 0x00}));
  EXPECT_TRUE(IsValidCheckHeader(header));
  // A flip in bytes 0 to 3 breaks the check word, one in 4 to 7 the stored sum, and a later one
  // changes the computed CRC.
  for (size_t index = 0; index < kCheckHeaderBytes; ++index) {
    SCOPED_TRACE(index);
    uint8_t flipped[kCheckHeaderBytes];
    std::copy(header, header + kCheckHeaderBytes, flipped);
    flipped[index] ^= 0x01;
    EXPECT_FALSE(IsValidCheckHeader(flipped));
  }
}

}  // namespace
}  // namespace ArchiveApi
