/*
 * Checks the locking wrappers with a slow fake stream that reports into a watch shared by the
 * streams of one test. Overlaps between different wrapped streams, and between a call and a
 * destruction, therefore become visible. Further tests cover a missing mutex, errors thrown under
 * the lock, nested locking and the forwarding of the random-access calls.
 */
#include "plugin/streams/thread_safe_streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "plugin/streams/internal/stream_fakes.h"

namespace AppBackup {
namespace {

using stream_testing::BufferOf;
using stream_testing::TestError;

// Notes when two calls on any such stream overlap.
struct OverlapWatch {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> calls{0};
};

class SlowStream : public OutputStream {
 public:
  explicit SlowStream(OverlapWatch& watch, bool* destroyed = nullptr)
      : watch_(watch), destroyed_(destroyed) {}
  // Destruction enters and leaves like a call, so it takes part in the overlap check and adds one
  // to the count.
  ~SlowStream() override {
    Enter();
    if (destroyed_ != nullptr) *destroyed_ = true;
    Leave();
  }
  void Write(std::unique_ptr<Buffer>) override {
    Enter();
    Leave();
  }
  void Close() override { throw TestError(0x40004); }

 private:
  void Enter() {
    // fetch_add returns the number that were inside before this entry; anything but 0 means
    // another call has not left yet.
    if (watch_.inside.fetch_add(1) != 0) watch_.overlapped = true;
    ++watch_.calls;
    // The pause widens the window in which a missing lock would let two threads meet.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  void Leave() { watch_.inside.fetch_sub(1); }

  // Held by reference and used in the destructor too, so the watch has to be declared before the
  // streams.
  OverlapWatch& watch_;
  bool* destroyed_;
};

TEST(ThreadSafeOutputStream, DecoratorsSharingAMutexNeverOverlap) {
  auto mutex = std::make_shared<Mutex>();
  OverlapWatch watch;
  auto first = CreateThreadSafeOutputStream(std::make_unique<SlowStream>(watch), mutex);
  auto second = CreateThreadSafeOutputStream(std::make_unique<SlowStream>(watch), mutex);
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) first->Write(BufferOf("a"));
    first.reset();  // destroyed under the mutex too
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) second->Write(BufferOf("b"));
  });
  a.join();
  b.join();
  second.reset();
  EXPECT_FALSE(watch.overlapped);
  // Two times 200 writes plus two destructions make 402.
  EXPECT_EQ(watch.calls, 402);
}

TEST(ThreadSafeOutputStream, WithoutAMutexForwardsAndDestroysOnce) {
  OverlapWatch watch;
  bool destroyed = false;
  auto stream =
      CreateThreadSafeOutputStream(std::make_unique<SlowStream>(watch, &destroyed), nullptr);
  stream->Write(BufferOf("a"));
  stream.reset();
  EXPECT_TRUE(destroyed);
  // One write and one destruction.
  EXPECT_EQ(watch.calls, 2);
}

TEST(ThreadSafeOutputStream, ErrorsPassAndLeaveTheMutexFree) {
  auto mutex = std::make_shared<Mutex>();
  OverlapWatch watch;
  auto stream = CreateThreadSafeOutputStream(std::make_unique<SlowStream>(watch), mutex);
  try {
    stream->Close();
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x40004u);
  }
  // A second thread is needed: the mutex is recursive, so this thread could lock it again even if
  // the failed Close had left it held. A leftover lock would hang the join.
  std::thread other([&] {
    mutex->Lock();
    mutex->Unlock();
  });
  other.join();
}

TEST(ThreadSafeOutputStream, NestedDecoratorsAndAHoldingThreadPassThrough) {
  auto mutex = std::make_shared<Mutex>();
  OverlapWatch watch;
  bool destroyed = false;
  auto inner = CreateThreadSafeOutputStream(std::make_unique<SlowStream>(watch, &destroyed), mutex);
  auto outer = CreateThreadSafeOutputStream(std::move(inner), mutex);
  // During the Write below this thread holds the mutex three times over: here, in the outer
  // wrapper and in the inner one.
  mutex->Lock();
  outer->Write(BufferOf("a"));
  mutex->Unlock();
  outer.reset();
  EXPECT_TRUE(destroyed);
}

// The fill letters tell which method was reached: r for Read, p for PRead.
class PositionStream : public RandomAccessInputStream {
 public:
  std::unique_ptr<Buffer> Read(std::uint64_t size) override {
    position_ += size;
    return BufferOf(std::string(size, 'r'));
  }
  std::unique_ptr<Buffer> PRead(std::uint64_t, std::uint64_t size) override {
    return BufferOf(std::string(size, 'p'));
  }
  std::uint64_t GetPosition() override { return position_; }
  void SetPosition(std::uint64_t position) override { position_ = position; }

 private:
  std::uint64_t position_ = 0;
};

TEST(ThreadSafeRandomAccessInputStream, ForwardsEveryOperation) {
  auto stream = CreateThreadSafeRandomAccessInputStream(std::make_unique<PositionStream>(),
                                                        std::make_shared<Mutex>());
  EXPECT_EQ(stream_testing::TextOf(*stream->Read(2)), "rr");
  EXPECT_EQ(stream_testing::TextOf(*stream->PRead(9, 1)), "p");
  // Read(2) moved the position to 2 and PRead left it there.
  EXPECT_EQ(stream->GetPosition(), 2u);
  stream->SetPosition(7);
  EXPECT_EQ(stream->GetPosition(), 7u);
}

}  // namespace
}  // namespace AppBackup
