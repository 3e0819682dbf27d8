// Unsigned integers stored least significant byte first, as the plug-in's records and trailers
// keep them.
#pragma once

#include <cstddef>
#include <cstdint>

// Stores the low `bytes` bytes (at most 8) of `value` at `out`.
inline void PutLittleEndian(void* out, uint64_t value, size_t bytes) {
  auto* to = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < bytes; ++i) to[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The `bytes`-byte (at most 8) number at `in`.
inline uint64_t GetLittleEndian(const void* in, size_t bytes) {
  const auto* from = static_cast<const uint8_t*>(in);
  uint64_t value = 0;
  for (size_t i = bytes; i-- > 0;) value = value << 8 | from[i];
  return value;
}

// The `T`-sized number at `in`, as `T`.
template <typename T>
T GetLittleEndian(const void* in) {
  return static_cast<T>(GetLittleEndian(in, sizeof(T)));
}
