/*
 * Finds or creates the temporary directory and manages uniquely named directories inside it.
 * `OpenDefaultTempDirectory` opens the current directory and hands it to `OpenTempDirectory`,
 * which chooses between the configured path and the default; the result becomes the parent of a
 * `BaseTemporaryObject`, whose destructor removes what it named. File objects report failures by a
 * null result or an error in their slot, and the code here takes that error and throws it, usually
 * as the cause of a more general one. The two functions with `Safe` in their name turn such
 * exceptions into traced warnings.
 */
#include "plugin/file/scratch/temp_file.h"

#include <new>
#include <utility>

#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/create_directory.h"
#include "plugin/file/operations/does_file_exist.h"
#include "plugin/file/operations/file_open.h"
#include "plugin/file/operations/file_utils.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/text/file_name_parsing.h"
#include "plugin/foundation/text/guid.h"
#include "plugin/foundation/text/guid_wide_string.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/foundation/text/string_utils.h"

namespace {

constexpr uint64_t kSiteConstant = 0x7A1E5C08D94B3F20;
constexpr uint64_t kNotNullSiteConstant = 0x19C6F2B7E05A8D40;
constexpr uint32_t kTempPathNotIdentifiedError = 0x15d0134;
constexpr uint32_t kFailedToResolvePathError = 0x15d0133;
constexpr uint32_t kFailedToDeleteTemporaryError = 0x15d0136;
constexpr uint32_t kVarLibDirectory = 143;
// The vendor's directory below /var/lib; a name, not a text to translate.
constexpr char16_t kVendorDirectory[] = u"Velmora";
constexpr access_rights kPrivateDirectory = {0, kTemporaryDirectoryMode};

// The function name and number are written out at each use, so moving code does not change the
// site an error reports.
#define TEMP_SITE(function, line) TARVO_ERROR_SITE_AT(kSiteConstant, function, line)

// The new error is the outer one and carries the caller's site; `cause` hangs below it and tells
// what actually went wrong.
Common::Error InvalidTempFile(const Common::LineTag& site, const Common::Error& cause) {
  Common::Error error = MakeFileError(site, kInvalidFileError);
  return SetErrorCause(error, cause);
}

// The path `directory` reports; 0x15d0134 at `site` when it has none.
std::u16string KnownPath(const Common::LineTag& site, i_dir& directory) {
  // Null and empty both count as no path. Whatever error the directory holds in its slot is taken
  // along as the cause.
  const char16_t* path = directory.GetPath();
  if (path == nullptr || path[0] == 0) {
    Common::Error error = InitErrorWithMessage(site, kTempPathNotIdentifiedError,
                                               GetMessageText(kMsgFilePathNotIdentified));
    throw SetErrorCause(error, TakeFileObjectError(directory));
  }
  return path;
}

// A failure to read the variable is traced and then treated like an unset one, so
// `OpenTempDirectory` goes on to its default.
std::u16string ReadTempDirVariable() {
  try {
    return GetEnvVar(u"APP_TEMP_DIR");
  } catch (const Common::Error& error) {
    TraceError(2, error);
    return std::u16string();
  }
}

}  // namespace

// The null check has to come first, because the second check calls into the object. Taking the
// error also empties the slot, so the exception becomes its only carrier.
void EnsureFileObjectNotNull(const Common::LineTag& site, file_object* object) {
  if (object == nullptr) {
    throw InvalidTempFile(site, MakeFileError(TARVO_ERROR_SITE_AT(kNotNullSiteConstant,
                                                                  "EnsureFileObjectNotNull", 72),
                                              kFileOpenError));
  }
  if (object->HasError()) throw InvalidTempFile(site, TakeFileObjectError(*object));
}

std::u16string GetDirectoryPath(const Common::LineTag& site, i_dir& base,
                                const std::u16string& path) {
  // The directory is opened only to ask for its path. It need not exist on disk yet:
  // `BaseTemporaryObject` resolves its path this way before creating anything.
  const std::unique_ptr<i_dir> directory = OpenDirectory(base, path);
  return KnownPath(site, *directory);
}

std::u16string NormalizeDirectoryPath(const Common::LineTag& site, const std::u16string& path) {
  const std::unique_ptr<posix_dir> current(OpenCurrentDirectory());
  EnsureFileObjectNotNull(site, current.get());
  return GetDirectoryPath(site, *current, path);
}

std::u16string SafeNormalizeDirectoryPath(const Common::LineTag& site, const std::u16string& path) {
  // An unset variable arrives here as an empty path, which is no failure, so it returns without a
  // trace.
  if (path.empty()) return path;
  Common::Error cause;
  try {
    return NormalizeDirectoryPath(TEMP_SITE("SafeNormalizeDirectoryPath", 119), path);
  } catch (const Common::Error& error) {
    cause = error;
  } catch (const std::bad_alloc&) {
    // Running out of memory is given an error record too, so both kinds of failure are reported by
    // the same warning below.
    cause = Common::Error::Share(GetOutOfMemoryErrorRecord());
  }
  Common::Error error = MakeErrorWithArgument(site, kFailedToResolvePathError,
                                              GetMessageText(kMsgFailedToResolveFilePath), path);
  TraceErrorAsWarning(SetErrorCause(error, cause));
  return std::u16string();
}

std::unique_ptr<rio_dir> OpenTempDirectory(rio_dir& base) {
  const std::u16string configured =
      SafeNormalizeDirectoryPath(TEMP_SITE("OpenTempDirectory", 294), ReadTempDirVariable());
  // Only an empty result leads to the default. A configured path that resolves but cannot be
  // created or opened throws instead of falling back.
  if (!configured.empty()) {
    CreateDirectoryRecursively(base, configured, &kPrivateDirectory);
    std::unique_ptr<rio_dir> directory(base.OpenDir(configured.c_str()));
    if (directory == nullptr) {
      throw InvalidTempFile(TEMP_SITE("OpenTempDirectory", 299), TakeFileObjectError(base));
    }
    return directory;
  }
  const std::unique_ptr<rio_dir> special(base.OpenSpecialDir(kVarLibDirectory));
  if (special == nullptr) {
    throw InvalidTempFile(TEMP_SITE("OpenTempDirectory", 304), TakeFileObjectError(base));
  }
  // This path is relative to the special directory, so missing levels are created below it:
  // "Velmora", then "Temp".
  const std::u16string relative =
      ConcatFilePath(TEMP_SITE("OpenTempDirectory", 306), kVendorDirectory, u"Temp");
  return CreateDirectoryRecursively(*special, relative, &kPrivateDirectory);
}

std::unique_ptr<rio_dir> OpenDefaultTempDirectory(const Common::LineTag& site) {
  const std::unique_ptr<posix_dir> current(OpenCurrentDirectory());
  EnsureFileObjectNotNull(site, current.get());
  return OpenTempDirectory(*current);
}

std::u16string MakeTemporaryName(const std::u16string& name_template) {
  Common::Guid guid;
  if (!GenerateGuid(guid, kRandomGuid)) {
    throw MakeFileError(TEMP_SITE("MakeTemporaryName", 140), kFileNoMemory);
  }
  const std::u16string text = GuidToWideString(guid);
  // With an empty template the GUID is the whole name; "mirror-{0}.db" gives "mirror-", the GUID
  // and ".db".
  if (name_template.empty()) return text;
  return FormatWithArgument(name_template, text);
}

BaseTemporaryObject::BaseTemporaryObject(std::unique_ptr<rio_dir> parent,
                                         const std::u16string& name_template, bool create)
    : parent_(std::move(parent)) {
  // The body must use `parent_`, since the parameter `parent` is null after the move.
  const std::u16string name = MakeTemporaryName(name_template);
  const std::u16string parent_path = KnownPath(TEMP_SITE("BaseTemporaryObject", 161), *parent_);
  // `path_` becomes the full normalized path rather than the bare name, and it is set even when
  // `create` is false. Later checks and the removal rely on it.
  path_ = NormalizeDirectoryPath(
      TEMP_SITE("NormalizeObjectPath", 234),
      ConcatFilePath(TEMP_SITE("BaseTemporaryObject", 161), parent_path, name));
  if (create) CreateDirectoryRecursively(*parent_, path_, &kPrivateDirectory);
}

BaseTemporaryObject::~BaseTemporaryObject() {
  // An exception must not leave a destructor, hence the variant that catches everything.
  if (!kept_) SafeRemoveObject();
}

void BaseTemporaryObject::Remove() {
  // A directory that was never created or is already gone counts as removed.
  if (!DoesDirectoryExist(*parent_, path_)) return;
  const std::unique_ptr<rio_dir> object(parent_->OpenDir(path_.c_str()));
  if (object == nullptr) {
    throw InvalidTempFile(TEMP_SITE("Remove", 227), TakeFileObjectError(*parent_));
  }
  // The walk keeps going past a failure and reports the first one; a directory left behind must
  // not pass for removed.
  const Common::Error removed = RemoveDirectoryTree(*object, false);
  if (removed.HasError()) throw removed;
  if (object->HasError()) throw TakeFileObjectError(*object);
}

// Success returns from inside the `try`, so the code after the handlers runs only on failure. An
// exception of an unknown type leaves `cause` empty, and the warning is still traced with the
// path.
void BaseTemporaryObject::SafeRemoveObject() {
  Common::Error cause;
  try {
    Remove();
    return;
  } catch (const Common::Error& error) {
    cause = error;
  } catch (const std::bad_alloc&) {
    cause = Common::Error::Share(GetOutOfMemoryErrorRecord());
  } catch (...) {
  }
  Common::Error error =
      MakeErrorWithArgument(TEMP_SITE("SafeRemoveObject", 200), kFailedToDeleteTemporaryError,
                            GetMessageText(kMsgFailedToDeleteTemporaryFile), path_);
  TraceErrorAsWarning(SetErrorCause(error, cause));
}
