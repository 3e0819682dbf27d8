// `HostArchive`: the archive object the host hands over when the logical structure is saved. The
// plug-in only opens named entries of it; the host keeps it alive for the whole session and owns
// how entries are stored.
#pragma once

#include <cstdint>
#include <string>

class rio_file;

namespace AppBackup {

// Entry open modes.
inline constexpr std::int32_t kHostEntryReadWrite = 0;  // also creates a missing entry
inline constexpr std::int32_t kHostEntryReadOnly = 1;   // never creates

// Layout is the host's: the destructor pair first, `OpenNamedEntry` the third slot.
class HostArchive {
 public:
  virtual ~HostArchive() = default;
  // `name` is UTF-8. Never null: a failure is in the returned file's error slot or, for a missing
  // entry in read-only mode, may be thrown as an error chain holding 0x40011. The caller deletes
  // the file.
  virtual rio_file* OpenNamedEntry(const std::string& name, std::int32_t mode) = 0;
};

}  // namespace AppBackup
