// Facts about the machine: processors and memory. Safe from any thread.
#pragma once

#include <cstdint>

struct MemoryInfo {
  uint64_t physical;   // bytes: page size times physical pages
  uint64_t available;  // bytes: page size times available pages, at most `physical`
};

uint32_t GetProcessorCount();
void GetMemoryInfo(MemoryInfo& info);
