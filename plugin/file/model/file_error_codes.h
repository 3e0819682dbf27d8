// The error codes of the file layer (facility 4). Their texts are catalog messages; see
// `FileErrorText` in file_object.h.
#pragma once

#include <cstdint>

// The upper 16 bits are the facility and the lower 16 the number within it: 0x40013 is facility 4,
// number 0x13. A new code also needs a row in the table of file_errors.cpp, or its text is null.
inline constexpr uint32_t kFileReadError = 0x40001;
// Marks the normal end of an iteration as well as a read that came up short, so it is not always a
// failure.
inline constexpr uint32_t kFileEndReached = 0x40002;
inline constexpr uint32_t kFileWriteError = 0x40003;
// Also stands for any short write, whatever the cause.
inline constexpr uint32_t kFileDiskFull = 0x40004;
inline constexpr uint32_t kFileSeekError = 0x40005;
inline constexpr uint32_t kFileNoMemory = 0x40006;
inline constexpr uint32_t kFileOpenError = 0x40007;
inline constexpr uint32_t kFileDeleteError = 0x40008;
inline constexpr uint32_t kFileRenameError = 0x40009;
inline constexpr uint32_t kFileCreateError = 0x4000a;
inline constexpr uint32_t kFileDriveNotReady = 0x4000b;
inline constexpr uint32_t kFileReadOnly = 0x4000c;
inline constexpr uint32_t kFileCorrupted = 0x4000d;
inline constexpr uint32_t kFileNotSupported = 0x4000e;
inline constexpr uint32_t kFileCanceled = 0x4000f;
inline constexpr uint32_t kFileNotFound = 0x40011;
inline constexpr uint32_t kFileAlreadyExists = 0x40013;
inline constexpr uint32_t kFileAccessDenied = 0x40014;
inline constexpr uint32_t kFileLockFailed = 0x40017;
inline constexpr uint32_t kFileBackupError = 0x40019;
inline constexpr uint32_t kFileRecoverError = 0x4001a;
inline constexpr uint32_t kFileInvalidUsage = 0x4001f;
inline constexpr uint32_t kFileSecurityError = 0x40023;
inline constexpr uint32_t kFileWrongPassword = 0x4002f;

// Errors of the helpers above the file objects.
inline constexpr uint32_t kUcs2ToUtf8Error = 0x15d000f;
inline constexpr uint32_t kUtf8ToUcs2Error = 0x15d0010;
inline constexpr uint32_t kFileOperationError = 0x15d0012;
inline constexpr uint32_t kInvalidFileError = 0x15d0130;
// Can wrap a more specific cause such as `kFileAccessDenied`, so search the chain instead of
// comparing only the outermost code.
inline constexpr uint32_t kCannotStatFileError = 0x25e0002;
inline constexpr uint32_t kInvalidFileObjectError = 0x25e0019;
