/*
 * Gives each reader its own position over one file instead of a copy of the file. The generator
 * puts the file into a shared block, and each clone holds a `std::shared_ptr` to that block.
 * `Read` first brings the file to the clone's position; the other calls that need the file go
 * through `Shared`. Either way the error is taken out of the file while the lock is held and
 * stored in the clone after the release, so the next clone finds an empty slot.
 */
#include "plugin/file/wrappers/positional_clones.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "plugin/foundation/threads/mutex.h"

namespace {

constexpr uint64_t kCloneNoPosition = ~uint64_t{0};

// What the clones of one file share.
struct ThreadSafePositionalRiFile {
  explicit ThreadSafePositionalRiFile(std::unique_ptr<ri_file> shared_file)
      : file(std::move(shared_file)) {}

  // Declared before the lock, so that the lock goes first and the file last.
  std::unique_ptr<ri_file> file;
  Mutex lock;
  int64_t inner_position = -1;  // where the file was left; -1 unknown
};

class PositionalRiFileAdaptor final : public ri_file {
 public:
  explicit PositionalRiFileAdaptor(std::shared_ptr<ThreadSafePositionalRiFile> shared)
      : shared_(std::move(shared)) {}
  PositionalRiFileAdaptor(const PositionalRiFileAdaptor&) = delete;
  PositionalRiFileAdaptor& operator=(const PositionalRiFileAdaptor&) = delete;

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    // A pending error blocks the clone until the caller takes it out.
    if (HasError()) return;
    Common::Error error;
    {
      std::lock_guard<Mutex> guard(shared_->lock);
      ri_file& file = *shared_->file;
      // The start value is -1, so the very first read seeks even for position 0.
      if (position_ != shared_->inner_position) {
        // A failed seek leaves a value that forces a new seek next time.
        shared_->inner_position = static_cast<int64_t>(file.Seek(static_cast<uint64_t>(position_)));
      }
      if (file.HasError()) {
        error = TakeFileObjectError(file);
      } else {
        file.Read(buffer, size, done);
        // A failed read may have moved the file by an unknown amount, so the next read has to
        // seek. After a good one, 10 bytes read at 20 leave 30 here.
        shared_->inner_position = file.HasError() ? -1 : shared_->inner_position + *done;
        error = TakeFileObjectError(file);
      }
    }
    error_ = std::move(error);
    // Bytes delivered along with an error count too: 4 bytes read at 36 leave the position at 40.
    position_ += *done;
  }

  uint64_t Seek(uint64_t position) override {
    if (HasError()) return kCloneNoPosition;
    // Only the number changes, so no lock is needed; the file itself moves at the next `Read`.
    position_ = static_cast<int64_t>(position);
    return position;
  }
  uint64_t SeekRel(int64_t distance) override {
    if (HasError()) return kCloneNoPosition;
    position_ += distance;
    return static_cast<uint64_t>(position_);
  }
  uint64_t SeekEnd(int64_t distance) override {
    if (HasError()) return kCloneNoPosition;
    const uint64_t size = Shared([](ri_file& file) { return file.GetSize(); });
    if (HasError()) return kCloneNoPosition;
    // With 40 bytes and a distance of -4 the position becomes 36.
    position_ = static_cast<int64_t>(size) + distance;
    return static_cast<uint64_t>(position_);
  }
  void LockShared(uint64_t offset, uint64_t length, bool wait) override {
    if (HasError()) return;
    Shared([&](ri_file& file) { file.LockShared(offset, length, wait); });
  }
  void Unlock(uint64_t offset, uint64_t length) override {
    if (HasError()) return;
    Shared([&](ri_file& file) { file.Unlock(offset, length); });
  }
  void IOCTL(void* request) override {
    if (HasError()) return;
    Shared([&](ri_file& file) { file.IOCTL(request); });
  }

 private:
  // Runs `call` on the shared file under its lock; the file's error comes into this slot after
  // the lock is released (an error-free call empties it).
  template <typename Call>
  auto Shared(Call call) -> decltype(call(std::declval<ri_file&>())) {
    // Locals are destroyed in reverse order: `take` empties the file's slot under the lock,
    // `guard` releases the lock, and `hand_over` then writes `error_`. The order of these
    // declarations must stay. `inner_position` is not updated here, so `call` has to leave the
    // file's position as it was.
    Common::Error error;
    struct ErrorHandOver {
      ~ErrorHandOver() { target = std::move(taken); }
      Common::Error& target;
      Common::Error& taken;
    } hand_over{error_, error};
    std::lock_guard<Mutex> guard(shared_->lock);
    struct Take {
      ~Take() { taken = TakeFileObjectError(file); }
      ri_file& file;
      Common::Error& taken;
    } take{*shared_->file, error};
    return call(*shared_->file);
  }

  std::shared_ptr<ThreadSafePositionalRiFile> shared_;
  int64_t position_ = 0;
};

class PositionalCloneGenerator final : public RiFileCloneGenerator {
 public:
  explicit PositionalCloneGenerator(std::unique_ptr<ri_file> file)
      : shared_(std::make_shared<ThreadSafePositionalRiFile>(std::move(file))) {}

  void GetValue(std::unique_ptr<ri_file>& holder) override {
    holder = std::make_unique<PositionalRiFileAdaptor>(shared_);
  }

 private:
  std::shared_ptr<ThreadSafePositionalRiFile> shared_;
};

}  // namespace

std::unique_ptr<RiFileCloneGenerator> CreateRiFileCloneGenerator(std::unique_ptr<ri_file> file) {
  return std::make_unique<PositionalCloneGenerator>(std::move(file));
}
