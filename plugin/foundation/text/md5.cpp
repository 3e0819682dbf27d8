#include "plugin/foundation/text/md5.h"

#include <cstring>

#include "plugin/foundation/system/little_endian.h"

namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321, in step order.
constexpr uint32_t kShifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

uint32_t RotateLeft(uint32_t value, uint32_t bits) {
  return (value << bits) | (value >> (32 - bits));
}

void Transform(uint32_t (&state)[4], const uint8_t* block) {
  uint32_t words[16];
  for (int i = 0; i < 16; ++i) words[i] = GetLittleEndian<uint32_t>(block + 4 * i);
  uint32_t a = state[0];
  uint32_t b = state[1];
  uint32_t c = state[2];
  uint32_t d = state[3];
  for (int step = 0; step < 64; ++step) {
    uint32_t mix;
    int word;
    if (step < 16) {
      mix = (b & c) | (~b & d);
      word = step;
    } else if (step < 32) {
      mix = (d & b) | (~d & c);
      word = (5 * step + 1) % 16;
    } else if (step < 48) {
      mix = b ^ c ^ d;
      word = (3 * step + 5) % 16;
    } else {
      mix = c ^ (b | ~d);
      word = (7 * step) % 16;
    }
    const uint32_t next = b + RotateLeft(a + mix + kSines[step] + words[word], kShifts[step]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

uint64_t ByteCount(const Md5Context& context) {
  return static_cast<uint64_t>(context.count[1]) << 32 | context.count[0];
}

}  // namespace

void Md5Init(Md5Context& context) {
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  context.count[0] = 0;
  context.count[1] = 0;
}

void Md5Update(Md5Context& context, const void* data, size_t size) {
  // An empty span may come as a null pointer, which memcpy must never see.
  if (size == 0) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint64_t before = ByteCount(context);
  const uint64_t after = before + size;
  context.count[0] = static_cast<uint32_t>(after);
  context.count[1] = static_cast<uint32_t>(after >> 32);

  size_t held = before % 64;
  if (held != 0) {
    const size_t take = size < 64 - held ? size : 64 - held;
    std::memcpy(context.buffer + held, bytes, take);
    bytes += take;
    size -= take;
    held += take;
    if (held < 64) return;
    Transform(context.state, context.buffer);
  }
  for (; size >= 64; bytes += 64, size -= 64) Transform(context.state, bytes);
  if (size != 0) std::memcpy(context.buffer, bytes, size);
}

void Md5Final(uint8_t (&digest)[kMd5DigestBytes], Md5Context& context) {
  const uint64_t bits = ByteCount(context) * 8;
  static constexpr uint8_t kPadding[64] = {0x80};
  const size_t held = ByteCount(context) % 64;
  Md5Update(context, kPadding, held < 56 ? 56 - held : 120 - held);
  uint8_t length[8];
  PutLittleEndian(length, bits, 8);
  Md5Update(context, length, sizeof length);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j)
      digest[4 * i + j] = static_cast<uint8_t>(context.state[i] >> (8 * j));
  }
  // The context held the message's last bytes and the digest state; leave none of it behind.
  volatile uint8_t* wipe = reinterpret_cast<volatile uint8_t*>(&context);
  for (size_t i = 0; i < sizeof context; ++i) wipe[i] = 0;
}
