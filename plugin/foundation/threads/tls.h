#pragma once
// Thread-local storage keys over POSIX thread-specific data. A key is a signed 32-bit value;
// OUT_OF_INDEXES marks a failed allocation. Values are per thread; never-set values read null.

#include <cstdint>

namespace Common {

class Tls {
 public:
  static constexpr std::int32_t OUT_OF_INDEXES = -1;

  // destructor runs on thread exit for each non-null value; may be null.
  static std::int32_t Allocate(void (*destructor)(void*));
  static bool Free(std::int32_t key);
  static void* GetValue(std::int32_t key);
  static bool SetValue(std::int32_t key, void* value);
};

}  // namespace Common
