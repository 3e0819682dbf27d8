// Opening an archive2 storage: the archive "N.zrk" with its metadata "N.zrk.meta" in an archive
// place, read by a caching reader and, when the mode's low 31 bits are not 0, written by the
// storage's writer. Nothing is opened in the place here: opening errors come from the first use.
//
// The key: reading, the session's archive password when given; else the storage access options'
// encryption switch with its password and algorithm. An encryption switch with an empty password
// is refused when modifying (0x15e001f), before anything is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/items/archive_session_options.h"
#include "plugin/items/storage_candidate.h"

namespace AppBackup {
class ArchivePlace;
}  // namespace AppBackup

namespace AppBackup::Archive2 {

StorageCandidate OpenArchive2Storage(const std::u16string& storage_name,
                                     const std::shared_ptr<ArchivePlace>& place,
                                     std::uint32_t open_mode, const ArchiveSessionOptions& options);

}  // namespace AppBackup::Archive2
