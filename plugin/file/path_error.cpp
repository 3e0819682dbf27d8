/*
 * Builds errors that carry the paths of a failed file operation inside the error record itself.
 * MakePosixError turns errno into a code and message and hands over to MakeTwoPathError, which
 * picks an operations table by the paths it was given; MakePathError does the same job for one
 * UTF-16 path. BuildPathRecord then copies the texts behind the record in a single allocation.
 * When a message is formatted later, the getters in the chosen table find those texts again by
 * parameter name.
 */
#include "plugin/file/path_error.h"

#include <errno.h>

#include <cstring>
#include <string>

#include "plugin/file/file_error_codes.h"
#include "plugin/file/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_record_kinds.h"
#include "plugin/foundation/errors/message_catalog.h"

namespace {

// Layout: the message record, then two text fields under the placement rule of `text` (0 none,
// an offset into the record, else an address), then the copied texts at even offsets.
struct PathErrorRecord : MessageErrorRecord {
  uintptr_t path1;
  uintptr_t path2;
};

const PathErrorRecord* AsPathRecord(const ErrorRecord* record) {
  // The cast is unchecked. It holds because the getters that use it are installed only by the
  // three tables below, and those go only into records made by BuildPathRecord.
  return static_cast<const PathErrorRecord*>(record);
}

const char* GetNarrowPath(const ErrorRecord* record, const char* name) {
  const PathErrorRecord* path = AsPathRecord(record);
  // Both names lead to the same field, so a message that says "path" also works on a two-path
  // record.
  if (std::strcmp(name, "path") == 0 || std::strcmp(name, "path1") == 0) {
    return static_cast<const char*>(ResolveRecordText(record, path->path1));
  }
  if (std::strcmp(name, "path2") == 0) {
    return static_cast<const char*>(ResolveRecordText(record, path->path2));
  }
  return GetModuleParameter(record, name);
}

const char16_t* GetWidePath(const ErrorRecord* record, const char* name) {
  // The "$module" name is not answered here: the wide table keeps GetModuleParameter in its narrow
  // slot for that.
  if (std::strcmp(name, "path") != 0) return nullptr;
  return static_cast<const char16_t*>(ResolveRecordText(record, AsPathRecord(record)->path1));
}

// The names listed have to be ones that the getters of the same table answer.
const char* OnePathNames(const ErrorRecord*) { return "path,$module"; }
const char* TwoPathNames(const ErrorRecord*) { return "path1,path2,$module"; }

const ErrorRecordOperations kOnePathOperations = {
    FreeErrorRecord, CloneErrorRecord,      GetErrorRecordText, ErrorRecordNoNumber,
    GetNarrowPath,   ErrorRecordNoWideText, OnePathNames};
// Differs from the one-path table only in the list of names; GetNarrowPath serves both.
const ErrorRecordOperations kTwoPathOperations = {
    FreeErrorRecord, CloneErrorRecord,      GetErrorRecordText, ErrorRecordNoNumber,
    GetNarrowPath,   ErrorRecordNoWideText, TwoPathNames};
const ErrorRecordOperations kWidePathOperations = {
    FreeErrorRecord,    CloneErrorRecord, GetErrorRecordText, ErrorRecordNoNumber,
    GetModuleParameter, GetWidePath,      OnePathNames};

// Rounds up to an even count (5 to 6, 6 stays 6, 0 stays 0), so that the text placed next starts
// at an even offset, as UTF-16 needs.
size_t EvenBytes(size_t bytes) { return (bytes + 1) & ~size_t{1}; }

struct Text {
  const void* data;
  size_t bytes;  // with the terminator; 0 for none or a catalog text kept by address
};

Common::Error BuildPathRecord(const Common::LineTag& site, uint32_t code, const char16_t* message,
                              Text path1, Text path2, const ErrorRecordOperations* operations) {
  // A catalog text is kept by address and takes no room, and a null message goes the same way.
  // Other texts are copied, so the record does not depend on the caller's buffer.
  const bool message_by_address = message == nullptr || IsInCurrentCatalog(message);
  const size_t message_bytes =
      message_by_address ? 0 : (std::char_traits<char16_t>::length(message) + 1) * 2;
  // Has to count the same rounded sizes by which `place` advances, or the copies would run past
  // the block. A copied message of two characters (6 bytes) with the path "/a/b" (5 bytes, rounded
  // to 6) needs 12 bytes beyond the record.
  const size_t size = sizeof(PathErrorRecord) + EvenBytes(message_bytes) + EvenBytes(path1.bytes) +
                      EvenBytes(path2.bytes);
  auto* record = static_cast<PathErrorRecord*>(AllocateErrorRecord(size));
  // Without memory the shared out-of-memory error is returned instead, and the code, message and
  // paths passed in are lost.
  if (record == nullptr) return Common::Error::Share(GetOutOfMemoryErrorRecord());
  // This one reference is the one that Adopt hands to the returned error.
  record->references = 1;
  record->code = code;
  record->cause = nullptr;
  record->operations = operations;
  record->site_id = site.id;
  record->file = site.file;
  record->function = site.function;
  record->line = site.line;
  record->size = static_cast<uint32_t>(size);
  size_t offset = sizeof(PathErrorRecord);
  // Copies a text to the next free offset and returns that offset. Offsets start at the size of
  // the record, so a placed text never gets 0, which is left to mean "none".
  auto place = [&](const void* data, size_t bytes) -> uintptr_t {
    if (bytes == 0) return 0;
    std::memcpy(reinterpret_cast<char*>(record) + offset, data, bytes);
    const uintptr_t at = offset;
    offset += EvenBytes(bytes);
    return at;
  };
  record->text =
      message_by_address ? reinterpret_cast<uintptr_t>(message) : place(message, message_bytes);
  record->path1 = place(path1.data, path1.bytes);
  record->path2 = place(path2.data, path2.bytes);
  return Common::Error::Adopt(record);
}

// An empty string still counts one byte for its terminator and so stays distinct from null, which
// counts 0. The pointer is borrowed and has to last until BuildPathRecord has copied the text.
Text NarrowText(const char* text) {
  return text == nullptr ? Text{nullptr, 0} : Text{text, std::strlen(text) + 1};
}

struct MappedErrno {
  int errno_value;
  uint32_t code;
};

// A value not listed here leaves the caller's code and message as they are.
constexpr MappedErrno kErrnoCodes[] = {
    {EPERM, kFileAccessDenied},   {EACCES, kFileAccessDenied},     {ETXTBSY, kFileAccessDenied},
    {ENOENT, kFileNotFound},      {ENOMEM, kFileNoMemory},         {EBUSY, kFileDriveNotReady},
    {ENODEV, kFileDriveNotReady}, {ENOMEDIUM, kFileDriveNotReady}, {EEXIST, kFileAlreadyExists},
    {ENOSPC, kFileDiskFull},      {EROFS, kFileReadOnly},          {EOPNOTSUPP, kFileNotSupported},
};

}  // namespace

// The second path is recorded only together with a first one; without `path1` the error carries no
// path fields.
Common::Error MakeTwoPathError(const Common::LineTag& site, uint32_t code, const char16_t* message,
                               const char* path1, const char* path2) {
  if (path1 != nullptr && path2 != nullptr) {
    return BuildPathRecord(site, code, message, NarrowText(path1), NarrowText(path2),
                           &kTwoPathOperations);
  }
  if (path1 != nullptr) {
    return BuildPathRecord(site, code, message, NarrowText(path1), Text{nullptr, 0},
                           &kOnePathOperations);
  }
  return InitErrorWithMessage(site, code, message);
}

Common::Error MakePosixError(const Common::LineTag& site, uint32_t code, const char16_t* message,
                             const char* path1, const char* path2) {
  // Read before anything else, since later calls may overwrite errno. For the same reason callers
  // have to come here straight after the failed call.
  const int error_number = errno;
  for (const MappedErrno& mapped : kErrnoCodes) {
    if (mapped.errno_value != error_number) continue;
    // POSIX lets a lock held elsewhere be reported as EACCES, so a lock failure keeps its own code
    // and message when the table says access denied. Other mapped values, such as ENOENT, still
    // replace them.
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
  // Sizes are in bytes: "ab" takes (2 + 1) * 2 = 6. A null path still makes a path record, with
  // its field left at 0.
  const Text wide = path == nullptr
                        ? Text{nullptr, 0}
                        : Text{path, (std::char_traits<char16_t>::length(path) + 1) * 2};
  return BuildPathRecord(site, code, message, wide, Text{nullptr, 0}, &kWidePathOperations);
}
