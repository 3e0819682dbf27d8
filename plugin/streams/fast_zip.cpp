#include "plugin/streams/fast_zip.h"

#include <zlib.h>

#include <array>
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

// Bits enter least significant first; between tokens fewer than 8 stay pending.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : start_(out), out_(out) {}

  void Put(uint32_t bits, uint32_t count) {
    pending_ |= static_cast<uint64_t>(bits) << pending_count_;
    pending_count_ += count;
  }
  void FlushBytes() {
    while (pending_count_ >= 8) {
      *out_++ = static_cast<uint8_t>(pending_);
      pending_ >>= 8;
      pending_count_ -= 8;
    }
  }
  void FlushAll() {
    FlushBytes();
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

uint32_t Hash3(const uint8_t* p) {
  const uint32_t x = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
  return (x ^ (x >> 10)) & (kHashEntries - 1);
}

// The bits a match token takes; the output gets them too.
uint32_t PutMatch(BitWriter& writer, uint32_t len, uint32_t distance) {
  const Code& length = kCodes.length[len - 3];
  writer.Put(length.bits, length.count);
  if (distance <= 256) {
    const Code& code = kCodes.near_distance[distance - 1];
    writer.Put(code.bits, code.count);
    return length.count + code.count;
  }
  const DistanceSlot& slot = kCodes.far_distance[(distance - 1) >> 7];
  writer.Put(slot.code_bits, 5);
  writer.Put(distance - slot.base, slot.extra);
  return length.count + 5 + slot.extra;
}

uint32_t PutLiteral(BitWriter& writer, uint8_t byte) {
  const Code& code = kCodes.literal[byte];
  writer.Put(code.bits, code.count);
  return code.count;
}

// One ring entry: bytes covered in bits 0-8, bits taken in 9-15.
uint16_t RingToken(uint32_t byte_count, uint32_t bit_count) {
  return static_cast<uint16_t>(byte_count | bit_count << 9);
}

// One final fixed-Huffman block; false when the output reached `limit` before the tail.
bool FastZipEncode(const uint8_t* src, uint32_t n, uint8_t* out, uint64_t limit, uint32_t& length) {
  BitWriter writer(out);
  std::array<uint16_t, kRingEntries> ring{};
  writer.Put(3, 3);  // BFINAL, fixed Huffman
  ring[1] = RingToken(1, PutLiteral(writer, src[0]));
  writer.FlushBytes();
  uint32_t q = 1;
  if (n > 3) {
    std::array<uint16_t, kHashEntries> table{};
    while (q + 3 <= n) {
      const bool run = src[q - 1] == src[q] && src[q] == src[q + 1] && src[q + 1] == src[q + 2];
      uint32_t d = 1;
      uint32_t h = 0;
      bool match = run;
      if (!run) {
        h = Hash3(src + q);
        d = (q - table[h]) & 0xFFFF;
        const uint8_t* from = src + q - d;
        match = d >= 2 && d <= kMaxDistance && from[0] == src[q] && from[1] == src[q + 1] &&
                from[2] == src[q + 2];
      }
      if (match) {
        const uint32_t end = n < q + kMaxMatchBytes ? n : q + kMaxMatchBytes;
        uint32_t r = q + 3;
        while (r < end && src[r] == src[r - d]) ++r;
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
          const uint32_t bits = PutMatch(writer, len, d);
          if (r + 3 <= n) {
            if (run) {
              table[Hash3(src + r - 2)] = static_cast<uint16_t>(r - 2);
              table[Hash3(src + r - 1)] = static_cast<uint16_t>(r - 1);
            } else {
              for (uint32_t s = len < d + 2 ? start : r - d - 2; s < r; ++s)
                table[Hash3(src + s)] = static_cast<uint16_t>(s);
            }
            ring[r % kRingEntries] = RingToken(len, bits);
          }
          writer.FlushBytes();
          if (writer.written() >= limit) return false;
          q = r;
          continue;
        }
      }
      table[h] = static_cast<uint16_t>(q);
      const uint32_t bits = PutLiteral(writer, src[q]);
      writer.FlushBytes();
      if (writer.written() >= limit) return false;
      ring[(q + 1) % kRingEntries] = RingToken(1, bits);
      ++q;
    }
  }
  for (; q < n; ++q) PutLiteral(writer, src[q]);
  writer.Put(0, 7);  // end of block
  writer.FlushAll();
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
  // zlib's vectorised form gives the same sums.
  return static_cast<uint32_t>(adler32_z(adler, data, size));
}

uint64_t GetZipCompressedBound(uint64_t size) { return size + size / 13107 + 11; }

uint64_t GetFastZipDeflateBound(uint64_t size) {
  return size + 5 * ((size + kStoredBlockBytes - 1) / kStoredBlockBytes) + 4;
}
