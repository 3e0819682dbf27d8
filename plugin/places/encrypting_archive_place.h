// Place decorators of a password-protected storage: files opened for reading are decrypted, files
// opened for writing or for reading and writing are encrypted, through the crypt stream factories.
// Every other operation reaches the wrapped place and sees the stored, encrypted files. The
// decorators keep only the password and hand it to the factories; they add no locking.
//
// An empty password is refused with 0x15e001f: before anything is opened for reading or for
// reading and writing; after the wrapped place opened (or created) the target for writing, which
// is then released.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/places/archive_place.h"

namespace AppBackup {

inline constexpr std::uint32_t kPasswordRequiredErrorCode = 0x15e001f;

// `place` is taken over (left empty).
std::unique_ptr<ArchivePlace> CreateDecryptingArchivePlace(std::shared_ptr<ArchivePlace>& place,
                                                           const std::u16string& password);
// `encryption` is the algorithm of the crypt stream factories (1 to 3: AES-128 to AES-256).
std::unique_ptr<ArchivePlace> CreateEncryptingArchivePlace(std::shared_ptr<ArchivePlace>& place,
                                                           const std::u16string& password,
                                                           std::int32_t encryption);

}  // namespace AppBackup
