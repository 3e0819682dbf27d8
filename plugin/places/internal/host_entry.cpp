/*
 * Turns both ways in which opening a host archive entry can fail, an error thrown by the host and
 * an error left in the returned file's own slot, into one thrown error that names the entry.
 */
#include "plugin/places/internal/host_entry.h"

#include "plugin/file/model/file_object.h"
#include "plugin/file/paths/named_file_error.h"

namespace AppBackup::Detail {

std::unique_ptr<rio_file> RequireSoundEntry(std::unique_ptr<rio_file> file,
                                            const Common::LineTag& site, const std::string& entry) {
  if (file->GetError().GetCode() == 0) return file;
  const Common::Error cause = TakeFileObjectError(*file);
  // The error is taken out above first, since the file that held it is gone after this.
  file.reset();
  throw NamedFileError(site, NamedFile::kArchiveEntry, entry, cause);
}

std::unique_ptr<rio_file> OpenSoundEntry(HostArchive& archive, const std::string& entry,
                                         std::int32_t mode, const Common::LineTag& site) {
  std::unique_ptr<rio_file> file;
  try {
    file.reset(archive.OpenNamedEntry(entry, mode));
  } catch (const Common::Error& cause) {
    throw NamedFileError(site, NamedFile::kArchiveEntry, entry, cause);
  }
  return RequireSoundEntry(std::move(file), site, entry);
}

}  // namespace AppBackup::Detail
