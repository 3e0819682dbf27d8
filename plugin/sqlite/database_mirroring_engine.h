// Local mirrors of the database files a modifying storage keeps in an archive place. SQLite works
// on a copy of each file in a private temporary directory (0700, removed with the engine), filled
// from the place on the file's first use; the files SQLite closed are copied back by `CopyToPlace`,
// whole, with `kPlaceOpenReplace`: a place that can (the host archive's writing place) keeps the
// earlier content until the session commits, so a failed or killed copy costs no earlier backup.
// A renaming delegate lets the storage store a file under another place name. No locks: one
// storage's connection, one thread at a time. Errors are thrown as `Common::Error`.
//
// The directory is marked as the engine's for its life (`internal/mirror_folder_owner.h`), and a
// new engine removes the directories of engines that are gone, as a host killed mid-save leaves
// its copies behind: marked ones whose mark is no longer held, unmarked ones unchanged for hours.
//
// Names are plain file names of the place: a separator or a "file:" prefix is refused (0x15f0009),
// since the copy back goes by the last path component and SQLite may read "file:" names as URIs.
#pragma once

#include <memory>
#include <string>

#include "plugin/places/archive_place.h"

namespace AppBackup {

class FileMirroringEngine {
 public:
  // The full local path of the mirror of `place_name`, filled from the place the first time (a
  // file the place does not hold is left for SQLite to create). A mirror in use is never refilled.
  virtual std::u16string CreateEmptyFile(const std::u16string& place_name,
                                         const std::u16string& mirror_name) = 0;
  // The first place name scheduled for a mirror wins.
  virtual void ScheduleCopy(const std::u16string& mirror_name,
                            const std::u16string& place_name) = 0;
  // Copies every scheduled mirror into the place (announced by "HDCH" 3), then removes it. A
  // failure stops the copy with the schedule kept whole.
  virtual void CopyToPlace() = 0;
  virtual ~FileMirroringEngine() = default;
};

class RenamingMirroringEngine : public FileMirroringEngine {
 public:
  // Copies scheduled from now on for `place_name` go to `replacement`.
  virtual void AddRenaming(const std::u16string& place_name, const std::u16string& replacement) = 0;
};

std::unique_ptr<FileMirroringEngine> CreateDatabaseMirroringEngine(
    std::shared_ptr<ArchivePlace> place);
std::shared_ptr<RenamingMirroringEngine> CreateRenamingFileMirroringEngineDelegate(
    std::shared_ptr<FileMirroringEngine> engine);

}  // namespace AppBackup
