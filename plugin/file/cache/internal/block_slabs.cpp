#include "plugin/file/cache/internal/block_slabs.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace AppBackup {
namespace {

constexpr uint64_t kHugePageBytes = uint64_t{2} << 20;

// `bytes` (a multiple of the page size) mapped on a huge-page boundary, or null.
uint8_t* MapHugeAligned(uint64_t bytes) {
  const uint64_t reserved = bytes + kHugePageBytes;
  void* const mapping =
      mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  auto* const start = static_cast<uint8_t*>(mapping);
  const uint64_t address = reinterpret_cast<uintptr_t>(start);
  const uint64_t head = (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
  if (head != 0) munmap(start, head);
  if (reserved - head != bytes) munmap(start + head + bytes, reserved - head - bytes);
  // Only advice: where huge pages are off the chunk gets ordinary pages.
  madvise(start + head, bytes, MADV_HUGEPAGE);
  return start + head;
}

}  // namespace

BlockSlabs::BlockSlabs(uint32_t block_length, uint32_t slot_limit)
    : block_length_(block_length),
      slots_per_chunk_(static_cast<uint32_t>(
          std::clamp<uint64_t>(kHugePageBytes / block_length, 1, slot_limit))),
      chunk_limit_((slot_limit + slots_per_chunk_ - 1) / slots_per_chunk_) {}

BlockSlabs::~BlockSlabs() {
  for (const Chunk& chunk : chunks_) {
    if (chunk.mapped) {
      munmap(chunk.base, chunk.bytes);
    } else {
      delete[] chunk.base;
    }
  }
}

bool BlockSlabs::AddChunk() {
  if (chunks_.size() >= chunk_limit_) return false;
  const uint64_t bytes = uint64_t{slots_per_chunk_} * block_length_;
  // A mapping is whole pages: a chunk that is not gets heap memory, as does a small one.
  const bool map = bytes >= kHugePageBytes && bytes % 4096 == 0;
  // Room first, so that nothing below throws once the memory is there, and `GiveBack` never does.
  chunks_.reserve(chunks_.size() + 1);
  free_.reserve((chunks_.size() + 1) * slots_per_chunk_);
  uint8_t* const base = map ? MapHugeAligned(bytes) : new (std::nothrow) uint8_t[bytes];
  if (base == nullptr) return false;
  chunks_.push_back({base, bytes, map});
  // Handed out from the back: the chunk's first slot goes first.
  for (uint32_t slot = slots_per_chunk_; slot-- > 0;) {
    free_.push_back(base + uint64_t{slot} * block_length_);
  }
  return true;
}

BlockBuffer BlockSlabs::Take() {
  std::lock_guard guard(lock_);
  if (free_.empty() && !AddChunk()) return {};
  uint8_t* const data = free_.back();
  free_.pop_back();
  return BlockBuffer(data, block_length_, shared_from_this());
}

void BlockSlabs::GiveBack(uint8_t* data) noexcept {
  std::lock_guard guard(lock_);
  free_.push_back(data);
}

}  // namespace AppBackup
