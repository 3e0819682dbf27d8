/*
 * Checks the deflate encoder, its zlib wrapper and Adler-32 against zlib and against pinned bytes.
 * Seeded generators build the inputs, so every run encodes the same data. `Deflate` encodes with
 * guard bytes behind the promised room, `Inflate` proves that zlib gets the input back, and
 * `FixedBlockTokens` shows which literals and matches were chosen. A round trip alone accepts any
 * valid encoding; the token, length and CRC checks also catch output that is valid but different.
 */
#include "plugin/streams/fast_zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Encodes into exactly the room the bound promises; the guard bytes behind it must stay as they
// were (the encoder stores whole words ahead of its write position).
Bytes Deflate(const Bytes& input) {
  // One word store of the encoder reaches at most 7 bytes past its write position, so 16 bytes
  // catch a spill of that kind in full.
  constexpr size_t kGuardBytes = 16;
  const size_t room = GetFastZipDeflateBound(input.size());
  Bytes out(room + kGuardBytes, 0xA5);
  const uint32_t length =
      FastZipDeflate(input.data(), static_cast<uint32_t>(input.size()), out.data());
  EXPECT_LE(length, room);
  // Must run before the `resize` below, which drops the guard bytes.
  EXPECT_EQ(Bytes(out.begin() + static_cast<long>(room), out.end()), Bytes(kGuardBytes, 0xA5));
  out.resize(length);
  return out;
}

Bytes Stored(const Bytes& input) {
  // For non-empty input this bound is the stored length plus 4; for empty input it is 4, of which
  // 2 bytes are used.
  Bytes out(GetFastZipDeflateBound(input.size()));
  out.resize(StoredDeflate(input.data(), static_cast<uint32_t>(input.size()), out.data()));
  return out;
}

// Inflates with zlib; `window_bits` -15 for raw deflate, 15 for the zlib wrapper. Fails the test
// unless the stream ends exactly at the end of `data`.
Bytes Inflate(const Bytes& data, int window_bits) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, window_bits), Z_OK);
  Bytes out;
  std::vector<uint8_t> chunk(65536);
  stream.next_in = const_cast<uint8_t*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  // `inflate` returns Z_OK while it makes progress. Truncated data ends the loop with Z_BUF_ERROR,
  // which then fails the check for Z_STREAM_END.
  while (result == Z_OK) {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    result = inflate(&stream, Z_NO_FLUSH);
    // `next_out` stands just past the last byte written, so a partly filled chunk adds only its
    // valid part.
    out.insert(out.end(), chunk.data(), stream.next_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  EXPECT_EQ(result, Z_STREAM_END);
  // Bytes left over here would mean that the encoder reported a length beyond the end of its
  // stream.
  EXPECT_EQ(stream.avail_in, 0u);
  inflateEnd(&stream);
  return out;
}

// The C++ standard fixes the output sequence of mt19937, so raw draws are the same with every
// standard library. The library's distributions carry no such promise and would endanger the
// pinned CRCs.
Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(generator());
  return out;
}

// Words drawn from a list of ten give many short repeats at varying distances. The final cut to
// `size` may fall inside a word.
Bytes Text(size_t size) {
  static const std::string kWords[] = {"backup ", "archive ", "mailbox ",  "the ", "restore ",
                                       "site\n",  "of ",      "database ", "a ",   "account "};
  std::mt19937 generator(7);
  Bytes out;
  while (out.size() < size) {
    const std::string& word = kWords[generator() % 10];
    out.insert(out.end(), word.begin(), word.end());
  }
  out.resize(size);
  return out;
}

// The "one a" case by hand: 3 header bits, the 8-bit literal code 0x91 sent top bit first, and 7
// zero bits for the end of block make 18 bits, padded to the three bytes 4B 04 00.
TEST(FastZipDeflate, WritesTheKnownEncodings) {
  Bytes incompressible = RandomBytes(65536, 1);
  // 65536 bytes are one more than a stored block holds: a 5-byte header with 65535 bytes, then a
  // second header with the one byte left.
  Bytes stored_65536(5 + 65535 + 6);
  const uint8_t kHeaders[] = {0x00, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x01, 0x00, 0xFE, 0xFF};
  std::copy(kHeaders, kHeaders + 5, stored_65536.begin());
  std::copy(incompressible.begin(), incompressible.end() - 1, stored_65536.begin() + 5);
  std::copy(kHeaders + 5, kHeaders + 10, stored_65536.begin() + 5 + 65535);
  stored_65536.back() = incompressible.back();
  const struct {
    const char* label;
    Bytes input;
    Bytes deflated;
  } kCases[] = {
      {"empty", {}, {0x03, 0x00}},
      {"one a", AsBytes("a"), {0x4B, 0x04, 0x00}},
      {"ten a", Bytes(10, 'a'), {0x4B, 0x84, 0x03, 0x00}},
      {"abc x4", AsBytes("abcabcabcabc"), {0x4B, 0x4C, 0x4A, 0x86, 0x23, 0x00}},
      {"65536 random", incompressible, stored_65536},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Deflate(c.input), c.deflated);
  }
}

TEST(FastZipCompress, WrapsInZlibHeaderAndAdler) {
  Bytes out(GetZipCompressedBound(0));
  // A null source works for size 0, since neither the stored form nor the checksum reads it. The
  // trailer is then the Adler-32 start value 1.
  out.resize(FastZipCompress(nullptr, 0, out.data()));
  EXPECT_EQ(out, (Bytes{0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));

  const Bytes text = Text(100000);
  out.assign(GetZipCompressedBound(text.size()), 0);
  out.resize(FastZipCompress(text.data(), static_cast<uint32_t>(text.size()), out.data()));
  EXPECT_EQ(Inflate(out, 15), text);
  out.assign(GetZipCompressedBound(text.size()), 0);
  out.resize(StoredZlibCompress(text.data(), static_cast<uint32_t>(text.size()), out.data()));
  // 100000 bytes take two stored blocks of 5 header bytes each; the wrapper adds 2 bytes in front
  // and 4 behind.
  EXPECT_EQ(out.size(), text.size() + 5 * 2 + 6);
  EXPECT_EQ(Inflate(out, 15), text);
}

// The tokens of one final fixed-Huffman block: literals as {byte, 0}, matches as {length,
// distance}. Enough of RFC 1951 to see what the encoder chose.
struct Token {
  uint32_t value;
  uint32_t distance;
  bool operator==(const Token&) const = default;
};

// Expects a fixed-Huffman block, so stored output fails the header check. `at` throws if the data
// ends before the end-of-block code.
std::vector<Token> FixedBlockTokens(const Bytes& data) {
  size_t bit = 0;
  auto next = [&] {
    const uint32_t value = (data.at(bit / 8) >> (bit % 8)) & 1u;
    ++bit;
    return value;
  };
  // Plain numbers, such as extra bits, arrive least significant bit first, while the Huffman codes
  // read below arrive most significant bit first.
  auto number = [&](uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) value |= next() << i;
    return value;
  };
  auto huffman = [&](uint32_t count, uint32_t code) {
    for (uint32_t i = 0; i < count; ++i) code = code << 1 | next();
    return code;
  };
  static constexpr uint32_t kLengthBase[] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                             15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr uint32_t kDistanceBase[] = {
      1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  EXPECT_EQ(number(3), 3u);  // final, fixed
  std::vector<Token> tokens;
  for (;;) {
    // Tries the shortest codes first: 7 bits up to 0x17 are symbols 256 to 279, otherwise an
    // eighth bit decides, then a ninth. Byte 200 has the code 0x1C8; its first eight bits, 0xE4,
    // lie above 0xC7, so one more bit is read.
    uint32_t code = huffman(7, 0);
    uint32_t symbol;
    if (code <= 0x17) {
      symbol = 256 + code;
    } else if (code = huffman(1, code); code >= 0x30 && code <= 0xBF) {
      symbol = code - 0x30;
    } else if (code >= 0xC0 && code <= 0xC7) {
      symbol = 280 + code - 0xC0;
    } else {
      symbol = 144 + huffman(1, code) - 0x190;
    }
    if (symbol < 256) {
      tokens.push_back({symbol, 0});
      continue;
    }
    if (symbol == 256) return tokens;
    const uint32_t l = symbol - 257;
    // Computes the extra-bit count instead of using a table: length 20 has l = 12, so (12 - 4) / 4
    // = 2 extra bits on base 19. Length 258 (l = 28) has none.
    const uint32_t length_extra = l < 8 || l == 28 ? 0 : (l - 4) / 4;
    const uint32_t length = kLengthBase[l] + number(length_extra);
    const uint32_t d = huffman(5, 0);
    const uint32_t distance = kDistanceBase[d] + number(d < 4 ? 0 : (d - 2) / 2);
    tokens.push_back({length, distance});
  }
}

TEST(FastZipDeflate, EncodesTheExpectedTokens) {
  EXPECT_EQ(FixedBlockTokens(Deflate(Bytes(10, 'a'))), (std::vector<Token>{{'a', 0}, {9, 1}}));
  EXPECT_EQ(FixedBlockTokens(Deflate(AsBytes("abcabcabcabc"))),
            (std::vector<Token>{{'a', 0}, {'b', 0}, {'c', 0}, {9, 3}}));
}

// At distance 16384 a 3-byte match costs 7 + 5 + 12 = 24 bits, as much as three 8-bit literals.
// From 16385 on, a 13th extra bit makes it dearer.
TEST(FastZipDeflate, ThreeByteRepeatIsAMatchUpTo16384) {
  // "xyz", a run of 'A' up to the distance, "xyz" again: only the distance decides.
  for (const uint32_t distance : {16383u, 16384u, 16385u, 20000u}) {
    SCOPED_TRACE(distance);
    Bytes input(distance + 3, 'A');
    for (uint32_t i = 0; i < 3; ++i) input[i] = input[distance + i] = static_cast<uint8_t>('x' + i);
    const Bytes out = Deflate(input);
    EXPECT_EQ(Inflate(out, -15), input);
    const std::vector<Token> tokens = FixedBlockTokens(out);
    // Keeps the iterator subtraction below inside the vector.
    ASSERT_GE(tokens.size(), 3u);
    const std::vector<Token> tail(tokens.end() - (distance <= 16384 ? 1 : 3), tokens.end());
    if (distance <= 16384) {
      EXPECT_EQ(tail, (std::vector<Token>{{3, distance}}));
    } else {
      EXPECT_EQ(tail, (std::vector<Token>{{'x', 0}, {'y', 0}, {'z', 0}}));
    }
  }
}

TEST(FastZipDeflate, RoundTripsDeterministicallyWithinBound) {
  const struct {
    const char* label;
    Bytes input;
  } kCases[] = {
      {"text 64 KiB", Text(65536)},
      {"text 300 KiB", Text(300 * 1024)},
      {"runs",
       [] {
         Bytes b;
         // Neighbouring runs differ in their byte, and lengths up to 299 exceed the longest match
         // of 258.
         for (int i = 0; i < 2000; ++i) b.insert(b.end(), static_cast<size_t>(i % 300), i & 0xFF);
         return b;
       }()},
      {"random 200 KiB", RandomBytes(200 * 1024, 11)},
      {"zeros 1 MiB", Bytes(1 << 20, 0)},
      {"short random", RandomBytes(40, 5)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const Bytes first = Deflate(c.input);
    EXPECT_LE(first.size(), GetFastZipDeflateBound(c.input.size()));
    // Equality is allowed: after the last limit check up to 7 pending bits, two 9-bit literals and
    // the 7-bit end code can still add four bytes, which just reaches the stored length.
    EXPECT_LE(first.size(), Stored(c.input).size());
    EXPECT_EQ(Deflate(c.input), first);
    EXPECT_EQ(Inflate(first, -15), c.input);
  }
}

// Random bytes average about 8.44 bits in the fixed code, so 300 of them need some 316 bytes
// against 305 stored. Much shorter inputs can go the other way: the pinned 40 random bytes take
// 44, one less than stored.
TEST(FastZipDeflate, RandomInputsOfAFewHundredBytesAreStored) {
  for (uint32_t seed = 0; seed < 50; ++seed) {
    SCOPED_TRACE(seed);
    const Bytes input = RandomBytes(300 + seed * 17, seed);
    EXPECT_EQ(Deflate(input), Stored(input));
  }
}

// Inputs that reach every path of the encoder: runs, absorbed tokens, far and aliased hash
// entries, the stored fallback and fast encodings that end just past the limit.
Bytes Mixed(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes out;
  while (out.size() < size) {
    const uint32_t choice = generator() % 8;
    const size_t length = 1 + generator() % 300;
    if (choice < 3 || out.size() < 8) {  // fresh bytes from a small alphabet
      for (size_t i = 0; i < length; ++i)
        out.push_back(static_cast<uint8_t>('a' + generator() % 6));
    } else if (choice < 5) {  // a run
      out.insert(out.end(), length, static_cast<uint8_t>(generator()));
    } else {  // a copy from near, far or beyond the window
      // The narrow ranges straddle the limits 16384 and 32768 and the wrap of the 16-bit table
      // offsets at 65536. Braced initialisers run left to right, so all six draws happen in a
      // fixed order, on which the pinned CRCs rely.
      const size_t distances[] = {1 + generator() % 64,     1 + generator() % 16500,
                                  16380 + generator() % 10, 32760 + generator() % 16,
                                  65530 + generator() % 12, 1 + generator() % 100000};
      const size_t distance = std::min(out.size(), distances[generator() % 6]);
      const size_t from = out.size() - distance;
      // Copying byte by byte lets the source overlap what is being appended: distance 1 repeats
      // the last byte.
      for (size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
    }
  }
  out.resize(size);
  return out;
}

// Records of 64 bytes: eight copies of the record number's low byte, then zeros in which about one
// byte in eight is redrawn at random.
Bytes Records(size_t size) {
  std::mt19937 generator(3);
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) {
    out[i] = static_cast<uint8_t>(i % 64 < 8 ? i / 64 : (generator() % 8 == 0 ? generator() : 0));
  }
  return out;
}

// Alphabets up to 144 use only 8-bit literal codes; a larger one brings in 9-bit codes. That tips
// the pinned 70000-byte cases: 144 values stay in the fast form at 69962 bytes, 146 fall back to
// the stored 70010.
Bytes Narrow(size_t size, uint32_t alphabet, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(generator() % alphabet);
  return out;
}

// The exact bytes the encoder writes, pinned by length and CRC-32: units written by one build
// must be byte-identical to those of another, whatever is done for speed.
TEST(FastZipDeflate, OutputIsPinnedBitForBit) {
  const struct {
    const char* label;
    Bytes input;
    uint32_t length;
    uint32_t crc;
  } kCases[] = {
      {"text 1 MiB", Text(1 << 20), 273935, 0x0CAE8354u},
      {"text 5 bytes", Text(5), 7, 0x040668A7u},
      {"mixed 64 KiB", Mixed(65536, 1), 24145, 0x85A9E5E1u},
      {"mixed 700 KiB", Mixed(700 * 1024, 2), 269305, 0x2E8C7973u},
      {"mixed 4000", Mixed(4000, 3), 1342, 0x68ABF7F7u},
      {"records 300 KiB", Records(300 * 1024), 107716, 0x66CE524Fu},
      {"alphabet 200", Narrow(100000, 200, 4), 100010, 0xCB196558u},
      {"alphabet 146", Narrow(70000, 146, 9), 70010, 0x80C57FBDu},
      {"alphabet 144", Narrow(70000, 144, 9), 69962, 0xF76BB181u},
      {"alphabet 3", Narrow(200000, 3, 6), 102862, 0xFE3FEC90u},
      {"random 40", RandomBytes(40, 5), 44, 0x1B07C920u},
      {"random 131070", RandomBytes(131070, 8), 131080, 0x52567C1Bu},
      {"random 131071", RandomBytes(131071, 8), 131086, 0xC30C855Cu},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const Bytes out = Deflate(c.input);
    EXPECT_EQ(out.size(), c.length);
    EXPECT_EQ(crc32(0, out.data(), static_cast<uInt>(out.size())), c.crc);
  }
}

TEST(Adler32, MatchesZlibAcrossStepsAndReductionRuns) {
  // By hand: the low half is 1 + 97 + 98 + 99 = 295 (0x127), the high half 98 + 196 + 295 = 589
  // (0x24D).
  EXPECT_EQ(Adler32(AsBytes("abc").data(), 3, 1), 0x024D0127u);
  const Bytes random = RandomBytes(100000, 9);
  const Bytes ones(100000, 0xFF);  // the largest sums
  for (const Bytes* data : {&random, &ones}) {
    // Sizes around the 16-byte step, around the 5552-byte reduction run, one step past it and
    // exactly two runs.
    for (const size_t size : {0, 1, 15, 16, 17, 5551, 5552, 5553, 5568, 11104, 100000}) {
      // 0xFFF0FFF0 starts both halves at 65520, the largest reduced value, which with the 0xFF
      // bytes strains the sums most.
      for (const uint32_t initial : {1u, 0xFFF0FFF0u, 0x12345678u}) {
        SCOPED_TRACE(testing::Message() << size << " bytes from " << initial);
        EXPECT_EQ(Adler32(data->data(), size, initial), adler32(initial, data->data(), size));
      }
    }
  }
}

}  // namespace
