/*
 * Forwards file operations to a borrowed file and moves its errors into the wrapper's slot. The
 * rewinding variant shares one file position between a reader and an appender by tracking whether
 * that position currently belongs to reading or writing. The first write after reading saves the
 * position and goes to the end; the next read seeks back to what was saved.
 */
#include "plugin/archive/crypt/auto_rewinding_file.h"

#include <mutex>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/streams/crypt/crypt_requests.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x3C5E81A2D47B906F;

}  // namespace

RioFileWrapper::RioFileWrapper(rio_file* file) : file_(file) {
  if (file_ == nullptr) SafeAssertFailed("File", "file_supp", 876);
}

// Returns false whenever the wrapped file holds an error, even one that is not taken over because
// the wrapper's slot is full. Such an error stays there and makes later calls return false too,
// until someone takes it.
bool RioFileWrapper::HandOver() {
  if (file_ == nullptr) {
    if (!HasError()) error_ = MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
    return false;
  }
  if (!file_->HasError()) return true;
  if (!HasError()) error_ = TakeFileObjectError(*file_);
  return false;
}

void RioFileWrapper::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (file_ != nullptr) file_->Read(buffer, size, done);
  HandOver();
}

uint64_t RioFileWrapper::GetSize() {
  const uint64_t size = file_ != nullptr ? file_->GetSize() : 0;
  HandOver();
  return size;
}

uint64_t RioFileWrapper::Seek(uint64_t position) {
  const uint64_t result = file_ != nullptr ? file_->Seek(position) : 0;
  HandOver();
  return result;
}

uint64_t RioFileWrapper::SeekRel(int64_t distance) {
  const uint64_t result = file_ != nullptr ? file_->SeekRel(distance) : 0;
  HandOver();
  return result;
}

uint64_t RioFileWrapper::SeekEnd(int64_t distance) {
  const uint64_t result = file_ != nullptr ? file_->SeekEnd(distance) : 0;
  HandOver();
  return result;
}

void RioFileWrapper::Write(const void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (file_ != nullptr) file_->Write(buffer, size, done);
  HandOver();
}

void RioFileWrapper::Flush() {
  if (file_ != nullptr) file_->Flush();
  HandOver();
}

void RioFileWrapper::Truncate(uint64_t size) {
  if (file_ != nullptr) file_->Truncate(size);
  HandOver();
}

void RioFileWrapper::IOCTL(void* request) {
  if (file_ == nullptr) {
    HandOver();
    return;
  }
  // A request's answer is the wrapped file's alone, so its state replaces whatever was here.
  file_->IOCTL(request);
  error_ = TakeFileObjectError(*file_);
}

void AutoRewindingRioFileWrapper::Read(void* buffer, uint32_t size, uint32_t* done) {
  std::lock_guard lock(lock_);
  if (!reading_) {
    reading_ = true;
    // The base version is called because this class's own `Seek` would take `lock_` a second time.
    RioFileWrapper::Seek(saved_read_position_);
  }
  RioFileWrapper::Read(buffer, size, done);
}

uint64_t AutoRewindingRioFileWrapper::Seek(uint64_t position) {
  std::lock_guard lock(lock_);
  // An explicit seek sets a new read position, so the saved one is dropped.
  reading_ = true;
  return RioFileWrapper::Seek(position);
}

uint64_t AutoRewindingRioFileWrapper::SeekRel(int64_t distance) {
  std::lock_guard lock(lock_);
  reading_ = true;
  return RioFileWrapper::SeekRel(distance);
}

uint64_t AutoRewindingRioFileWrapper::SeekEnd(int64_t distance) {
  std::lock_guard lock(lock_);
  reading_ = true;
  return RioFileWrapper::SeekEnd(distance);
}

// The caller must hold `lock_`. `reading_` and `at_end_` together tell three states apart:
// reading, at the end for writing, and a switch that began but failed.
bool AutoRewindingRioFileWrapper::SwitchToWriting() {
  // A write leaves the file at its new end, so a run of writes needs no further seeks.
  if (!reading_ && at_end_) return true;
  if (file_ == nullptr) return HandOver();
  if (reading_) {
    const uint64_t position = file_->SeekRel(0);
    if (!HandOver()) return false;
    // From here the next read goes back to `position`, wherever a failed step below leaves the
    // file.
    reading_ = false;
    at_end_ = false;
    saved_read_position_ = position;
    const uint64_t size = file_->GetSize();
    // Checked before the comparison, because the result of a failed query is no size: a returned 0
    // would match a read position of 0 and pass for the end.
    if (!HandOver()) return false;
    // When reading had already reached the end, for example position 10 in a 10-byte file, the end
    // seek is saved.
    if (position == size) return at_end_ = true;
  }
  // Also after a failed switch: the file may stand anywhere, so the next write moves again.
  file_->SeekEnd(0);
  return at_end_ = HandOver();
}

void AutoRewindingRioFileWrapper::Write(const void* buffer, uint32_t size, uint32_t* done) {
  std::lock_guard lock(lock_);
  *done = 0;
  if (!SwitchToWriting()) return;
  RioFileWrapper::Write(buffer, size, done);
}

void AutoRewindingRioFileWrapper::IOCTL(void* request) {
  std::lock_guard lock(lock_);
  // Padding is added at the current position, so it needs the same move as a write. Other requests
  // leave the read and write state untouched.
  if (GetRequestCode(request) == kPadRequest && !SwitchToWriting()) return;
  RioFileWrapper::IOCTL(request);
}

}  // namespace ArchiveApi
