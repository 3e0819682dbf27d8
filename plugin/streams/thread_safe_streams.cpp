/*
 * Wraps a stream so that its calls run under a mutex that several wrappers can share. The public
 * classes turn each stream method into a lambda; their template base holds the stream, the mutex
 * and a validity flag, checks the flag, locks, and hands the stream to the lambda. Destruction
 * takes the same mutex, clears the flag and deletes the stream inside the lock.
 */
#include "plugin/streams/thread_safe_streams.h"

#include <atomic>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/threads/guard_holder.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3D81F6B2C94E07A5;

// The validity flag and the shared mutex. The wrapped stream is destroyed under the mutex, so
// its release (and that of the file and archive objects below it) never overlaps a guarded call
// of another decorator sharing the mutex.
template <class Stream>
class ThreadSafeDecorator {
 public:
  ThreadSafeDecorator(std::unique_ptr<Stream> stream, std::shared_ptr<Mutex> mutex)
      : stream_(std::move(stream)), mutex_(std::move(mutex)) {}

 protected:
  ~ThreadSafeDecorator() {
    {
      // The guard works on a raw pointer, and mutex_ may be the last owner, so this block must
      // unlock before the members are destroyed.
      ScopedGuard<Mutex> guard(mutex_.get());
      std::uint32_t valid = 1;
      // The flag turns 0 before the stream is deleted, so a call made from within that deletion is
      // refused instead of reaching a half-destroyed stream.
      if (valid_.compare_exchange_strong(valid, 0)) stream_.reset();
    }
    stream_.reset();
  }

  // Runs `call` on the wrapped stream under the mutex.
  template <class Call>
  decltype(auto) Guarded(Call call) {
    // This check comes before the lock and turns away calls that start after destruction has
    // begun. Keeping the decorator alive for the length of a call is the caller's duty.
    if (valid_.load() == 0) {
      throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "GetGuard", __LINE__),
                                 kInvalidObjectErrorCode, GetMessageText(kMsgObjectIsInvalid));
    }
    ScopedGuard<Mutex> guard(mutex_.get());
    // The result is complete before the guard unlocks, and an exception unlocks as well while it
    // passes through.
    return call(*stream_);
  }

 private:
  std::unique_ptr<Stream> stream_;
  std::shared_ptr<Mutex> mutex_;
  std::atomic<std::uint32_t> valid_{1};
};

class ThreadSafeOutputStream final : public OutputStream,
                                     private ThreadSafeDecorator<OutputStream> {
 public:
  using ThreadSafeDecorator::ThreadSafeDecorator;

  void Write(std::unique_ptr<Buffer> data) override {
    Guarded([&](OutputStream& stream) { stream.Write(std::move(data)); });
  }
  void Close() override {
    Guarded([](OutputStream& stream) { stream.Close(); });
  }
};

class ThreadSafeRandomAccessInputStream final
    : public RandomAccessInputStream,
      private ThreadSafeDecorator<RandomAccessInputStream> {
 public:
  using ThreadSafeDecorator::ThreadSafeDecorator;

  std::unique_ptr<Buffer> Read(std::uint64_t size) override {
    return Guarded([&](RandomAccessInputStream& stream) { return stream.Read(size); });
  }
  std::unique_ptr<Buffer> PRead(std::uint64_t position, std::uint64_t size) override {
    // The lock spans the whole positional read, so another wrapper sharing the mutex cannot move
    // the position between its seek and its read.
    return Guarded([&](RandomAccessInputStream& stream) { return stream.PRead(position, size); });
  }
  std::uint64_t GetPosition() override {
    return Guarded([](RandomAccessInputStream& stream) { return stream.GetPosition(); });
  }
  void SetPosition(std::uint64_t position) override {
    Guarded([&](RandomAccessInputStream& stream) { stream.SetPosition(position); });
  }
};

}  // namespace

std::unique_ptr<OutputStream> CreateThreadSafeOutputStream(std::unique_ptr<OutputStream> stream,
                                                           std::shared_ptr<Mutex> mutex) {
  return std::make_unique<ThreadSafeOutputStream>(std::move(stream), std::move(mutex));
}

std::unique_ptr<RandomAccessInputStream> CreateThreadSafeRandomAccessInputStream(
    std::unique_ptr<RandomAccessInputStream> stream, std::shared_ptr<Mutex> mutex) {
  return std::make_unique<ThreadSafeRandomAccessInputStream>(std::move(stream), std::move(mutex));
}

}  // namespace AppBackup
