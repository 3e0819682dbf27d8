// Recycled memory blocks of one small size, and an allocator over them for the control blocks of
// shared pointers. An item created by a batch takes its writer into shared ownership; without
// the pool each would cost the worker a malloc and a free, and the worker's heap cache is kept
// full by the client's batches that it frees, so those frees take the slow path.
// Thread-safe. The pool must outlive every block it handed out.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

#include "plugin/foundation/threads/spin_lock.h"

namespace AppBackup::Detail {

class BlockPool {
 public:
  static constexpr std::size_t kBlockBytes = 64;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() {
    while (free_ != nullptr) ::operator delete(std::exchange(free_, free_->next));
  }

  void* Allocate(std::size_t bytes) {
    if (bytes > kBlockBytes) return ::operator new(bytes);
    {
      std::lock_guard guard(lock_);
      if (free_ != nullptr) {
        --free_count_;
        return std::exchange(free_, free_->next);
      }
    }
    return ::operator new(kBlockBytes);
  }

  void Release(void* block, std::size_t bytes) noexcept {
    if (bytes <= kBlockBytes) {
      std::lock_guard guard(lock_);
      // A burst of items kept open together leaves at most this many spare blocks behind.
      if (free_count_ < kMaxFreeBlocks) {
        free_ = new (block) Node{free_};
        ++free_count_;
        return;
      }
    }
    ::operator delete(block);
  }

 private:
  static constexpr std::size_t kMaxFreeBlocks = 4096;
  struct Node {
    Node* next;
  };

  SpinLock lock_;
  Node* free_ = nullptr;
  std::size_t free_count_ = 0;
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

}  // namespace AppBackup::Detail
