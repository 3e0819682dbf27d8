/*
 * Checks the trailer writer byte by byte and the trailer parser against blocks made of filler plus
 * a trailer. Valid blocks must give back their lengths and their start in the container. Damaged
 * ones are valid trailers with a single byte changed, a wrong placement expectation or a missing
 * tail, and each must be refused with its own code. No encryption takes place, since the parser
 * looks at nothing before the trailer.
 */
#include "plugin/streams/crypt/encrypted_block.h"

#include <gtest/gtest.h>

#include <functional>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/model/testing/recording_ri_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/streams/stream_errors.h"

namespace {

using Backup::Streams::Crypto::DecryptionData;
using Backup::Streams::Crypto::EncodeTrailer;
using Bytes = std::vector<uint8_t>;
using error_testing::ExpectThrown;
using file_testing::ChainCodes;
using file_testing::RecordingRiFile;

// Writes the low byte first without using the code under test. The version-0 trailer has to be
// built this way, as EncodeTrailer writes version 1.
void Put(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A block of `header` + `data` + `padding` bytes of filler followed by `trailer`.
Bytes Block(uint32_t header, uint64_t data, uint32_t padding, const Bytes& trailer) {
  Bytes block(header + data + padding, 0xAB);
  block.insert(block.end(), trailer.begin(), trailer.end());
  return block;
}

TEST(EncodeTrailer, LaysOutTheFieldsLittleEndian) {
  const Bytes trailer = EncodeTrailer(11, 16, 5, 0x0102030405060708, {});
  ASSERT_EQ(trailer.size(), 36u);
  EXPECT_EQ(Bytes(trailer.begin(), trailer.begin() + 8), (Bytes{11, 0, 0, 0, 16, 0, 0, 0}));
  // The data offset follows 4 + 4 + 8 bytes of padding, header and data lengths; its eight
  // different bytes would show any swap.
  EXPECT_EQ(Bytes(trailer.begin() + 16, trailer.begin() + 24), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Bytes(trailer.end() - 12, trailer.end()),
            (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0xC6, 0xEB, 0x42, 0xF7}));
  // 80 bytes of information, 4 for their length and the 36 fixed bytes.
  EXPECT_EQ(EncodeTrailer(0, 16, 0, 0, Bytes(80, 1)).size(), 120u);
}

TEST(DecryptionData, ReadsBothVersionsAndPlacements) {
  {  // 5 data bytes at start 0, information outside: 16 + 16 + 36 = 68 bytes.
    RecordingRiFile file(Block(16, 5, 11, EncodeTrailer(11, 16, 5, 40, {})));
    const DecryptionData data(file, 68, true);
    EXPECT_EQ(data.trailer_length, 36u);
    EXPECT_EQ(data.start, 0u);
    EXPECT_EQ(data.data_offset, 40u);
    EXPECT_EQ(data.trailer_version, 1);
  }
  {  // A block after 100 bytes of others, its own information.
    Bytes container(100, 0);
    // The container is 100 + 28 + 120 = 248 bytes long; taking off trailer and header leads back
    // to 100. A block without data is valid.
    const Bytes block = Block(28, 0, 0, EncodeTrailer(0, 28, 0, 7, Bytes(80, 9)));
    container.insert(container.end(), block.begin(), block.end());
    RecordingRiFile file(container);
    const DecryptionData data(file, container.size(), false);
    EXPECT_EQ(data.trailer_length, 120u);
    EXPECT_EQ(data.info_length, 80u);
    EXPECT_EQ(data.information, Bytes(80, 9));
    EXPECT_EQ(data.start, 100u);
    EXPECT_EQ(data.header_length, 28u);
  }
  {  // Version 0: no data offset, no version.
    Bytes trailer;
    Put(trailer, 3, 4);   // padding
    Put(trailer, 16, 4);  // header
    Put(trailer, 13, 8);  // data
    Put(trailer, 1, 4);   // placement
    Put(trailer, 0xF742EBC5, 4);
    RecordingRiFile file(Block(16, 13, 3, trailer));
    // 56 - 24 leaves 32 bytes, which 13 of data, 16 of header and 3 of padding fill exactly, so
    // the start is 0.
    const DecryptionData data(file, 16 + 16 + 24, true);
    EXPECT_EQ(data.trailer_version, 0);
    EXPECT_EQ(data.data_offset, 0u);
    EXPECT_EQ(data.trailer_length, 24u);
    EXPECT_EQ(data.start, 0u);
  }
}

TEST(DecryptionData, RefusesDamagedTrailers) {
  Bytes unknown_magic = Block(16, 5, 11, EncodeTrailer(11, 16, 5, 0, {}));
  // The last byte is the magic's highest one, as the field is little-endian.
  unknown_magic.back() = 0;
  Bytes newer = Block(16, 5, 11, EncodeTrailer(11, 16, 5, 0, {}));
  // The version's low byte lies eight bytes before the end, ahead of the magic.
  newer[newer.size() - 8] = 2;
  const Bytes in_block = Block(16, 0, 0, EncodeTrailer(0, 16, 0, 0, {1, 2, 3, 4}));
  Bytes huge_info = in_block;
  // The length field opens the last 40 bytes, right behind the information.
  const size_t info_length_at = in_block.size() - 40;
  // Sets the top byte, so the length 4 becomes 0xFF000004, far above the 20 bytes that lie before
  // that field.
  huge_info[info_length_at + 3] = 0xFF;
  Bytes huge_data = Block(16, 5, 11, EncodeTrailer(11, 16, 5, 0, {}));
  // Skips the 32 bytes of block and the two 4-byte lengths to the top byte of the data length,
  // which becomes 0x8000000000000005. Adding the lengths up without care could wrap past the
  // check.
  huge_data[16 + 16 + 8 + 7] = 0x80;  // data length near 2^64
  const Bytes whole = Block(16, 5, 11, EncodeTrailer(11, 16, 5, 0, {}));
  const Bytes cut(whole.begin(), whole.end() - 2);  // the file ends inside the magic
  const struct {
    const char* label;
    Bytes container;
    bool outside;
    std::vector<uint32_t> codes;
  } cases[] = {
      {"unknown magic", unknown_magic, true, {kStreamFormatError}},
      {"version 2", newer, true, {kStreamVersionError}},
      {"placement 1 without outside information", whole, false, {kStreamFormatError}},
      {"placement 2 read as outside", in_block, true, {kStreamFormatError}},
      {"information longer than the block", huge_info, false, {kStreamFormatError}},
      {"data longer than the block", huge_data, true, {kStreamFormatError}},
      {"cut trailer", cut, true, {kStreamFileError, kFileEndReached}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingRiFile file(c.container);
    // The cut file is asked for the block's whole length.
    const uint64_t end = c.container == cut ? whole.size() : c.container.size();
    // For the cut file `end` is 68 while 66 bytes exist: the read of the magic at 64 gets two of
    // its four bytes, which must count as end-of-file and not as an unknown magic.
    const Common::Error error = ExpectThrown([&] { DecryptionData(file, end, c.outside); });
    EXPECT_EQ(ChainCodes(error), c.codes);
    // The parser must hand the file back with an empty slot, also when the failure came from the
    // file.
    EXPECT_FALSE(file.HasError());
  }
  // An unknown magic is refused before any other field is read.
  RecordingRiFile file(unknown_magic);
  ExpectThrown([&] { DecryptionData(file, unknown_magic.size(), true); });
  EXPECT_EQ(file.reads.size(), 1u);
}

}  // namespace
