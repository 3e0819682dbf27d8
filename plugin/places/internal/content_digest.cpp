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

// About 6 GB/s on one core, against 1.8 for zlib's CRC-32 and 0.3–0.4 for libcrypto's digests on
// this project's servers (no SHA extensions): the copy back and the switch pass every byte through
// it up to three times.
__attribute__((target("sse4.2"))) std::uint32_t InstructionCrc(std::uint32_t state,
                                                               const unsigned char* bytes,
                                                               std::size_t size) {
  std::uint64_t wide = state;
  for (; size >= 8; bytes += 8, size -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    wide = __builtin_ia32_crc32di(wide, word);
  }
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
