// The check of an entry's content that the switch record carries for each shadow: CRC-32C
// (Castagnoli) of the whole content, and of its first `kHeadBytes` alone, which tells most wrong
// shadows (zeros, another file, a sparse one) from the right one without reading them through. It
// finds a wrong or changed file, not a forged one: only the archive's writers and its host reach
// the shadows. Computed with the processor's CRC-32C instruction where it has one. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace AppBackup::Detail {

std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size);

class ContentDigest {
 public:
  static constexpr std::uint64_t kHeadBytes = 64 * 1024;

  void Update(const void* data, std::size_t size);
  std::uint64_t bytes() const { return bytes_; }
  std::uint32_t head() const { return head_; }
  std::uint32_t whole() const { return whole_; }

 private:
  std::uint64_t bytes_ = 0;
  std::uint32_t head_ = 0;
  std::uint32_t whole_ = 0;
};

}  // namespace AppBackup::Detail
