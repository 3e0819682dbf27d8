/*
 * Implements the forwarding half of a delegating file: each operation hands a lambda to `Forward`,
 * which runs it on the wrapped file and then moves that file's error into this object. Operations
 * without a result return a dummy `true`, so that one template serves them all.
 */
#include "plugin/file/wrappers/delegating_ri_file.h"

namespace AppBackup {
namespace {

constexpr uint64_t kDelegateNoPosition = ~uint64_t{0};

}  // namespace

template <typename Call, typename Result>
Result RIFileDelegate::Forward(Call call, Result failed) {
  if (HasError()) return failed;
  // When the call itself fails, the wrapped file's own return value is passed on; `failed` is used
  // only for a refused call.
  const Result result = call(*file_.Get());
  TakeWrappedError();
  return result;
}

void RIFileDelegate::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  // An empty read is not forwarded, so an error waiting in the wrapped file stays there.
  if (size == 0) return;
  Forward([&](ri_file& file) { return file.Read(buffer, size, done), true; }, false);
}

void RIFileDelegate::LockShared(uint64_t offset, uint64_t length, bool wait) {
  Forward([&](ri_file& file) { return file.LockShared(offset, length, wait), true; }, false);
}

uint64_t RIFileDelegate::Seek(uint64_t position) {
  return Forward([&](ri_file& file) { return file.Seek(position); }, kDelegateNoPosition);
}

uint64_t RIFileDelegate::SeekRel(int64_t distance) {
  return Forward([&](ri_file& file) { return file.SeekRel(distance); }, kDelegateNoPosition);
}

uint64_t RIFileDelegate::SeekEnd(int64_t distance) {
  return Forward([&](ri_file& file) { return file.SeekEnd(distance); }, kDelegateNoPosition);
}

void RIFileDelegate::Unlock(uint64_t offset, uint64_t length) {
  Forward([&](ri_file& file) { return file.Unlock(offset, length), true; }, false);
}

void RIFileDelegate::Rewind() {
  Forward([&](ri_file& file) { return file.Rewind(), true; }, false);
}

uint64_t RIFileDelegate::GetSize() {
  return Forward([&](ri_file& file) { return file.GetSize(); }, kDelegateNoPosition);
}

void RIFileDelegate::IOCTL(void* request) {
  Forward([&](ri_file& file) { return file.IOCTL(request), true; }, false);
}

}  // namespace AppBackup
