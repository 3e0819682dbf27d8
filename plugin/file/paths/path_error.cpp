/*
 * Turns a failed system call, or a plain code and message, into an error that carries its paths.
 * MakePosixError looks errno up in a table to choose code and text, lets MakeTwoPathError build
 * the record with the path parameters, and then attaches errno as the cause.
 */
#include "plugin/file/paths/path_error.h"

#include <errno.h>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/parameter_error.h"

namespace {

struct MappedErrno {
  int errno_value;
  uint32_t code;
};

// A value without a row, such as ENOTDIR, leaves the caller's code and message as given.
constexpr MappedErrno kErrnoCodes[] = {
    {EPERM, kFileAccessDenied},   {EACCES, kFileAccessDenied},     {ETXTBSY, kFileAccessDenied},
    {ENOENT, kFileNotFound},      {ENOMEM, kFileNoMemory},         {EBUSY, kFileDriveNotReady},
    {ENODEV, kFileDriveNotReady}, {ENOMEDIUM, kFileDriveNotReady}, {EEXIST, kFileAlreadyExists},
    {ENOSPC, kFileDiskFull},      {EROFS, kFileReadOnly},          {EOPNOTSUPP, kFileNotSupported},
};

}  // namespace

Common::Error MakeTwoPathError(const Common::LineTag& site, uint32_t code, const char16_t* message,
                               const char* path1, const char* path2) {
  if (path1 != nullptr && path2 != nullptr) {
    return MakeParameterError(site, code, message, {{"path1", path1}, {"path2", path2}});
  }
  // The name depends on the count: a single path answers to "path", not to "path1".
  if (path1 != nullptr) return MakeParameterError(site, code, message, {{"path", path1}});
  return InitErrorWithMessage(site, code, message);
}

Common::Error MakePosixError(const Common::LineTag& site, uint32_t code, const char16_t* message,
                             const char* path1, const char* path2) {
  // Copied before anything else runs, since later calls may overwrite errno.
  const int error_number = errno;
  for (const MappedErrno& mapped : kErrnoCodes) {
    if (mapped.errno_value != error_number) continue;
    // EACCES on a lock keeps kFileLockFailed and the caller's message. Other matches replace both:
    // ENOSPC turns kFileWriteError into kFileDiskFull with that code's text.
    if (!(mapped.code == kFileAccessDenied && code == kFileLockFailed)) {
      code = mapped.code;
      message = FileErrorText(code);
    }
    break;
  }
  Common::Error error = MakeTwoPathError(site, code, message, path1, path2);
  // The plain end of a listing leaves errno 0: there is no system cause to attach.
  if (error_number != 0) AddPosixError(error, error_number);
  return error;
}

Common::Error MakePathError(const Common::LineTag& site, uint32_t code, const char16_t* message,
                            const char16_t* path) {
  return MakeParameterError(site, code, message, {{"path", path}});
}
