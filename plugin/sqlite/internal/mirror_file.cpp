/*
 * Opens a path in two steps, so that only a regular file comes back: the open flags keep the open
 * from following a link or waiting, then the descriptor is asked what was opened. The check by
 * path alone serves to explain a failed open, and callers that open nothing.
 */
#include "plugin/sqlite/internal/mirror_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/paths/named_file_error.h"
#include "plugin/file/paths/path_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3AD94E07C1B5628F;
constexpr int kMirrorFileMode = 0600;

[[noreturn]] void ThrowNotRegular(const Common::LineTag& site, const std::string& path) {
  throw NamedFileError(
      site, NamedFile::kScratchFile, path,
      InitErrorWithMessage(site, kFileOpenError, GetMessageText(kMsgScratchFileNotRegular)));
}

}  // namespace

std::unique_ptr<posix_file> OpenMirrorFile(const std::string& path, int flags) {
  Common::Error error;
  // O_NOFOLLOW covers only the last part of the path; links among the folders above it are
  // followed.
  std::unique_ptr<posix_file> file(OpenPosixFile(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                                                 true, kMirrorFileMode, error));
  if (file == nullptr) {
    // A link fails the open (ELOOP): say what is there rather than the system's words for it.
    RequireNoIrregularFile(path);
    throw NamedFileError(TARVO_ERROR_SITE(kSiteConstant), NamedFile::kScratchFile, path, error);
  }
  struct stat status {};
  // Asks the descriptor, not the path, whose name may lead to something else by now.
  if (fstat(file->GetDescriptor(), &status) != 0) {
    throw NamedFileError(TARVO_ERROR_SITE(kSiteConstant), NamedFile::kScratchFile, path,
                         MakePosixError(TARVO_ERROR_SITE(kSiteConstant), kFileOpenError,
                                        GetMessageText(kMsgFileOperationFailed), path.c_str()));
  }
  if (!S_ISREG(status.st_mode)) ThrowNotRegular(TARVO_ERROR_SITE(kSiteConstant), path);
  // A regular file's reads and writes never wait; the flag is cleared all the same.
  const int status_flags = fcntl(file->GetDescriptor(), F_GETFL);
  // F_SETFL replaces the flags as a set, so the others, such as O_APPEND, are written back with
  // it.
  if (status_flags != -1) fcntl(file->GetDescriptor(), F_SETFL, status_flags & ~O_NONBLOCK);
  return file;
}

void RequireNoIrregularFile(const std::string& path) {
  struct stat status {};
  // Any lstat failure passes, not just a missing file; after a failed open the caller still throws
  // the open's own error.
  if (lstat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return;
  ThrowNotRegular(TARVO_ERROR_SITE(kSiteConstant), path);
}

}  // namespace AppBackup
