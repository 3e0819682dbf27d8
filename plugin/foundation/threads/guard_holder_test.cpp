/*
 * Runs the guards of ThreadSafeBase over a lock held by value, by raw pointer and by shared
 * pointer. GuardedCounter increments a plain long under a guard, so lost updates would show in the
 * total that Hammer checks. The other cases use a null lock pointer, which permits unguarded use,
 * and a disposed counter, whose next guard request must raise.
 */
#include "plugin/foundation/threads/guard_holder.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

template <class L>
class GuardedCounter : public AppBackup::ThreadSafeBase<L> {
 public:
  using AppBackup::ThreadSafeBase<L>::ThreadSafeBase;
  void Add() {
    // Passing valid_ makes the guard request raise once Dispose has cleared the flag, before
    // value_ changes.
    auto guard = this->GetGuard(valid_);
    ++value_;
  }
  void Dispose() {
    auto guard = this->GetGuard();
    valid_ = false;
  }
  long value_ = 0;
  bool valid_ = true;
};

template <class C>
void Hammer(C& counter) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) counter.Add();
    });
  }
  // After the joins value_ can be read without a guard: 4 threads times 5000 additions give 20000.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.value_, 20000);
}

TEST(ThreadSafeBase, GuardsOverEveryKindOfLockExclude) {
  GuardedCounter<AppBackup::SpinLock> by_value;
  Hammer(by_value);
  GuardedCounter<Mutex> mutex;
  Hammer(mutex);
  // Declared before the counter that points to it, so it is destroyed after it.
  AppBackup::SpinLock shared_lock;
  GuardedCounter<AppBackup::SpinLock*> by_pointer(&shared_lock);
  Hammer(by_pointer);
  GuardedCounter<std::shared_ptr<Mutex>> by_shared(std::make_shared<Mutex>());
  Hammer(by_shared);
}

TEST(ThreadSafeBase, NullLockGuardsNothing) {
  GuardedCounter<AppBackup::SpinLock*> unlocked(nullptr);
  unlocked.Add();
  EXPECT_EQ(unlocked.value_, 1);
}

TEST(ThreadSafeBase, DisposedObjectRaisesInvalidObject) {
  GuardedCounter<AppBackup::SpinLock> counter;
  counter.Dispose();
  try {
    counter.Add();
    FAIL() << "not raised";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x15d0015u);
    EXPECT_EQ(error.GetText(), u"The object is invalid.");
    EXPECT_EQ(error.GetRecord()->line, 174);
  }
  counter.Dispose();  // the lock was released by the failed call
}

}  // namespace
