/*
 * Exercises a unit that gathers written bytes in a chain of buffers and then turns them into one
 * padded block. The tests that check a block's layout follow the order such a unit goes through:
 * fill, `Finish`, optionally push a length word in front, `Compress`, then `PrepareWrite` with an
 * alignment, after which the buffers hold the block's bytes. Other tests stop earlier, at the
 * choice of a cut point, at edits of unfinished content, or at the merging of a small unit into a
 * shared one.
 */
#include "plugin/archive/block/internal/output_compression_unit.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

// Level 0 keeps the content as written, so tests can compare block bytes directly. The fourth
// argument is the format number, which decides whether a metadata unit gets a check header.
OutputCompressionUnit NewUnit(uint8_t type = kWholeStreamUnitType, uint32_t level = 0) {
  return OutputCompressionUnit(type, level, 0, 517, nullptr);
}

void Fill(OutputCompressionUnit& unit, uint32_t size, char byte = 'x') {
  const std::string bytes(size, byte);
  unit.Write(bytes.data(), size);
}

TEST(OutputCompressionUnit, FullBufferLeavesAnEmptyOneThatFinishDrops) {
  OutputCompressionUnit unit = NewUnit();
  Fill(unit, kBufferContentLimit);
  // The unit opens the next buffer as soon as one is full, not at the next write, so exactly the
  // limit already gives two.
  EXPECT_EQ(unit.GetBufferCount(), 2u);
  EXPECT_EQ(unit.Buffers().back()->UsedSize(), 0u);
  unit.Finish();
  EXPECT_EQ(unit.GetBufferCount(), 1u);
  EXPECT_TRUE(unit.IsFinalized());
}

TEST(OutputCompressionUnit, CutPointIsFixedOncePastTheThreshold) {
  OutputCompressionUnit below = NewUnit();
  // The comparison is strict: a unit holding exactly the threshold is not ready, one more byte
  // makes it so.
  Fill(below, kCutThreshold);
  EXPECT_FALSE(below.IsReadyToFinalize(0));

  OutputCompressionUnit at = NewUnit();
  Fill(at, kCutThreshold + 1);
  EXPECT_TRUE(at.IsReadyToFinalize(0));
  EXPECT_EQ(at.GetFinalizedSize(), 2080561u);
  EXPECT_FALSE(at.IsReadyToFinalize(0));  // fixed once

  // A piece of the current sub-stream under 16 bytes keeps the whole content in the unit.
  OutputCompressionUnit tail = NewUnit();
  // The usual cut at 2080561 would leave 2080561 - 2080550 = 11 bytes of the sub-stream that
  // starts at 2080550. That is under 16, so the finalized size becomes all 3000000 bytes.
  Fill(tail, 3000000);
  EXPECT_TRUE(tail.IsReadyToFinalize(2080550));
  EXPECT_EQ(tail.GetFinalizedSize(), 3000000u);

  // Asking an empty unit for a cut point is an error, not a plain false.
  OutputCompressionUnit empty = NewUnit();
  EXPECT_EQ(error_testing::ThrownCode([&] { empty.IsReadyToFinalize(0); }), kStreamCorruptedError);
}

TEST(OutputCompressionUnit, StoredUnitIsLaidOutAsABlock) {
  OutputCompressionUnit unit = NewUnit();
  Fill(unit, 100, 'a');
  unit.Finish();
  uint8_t length[4];
  PutLittleEndian(length, 100, 4);
  unit.PushFront(length, 4);
  EXPECT_EQ(unit.GetBufferCount(), 1u);  // the length word used the room in front
  unit.Compress();
  // Header word 4 + length word 4 + content 100 + trailing word 4 = 112 bytes, rounded up to the
  // alignment of 4096. The packed size leaves out only the trailing word: 4096 - 4 = 4092.
  unit.PrepareWrite(4096);
  EXPECT_EQ(unit.GetSize(), 4096u);
  EXPECT_EQ(unit.GetPackedSize(), 4092u);
  EXPECT_EQ(unit.GetUnpackedSize(), 100u);
  std::string block;
  // The block may be spread over several buffers, so they are joined before offsets are checked.
  for (const auto& buffer : unit.Buffers()) {
    block.append(reinterpret_cast<const char*>(buffer->Begin()), buffer->UsedSize());
  }
  ASSERT_EQ(block.size(), 4096u);
  EXPECT_EQ(GetLittleEndian<uint32_t>(block.data()), MakeBlockHeaderWord(0x90, 0, 4092));
  EXPECT_EQ(GetLittleEndian<uint32_t>(block.data() + 4), 100u);
  EXPECT_EQ(block.substr(8, 100), std::string(100, 'a'));
  // The formula counts the length word: 4092 - 4 - 104 zero bytes.
  EXPECT_EQ(block.substr(108, 3984), std::string(3984, '\0'));
  EXPECT_EQ(GetLittleEndian<uint32_t>(block.data() + 4092), MakeBlockHeaderWord(0x70, 0, 4092));
}

TEST(OutputCompressionUnit, MetadataUnitGetsACheckHeaderAboveFormat513) {
  for (uint16_t format : {uint16_t{513}, uint16_t{514}}) {
    SCOPED_TRACE(format);
    OutputCompressionUnit unit(kMetadataUnitType, 0, 0, format, nullptr);
    Fill(unit, 200);
    unit.Finish();
    unit.Compress();
    unit.PrepareWrite(128);
    const uint8_t* head = unit.Buffers().front()->Begin();
    if (format == 514) {
      EXPECT_TRUE(IsValidCheckHeader(head));
      EXPECT_EQ(unit.GetSize(), 256u);
      // The check header takes the first 16 bytes, so the block header word moves to offset 16 and
      // its size shrinks by as much: 256 - 16 - 4 = 236, against 256 - 4 = 252 without it.
      EXPECT_EQ(GetLittleEndian<uint32_t>(head + 16), MakeBlockHeaderWord(0x80, 0, 236));
    } else {
      EXPECT_EQ(GetLittleEndian<uint32_t>(head), MakeBlockHeaderWord(0x80, 0, 252));
    }
  }
}

TEST(OutputCompressionUnit, TruncateAndWriteAtStayInsideTheContent) {
  OutputCompressionUnit unit = NewUnit();
  Fill(unit, 6);
  // Asking for more than is held removes what there is and returns that count, 6 here.
  EXPECT_EQ(unit.Truncate(10), 6u);
  EXPECT_EQ(unit.GetSize(), 0u);
  Fill(unit, 8, 'b');
  // Overwrites bytes 2 and 3 in place; the content stays 8 bytes long, so position 9 below lies
  // outside it.
  unit.WriteAt(2, "XY", 2);
  auto [buffer, offset] = unit.PositionToBuffer(2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer->Begin()), 8), "bbXYbbbb");
  EXPECT_EQ(offset, 2u);
  EXPECT_EQ(error_testing::ThrownCode([&] { unit.PositionToBuffer(9); }), kStreamCorruptedError);
}

TEST(OutputCompressionUnit, AbsorbedUnitHasNoOffsetOfItsOwn) {
  auto gathered = std::make_shared<OutputCompressionUnit>(kGatheredUnitType, 0, 0, 517, nullptr);
  Fill(*gathered, 5000);
  OutputCompressionUnit small = NewUnit(kGatheredUnitType);
  Fill(small, 30);
  gathered->AbsorbSmallUnit(gathered, small);
  EXPECT_EQ(gathered->GetSize(), 5030u);
  // The shift is the parent's size before the merge, which is where the 30 bytes now begin.
  EXPECT_EQ(small.GetShift(), 5000);
  EXPECT_EQ(small.GetParent(), gathered);
  EXPECT_EQ(error_testing::ThrownCode([&] { small.GetStreamOffset(); }), kStreamCorruptedError);
}

}  // namespace
}  // namespace ArchiveApi
