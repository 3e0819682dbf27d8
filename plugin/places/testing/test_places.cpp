/*
 * Builds the places that storage tests run on, all over one directory-backed archive. Two
 * factories return the library's reading or writing place unchanged. The layout-2 place wraps the
 * reading one and answers existence, deletion, integrity and deletion coordination itself, passing
 * the rest to the wrapped place. Its file operations use paths in the directory instead of opening
 * entries, so they add nothing to the archive's log of opens.
 */
#include "plugin/places/testing/test_places.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "plugin/foundation/errors/error.h"
#include "plugin/places/archive_place_over_archive.h"

namespace session_testing {
namespace {

constexpr char16_t kPlaceUri[] = u"host://test-place";

// Keeps only the low byte of each UTF-16 unit, so names must be ASCII: U+0141 would turn into "A".
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

}  // namespace

// Owned jointly with whoever asked for it, so it may outlive the place.
class Layout2TestPlace::Deletion final : public AppBackup::NullDeletionCoordinator {
 public:
  bool IsCoordinatingDeletion() override { return coordinated; }
  // Atomic because a test may flip it while a storage on another thread is asking.
  std::atomic<bool> coordinated = false;
};

Layout2TestPlace::Layout2TestPlace(DirectoryHostArchive& archive)
    : ArchivePlaceDelegate(AppBackup::CreateArchivePlaceOverArchive(&archive, kPlaceUri)),
      archive_(archive),
      deletion_(std::make_shared<Deletion>()) {
  RemoveStorageProperty(u"SqliteRanked.meta");
}

bool Layout2TestPlace::DoesExist(const std::u16string& name) {
  return access(archive_.PathOf(Narrow(name)).c_str(), F_OK) == 0;
}

void Layout2TestPlace::Delete(const std::u16string& name) {
  // The result is dropped, so deleting a missing entry passes silently.
  std::remove(archive_.PathOf(Narrow(name)).c_str());
}

Common::Error Layout2TestPlace::CheckDataIntegrity(const std::u16string& name) {
  // The map is keyed by narrow names, as FailIntegrity takes them, hence the conversion. A name
  // not in it gets an empty error, meaning sound.
  const auto found = damaged_.find(Narrow(name));
  if (found == damaged_.end()) return Common::Error();
  return InitErrorWithMessage(Common::LineTag{1, "test_places", "CheckDataIntegrity", 1},
                              found->second, u"The file is damaged.");
}

void Layout2TestPlace::SetDeletionCoordinated(bool coordinated) {
  // Changes the one shared object, so coordinators handed out earlier give the new answer too.
  deletion_->coordinated = coordinated;
}

std::shared_ptr<AppBackup::DeletionCoordinator> Layout2TestPlace::GetDeletionCoordinator() {
  return deletion_;
}

std::shared_ptr<AppBackup::ArchivePlace> CreateHostLikeTestPlace(DirectoryHostArchive& archive) {
  return AppBackup::CreateArchivePlaceOverArchive(&archive, kPlaceUri);
}

std::shared_ptr<AppBackup::ArchivePlace> CreateHostLikeWritingTestPlace(
    DirectoryHostArchive& archive) {
  return AppBackup::CreateWritingArchivePlaceOverArchive(&archive, kPlaceUri);
}

}  // namespace session_testing
