/*
 * Asks sysconf for processor and page counts at each call and keeps nothing between calls.
 */
#include "plugin/foundation/system/system_info.h"

#include <unistd.h>

#include <algorithm>

// Counts processors online at the moment, so the answer can change while the process runs.
uint32_t GetProcessorCount() { return static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)); }

void GetMemoryInfo(MemoryInfo& info) {
  const auto page = static_cast<uint64_t>(static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
  const auto pages = static_cast<uint64_t>(static_cast<uint32_t>(sysconf(_SC_PHYS_PAGES)));
  const auto free_pages = static_cast<uint64_t>(static_cast<uint32_t>(sysconf(_SC_AVPHYS_PAGES)));
  // Both factors are already 64 bits wide, so 4096 * 4194304 gives 17179869184 instead of
  // overflowing 32 bits.
  info.physical = page * pages;
  info.available = std::min(page * free_pages, info.physical);
}
