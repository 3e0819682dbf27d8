/*
 * Checks the compressors by a round trip through zlib's own uncompress, and by exact bytes where
 * the format fixes them. Compress takes its room from GetMaxCompressedSize, so a bound that is too
 * small fails the tests that use it. StoredZlib gives the stored form that the gain filter and
 * level 1 are compared with. Thrown captures the error of a refused call so that its code and text
 * can be checked.
 */
#include "plugin/streams/compressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/streams/compression_gain.h"
#include "plugin/streams/fast_zip.h"

namespace {

using error_testing::Thrown;

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Text(const Common::Error& error) {
  const std::u16string text = error.GetText();
  return std::string(text.begin(), text.end());
}

Bytes Compress(resizer::Compressor& compressor, const Bytes& input) {
  const uint32_t size = static_cast<uint32_t>(input.size());
  Bytes out(compressor.GetMaxCompressedSize(size));
  out.resize(compressor.Process(input.data(), size, out.data(), static_cast<uint32_t>(out.size())));
  return out;
}

Bytes StoredZlib(const Bytes& input) {
  Bytes out(GetZipCompressedBound(input.size()));
  out.resize(StoredZlibCompress(input.data(), static_cast<uint32_t>(input.size()), out.data()));
  return out;
}

// The spare byte lets a stream that inflates one byte too long come back as a longer result, which
// then differs from the input, and it gives size 0 a buffer that is not empty.
Bytes Uncompress(const Bytes& data, size_t size) {
  Bytes out(size + 1);
  uLongf out_size = out.size();
  EXPECT_EQ(uncompress(out.data(), &out_size, data.data(), data.size()), Z_OK);
  out.resize(out_size);
  return out;
}

// The generator is seeded with the size, so a kind and size give the same bytes on each call. Kind
// "zeros" matches neither branch and keeps the zeros the vector starts with.
Bytes Sample(const std::string& kind, size_t size) {
  std::mt19937 generator(size);
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) {
    if (kind == "random") out[i] = static_cast<uint8_t>(generator());
    if (kind == "text") out[i] = static_cast<uint8_t>("the quick brown fox "[generator() % 20]);
  }
  return out;
}

TEST(CreateCompressor, EveryLevelWritesAStreamThatInflates) {
  for (uint32_t level = 1; level <= resizer::kMaxCompressionLevel; ++level) {
    for (const char* kind : {"text", "random", "zeros"}) {
      // Size 70000 exceeds the 65535 bytes one stored deflate block can hold, so stored output
      // must span several blocks.
      for (const size_t size : {size_t{0}, size_t{1}, size_t{70000}}) {
        SCOPED_TRACE(testing::Message() << "level " << level << " " << kind << " " << size);
        const Bytes input = Sample(kind, size);
        auto compressor = resizer::CreateCompressor(level, 0);
        const Bytes out = Compress(*compressor, input);
        EXPECT_LE(out.size(), compressor->GetMaxCompressedSize(static_cast<uint32_t>(size)));
        EXPECT_EQ(Uncompress(out, size), input);
        EXPECT_EQ(Compress(*compressor, input), out);  // reusable: a fresh stream per block
      }
    }
  }
}

// For "abc" the low sum is 1 + 97 + 98 + 99 = 295 (0x0127) and the high sum 98 + 196 + 295 = 589
// (0x024D), written low byte first as 27 01 4D 02. The 50 percent has no effect at level 0.
TEST(CreateCompressor, LevelZeroAppendsLittleEndianAdler) {
  auto compressor = resizer::CreateCompressor(0, 50);
  EXPECT_EQ(Compress(*compressor, ToBytes("abc")), (Bytes{'a', 'b', 'c', 0x27, 0x01, 0x4D, 0x02}));
}

TEST(CreateCompressor, LevelTwelveOfNothingIsTheEmptyZlibStream) {
  auto compressor = resizer::CreateCompressor(12, 0);
  // 78 01 is the zlib header, 03 00 a final fixed-Huffman block with only its end code, and the
  // last four bytes the Adler-32 of no data, which is 1, high byte first.
  EXPECT_EQ(Compress(*compressor, {}), (Bytes{0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST(CreateCompressor, RefusesUnknownLevelsAndPercentagesAbove100) {
  for (const auto& [level, percent] : {std::pair{13u, 0u}, {0xFFFFFFFFu, 0u}, {12u, 101u}}) {
    SCOPED_TRACE(testing::Message() << level << " " << percent);
    // Init-captures: clang 14 captures no structured binding.
    const Common::Error error =
        Thrown([level = level, percent = percent] { resizer::CreateCompressor(level, percent); });
    EXPECT_EQ(error.GetCode(), resizer::kCompressorError);
    EXPECT_EQ(Text(error), "Internal error: unknown compression algorithm in CreateCompressor");
  }
}

// Both divisions drop the remainder. For "abcdabcda" (9 bytes) 12 percent gives 100 / 12 = 8 and 9
// / 8 = 1, and a gain equal to that still compresses; 30 percent gives 9 / 3 = 3, so the block is
// stored. "aaaa" at 10 percent asks for 4 / 10 = 0, which even no gain meets.
TEST(CompressionFilter, StoresBlocksWhoseGainIsBelowTheShareAsked) {
  // Estimated gains: "abcdabcda" 1, "aaaaaaabc" 3, "aaaaaaaaa" 5, "aaaa" 0 (too short).
  const struct {
    const char* block;
    uint32_t percent;
    bool stored;
  } kCases[] = {
      {"abcdabcda", 10, false}, {"abcdabcda", 12, false}, {"abcdabcda", 30, true},
      {"abcdabcda", 100, true}, {"aaaaaaabc", 30, false}, {"aaaaaaabc", 40, true},
      {"aaaaaaabc", 50, true},  {"aaaaaaaaa", 50, false}, {"aaaaaaaaa", 60, true},
      {"aaaaaaaaa", 100, true}, {"aaaa", 30, true},       {"aaaa", 10, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.block << " " << c.percent);
    const Bytes block = ToBytes(c.block);
    for (const uint32_t level : {5u, 12u}) {
      auto compressor = resizer::CreateCompressor(level, c.percent);
      const Bytes out = Compress(*compressor, block);
      EXPECT_EQ(out == StoredZlib(block), c.stored);
      EXPECT_EQ(Uncompress(out, block.size()), block);
    }
  }
}

// At 100 percent the filter asks for a gain of all 5000 bytes, so level 10 stores the text, while
// level 11 still shrinks it.
TEST(CompressionFilter, IsNotAddedToLevelsZeroOneAndEleven) {
  const Bytes text = Sample("text", 5000);
  EXPECT_LT(Compress(*resizer::CreateCompressor(11, 100), text).size(), text.size());
  EXPECT_EQ(Compress(*resizer::CreateCompressor(10, 100), text), StoredZlib(text));
  EXPECT_EQ(Compress(*resizer::CreateCompressor(1, 100), text), StoredZlib(text));
}

// In "abcdQabcdRabcdS" the run "abcd" comes back twice and each match of 4 adds 4 - 3 = 1, giving
// 2; with a limit of 1 the answer is 1.
TEST(EstimateCompressionGain, CountsMatchLengthLessThree) {
  const struct {
    const char* block;
    uint32_t limit;
    uint32_t gain;
  } kCases[] = {
      {"abcdabcda", 100, 1},       {"aaaaaaabc", 100, 3},           {"aaaaaaaaa", 100, 5},
      {"abcdQabcdRabcdS", 100, 2}, {"abcdQabcdRabcdS", 1, 1},       {"aaaa", 100, 0},
      {"abcdefghij", 100, 0},      {"xabcdefgh-abcdefgh-", 100, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.block);
    const Bytes block = ToBytes(c.block);
    EXPECT_EQ(resizer::EstimateCompressionGain(block.data(), static_cast<uint32_t>(block.size()),
                                               c.limit),
              c.gain);
  }
}

TEST(Compressor, RefusesTooLittleRoomWithItsOwnMessage) {
  const Bytes input = Sample("random", 1000);
  const struct {
    uint32_t level;
    const char* text;
  } kCases[] = {
      {0, "Internal error: UncompressedCompressor destination buffer too small"},
      {1, "Internal error: UncompressedZipCompressor destination buffer too small"},
      {12, "Internal error: FastZipCompressor destination buffer too small"},
      {5, "Internal error: deflate failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    auto compressor = resizer::CreateCompressor(c.level, 0);
    Bytes out(100);
    const Common::Error error =
        Thrown([&] { compressor->Process(input.data(), 1000, out.data(), 100); });
    EXPECT_EQ(error.GetCode(), resizer::kCompressorError);
    EXPECT_EQ(Text(error), c.text);
    const Bytes again = Compress(*compressor, input);  // still usable
    // Level 0 output is no zlib stream, so its length is checked instead: 1000 bytes and the 4 of
    // the Adler-32.
    if (c.level == 0) {
      EXPECT_EQ(again.size(), input.size() + 4);
    } else {
      EXPECT_EQ(Uncompress(again, input.size()), input);
    }
  }
}

TEST(Compressor, RefusesBlocksWhoseBoundDoesNotFit32Bits) {
  // The input is never touched: the size alone is refused.
  const uint8_t byte = 0;
  for (const uint32_t level : {0u, 1u, 5u, 12u}) {
    SCOPED_TRACE(level);
    auto compressor = resizer::CreateCompressor(level, 0);
    EXPECT_EQ(compressor->GetMaxCompressedSize(0xFFFFFFFEu), 0xFFFFFFFFu);
    uint8_t out[16];
    EXPECT_EQ(Thrown([&] { compressor->Process(&byte, 0xFFFFFFFEu, out, 0xFFFFFFFFu); }).GetCode(),
              resizer::kCompressorError);
    resizer::GrowableBuffer buffer;
    EXPECT_EQ(Thrown([&] { compressor->CompressToBuffer(&byte, 0xFFFFFFFEu, buffer); }).GetCode(),
              resizer::kCompressorError);
    // The refusal comes before the buffer grows, so there is nothing to free here.
    EXPECT_EQ(buffer.data, nullptr);
  }
}

TEST(Compressor, CompressToBufferGrowsTheBuffer) {
  const Bytes input = Sample("text", 100000);
  resizer::GrowableBuffer buffer;
  auto compressor = resizer::CreateCompressor(3, 0);
  const uint32_t written = compressor->CompressToBuffer(input.data(), 100000, buffer);
  EXPECT_GE(buffer.capacity, compressor->GetMaxCompressedSize(100000));
  EXPECT_EQ(Uncompress(Bytes(buffer.data, buffer.data + written), input.size()), input);
  // The memory grown by CompressToBuffer is left to the caller, who releases it with free.
  std::free(buffer.data);
}

}  // namespace
