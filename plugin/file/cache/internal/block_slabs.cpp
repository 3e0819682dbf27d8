/*
 * Take looks for a free slot on the calling processor's list, cuts a new chunk when that list is
 * empty, and searches the other lists last. The buffer it returns carries a note with the slot
 * number and the taker's list, from which GiveBack returns the slot without using the data
 * pointer. Free slots are chained by number in `next_`, so their own memory is not touched. Where
 * both locks are needed, `chunk_lock_` is taken before a list's lock.
 */
#include "plugin/file/cache/internal/block_slabs.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace AppBackup {
namespace {

constexpr uint64_t kHugePageBytes = uint64_t{2} << 20;

// `bytes` (a multiple of the page size) mapped on a huge-page boundary, or null.
uint8_t* MapHugeAligned(uint64_t bytes) {
  // mmap promises page alignment only, so 2 MiB extra is reserved and the ends are cut off. A 2
  // MiB request mapped at 5 MiB has a head of 1 MiB, keeps 6 to 8 MiB and unmaps the last 1 MiB.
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

// A hint only: the thread may move right after, which costs speed, never correctness.
uint32_t CurrentProcessor() {
  const int processor = sched_getcpu();
  return processor < 0 ? 0 : static_cast<uint32_t>(processor);
}

uint32_t ConfiguredProcessors() {
  // On failure sysconf gives -1, which becomes 1, so the modulo in Take does not divide by zero.
  const long processors = sysconf(_SC_NPROCESSORS_CONF);
  return static_cast<uint32_t>(std::clamp<long>(processors, 1, 1024));
}

}  // namespace

// With blocks of 262144 bytes and a limit of 36, 2 MiB holds 8 slots and (36 + 7) / 8 makes 5
// chunks. A block above 2 MiB divides to 0, raised to one slot a chunk.
BlockSlabs::BlockSlabs(uint32_t block_length, uint32_t slot_limit, uint32_t TEST_processors,
                       ProcessorSource TEST_processor)
    : block_length_(block_length),
      slots_per_chunk_(static_cast<uint32_t>(
          std::clamp<uint64_t>(kHugePageBytes / block_length, 1, slot_limit))),
      chunk_limit_((slot_limit + slots_per_chunk_ - 1) / slots_per_chunk_),
      list_count_(TEST_processors != 0 ? TEST_processors : ConfiguredProcessors()),
      processor_(TEST_processor != nullptr ? TEST_processor : CurrentProcessor),
      chunks_(std::make_unique<Chunk[]>(chunk_limit_)),
      next_(std::make_unique<uint32_t[]>(uint64_t{chunk_limit_} * slots_per_chunk_)),
      lists_(std::make_unique<FreeList[]>(list_count_)) {}

BlockSlabs::~BlockSlabs() {
  const uint32_t made = chunks_made_.load(std::memory_order_relaxed);
  for (uint32_t at = 0; at < made; ++at) {
    const Chunk& chunk = chunks_[at];
    if (chunk.mapped) {
      munmap(chunk.base, chunk.bytes);
    } else {
      delete[] chunk.base;
    }
  }
}

uint32_t BlockSlabs::Pop(uint32_t list) {
  FreeList& free = lists_[list];
  if (free.head.load(std::memory_order_relaxed) == kNoSlot) return kNoSlot;
  std::lock_guard guard(free.lock);
  // Read again under the lock: another taker may have emptied the list since the first look.
  const uint32_t slot = free.head.load(std::memory_order_relaxed);
  if (slot != kNoSlot) free.head.store(next_[slot], std::memory_order_relaxed);
  return slot;
}

void BlockSlabs::Push(uint32_t list, uint32_t slot) {
  next_[slot] = lists_[list].head.load(std::memory_order_relaxed);
  lists_[list].head.store(slot, std::memory_order_relaxed);
}

uint32_t BlockSlabs::FromNewChunk(uint32_t list) {
  if (chunks_made_.load(std::memory_order_relaxed) >= chunk_limit_) return kNoSlot;
  std::lock_guard guard(chunk_lock_);
  const uint32_t made = chunks_made_.load(std::memory_order_relaxed);
  if (made >= chunk_limit_) return kNoSlot;
  const uint64_t bytes = uint64_t{slots_per_chunk_} * block_length_;
  // A mapping is whole pages: a chunk that is not gets heap memory, as does a small one.
  const bool map = bytes >= kHugePageBytes && bytes % 4096 == 0;
  uint8_t* const base = map ? MapHugeAligned(bytes) : new (std::nothrow) uint8_t[bytes];
  if (base == nullptr) return kNoSlot;
  chunks_[made] = {base, bytes, map};
  const uint32_t first = made * slots_per_chunk_;
  chunks_made_.store(made + 1, std::memory_order_relaxed);
  // Each slot goes on the front: the chunk's second slot goes out next.
  std::lock_guard list_guard(lists_[list].lock);
  // With 8 slots a chunk, chunk 1 pushes 15 down to 9 and returns 8; a one-slot chunk pushes
  // nothing.
  for (uint32_t slot = first + slots_per_chunk_; --slot > first;) Push(list, slot);
  return first;
}

// Slot 13 with 8 a chunk starts 5 blocks into chunk 1. `shared_from_this` throws unless a
// shared_ptr owns the object.
BlockBuffer BlockSlabs::Handed(uint32_t slot, uint32_t list) {
  const Chunk& chunk = chunks_[slot / slots_per_chunk_];
  return BlockBuffer(chunk.base + uint64_t{slot % slots_per_chunk_} * block_length_, block_length_,
                     shared_from_this(), uint64_t{list} << 32 | slot);
}

BlockBuffer BlockSlabs::Take() {
  const uint32_t list = processor_() % list_count_;
  uint32_t slot = Pop(list);
  if (slot == kNoSlot) slot = FromNewChunk(list);
  // Another processor's memory last: it is in that core's caches, not this one's.
  for (uint32_t step = 1; slot == kNoSlot && step < list_count_; ++step) {
    slot = Pop((list + step) % list_count_);
  }
  if (slot == kNoSlot) return {};
  // `list` is the taker's even when the slot came from another list, so the slot will return to
  // the taker.
  return Handed(slot, list);
}

void BlockSlabs::GiveBack(uint8_t*, uint64_t note) noexcept {
  const auto list = static_cast<uint32_t>(note >> 32);
  std::lock_guard guard(lists_[list].lock);
  Push(list, static_cast<uint32_t>(note));
}

}  // namespace AppBackup
