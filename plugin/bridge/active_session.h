// `ActiveSession`: what a local session bridge holds of its open session, handed by reference to
// the backup deletion of backup_deletion.h. An all-zero `ArchiveSessionId` means no open session.
// `ArchiveManagement::RealArchiveDeleter` is what the bridge gives the place to delete whole
// backups of the open session with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/foundation/text/guid.h"
#include "plugin/items/archive_session_options.h"
#include "plugin/items/item_storage.h"
#include "plugin/items/storage_candidate.h"

namespace ArchiveManagement {

class RealArchiveDeleter {
 public:
  virtual ~RealArchiveDeleter() = default;
  virtual void DeleteSlices(const std::vector<Common::Guid>& backup_ids) = 0;
};

}  // namespace ArchiveManagement

namespace AppBackup {

class ArchivePlace;
class ItemByUidFinder;
class ItemStorageCoordinator;
class PropertyNameEncoder;

struct ActiveSession {
  Common::Guid ArchiveSessionId;
  std::uint32_t OpenMode = 0;           // with the marker bit when the options asked for it
  std::shared_ptr<ArchivePlace> Place;  // the outermost decorator of the session's place
  std::shared_ptr<ItemStorageCoordinator> Coordinator;
  std::map<std::u16string, std::shared_ptr<ItemStorageReader>> Readers;
  std::map<std::u16string, std::shared_ptr<ItemStorageWriter>> Writers;
  std::map<std::u16string, StorageProperties> Properties;
  std::shared_ptr<ItemByUidFinder> ItemFinder;
  std::shared_ptr<PropertyNameEncoder> PropertyEncoder;
};

inline std::uint32_t ModeNumber(std::uint32_t open_mode) { return open_mode & ~kOpenModeMarkerBit; }

// Modes 1, 3 and 4 of the mode number.
inline bool IsAppendMode(std::uint32_t open_mode) {
  const std::uint32_t mode = ModeNumber(open_mode);
  return mode <= 4 && ((0x1Au >> mode) & 1u) != 0;
}

inline bool IsOpen(const ActiveSession& session) {
  return !(session.ArchiveSessionId == Common::Guid{});
}

}  // namespace AppBackup
