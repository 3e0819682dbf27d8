// The archive of one archive2 storage: "N.zrk" (the data file) and "N.zrk.meta" (its metadata
// stream) in an archive place, opened on first use and shared by the storage's reader and
// writer. `GetArchive`, `Save`, `ConsolidateMetadata` and `DeleteArchive` run under the storage
// mutex; an archive handed out may be released on any thread. Errors are thrown
// `Common::Error`s; `ConsolidateMetadata` only traces its own.
//
// Metadata streams and data files are checked for their key: an encrypted one needs a key in the
// settings (0x15e001f without one or with a password that does not fit), a new one is encrypted
// when the settings hold a key, and a set-up that fails then is raised, never dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/foundation/threads/mutex.h"
#include "plugin/streams/crypt/data_key.h"

namespace ArchiveApi {
class Archive;
}  // namespace ArchiveApi

namespace AppBackup {
class ArchivePlace;
}  // namespace AppBackup

namespace AppBackup::Archive2 {

inline constexpr std::uint32_t kFileNotFoundErrorCode = 0x40011;
inline constexpr std::uint32_t kMetadataStreamMissingErrorCode = 0x1650011;
inline constexpr std::uint32_t kArchivePasswordRequiredErrorCode = 0x15e001f;
inline constexpr std::uint32_t kArchiveFromNewerVersionErrorCode = 0x1650004;
inline constexpr std::uint32_t kDeletedBackupsMetadataErrorCode = 0x165001f;
// Low bits of the open mode: 0 reads; 2 consolidates after removal; 1, 3 and 4 dump the metadata
// stream when the storage closes.
inline constexpr std::uint32_t kOpenModeMask = 0x7fffffff;
inline constexpr std::uint32_t kConsolidatingOpenMode = 2;

std::u16string Archive2FileName(const std::u16string& storage_name);  // N ".zrk"
std::u16string MakeMetaStreamName(const std::u16string& archive_file, const std::u16string& prefix);

class ArchiveAccessor {
 public:
  virtual ~ArchiveAccessor() = default;
  // The same archive on every call once opened. `must_exist` false creates a missing one (only
  // when modifying); true raises 0x40011 for it.
  virtual std::shared_ptr<ArchiveApi::Archive> GetArchive(bool must_exist) = 0;
  // Nothing when no archive is open.
  virtual void Save() = 0;
  // Open mode 2 with an open archive only: closes it and rewrites its metadata without the
  // invalidated items. Never raises.
  virtual void ConsolidateMetadata() = 0;
  // Closes the open archive, then deletes the data file and its metadata stream.
  virtual void DeleteArchive() = 0;
};

// `protection` holds at most one protector: the storage's key.
std::shared_ptr<ArchiveAccessor> CreateArchivePlaceBasedAccessor(
    std::shared_ptr<Mutex> storage_mutex, std::u16string storage_name,
    std::shared_ptr<ArchivePlace> place, std::uint32_t open_mode,
    Crypto::KeyProtectionSettings protection);

}  // namespace AppBackup::Archive2
