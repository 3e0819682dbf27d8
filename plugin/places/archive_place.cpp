/*
 * Supplies neutral answers for the place operations a subclass may leave alone, and an in-memory
 * map of storage properties. Each property method holds the same spin lock for its whole body, so
 * set, find and remove never interleave.
 */
#include "plugin/places/archive_place.h"

#include <mutex>

namespace AppBackup {

std::unique_ptr<DeletionCoordinator> CreateNullDeletionCoordinator() {
  return std::make_unique<NullDeletionCoordinator>();
}

Core::Optional<PlaceAccessInfo> ArchivePlace::GetAccessInfo() { return {}; }

std::uint32_t ArchivePlace::GetPlaceOptions() { return 0; }

std::u16string ArchivePlace::GetReportedName(const std::u16string& name) { return name; }

void ArchivePlace::SetStoredContentReader(const std::u16string&, StoredContentReader) {}

void SimpleArchivePlaceBase::SetStorageProperty(const std::u16string& name,
                                                const std::u16string& value) {
  std::lock_guard<SpinLock> guard(lock_);
  // Inserts a new name or overwrites the value already there.
  properties_[name] = value;
}

Core::Optional<std::u16string> SimpleArchivePlaceBase::FindStorageProperty(
    const std::u16string& name) {
  std::lock_guard<SpinLock> guard(lock_);
  const auto found = properties_.find(name);
  if (found == properties_.end()) return {};
  // Copied out while the lock is still held, so a later set or remove cannot change the caller's
  // text.
  return found->second;
}

void SimpleArchivePlaceBase::RemoveStorageProperty(const std::u16string& name) {
  std::lock_guard<SpinLock> guard(lock_);
  // Erasing an absent name does nothing.
  properties_.erase(name);
}

}  // namespace AppBackup
