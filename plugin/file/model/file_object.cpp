/*
 * Supplies what a file object does when its class overrides nothing, and the read-only file over
 * memory. Defaults that cannot do their work report through one helper that fills only an empty
 * slot, so a run of such calls keeps the earlier failure. Rewinding and measuring are built on the
 * virtual seeks, so a class that implements those gets both.
 */
#include "plugin/file/model/file_object.h"

#include <algorithm>
#include <cstring>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"

namespace {

constexpr uint64_t kFileObjectSite = 0x2A64C1D09E3B7F10;
constexpr uint64_t kFileInterfaceSite = 0x7B0D52E4A1C36F20;

}  // namespace

Common::Error TakeFileObjectError(file_object& object) {
  Common::Error taken = std::move(object.error_);
  // A moved-from error is not promised to read as empty, so the slot is reset explicitly.
  object.error_ = Common::Error();
  return taken;
}

void SetFileObjectError(file_object& object, const Common::Error& error) { object.error_ = error; }

file_object::~file_object() = default;

void file_object::SetNotSupportedIfClear(const Common::LineTag& site) {
  if (!error_.HasError()) error_ = MakeNotSupportedError(site);
}

void file_object::IOCTL(void*) {
  SetNotSupportedIfClear(TARVO_ERROR_SITE_AT(kFileObjectSite, "IOCTL", 28));
}

void o_file::Flush() {}

void raccess_file::Rewind() { Seek(0); }

uint64_t raccess_file::GetSize() {
  // At position 3 of 10 bytes the seeks give 3, then 10, then go back to 3.
  const uint64_t position = SeekRel(0);
  const uint64_t size = SeekEnd(0);
  Seek(position);
  return size;
}

void raccess_file::Unlock(uint64_t, uint64_t) {
  SetNotSupportedIfClear(TARVO_ERROR_SITE_AT(kFileInterfaceSite, "Unlock", 79));
}

void ri_file::LockShared(uint64_t, uint64_t, bool) {
  SetNotSupportedIfClear(TARVO_ERROR_SITE_AT(kFileInterfaceSite, "LockShared", 94));
}

void ro_file::LockExclusive(uint64_t, uint64_t, bool) {
  SetNotSupportedIfClear(TARVO_ERROR_SITE_AT(kFileInterfaceSite, "LockExclusive", 105));
}

template <typename Char>
void buf_ifile<Char>::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  // Seeks accept any position; without this test, position 50 of 10 bytes would make the
  // subtraction wrap.
  if (position_ >= size_) return;
  const uint64_t available = size_ - position_;
  const uint32_t count = available < size ? static_cast<uint32_t>(available) : size;
  std::memcpy(buffer, data_ + position_, count);
  *done = count;
  position_ += count;
}

template <typename Char>
void buf_ifile<Char>::IOCTL(void* request) {
  if (GetRequestCode(request) != kRequestMemoryView) return file_object::IOCTL(request);
  auto* view = static_cast<MemoryViewRequest*>(request);
  // The record is packed: the field is copied, never bound to a reference.
  const uint64_t position = std::min<uint64_t>(uint64_t{view->position}, size_);
  // A position past the end was cut to the size, so 50 of 10 bytes gives the end pointer and size
  // 0.
  view->data = reinterpret_cast<const uint8_t*>(data_) + position;
  view->size = size_ - position;
}

// The member bodies are visible only here, so another character type needs its own instantiation.
template class buf_ifile<char>;
template class buf_ifile<unsigned char>;
