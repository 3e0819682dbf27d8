// The parameter record of an archive session, owned by the session's creator and copied into the
// session. Only the members the item layer reads are here so far; the session adds the rest.
// Members keep the names the session's callers spell them with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/foundation/errors/optional.h"
#include "plugin/foundation/text/guid.h"
#include "plugin/values/property_map.h"

namespace AppBackup {

// The bit of an open mode that marks it for the session's callers; the rest is the mode number,
// which alone says whether the session writes.
inline constexpr std::uint32_t kOpenModeMarkerBit = 0x80000000;

struct EncryptionSetting {
  bool Enabled = false;
  std::u16string Password;  // a secret: never traced or shown
  std::uint32_t Algorithm = 1;
};

struct StorageAccessOptions {
  Common::Guid Identifier;  // taken by the session bridge for archives of version 1
  EncryptionSetting Encryption;
  std::uint32_t CompressionSetting = 1;  // preset 0 to 3
  bool CompressionDisabled = false;      // copied blobs are not compressed
  // The parameters that protect the data key of copied blobs, when `Encryption` is on.
  std::vector<std::uint8_t> KeyInformation;
};

// Bits of the dirty-state masks: reading, 1 shows dirty items and 2 incomplete sessions; saving,
// 1 removes dirty sessions and 2 incomplete ones.
struct StorageReaderOptions {
  std::uint32_t DirtyStateMask = 0;
};

struct StorageWriterOptions {
  std::uint32_t DirtyStateMask = 1;
};

struct ArchiveSessionOptions {
  // Opens protected storages and the keys of copied encrypted blobs; a secret: never traced.
  Core::Optional<std::u16string> Password;
  Core::Optional<StorageAccessOptions> StorageAccess;
  std::shared_ptr<PropertyMap> Options;  // named session options; null reads as empty
  std::uint32_t ArchiveVersion = 0;
  std::uint32_t ClientArchiveVersion = 8;              // the archive version the client speaks
  Core::Optional<StorageReaderOptions> ReaderOptions;  // absent: the defaults
  Core::Optional<StorageWriterOptions> WriterOptions;  // absent: the defaults
  // A write session copies the data of items it references from earlier backups only when the
  // first is clear and the second set; the plug-in's own sessions never do.
  bool DataCopyDisabled = true;
  bool DataCopyRequested = false;
  // Set: the session bridge adds `kOpenModeMarkerBit` to the open mode.
  bool ModeMarker = false;
  // Asks the storage factory for the Archive3 format, which this system cannot open.
  bool Archive3 = false;
};

}  // namespace AppBackup
