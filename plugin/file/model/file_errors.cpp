/*
 * Turns numeric file error codes into complete error objects. A code is looked up in a fixed table
 * to find its catalog message, and the text is combined with the code and the reporting site. The
 * specialised builders all go through `MakeFileError`, so their wording comes from the same table.
 * A separate helper searches an existing error and its causes for a code.
 */
#include "plugin/file/model/file_errors.h"

#include "plugin/file/model/file_error_codes.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace {

// The file interface's own sites.
constexpr uint64_t kInterfaceSite = 0x5F1E0B3A7C2D4E01;

struct CodeText {
  uint32_t code;
  MessageId message;
};

// Codes are matched by value, so the order of rows does not matter, but each code should appear
// once because the first match wins.
constexpr CodeText kCodeTexts[] = {
    {kFileReadError, kMsgFileReadError},
    {kFileEndReached, kMsgFileEndReached},
    {kFileWriteError, kMsgFileWriteError},
    {kFileDiskFull, kMsgFileDiskFull},
    {kFileSeekError, kMsgFileSeekError},
    {kFileNoMemory, kMsgFileNoMemory},
    {kFileOpenError, kMsgFileOpenError},
    {kFileDeleteError, kMsgFileDeleteError},
    {kFileRenameError, kMsgFileRenameError},
    {kFileCreateError, kMsgFileCreateError},
    {kFileDriveNotReady, kMsgFileDriveNotReady},
    {kFileReadOnly, kMsgFileReadOnly},
    {kFileCorrupted, kMsgFileCorrupted},
    {kFileNotSupported, kMsgOperationNotSupported},
    {kFileCanceled, kMsgCanceled},
    {kFileNotFound, kMsgFileNotFound},
    {kFileAlreadyExists, kMsgFileAlreadyExists},
    {kFileAccessDenied, kMsgFileAccessDenied},
    {kFileLockFailed, kMsgFileLockFailed},
    {kFileBackupError, kMsgFileBackupError},
    {kFileRecoverError, kMsgFileRecoverError},
    {kFileInvalidUsage, kMsgFileInvalidUsage},
    {kFileSecurityError, kMsgFileSecurityError},
    {kFileWrongPassword, kMsgFileWrongPassword},
    {kUcs2ToUtf8Error, kMsgUcs2ToUtf8Failed},
    {kUtf8ToUcs2Error, kMsgUtf8ToUcs2Failed},
    {kFileOperationError, kMsgFileOperationFailed},
    {kInvalidFileError, kMsgInvalidFileDetected},
    {kCannotStatFileError, kMsgCannotStatFile},
    {kInvalidFileObjectError, kMsgInvalidFileObject},
};

}  // namespace

const char16_t* FileErrorText(uint32_t code) {
  for (const CodeText& entry : kCodeTexts) {
    if (entry.code == code) return GetMessageText(entry.message);
  }
  return nullptr;
}

// A code missing from the table does not stop the error from being built; null is then passed on
// as its text.
Common::Error MakeFileError(const Common::LineTag& site, uint32_t code) {
  return InitErrorWithMessage(site, code, FileErrorText(code));
}

Common::Error MakeNotSupportedError(const Common::LineTag& site) {
  return MakeFileError(site, kFileNotSupported);
}

// The site is fixed, so the error names the interface's read operation and not the caller that
// noticed the short read.
Common::Error MakeShortReadError() {
  return MakeFileError(TARVO_ERROR_SITE_AT(kInterfaceSite, "Read", 27), kFileEndReached);
}

Common::Error MakeShortWriteError() {
  return MakeFileError(TARVO_ERROR_SITE_AT(kInterfaceSite, "Write", 41), kFileDiskFull);
}

bool ErrorChainHasCode(const Common::Error& error, uint32_t code) {
  // Walks from the outermost record down through its causes. An error without a record skips the
  // loop and gives false, even when asked for code 0.
  for (const ErrorRecord* record = error.GetRecord(); record != nullptr; record = record->cause) {
    if (record->code == code) return true;
  }
  return false;
}
