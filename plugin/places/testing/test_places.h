// Places over a `DirectoryHostArchive` for the storages' tests. The host-like presets are the place
// over the host's archive as it stands (reading, or writing as a save does): "SqliteRanked.meta" =
// "metadata.sqlite", deleting and measuring refused, every file sound. The layout-2 preset drops
// that property, deletes and tests existence on the directory itself, answers an integrity error
// per entry as a test sets it, and coordinates deletion while `coordinating_deletion` is set.
//
// Settings are made before the place is used; the archive must outlive the place.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "plugin/places/archive_place.h"
#include "plugin/places/testing/directory_host_archive.h"

namespace session_testing {

class Layout2TestPlace final : public AppBackup::ArchivePlaceDelegate {
 public:
  explicit Layout2TestPlace(DirectoryHostArchive& archive);

  bool DoesExist(const std::u16string& name) override;
  void Delete(const std::u16string& name) override;
  Common::Error CheckDataIntegrity(const std::u16string& name) override;
  std::shared_ptr<AppBackup::DeletionCoordinator> GetDeletionCoordinator() override;

  // Checks of `name` answer an error of `code`.
  void FailIntegrity(const std::string& name, std::uint32_t code) { damaged_[name] = code; }
  // What the place's deletion coordinator answers from now on (at first: no deletion).
  void SetDeletionCoordinated(bool coordinated);

 private:
  class Deletion;

  DirectoryHostArchive& archive_;
  std::map<std::string, std::uint32_t> damaged_;
  std::shared_ptr<Deletion> deletion_;
};

std::shared_ptr<AppBackup::ArchivePlace> CreateHostLikeTestPlace(DirectoryHostArchive& archive);
// The same place as a saving session has it: the archive's writer, which switches the databases
// at its commit.
std::shared_ptr<AppBackup::ArchivePlace> CreateHostLikeWritingTestPlace(
    DirectoryHostArchive& archive);

}  // namespace session_testing
