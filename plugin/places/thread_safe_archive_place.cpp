/*
 * Plugs a locking policy into the intercepting place template: Enter returns a guard that owns the
 * mutex until it is destroyed, and the wrap hooks hand files back unchanged.
 */
#include "plugin/places/thread_safe_archive_place.h"

#include <mutex>

#include "plugin/foundation/threads/mutex.h"
#include "plugin/places/internal/intercepting_archive_place.h"

namespace AppBackup {
namespace {

class LockingPolicy {
 public:
  // On the heap, the mutex keeps one address when the policy is moved into the place.
  LockingPolicy() : lock_(std::make_unique<Mutex>()) {}

  std::unique_lock<Mutex> Enter(Detail::PlaceOperation) { return std::unique_lock<Mutex>(*lock_); }
  std::unique_ptr<ri_file> WrapRead(std::unique_ptr<ri_file> file) { return file; }
  std::unique_ptr<rio_file> WrapWrite(std::unique_ptr<rio_file> file) { return file; }

 private:
  std::unique_ptr<Mutex> lock_;
};

}  // namespace

std::unique_ptr<ArchivePlace> CreateThreadSafeArchivePlace(std::shared_ptr<ArchivePlace> place) {
  return std::make_unique<Detail::InterceptingArchivePlace<LockingPolicy>>(std::move(place),
                                                                           LockingPolicy());
}

}  // namespace AppBackup
