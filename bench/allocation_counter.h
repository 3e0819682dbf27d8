// Counts every allocation of the benchmark program that includes it (once, in its one source):
// replaces the global operator new and delete. Read `allocations` before and after a run.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_allocations {

inline std::atomic<std::uint64_t> allocations{0};

}  // namespace bench_allocations

// GCC takes the free of these for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++bench_allocations::allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
