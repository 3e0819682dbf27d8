// `BackupsAccessor`: what an archive place may hand out to hear of the backups its item storages
// gain and lose. No place of this system returns one yet; the item layer tells it when present.
#pragma once

#include <vector>

#include "plugin/foundation/text/guid.h"

namespace AppBackup {

class BackupsAccessor {
 public:
  // A backup and the one it builds on (all zero when none is known).
  virtual void RegisterBackup(const Common::Guid& ancestor, const Common::Guid& backup) = 0;
  // The sessions of backups just removed from the item storages.
  virtual void DeleteSessions(const std::vector<Common::Guid>& sessions) = 0;
  virtual ~BackupsAccessor() = default;
};

}  // namespace AppBackup
