/*
 * Each operation keeps one order: check the decorator's slot, forward the call, then adopt the
 * wrapped file's error. The check has to come first because adopting overwrites the slot, so a
 * successful call would otherwise wipe out an error the caller has not taken yet.
 */
#include "plugin/file/wrappers/ri_file_delegate.h"

void ri_file_delegate_base::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (HasError()) return;
  // A count and an error can arrive together, and the caller then gets both.
  wrapped_->Read(buffer, size, done);
  AdoptWrappedError();
}

void ri_file_delegate_base::LockShared(uint64_t offset, uint64_t length, bool wait) {
  if (HasError()) return;
  wrapped_->LockShared(offset, length, wait);
  AdoptWrappedError();
}

void ri_file_delegate_base::IOCTL(void* request) {
  if (HasError()) return;
  wrapped_->IOCTL(request);
  AdoptWrappedError();
}

void ri_file_delegate_base::Rewind() {
  if (HasError()) return;
  wrapped_->Rewind();
  AdoptWrappedError();
}

uint64_t ri_file_delegate_base::GetSize() {
  if (HasError()) return 0;
  const uint64_t size = wrapped_->GetSize();
  AdoptWrappedError();
  return size;
}

uint64_t ri_file_delegate_base::Seek(uint64_t position) {
  if (HasError()) return 0;
  // The result is passed on even when the call failed, so the slot decides whether it counts.
  const uint64_t result = wrapped_->Seek(position);
  AdoptWrappedError();
  return result;
}

uint64_t ri_file_delegate_base::SeekRel(int64_t distance) {
  if (HasError()) return 0;
  const uint64_t result = wrapped_->SeekRel(distance);
  AdoptWrappedError();
  return result;
}

uint64_t ri_file_delegate_base::SeekEnd(int64_t distance) {
  if (HasError()) return 0;
  const uint64_t result = wrapped_->SeekEnd(distance);
  AdoptWrappedError();
  return result;
}

void ri_file_delegate_base::Unlock(uint64_t offset, uint64_t length) {
  if (HasError()) return;
  wrapped_->Unlock(offset, length);
  AdoptWrappedError();
}
