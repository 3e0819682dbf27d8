// What the cipher benchmarks share: 1 GiB of random plain text, made once and written in 1 MiB
// calls, and an output file that takes everything (keeping it when asked). Header-only.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "plugin/file/model/file_object.h"

namespace crypt_bench {

inline constexpr size_t kTotalBytes = size_t{1} << 30;
inline constexpr uint32_t kChunkBytes = 1 << 20;

inline std::vector<uint8_t>& Plain() {
  static std::vector<uint8_t> plain = [] {
    std::vector<uint8_t> data(kTotalBytes);
    std::mt19937_64 random(1);
    for (size_t i = 0; i < data.size(); i += 8) {
      const uint64_t value = random();
      std::memcpy(data.data() + i, &value, 8);
    }
    return data;
  }();
  return plain;
}

// Takes what is written and keeps it when `keep` is set.
class MemorySink : public o_file {
 public:
  explicit MemorySink(std::vector<uint8_t>* keep) : keep_(keep) {}
  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    if (keep_ != nullptr) {
      const auto* data = static_cast<const uint8_t*>(buffer);
      keep_->insert(keep_->end(), data, data + size);
    }
    *done = size;
  }
  void IOCTL(void*) override {}

 private:
  std::vector<uint8_t>* keep_;
};

}  // namespace crypt_bench
