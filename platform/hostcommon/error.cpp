/*
 * Keeps reference-counted chains of error records alive for as long as a handle or another record
 * points at them. Copying a handle adds a reference to its first record, moving or detaching hands
 * that reference on, and destroying or reassigning a handle releases it.
 */
#include "platform/hostcommon/error.h"

#include <atomic>

namespace Common {

void AddRecordReference(ErrorRecord* record) noexcept {
  if (record != nullptr) {
    std::atomic_ref<int32_t>(record->references).fetch_add(1, std::memory_order_relaxed);
  }
}

void ReleaseRecordChain(ErrorRecord* record) noexcept {
  while (record != nullptr) {
    // `fetch_sub` returns the count before the decrement, so 1 means this was the last holder.
    // With counts 1 and 2 along a chain, the first record is freed, the second drops to 1 and the
    // walk stops.
    if (std::atomic_ref<int32_t>(record->references).fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
    }
    // Read before the free, which ends the record's memory.
    ErrorRecord* cause = record->cause;
    record->operations->FreeRecord(record);
    record = cause;
  }
}

Error Error::Adopt(ErrorRecord* record) noexcept { return Error(record); }

Error Error::Share(ErrorRecord* record) noexcept {
  AddRecordReference(record);
  return Error(record);
}

Error::Error(const Error& other) noexcept : record_(other.record_) { AddRecordReference(record_); }

Error::Error(Error&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }

Error& Error::operator=(const Error& other) noexcept {
  // Take the new reference first: `other` may be a handle on a record of our own chain.
  AddRecordReference(other.record_);
  ErrorRecord* old = record_;
  record_ = other.record_;
  ReleaseRecordChain(old);
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  // Without this check a self-move would null the handle and release its error.
  if (this != &other) {
    ErrorRecord* old = record_;
    record_ = other.record_;
    other.record_ = nullptr;
    ReleaseRecordChain(old);
  }
  return *this;
}

Error::~Error() { ReleaseRecordChain(record_); }

void Error::DummyVirtualMethod() {}

ErrorRecord* Error::Detach() noexcept {
  ErrorRecord* record = record_;
  record_ = nullptr;
  return record;
}

std::u16string Error::GetText() const {
  std::u16string text;
  if (record_ != nullptr) record_->operations->GetRecordText(text, record_);
  return text;
}

}  // namespace Common
