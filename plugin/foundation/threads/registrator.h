#pragma once
// Weak registration lists. A Registrator keeps entries (usually weak pointers to observers) under
// a lock; each Add returns a Registration handle whose destruction removes the entry. Neither side
// keeps the other alive: a Registration that outlives its Registrator removes nothing and touches
// none of its memory. A Registrator is always owned through a shared pointer.
//
// Thread-safety: any thread may add, remove and snapshot; entries are copied out under the lock
// and used outside it.

#include <atomic>
#include <list>
#include <memory>
#include <utility>
#include <vector>

namespace AppBackup {

template <class Entry, class Lock>
class Registration;

template <class Entry, class Lock>
class Registrator : public std::enable_shared_from_this<Registrator<Entry, Lock>> {
 public:
  using Handle = Registration<Entry, Lock>;

  // Guarded by its own lock, which lives exactly as long as the list.
  Registrator() : lock_(&own_lock_) {}
  // Guarded by an outside lock that outlives the registrator; null: no locking.
  explicit Registrator(Lock* lock) : lock_(lock) {}
  Registrator(const Registrator&) = delete;
  Registrator& operator=(const Registrator&) = delete;

  Lock* lock() const { return lock_; }

  Handle Add(Entry entry) {
    LockIt();
    Handle handle = AddLocked(std::move(entry));
    UnlockIt();
    return handle;
  }
  // For callers that already hold lock().
  Handle AddLocked(Entry entry) {
    entries_.push_back(std::move(entry));
    count_.fetch_add(1, std::memory_order_release);
    return Handle(std::prev(entries_.end()), this, this->weak_from_this());
  }

  // The entries in registration order. Nothing is allocated under the lock.
  std::vector<Entry> Snapshot() const {
    LockIt();
    const std::size_t count = entries_.size();
    UnlockIt();
    std::vector<Entry> copy;
    copy.reserve(count);
    LockIt();
    try {
      copy.assign(entries_.begin(), entries_.end());
    } catch (...) {
      UnlockIt();
      throw;
    }
    UnlockIt();
    return copy;
  }

  // Without the lock, for notifiers that skip their work when nobody listens: an entry added
  // while it runs may or may not be seen, as with a snapshot taken just before the add.
  bool IsEmpty() const { return count_.load(std::memory_order_acquire) == 0; }

  std::size_t size() const {
    LockIt();
    const std::size_t count = entries_.size();
    UnlockIt();
    return count;
  }

 private:
  friend class Registration<Entry, Lock>;

  void LockIt() const {
    if (lock_ != nullptr) lock_->Lock();
  }
  void UnlockIt() const {
    if (lock_ != nullptr) lock_->Unlock();
  }

  mutable Lock own_lock_;
  Lock* lock_;
  std::list<Entry> entries_;
  std::atomic<std::size_t> count_{0};  // entries_.size(), for IsEmpty
};

template <class Entry, class Lock>
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept
      : entry_(other.entry_),
        registrator_(other.registrator_),
        registrator_reference_(std::move(other.registrator_reference_)),
        detached_(std::exchange(other.detached_, true)) {}
  Registration& operator=(Registration&& other) noexcept {
    if (this != &other) {
      Remove();
      entry_ = other.entry_;
      registrator_ = other.registrator_;
      registrator_reference_ = std::move(other.registrator_reference_);
      detached_ = std::exchange(other.detached_, true);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Remove(); }

 private:
  friend class Registrator<Entry, Lock>;
  using Iterator = typename std::list<Entry>::iterator;

  Registration(Iterator entry, Registrator<Entry, Lock>* registrator,
               std::weak_ptr<Registrator<Entry, Lock>> reference)
      : entry_(entry),
        registrator_(registrator),
        registrator_reference_(std::move(reference)),
        detached_(false) {}

  void Remove() noexcept {
    if (!detached_) {
      detached_ = true;
      if (auto strong = registrator_reference_.lock()) {
        std::list<Entry> removed;
        registrator_->LockIt();
        if (!registrator_->entries_.empty()) {
          removed.splice(removed.begin(), registrator_->entries_, entry_);
          registrator_->count_.fetch_sub(1, std::memory_order_release);
        }
        registrator_->UnlockIt();
        // removed goes out of scope here, outside the lock: its entry may own a last reference.
      }
    }
    registrator_reference_.reset();
  }

  Iterator entry_{};
  Registrator<Entry, Lock>* registrator_ = nullptr;
  std::weak_ptr<Registrator<Entry, Lock>> registrator_reference_;
  bool detached_ = true;
};

}  // namespace AppBackup
