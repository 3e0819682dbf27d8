#include "plugin/places/internal/content_digest.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace AppBackup::Detail {
namespace {

constexpr std::uint32_t kCastagnoliReflected = 0x82F63B78u;

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit)
      value = (value >> 1) ^ ((value & 1) ? kCastagnoliReflected : 0);
    table[i] = value;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

std::uint32_t PortableCrc(std::uint32_t state, const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) state = (state >> 8) ^ kTable[(state ^ bytes[i]) & 0xFF];
  return state;
}

// The CRC state (before the final inversion) is linear in the state it starts from: the state
// after a run of `zero_bytes` zeros, from any state, is the XOR of the states each of its set bits
// alone leads to, kept here a byte of the state at a time.
using ZeroRun = std::array<std::array<std::uint32_t, 256>, 4>;

// What a run of zeros makes of each single bit of the state.
using BitImages = std::array<std::uint32_t, 32>;

constexpr std::uint32_t Apply(const BitImages& images, std::uint32_t state) {
  std::uint32_t result = 0;
  for (int bit = 0; bit < 32; ++bit) {
    if ((state >> bit) & 1) result ^= images[bit];
  }
  return result;
}

// `first` then `second`.
constexpr BitImages Compose(const BitImages& first, const BitImages& second) {
  BitImages result{};
  for (int bit = 0; bit < 32; ++bit) result[bit] = Apply(second, first[bit]);
  return result;
}

// By squaring, a few thousand steps where a byte at a time would take a compiler's constant
// evaluation past its step limit (clang's million) for the long run.
constexpr BitImages ZeroBytesImages(std::size_t zero_bytes) {
  BitImages result{};
  BitImages power{};
  for (int bit = 0; bit < 32; ++bit) {
    const std::uint32_t state = 1u << bit;
    result[bit] = state;
    power[bit] = (state >> 8) ^ kTable[state & 0xFF];
  }
  for (; zero_bytes > 0; zero_bytes >>= 1) {
    if (zero_bytes & 1) result = Compose(result, power);
    power = Compose(power, power);
  }
  return result;
}

constexpr ZeroRun MakeZeroRun(std::size_t zero_bytes) {
  const BitImages from_bit = ZeroBytesImages(zero_bytes);
  ZeroRun run{};
  for (int lane = 0; lane < 4; ++lane) {
    for (std::uint32_t value = 0; value < 256; ++value) {
      run[lane][value] = Apply(from_bit, value << (lane * 8));
    }
  }
  return run;
}

std::uint32_t AfterZeros(const ZeroRun& run, std::uint32_t state) {
  return run[0][state & 0xFF] ^ run[1][(state >> 8) & 0xFF] ^ run[2][(state >> 16) & 0xFF] ^
         run[3][state >> 24];
}

// The instruction takes 3 cycles and can start every cycle: three runs of a block at once, each
// from its own state, joined after as if one had run after the other.
constexpr std::size_t kLongRunBytes = 8192;
constexpr std::size_t kShortRunBytes = 256;
constexpr ZeroRun kAfterLongRun = MakeZeroRun(kLongRunBytes);
constexpr ZeroRun kAfterShortRun = MakeZeroRun(kShortRunBytes);

__attribute__((target("sse4.2"))) inline std::uint64_t Word(std::uint64_t state,
                                                            const unsigned char* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return __builtin_ia32_crc32di(state, word);
}

template <std::size_t kRunBytes>
__attribute__((target("sse4.2"))) std::uint32_t ThreeRuns(std::uint32_t state,
                                                          const unsigned char* bytes,
                                                          const ZeroRun& after_run) {
  std::uint64_t first = state;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
  for (std::size_t at = 0; at < kRunBytes; at += 8) {
    first = Word(first, bytes + at);
    second = Word(second, bytes + kRunBytes + at);
    third = Word(third, bytes + 2 * kRunBytes + at);
  }
  const std::uint32_t joined =
      AfterZeros(after_run, static_cast<std::uint32_t>(first)) ^ static_cast<std::uint32_t>(second);
  return AfterZeros(after_run, joined) ^ static_cast<std::uint32_t>(third);
}

// About 6 GB/s on one core in one run, 15 in three, against 1.8 for zlib's CRC-32 and 0.3–0.4 for
// libcrypto's digests on this project's servers (no SHA extensions): the copy back and the switch
// pass every byte through it up to three times.
__attribute__((target("sse4.2"))) std::uint32_t InstructionCrc(std::uint32_t state,
                                                               const unsigned char* bytes,
                                                               std::size_t size) {
  for (; size >= 3 * kLongRunBytes; bytes += 3 * kLongRunBytes, size -= 3 * kLongRunBytes) {
    state = ThreeRuns<kLongRunBytes>(state, bytes, kAfterLongRun);
  }
  for (; size >= 3 * kShortRunBytes; bytes += 3 * kShortRunBytes, size -= 3 * kShortRunBytes) {
    state = ThreeRuns<kShortRunBytes>(state, bytes, kAfterShortRun);
  }
  std::uint64_t wide = state;
  for (; size >= 8; bytes += 8, size -= 8) wide = Word(wide, bytes);
  auto narrow = static_cast<std::uint32_t>(wide);
  for (; size > 0; ++bytes, --size) narrow = __builtin_ia32_crc32qi(narrow, *bytes);
  return narrow;
}

const bool kHasInstruction = __builtin_cpu_supports("sse4.2");

}  // namespace

std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::uint32_t state = ~crc;
  return ~(kHasInstruction ? InstructionCrc(state, bytes, size) : PortableCrc(state, bytes, size));
}

void ContentDigest::Update(const void* data, std::size_t size) {
  if (bytes_ < kHeadBytes) {
    const auto head = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes - bytes_));
    head_ = Crc32c(head_, data, head);
  }
  whole_ = Crc32c(whole_, data, size);
  bytes_ += size;
}

}  // namespace AppBackup::Detail
