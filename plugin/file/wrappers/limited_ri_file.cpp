/*
 * Presents part of another file as a file of its own by translating window positions to inner ones
 * and back. `inner_position_` mirrors where the inner file stands, so reads need no seek of their
 * own; `Start`, `MoveTo` and `Read` keep it up to date. The factory has to call `Start` before
 * handing the window out. Inner errors are adopted after the forwarded calls here, and a pending
 * one stops reads, seeks and range locks.
 */
#include "plugin/file/wrappers/limited_ri_file.h"

#include <algorithm>
#include <utility>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/wrappers/ri_file_delegate.h"

namespace {

constexpr uint64_t kSiteConstant = 0x3C81F5A2906D4B70;

class LimitedRiFile final : public ri_file_delegate_holder<std::shared_ptr<ri_file>> {
 public:
  LimitedRiFile(std::shared_ptr<ri_file> inner, uint64_t left, uint64_t right)
      : ri_file_delegate_holder(std::move(inner)), left_(left), right_(right) {}

  // Positions the inner file at the window's start; false with the error in the slot.
  bool Start() {
    inner_position_ = wrapped().Seek(left_);
    AdoptWrappedError();
    return !HasError();
  }

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    // A failed inner seek may have left the position anywhere; nothing outside the window is read.
    if (HasError() || inner_position_ < left_ || inner_position_ >= right_) return;
    // In a window from 100 to 150, an 80-byte read at the start asks for 50, and the next one
    // finds position 150 and returns 0 bytes without an error.
    const uint32_t wanted =
        static_cast<uint32_t>(std::min<uint64_t>(size, right_ - inner_position_));
    wrapped().Read(buffer, wanted, done);
    AdoptWrappedError();
    // Counts the bytes delivered rather than those asked for, as the inner file may end inside the
    // window.
    inner_position_ += *done;
  }

  void LockShared(uint64_t offset, uint64_t length, bool wait) override {
    if (HasError()) return;
    const auto [start, clamped] = ClampRange(offset, length);
    wrapped().LockShared(start, clamped, wait);
    AdoptWrappedError();
  }

  void Unlock(uint64_t offset, uint64_t length) override {
    if (HasError()) return;
    const auto [start, clamped] = ClampRange(offset, length);
    wrapped().Unlock(start, clamped);
    AdoptWrappedError();
  }

  void Rewind() override { Seek(0); }
  // Answered from the bounds alone, even while an error is pending or when the inner file is
  // shorter.
  uint64_t GetSize() override { return right_ - left_; }

  uint64_t Seek(uint64_t position) override {
    if (HasError()) return 0;
    // Values from 2^63 up turn negative here and are refused by `MoveTo`.
    return MoveTo(static_cast<int64_t>(position));
  }
  uint64_t SeekRel(int64_t distance) override {
    if (HasError()) return 0;
    return MoveTo(static_cast<int64_t>(inner_position_ - left_) + distance);
  }
  uint64_t SeekEnd(int64_t distance) override {
    if (HasError()) return 0;
    return MoveTo(static_cast<int64_t>(right_ - left_) + distance);
  }

 private:
  uint64_t MoveTo(int64_t position) {
    // The window's end is itself a valid position. A refusal happens before the inner seek, so the
    // inner file stays where it was.
    if (position < 0 || static_cast<uint64_t>(position) > right_ - left_) {
      error_ = MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "Seek", 69), kFileSeekError);
      return 0;
    }
    inner_position_ = wrapped().Seek(left_ + static_cast<uint64_t>(position));
    AdoptWrappedError();
    return HasError() ? 0 : inner_position_ - left_;
  }

  // The window range [offset, offset + length) in inner positions, clamped into the window (a
  // range wholly outside it becomes an empty range at its edge).
  std::pair<uint64_t, uint64_t> ClampRange(uint64_t offset, uint64_t length) const {
    const uint64_t start = offset >= right_ - left_ ? right_ : left_ + offset;
    // Compares with the space left instead of adding first, which could wrap: offset 10 with
    // length 2^64-1 in a window from 100 to 150 gives start 110 and length 40.
    const uint64_t end = length >= right_ - start ? right_ : start + length;
    return {start, end - start};
  }

  const uint64_t left_;
  const uint64_t right_;
  uint64_t inner_position_ = 0;
};

}  // namespace

std::unique_ptr<ri_file> CreateLimitedRiFile(std::shared_ptr<ri_file> inner, uint64_t offset,
                                             uint64_t length) {
  if (static_cast<int64_t>(length) < 0 || offset + length < offset) {
    throw MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "CreateLimitedRiFile", 121),
                        kFileInvalidUsage);
  }
  auto window = std::make_unique<LimitedRiFile>(std::move(inner), offset, offset + length);
  if (!window->Start()) throw TakeFileObjectError(*window);
  return window;
}
