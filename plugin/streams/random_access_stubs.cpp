/*
 * Gives sequential streams a random-access interface by comparing the requested offset with how
 * far the wrapped stream has got. The output side tracks the caller's position and the written
 * size separately, and refuses a write unless its offset equals the size. The input side keeps the
 * caller's position apart from the inner one: setting a position only stores it, and the next read
 * does the skipping. Public methods take the lock; the private read helpers rely on their caller
 * holding it.
 */
#include "plugin/streams/random_access_stubs.h"

#include <algorithm>
#include <mutex>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x4B07E1C95A3D28F6;

[[noreturn]] void RaiseNotSupported(const char* function, int line) {
  throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, function, line),
                             kOperationNotSupportedErrorCode,
                             GetMessageText(kMsgOperationNotSupported));
}

}  // namespace

void RandomAccessOutputStreamStub::Write(std::unique_ptr<Buffer> data) {
  std::lock_guard guard(mutex_);
  if (position_ != size_) RaiseNotSupported("Write", __LINE__);
  // Taken before the move, which gives the buffer away. The counters below change only once the
  // stream has accepted the data, so a throwing write leaves both as they were.
  const std::uint64_t count = data->GetDataSize();
  stream_->Write(std::move(data));
  position_ += count;
  size_ += count;
}

void RandomAccessOutputStreamStub::Close() {
  std::lock_guard guard(mutex_);
  stream_->Close();
}

void RandomAccessOutputStreamStub::PWrite(std::uint64_t position, std::unique_ptr<Buffer> data) {
  std::lock_guard guard(mutex_);
  if (position != size_) RaiseNotSupported("PWrite", __LINE__);
  const std::uint64_t count = data->GetDataSize();
  stream_->Write(std::move(data));
  // `position_` stays behind: after 20 bytes written, a PWrite of 3 at 20 makes the size 23 and
  // leaves the position at 20, so Write is refused until SetPosition(23).
  size_ += count;
}

void RandomAccessOutputStreamStub::Truncate(std::uint64_t size) {
  std::lock_guard guard(mutex_);
  // The current size is the one accepted value, and it needs no work on the stream.
  if (size != size_) RaiseNotSupported("Truncate", __LINE__);
}

std::uint64_t RandomAccessOutputStreamStub::GetPosition() {
  std::lock_guard guard(mutex_);
  return position_;
}

void RandomAccessOutputStreamStub::SetPosition(std::uint64_t position) {
  std::lock_guard guard(mutex_);
  position_ = position;
}

std::unique_ptr<Buffer> RandomAccessInputStreamStub::Read(std::uint64_t size) {
  std::lock_guard guard(mutex_);
  auto data = ReadFrom(position_, size);
  // Advances by what arrived, not by what was asked; if ReadFrom throws, the position stays put.
  position_ += data->GetDataSize();
  return data;
}

std::unique_ptr<Buffer> RandomAccessInputStreamStub::PRead(std::uint64_t position,
                                                           std::uint64_t size) {
  std::lock_guard guard(mutex_);
  return ReadFrom(position, size);
}

std::uint64_t RandomAccessInputStreamStub::GetPosition() {
  std::lock_guard guard(mutex_);
  return position_;
}

void RandomAccessInputStreamStub::SetPosition(std::uint64_t position) {
  std::lock_guard guard(mutex_);
  position_ = position;
}

std::unique_ptr<Buffer> RandomAccessInputStreamStub::ReadFrom(std::uint64_t target,
                                                              std::uint64_t size) {
  AdjustDelegatePosition(target);
  auto data = stream_->Read(size);
  inner_position_ += data->GetDataSize();
  return data;
}

void RandomAccessInputStreamStub::AdjustDelegatePosition(std::uint64_t target) {
  if (target == inner_position_) return;
  // Bytes already taken from the inner stream cannot be had again. This test also keeps the
  // unsigned subtraction below from wrapping.
  if (target < inner_position_) RaiseNotSupported("AdjustDelegatePosition", __LINE__);
  std::uint64_t remaining = target - inner_position_;
  while (remaining != 0) {
    const std::uint64_t got = stream_->Read(std::min(remaining, kSkipChunk))->GetDataSize();
    // With a target of 150 and a stream of 100 bytes, `remaining` is 50 here, so the inner
    // position becomes 100.
    if (got == 0) {
      // Keep what was really skipped, so a read there still gets what the stream has left.
      inner_position_ = target - remaining;
      throw InitErrorWithMessage(
          TARVO_ERROR_SITE_AT(kSiteConstant, "AdjustDelegatePosition", __LINE__), kFileEndReached,
          GetMessageText(kMsgFileEndReached));
    }
    remaining -= std::min(got, remaining);
  }
  inner_position_ = target;
}

}  // namespace AppBackup
