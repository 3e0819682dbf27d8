// `AppBackup::PointerVariant<T>`: holds an object borrowed, owned or shared, behind one plain
// pointer used for access. Fields in order: the plain pointer, the kind (0 empty or borrowed,
// 1 owned, 2 shared), the owned pointer, the shared pointer. Moving hands kind and pointers over
// and leaves the source empty. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace AppBackup {

enum PointerVariantKind : uint32_t {
  kPointerNone = 0,  // empty or borrowed
  kPointerOwned = 1,
  kPointerShared = 2,
};

template <typename T>
class PointerVariant {
 public:
  PointerVariant() = default;
  static PointerVariant Borrowed(T* object) { return PointerVariant(object, kPointerNone, {}, {}); }
  static PointerVariant Owned(std::unique_ptr<T> object) {
    T* raw = object.release();
    return PointerVariant(raw, kPointerOwned, raw, {});
  }
  static PointerVariant Shared(std::shared_ptr<T> object) {
    T* raw = object.get();
    return PointerVariant(raw, kPointerShared, nullptr, std::move(object));
  }

  PointerVariant(PointerVariant&& other) noexcept
      : pointer_(std::exchange(other.pointer_, nullptr)),
        kind_(std::exchange(other.kind_, kPointerNone)),
        owned_(std::exchange(other.owned_, nullptr)),
        shared_(std::move(other.shared_)) {}
  PointerVariant& operator=(PointerVariant&& other) noexcept {
    if (this != &other) {
      Reset();
      pointer_ = std::exchange(other.pointer_, nullptr);
      kind_ = std::exchange(other.kind_, kPointerNone);
      owned_ = std::exchange(other.owned_, nullptr);
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  PointerVariant(const PointerVariant&) = delete;
  PointerVariant& operator=(const PointerVariant&) = delete;
  ~PointerVariant() { Reset(); }

  T* Get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  uint32_t GetKind() const { return kind_; }

  // Hands what is held over to a shared pointer and leaves the holder empty: a borrowed object
  // comes with a deleter that does nothing, an owned one is deleted with the last reference.
  std::shared_ptr<T> MoveToShared() {
    T* const pointer = std::exchange(pointer_, nullptr);
    const uint32_t kind = std::exchange(kind_, kPointerNone);
    owned_ = nullptr;
    std::shared_ptr<T> shared = std::move(shared_);
    // The holder is empty before anything can throw: a failing shared_ptr deletes an owned object
    // itself, so it is never deleted twice.
    if (kind == kPointerShared) return shared;
    if (kind == kPointerOwned) return std::shared_ptr<T>(pointer);
    if (pointer == nullptr) return {};
    return std::shared_ptr<T>(pointer, [](T*) {});
  }

  // Releases what is held (owned: deleted; shared: one reference dropped; borrowed: nothing) and
  // leaves the holder empty.
  void Reset() noexcept {
    if (kind_ == kPointerOwned) delete owned_;
    shared_.reset();
    pointer_ = nullptr;
    kind_ = kPointerNone;
    owned_ = nullptr;
  }

 private:
  PointerVariant(T* pointer, uint32_t kind, T* owned, std::shared_ptr<T> shared)
      : pointer_(pointer), kind_(kind), owned_(owned), shared_(std::move(shared)) {}

  T* pointer_ = nullptr;
  uint32_t kind_ = kPointerNone;
  T* owned_ = nullptr;
  std::shared_ptr<T> shared_;
};

}  // namespace AppBackup
