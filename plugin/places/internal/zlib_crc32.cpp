#include "plugin/places/internal/zlib_crc32.h"

#include <immintrin.h>
#include <libdeflate.h>

#include <array>

namespace AppBackup::Detail {
namespace {

// Below this the vectors are not filled once; libdeflate's is as quick.
constexpr std::size_t kFoldedMinimum = 256;

// x^n mod the CRC's polynomial (x^32 + 0x04C11DB7), as the coefficients of x^0..x^31 in bits
// 0..31.
std::uint32_t PowerModulo(unsigned n) {
  std::uint64_t remainder = 1;
  for (unsigned i = 0; i < n; ++i) {
    remainder <<= 1;
    if ((remainder >> 32) != 0) remainder ^= 0x104C11DB7ull;
  }
  return static_cast<std::uint32_t>(remainder);
}

// The bit-reflected 64-bit form the reflected multiplication takes: x^e at bit 63 - e.
std::uint64_t Reflected(std::uint32_t polynomial) {
  std::uint64_t out = 0;
  for (int e = 0; e < 32; ++e) {
    if ((polynomial >> e) & 1u) out |= std::uint64_t{1} << (63 - e);
  }
  return out;
}

// The two constants that carry a 128-bit block `bits` further on: its first 64 bits (the low
// quadword, the higher powers) by x^(bits + 64), the others by x^bits, each one power short, as
// the reflected product comes out one place up.
struct FoldConstants {
  std::uint64_t low;
  std::uint64_t high;
};
FoldConstants Fold(unsigned bits) {
  return {Reflected(PowerModulo(bits + 63)), Reflected(PowerModulo(bits - 1))};
}

struct Constants {
  FoldConstants by_256_bytes = Fold(256 * 8);
  FoldConstants by_64_bytes = Fold(64 * 8);
  // The four 16-byte lanes of one vector onto its last: by 48, 32 and 16 bytes, the last kept.
  std::array<FoldConstants, 3> lanes{Fold(48 * 8), Fold(32 * 8), Fold(16 * 8)};
};

const Constants& TheConstants() {
  static const Constants constants;
  return constants;
}

__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i Broadcast(FoldConstants k) {
  return _mm512_set_epi64(static_cast<long long>(k.high), static_cast<long long>(k.low),
                          static_cast<long long>(k.high), static_cast<long long>(k.low),
                          static_cast<long long>(k.high), static_cast<long long>(k.low),
                          static_cast<long long>(k.high), static_cast<long long>(k.low));
}

// `value` carried on by the distance of `k`, added to `next`.
__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i FoldInto(__m512i value, __m512i k,
                                                                      __m512i next) {
  // 0x96: the exclusive or of all three.
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(value, k, 0x00),
                                   _mm512_clmulepi64_epi128(value, k, 0x11), next, 0x96);
}

__attribute__((target("avx512f,vpclmulqdq"))) std::uint32_t Folded(std::uint32_t crc,
                                                                   const unsigned char* data,
                                                                   std::size_t size) {
  const Constants& constants = TheConstants();
  const __m512i by_256 = Broadcast(constants.by_256_bytes);
  const __m512i by_64 = Broadcast(constants.by_64_bytes);
  // The register's start (the complement of the CRC so far) goes over the first four bytes.
  __m512i v0 = _mm512_xor_si512(
      _mm512_loadu_si512(data),
      _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(~crc)));
  __m512i v1 = _mm512_loadu_si512(data + 64);
  __m512i v2 = _mm512_loadu_si512(data + 128);
  __m512i v3 = _mm512_loadu_si512(data + 192);
  data += 256;
  size -= 256;
  for (; size >= 256; data += 256, size -= 256) {
    v0 = FoldInto(v0, by_256, _mm512_loadu_si512(data));
    v1 = FoldInto(v1, by_256, _mm512_loadu_si512(data + 64));
    v2 = FoldInto(v2, by_256, _mm512_loadu_si512(data + 128));
    v3 = FoldInto(v3, by_256, _mm512_loadu_si512(data + 192));
  }
  v1 = FoldInto(v0, by_64, v1);
  v2 = FoldInto(v1, by_64, v2);
  v3 = FoldInto(v2, by_64, v3);
  for (; size >= 64; data += 64, size -= 64) v3 = FoldInto(v3, by_64, _mm512_loadu_si512(data));
  // The lanes onto the last one: no constants for the last, which is added as it is.
  const auto& lanes = constants.lanes;
  const __m512i k = _mm512_set_epi64(
      0, 0, static_cast<long long>(lanes[2].high), static_cast<long long>(lanes[2].low),
      static_cast<long long>(lanes[1].high), static_cast<long long>(lanes[1].low),
      static_cast<long long>(lanes[0].high), static_cast<long long>(lanes[0].low));
  const __m512i last = _mm512_maskz_mov_epi64(0xC0, v3);
  const __m512i moved = FoldInto(v3, k, last);
  // What is left is the register of the four lanes added together, begun from nothing,
  // followed by the bytes not folded. (Through memory: GCC 12's lane extractions read an
  // undefined vector, which -Wuninitialized refuses.)
  alignas(64) std::uint64_t lanes_out[8];
  _mm512_store_si512(lanes_out, moved);
  std::uint64_t remainder[2] = {lanes_out[0] ^ lanes_out[2] ^ lanes_out[4] ^ lanes_out[6],
                                lanes_out[1] ^ lanes_out[3] ^ lanes_out[5] ^ lanes_out[7]};
  return libdeflate_crc32(libdeflate_crc32(0xFFFFFFFFu, remainder, sizeof remainder), data, size);
}

const bool kHasVectorMultiply =
    __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");

}  // namespace

std::uint32_t ZlibCrc32(std::uint32_t crc, const void* data, std::size_t size) {
  if (!kHasVectorMultiply || size < kFoldedMinimum) {
    return static_cast<std::uint32_t>(libdeflate_crc32(crc, data, size));
  }
  return Folded(crc, static_cast<const unsigned char*>(data), size);
}

}  // namespace AppBackup::Detail
