/*
 * Checks the processors by packing generated text, unpacking it and comparing the result, and by
 * giving them refused levels, cut or damaged streams and too little room. `Pack` and `Unpack` keep
 * the call order the interface needs: one `Process` into a buffer of the announced bound, and on
 * the way back repeated `Process` calls followed by `Finish`. The round trip hands the reader the
 * nibble instead of the level, so the mapping between the two is tested as well.
 */
#include "plugin/archive/block/internal/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

std::string SampleText() {
  std::string text;
  // Just 37 different lines repeat, which lets the text deflate below the quarter of its size that
  // a later test demands.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of the sample\n";
  return text;
}

// Makes no `Finish` call: a single `Process` has to take the whole input, which the expectation
// checks.
std::string Pack(uint32_t level, const std::string& input) {
  std::unique_ptr<Compressor> compressor = CreateArchiveCompressor(level);
  const uint32_t bound = compressor->GetMaxOutputSize(static_cast<uint32_t>(input.size()));
  std::string out(bound, '\0');
  const ProcessSizes done = compressor->Process(reinterpret_cast<uint8_t*>(out.data()),
                                                reinterpret_cast<const uint8_t*>(input.data()),
                                                {static_cast<uint32_t>(input.size()), bound});
  EXPECT_EQ(done.input, input.size());
  out.resize(done.output);
  return out;
}

// Unpacks through the reading side's calling order: `Process` while input is left, then `Finish`.
std::string Unpack(uint8_t nibble, const std::string& packed) {
  std::unique_ptr<Compressor> decompressor = CreateArchiveDecompressor(nibble);
  std::string out;
  uint32_t at = 0;
  while (at < packed.size()) {
    const uint32_t left = static_cast<uint32_t>(packed.size()) - at;
    // The extra 64 bytes keep progress possible near the end: for 1 byte left the bound is 1, and
    // 65 bytes are offered.
    std::string room(decompressor->GetMaxOutputSize(left) + 64, '\0');
    const ProcessSizes done =
        decompressor->Process(reinterpret_cast<uint8_t*>(room.data()),
                              reinterpret_cast<const uint8_t*>(packed.data()) + at,
                              {left, static_cast<uint32_t>(room.size())});
    out.append(room, 0, done.output);
    at += done.input;
    // A zlib reader past its stream's end moves nothing, so leftover bytes would keep this loop
    // running forever.
    if (done.input == 0 && done.output == 0) break;
  }
  while (true) {
    std::string room(4096, '\0');
    // Has to start at 0, because the store processor leaves it alone and `append` uses it.
    uint32_t produced = 0;
    const bool more = decompressor->Finish(reinterpret_cast<uint8_t*>(room.data()), 4096, produced);
    out.append(room, 0, produced);
    if (!more) break;
  }
  return out;
}

TEST(CompressionProcessors, LevelsMapToNibblesAndRoundTrip) {
  const std::string input = SampleText();
  for (uint32_t level = 0; level <= kMaxCompressionLevel; ++level) {
    SCOPED_TRACE(level);
    const uint8_t nibble = CompressionNibbleOfLevel(level);
    EXPECT_EQ(nibble, level == 0 ? 0 : 8);
    const std::string packed = Pack(level, input);
    if (level == 0) {
      EXPECT_EQ(packed, input);
    } else {
      // A complete zlib stream that zlib itself reads back.
      std::string plain(input.size(), '\0');
      uLongf size = plain.size();
      ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &size,
                           reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
                Z_OK);
      EXPECT_EQ(plain.substr(0, size), input);
    }
    EXPECT_EQ(Unpack(nibble, packed), input);
  }
}

// Level 2 wraps the data in block headers without shrinking it, so the result must be longer than
// the input.
TEST(CompressionProcessors, StoredAndDeflatedLevelsDiffer) {
  const std::string input = SampleText();
  EXPECT_GT(Pack(2, input).size(), input.size());  // stored deflate blocks
  EXPECT_LT(Pack(3, input).size(), input.size() / 4);
}

TEST(CompressionProcessors, LevelAboveElevenIsRefused) {
  EXPECT_EQ(error_testing::ThrownCode([] { CreateArchiveCompressor(12); }), kStreamCorruptedError);
  EXPECT_EQ(error_testing::ThrownCode([] { CompressionNibbleOfLevel(12); }), kStreamCorruptedError);
}

TEST(CompressionProcessors, DecompressorBoundIsOnePointThreeTimes) {
  std::unique_ptr<Compressor> decompressor = CreateArchiveDecompressor(8);
  EXPECT_EQ(decompressor->GetMaxOutputSize(10), 13u);
  EXPECT_EQ(decompressor->GetMaxOutputSize(4000000000u), 0xFFFFFFFFu);
}

TEST(CompressionProcessors, CutZlibStreamFailsInFinish) {
  const std::string packed = Pack(3, SampleText());
  // Half a stream is valid as far as it goes, so `Process` accepts it. Only `Finish`, with no
  // input left and no end reached, can tell, and the recorded function name proves that the error
  // arose there.
  const std::string cut = packed.substr(0, packed.size() / 2);
  const Common::Error error = error_testing::ExpectThrown([&] { Unpack(8, cut); });
  EXPECT_EQ(error.GetCode(), kDecompressionError);
  EXPECT_EQ(error.GetRecord()->function, std::string("Finish"));
}

TEST(CompressionProcessors, DamagedZlibStreamFailsInProcess) {
  std::string packed = Pack(3, SampleText());
  packed[0] = 0x00;  // no longer a zlib header
  EXPECT_EQ(error_testing::ThrownCode([&] { Unpack(8, packed); }), kDecompressionError);
}

TEST(CompressionProcessors, StoreCopiesOnlyTheRoom) {
  std::unique_ptr<Compressor> store = CreateArchiveDecompressor(0);
  const uint8_t input[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint8_t out[4] = {};
  const ProcessSizes done = store->Process(out, input, {10, 4});
  EXPECT_EQ(done.input, 4u);
  EXPECT_EQ(done.output, 4u);
  EXPECT_EQ(out[3], 4);
  // An arbitrary marker that shows whether `Finish` touches `produced`.
  uint32_t produced = 77;
  EXPECT_FALSE(store->Finish(out, 4, produced));
  EXPECT_EQ(produced, 77u);
}

}  // namespace
}  // namespace ArchiveApi
