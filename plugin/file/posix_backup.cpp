/*
 * Answers both backup and restore with the not-supported error at once; the parameters are unnamed
 * because nothing reads them.
 */
#include "plugin/file/posix_backup.h"

#include "plugin/file/file_errors.h"

namespace {

constexpr uint64_t kSiteConstant = 0x1D6A92C4E07B3F50;

}  // namespace

Common::Error PosixBackupFile(posix_dir&, const file_identifier*, const BackupContext&) {
  return MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
}

Common::Error PosixRestoreFile(o_dir&, const char16_t*, const char16_t*, const BackupContext&) {
  return MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
}
