// `AppBackup::BlockPool`: recycled memory blocks of one size, and `PoolAllocator`, an allocator
// over them for `std::allocate_shared`. The write road makes its small objects (operation tasks,
// the control blocks of item writers) on one thread and frees them on another; through malloc
// the freeing thread's cache fills while the making thread's stays empty, so both take the
// arena's lock for every block. The pool takes freed blocks back on a lock-free stack and new ones
// from the heap a slab at a time. Thread-safe. The pool must outlive every block
// it handed out; it keeps its peak of blocks until it goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "plugin/foundation/threads/spin_lock.h"

namespace AppBackup {

class BlockPool {
 public:
  // Larger requests go to the heap and back.
  explicit BlockPool(std::size_t block_bytes)
      : block_bytes_(RoundUp(block_bytes < sizeof(Node) ? sizeof(Node) : block_bytes)) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() {
    for (void* slab : slabs_) ::operator delete(slab);
  }

  void* Allocate(std::size_t bytes) {
    if (bytes > block_bytes_) return ::operator new(bytes);
    std::lock_guard guard(lock_);
    // The blocks given back meanwhile are taken all at once, so the releasing thread and this one
    // meet on `returned_` once per batch rather than on the lock once per block.
    if (free_ == nullptr) free_ = returned_.exchange(nullptr, std::memory_order_acquire);
    if (free_ != nullptr) return std::exchange(free_, free_->next);
    if (unused_ == unused_end_) AddSlab();
    return std::exchange(unused_, unused_ + block_bytes_);
  }

  void Release(void* block, std::size_t bytes) noexcept {
    if (bytes > block_bytes_) {
      ::operator delete(block);
      return;
    }
    Node* node = new (block) Node{returned_.load(std::memory_order_relaxed)};
    while (!returned_.compare_exchange_weak(node->next, node, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
  }

 private:
  // Blocks come from the heap a slab at a time and go back only with the pool: the pool keeps
  // as many as were ever in use at once.
  static constexpr std::size_t kSlabBlocks = 64;
  struct Node {
    Node* next;
  };

  static constexpr std::size_t RoundUp(std::size_t bytes) {
    constexpr std::size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    return (bytes + kAlign - 1) / kAlign * kAlign;
  }

  void AddSlab() {  // lock_ held
    // Room first, so that a slab never goes unrecorded.
    if (slabs_.size() == slabs_.capacity()) slabs_.reserve(2 * slabs_.size() + 8);
    unused_ = static_cast<std::byte*>(::operator new(block_bytes_* kSlabBlocks));
    slabs_.push_back(unused_);
    unused_end_ = unused_ + block_bytes_ * kSlabBlocks;
  }

  const std::size_t block_bytes_;
  // Blocks given back, newest first; pushed without a lock and taken whole by Allocate (a stack
  // only ever emptied whole has no ABA hazard). A cache line of its own, away from the lock.
  alignas(64) std::atomic<Node*> returned_{nullptr};
  // Last in, first out: the block freed last, still in a cache, is the next one handed out.
  alignas(64) SpinLock lock_;
  Node* free_ = nullptr;  // guarded by lock_, as is everything below
  std::vector<void*> slabs_;
  // The newest slab's blocks never handed out yet; carved one at a time so that a block is first
  // touched by its user.
  std::byte* unused_ = nullptr;
  std::byte* unused_end_ = nullptr;
};

template <class T>
class PoolAllocator {
 public:
  using value_type = T;

  explicit PoolAllocator(BlockPool& pool) : pool_(&pool) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) : pool_(other.pool()) {}  // NOLINT: rebinding

  T* allocate(std::size_t count) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(pool_->Allocate(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) noexcept {
    pool_->Release(block, count * sizeof(T));
  }
  BlockPool* pool() const { return pool_; }

  template <class U>
  bool operator==(const PoolAllocator<U>& other) const {
    return pool_ == other.pool();
  }

 private:
  BlockPool* pool_;
};

}  // namespace AppBackup
