#include "plugin/streams/fast_zip.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "plugin/foundation/errors/safe_assert.h"

namespace {

constexpr uint32_t kStoredBlockBytes = 65535;
constexpr uint32_t kMaxMatchBytes = 258;
constexpr uint32_t kMaxDistance = 32768;
// A 3-byte match further away than this costs more bits than three literals.
constexpr uint32_t kMaxShortMatchDistance = 16384;
constexpr uint32_t kHashEntries = 16384;
constexpr uint32_t kRingEntries = 256;

// A fixed Huffman code already bit-reversed (deflate sends codes most significant bit first into
// a stream filled from the least significant bit), merged with its extra bits.
struct Code {
  uint32_t bits;
  uint32_t count;
};

constexpr uint32_t Reverse(uint32_t code, uint32_t count) {
  uint32_t reversed = 0;
  for (uint32_t i = 0; i < count; ++i) reversed |= ((code >> i) & 1) << (count - 1 - i);
  return reversed;
}

// RFC 1951 section 3.2.6.
constexpr Code LiteralLengthCode(uint32_t symbol) {
  if (symbol < 144) return {Reverse(0x30 + symbol, 8), 8};
  if (symbol < 256) return {Reverse(0x190 + symbol - 144, 9), 9};
  if (symbol < 280) return {Reverse(symbol - 256, 7), 7};
  return {Reverse(0xC0 + symbol - 280, 8), 8};
}

constexpr uint32_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint32_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint32_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint32_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct DistanceSlot {
  uint32_t code_bits;  // the 5-bit code, reversed
  uint32_t base;
  uint32_t extra;
};

struct CodeTables {
  std::array<Code, 256> literal{};
  std::array<Code, kMaxMatchBytes - 2> length{};  // by len - 3
  std::array<Code, 256> near_distance{};          // by d - 1, for d <= 256
  std::array<DistanceSlot, 256> far_distance{};   // by (d - 1) >> 7, for d > 256
};

constexpr CodeTables MakeCodeTables() {
  CodeTables t;
  for (uint32_t b = 0; b < 256; ++b) t.literal[b] = LiteralLengthCode(b);
  for (uint32_t i = 0; i < 29; ++i) {
    // 258 has a code of its own: code 284 (227 + 5 extra bits) stops at 257.
    const uint32_t last = i + 1 < 29 ? kLengthBase[i + 1] - 1 : kMaxMatchBytes;
    for (uint32_t len = kLengthBase[i]; len <= last; ++len) {
      const Code code = LiteralLengthCode(257 + i);
      t.length[len - 3] = {code.bits | (len - kLengthBase[i]) << code.count,
                           code.count + kLengthExtra[i]};
    }
  }
  for (uint32_t i = 0; i < 30; ++i) {
    const uint32_t last = i + 1 < 30 ? kDistanceBase[i + 1] - 1 : kMaxDistance;
    for (uint32_t d = kDistanceBase[i]; d <= last; ++d) {
      if (d <= 256) {
        t.near_distance[d - 1] = {Reverse(i, 5) | (d - kDistanceBase[i]) << 5,
                                  5 + kDistanceExtra[i]};
      } else {
        t.far_distance[(d - 1) >> 7] = {Reverse(i, 5), kDistanceBase[i], kDistanceExtra[i]};
      }
    }
  }
  return t;
}

constexpr CodeTables kCodes = MakeCodeTables();

static_assert(std::endian::native == std::endian::little, "word loads read bytes in memory order");

uint32_t Load32(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// Bits enter least significant first; between tokens fewer than 8 stay pending. `Put` stores the
// whole 64-bit accumulator at the write position and advances by the whole bytes in it: one
// unconditional store per token instead of a loop. The store reaches 7 bytes past the position,
// which the encoder allows for while it is below its limit (the bounds leave that room); the
// tail, which may pass the limit, goes byte by byte (`PutBytewise`).
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : start_(out), out_(out) {}

  void Put(uint64_t bits, uint32_t count) {
    pending_ |= bits << pending_count_;
    pending_count_ += count;
    std::memcpy(out_, &pending_, sizeof(pending_));
    out_ += pending_count_ >> 3;
    pending_ >>= pending_count_ & ~7u;
    pending_count_ &= 7;
  }
  void PutBytewise(uint64_t bits, uint32_t count) {
    pending_ |= bits << pending_count_;
    pending_count_ += count;
    while (pending_count_ >= 8) {
      *out_++ = static_cast<uint8_t>(pending_);
      pending_ >>= 8;
      pending_count_ -= 8;
    }
  }
  // Pads the pending bits with zero bits to a whole byte.
  void Finish() {
    if (pending_count_ > 0) *out_++ = static_cast<uint8_t>(pending_);
    pending_ = 0;
    pending_count_ = 0;
  }
  // Takes the last `count` bits back out of the output.
  void Revert(uint32_t count) {
    const uint64_t total = static_cast<uint64_t>(out_ - start_) * 8 + pending_count_ - count;
    out_ = start_ + total / 8;
    pending_count_ = static_cast<uint32_t>(total % 8);
    pending_ = pending_count_ == 0 ? 0 : *out_ & ((1u << pending_count_) - 1);
  }
  uint32_t pending_count() const { return pending_count_; }
  uint64_t written() const { return static_cast<uint64_t>(out_ - start_); }

 private:
  uint8_t* start_;
  uint8_t* out_;
  uint64_t pending_ = 0;
  uint32_t pending_count_ = 0;
};

// Whether the bytes at [begin, end) repeat those `distance` before them. Tokens are short, so an
// inline loop beats a library call.
bool SameAsEarlier(const uint8_t* src, uint32_t begin, uint32_t end, uint32_t distance) {
  for (uint32_t i = begin; i < end; ++i) {
    if (src[i] != src[i - distance]) return false;
  }
  return true;
}

// The hash of the three bytes b0 b1 b2 that start the little-endian `word`.
uint32_t Hash3(uint32_t word) {
  const uint32_t x = __builtin_bswap32(word) >> 8;  // b0 << 16 | b1 << 8 | b2
  return (x ^ (x >> 10)) & (kHashEntries - 1);
}

// Enters every offset in [begin, end) into `table`, in rising order, with end + 2 < the input's
// length. Six hashes come from one 8-byte word: with B its bytes in big-endian order, the hash at
// byte i is bits 40 - 8i upwards of B ^ (B >> 10), since shifting distributes over the XOR.
void InsertHashes(const uint8_t* src, uint32_t begin, uint32_t end,
                  std::array<uint16_t, kHashEntries>& table) {
  uint32_t s = begin;
  auto put = [&table](uint64_t mixed, uint32_t i, uint32_t offset) {
    table[(mixed >> (40 - 8 * i)) & (kHashEntries - 1)] = static_cast<uint16_t>(offset);
  };
  for (; s + 6 <= end; s += 6) {
    const uint64_t big = __builtin_bswap64(Load64(src + s));
    const uint64_t mixed = big ^ (big >> 10);
#pragma GCC unroll 6
    for (uint32_t i = 0; i < 6; ++i) put(mixed, i, s + i);
  }
  if (s == end) return;
  if (end < 6) {
    for (; s < end; ++s) table[Hash3(Load32(src + s))] = static_cast<uint16_t>(s);
    return;
  }
  // The last one to five offsets, from the word of the six that end at `end`.
  const uint32_t first = end - 6;
  const uint64_t big = __builtin_bswap64(Load64(src + first));
  const uint64_t mixed = big ^ (big >> 10);
  switch (end - s) {
    case 5:
      put(mixed, 1, first + 1);
      [[fallthrough]];
    case 4:
      put(mixed, 2, first + 2);
      [[fallthrough]];
    case 3:
      put(mixed, 3, first + 3);
      [[fallthrough]];
    case 2:
      put(mixed, 4, first + 4);
      [[fallthrough]];
    default:
      put(mixed, 5, first + 5);
  }
}

// The first offset from `r` on, below `end`, whose byte differs from the one `distance` before
// it; eight bytes a step while they fit.
uint32_t ExtendMatch(const uint8_t* src, uint32_t r, uint32_t end, uint32_t distance) {
  while (r + 8 <= end) {
    const uint64_t diff = Load64(src + r) ^ Load64(src + r - distance);
    if (diff != 0) return r + (static_cast<uint32_t>(__builtin_ctzll(diff)) >> 3);
    r += 8;
  }
  while (r < end && src[r] == src[r - distance]) ++r;
  return r;
}

// A match token's code: the length code with its extra bits, then the distance code with its.
Code MatchCode(uint32_t len, uint32_t distance) {
  const Code& length = kCodes.length[len - 3];
  if (distance <= 256) {
    const Code& code = kCodes.near_distance[distance - 1];
    return {length.bits | code.bits << length.count, length.count + code.count};
  }
  const DistanceSlot& slot = kCodes.far_distance[(distance - 1) >> 7];
  const uint32_t bits = slot.code_bits | (distance - slot.base) << 5;
  return {length.bits | bits << length.count, length.count + 5 + slot.extra};
}

// One ring entry: bytes covered in bits 0-8, bits taken in 9-15.
uint16_t RingToken(uint32_t byte_count, uint32_t bit_count) {
  return static_cast<uint16_t>(byte_count | bit_count << 9);
}

// One final fixed-Huffman block; false when the output reached `limit` before the tail. `out`
// holds at least limit + 7 bytes.
bool FastZipEncode(const uint8_t* src, uint32_t n, uint8_t* out, uint64_t limit, uint32_t& length) {
  BitWriter writer(out);
  std::array<uint16_t, kRingEntries> ring{};
  const Code& first = kCodes.literal[src[0]];
  writer.Put(3 | first.bits << 3, 3 + first.count);  // BFINAL, fixed Huffman, byte 0
  ring[1] = RingToken(1, first.count);
  uint32_t q = 1;
  if (n > 3) {
    std::array<uint16_t, kHashEntries> table{};
    while (q + 3 <= n) {
      // The bytes at q - 1 .. q + 2, the first in the low bits.
      const uint32_t word = Load32(src + q - 1);
      const bool run = word == (word & 0xFF) * 0x01010101u;
      uint32_t d = 1;
      uint32_t h = 0;
      bool match = run;
      if (!run) {
        h = Hash3(word >> 8);
        d = (q - table[h]) & 0xFFFF;
        // d <= q, as every entry is an earlier offset; the word at q - d lies before q + 2.
        match =
            d >= 2 && d <= kMaxDistance && ((Load32(src + q - d) ^ (word >> 8)) & 0xFFFFFF) == 0;
      }
      if (match) {
        const uint32_t end = n < q + kMaxMatchBytes ? n : q + kMaxMatchBytes;
        const uint32_t r = ExtendMatch(src, q + 3, end, d);
        const uint32_t low = run ? (r > kMaxMatchBytes + 1 ? r - kMaxMatchBytes : 1)
                                 : (r > kMaxMatchBytes + d ? r - kMaxMatchBytes : d);
        // Earlier tokens that the match's copy reproduces cost fewer bits inside it.
        uint32_t start = q;
        uint32_t revert = 0;
        while (start > low) {
          const uint16_t token = ring[start % kRingEntries];
          const uint32_t bytes = token & 0x1FF;
          if (bytes == 0 || bytes > start) break;
          const uint32_t w = start - bytes;
          if (w < low || !SameAsEarlier(src, w, start, d)) break;
          revert += token >> 9;
          start = w;
        }
        if (revert > 0) {
          TARVO_SAFE_ASSERT(revert >= writer.pending_count());
          writer.Revert(revert);
        }
        const uint32_t len = r - start;
        if (run || len != 3 || d <= kMaxShortMatchDistance) {
          const Code code = MatchCode(len, d);
          writer.Put(code.bits, code.count);
          if (r + 3 <= n) {
            // Every word read here ends at r + 2 at the latest.
            if (run) {
              table[Hash3(Load32(src + r - 2))] = static_cast<uint16_t>(r - 2);
              table[Hash3(Load32(src + r - 1))] = static_cast<uint16_t>(r - 1);
            } else {
              InsertHashes(src, len < d + 2 ? start : r - d - 2, r, table);
            }
            ring[r % kRingEntries] = RingToken(len, code.count);
          }
          if (writer.written() >= limit) return false;
          q = r;
          continue;
        }
      }
      table[h] = static_cast<uint16_t>(q);
      const Code& literal = kCodes.literal[src[q]];
      writer.Put(literal.bits, literal.count);
      if (writer.written() >= limit) return false;
      ring[(q + 1) % kRingEntries] = RingToken(1, literal.count);
      ++q;
    }
  }
  for (; q < n; ++q) writer.PutBytewise(kCodes.literal[src[q]].bits, kCodes.literal[src[q]].count);
  writer.PutBytewise(0, 7);  // end of block
  writer.Finish();
  length = static_cast<uint32_t>(writer.written());
  return true;
}

void PutBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// zlib header: deflate, 32 KiB window, fastest level, check bits valid.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};

template <typename Deflate>
uint32_t WrapInZlib(const uint8_t* source, uint32_t size, uint8_t* out, Deflate deflate) {
  std::memcpy(out, kZlibHeader, sizeof(kZlibHeader));
  const uint32_t length = deflate(source, size, out + sizeof(kZlibHeader));
  PutBigEndian32(out + sizeof(kZlibHeader) + length, Adler32(source, size, 1));
  return length + 6;
}

}  // namespace

uint32_t StoredDeflate(const uint8_t* source, uint32_t size, uint8_t* out) {
  if (size == 0) {
    out[0] = 0x03;  // an empty final fixed-Huffman block is shorter than an empty stored one
    out[1] = 0x00;
    return 2;
  }
  uint8_t* const begin = out;
  while (size > kStoredBlockBytes) {
    constexpr uint8_t kFullBlock[5] = {0x00, 0xFF, 0xFF, 0x00, 0x00};
    std::memcpy(out, kFullBlock, sizeof(kFullBlock));
    std::memcpy(out + 5, source, kStoredBlockBytes);
    out += 5 + kStoredBlockBytes;
    source += kStoredBlockBytes;
    size -= kStoredBlockBytes;
  }
  const uint16_t len = static_cast<uint16_t>(size);
  const uint16_t nlen = static_cast<uint16_t>(~len);
  const uint8_t header[5] = {0x01, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                             static_cast<uint8_t>(nlen), static_cast<uint8_t>(nlen >> 8)};
  std::memcpy(out, header, sizeof(header));
  std::memcpy(out + 5, source, size);
  return static_cast<uint32_t>(out + 5 + size - begin);
}

uint32_t FastZipDeflate(const uint8_t* source, uint32_t size, uint8_t* out) {
  if (size > 0) {
    // Three bytes below the stored length: the fast form is kept only while clearly shorter.
    const uint64_t limit = uint64_t{size} + 5 * ((size - 1) / kStoredBlockBytes) + 2;
    uint32_t length = 0;
    if (FastZipEncode(source, size, out, limit, length)) return length;
  }
  return StoredDeflate(source, size, out);
}

uint32_t FastZipCompress(const uint8_t* source, uint32_t size, uint8_t* out) {
  return WrapInZlib(source, size, out, FastZipDeflate);
}

uint32_t StoredZlibCompress(const uint8_t* source, uint32_t size, uint8_t* out) {
  return WrapInZlib(source, size, out, StoredDeflate);
}

uint32_t Adler32(const uint8_t* data, uint64_t size, uint32_t adler) {
  constexpr uint32_t kModulus = 65521;
  // The longest run whose sums cannot overflow 32 bits before they are reduced.
  constexpr uint64_t kRunBytes = 5552;
  uint32_t s1 = adler & 0xFFFF;
  uint32_t s2 = adler >> 16;
#if defined(__SSE2__)
  // 16 bytes x0..x15 a step: s2 gains 16 x s1 + 16 x0 + 15 x1 + ... + x15, s1 gains their sum.
  // The lanes keep the sums of bytes, of the running s1 before each step and of the weighted
  // bytes; they are folded in once per run.
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights_low = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weights_high = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  auto sum_lanes = [](__m128i v) {
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    return uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  };
  while (size >= 16) {
    const uint64_t steps = std::min(size, kRunBytes) / 16;
    __m128i byte_sums = zero;
    __m128i prefix_sums = zero;
    __m128i weighted = zero;
    for (uint64_t i = 0; i < steps; ++i, data += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
      prefix_sums = _mm_add_epi32(prefix_sums, byte_sums);
      byte_sums = _mm_add_epi32(byte_sums, _mm_sad_epu8(bytes, zero));
      weighted =
          _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), weights_low));
      weighted =
          _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), weights_high));
    }
    const uint64_t sum2 =
        s2 + 16 * (uint64_t{s1} * steps + sum_lanes(prefix_sums)) + sum_lanes(weighted);
    s1 = static_cast<uint32_t>((s1 + sum_lanes(byte_sums)) % kModulus);
    s2 = static_cast<uint32_t>(sum2 % kModulus);
    size -= steps * 16;
  }
#endif
  while (size > 0) {
    const uint64_t run = std::min(size, kRunBytes);
    for (uint64_t i = 0; i < run; ++i) {
      s1 += data[i];
      s2 += s1;
    }
    s1 %= kModulus;
    s2 %= kModulus;
    data += run;
    size -= run;
  }
  return s2 << 16 | s1;
}

uint64_t GetZipCompressedBound(uint64_t size) { return size + size / 13107 + 11; }

uint64_t GetFastZipDeflateBound(uint64_t size) {
  return size + 5 * ((size + kStoredBlockBytes - 1) / kStoredBlockBytes) + 4;
}
