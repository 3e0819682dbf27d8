/*
 * Turns errors held in file objects' slots into exceptions, and builds path helpers on top of
 * that. The common step is to take the error out of the slot, which leaves the object usable, and
 * then throw it or attach it as a cause.
 */
#include "plugin/file/local/os_path.h"

#include <unistd.h>

#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/paths/path_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/string_utils.h"

namespace {

constexpr uint64_t kSiteConstant = 0x38C5E1A7F09D2B70;
constexpr size_t kExecutablePathBytes = 4096;

// Errors that mean "there is no such entry".
bool MeansMissing(uint32_t code) {
  return code == kFileOpenError || code == kFileNotFound || code == 0x40030;
}

}  // namespace

std::u16string GetExecutablePath() {
  char buffer[kExecutablePathBytes + 1];
  // The buffer has one byte more than readlink may fill, which leaves room for the zero it does
  // not write.
  const ssize_t length = readlink("/proc/self/exe", buffer, kExecutablePathBytes);
  if (length <= 0) return std::u16string();
  buffer[length] = 0;
  std::u16string path;
  MultibyteToUtf16(path, buffer, static_cast<int32_t>(length));
  return path;
}

std::unique_ptr<i_dir> OpenParentOfPath(const char16_t*& path) {
  const std::unique_ptr<posix_dir> working(OpenCurrentDirectory());
  std::unique_ptr<i_dir> parent(working->OpenParentDir(path));
  if (working->HasError()) throw TakeFileObjectError(*working);
  return parent;
}

bool FileExist(const std::u16string& path) {
  try {
    const char16_t* leaf = path.c_str();
    const std::unique_ptr<i_dir> parent = OpenParentOfPath(leaf);
    Common::Error error;
    {
      // Asks about the directory itself first, so that a missing directory is noticed before the
      // leaf is looked up in it.
      const std::unique_ptr<i_dir::iterator> self(parent->GetSelfIterator());
      if (parent->HasError()) error = TakeFileObjectError(*parent);
    }
    if (!error.HasError()) {
      const std::unique_ptr<i_dir::iterator> entry(parent->GetIterator(leaf));
      if (!parent->HasError()) return true;
      error = TakeFileObjectError(*parent);
    }
    if (MeansMissing(error.GetCode())) return false;
    // The handler below catches this too, so it leaves the function as the cause of the "cannot
    // stat" error.
    throw error;
  } catch (const Common::Error& caught) {
    Common::Error error =
        MakePathError(TARVO_ERROR_SITE_AT(kSiteConstant, "FileExist", 417), kCannotStatFileError,
                      FileErrorText(kCannotStatFileError), path.c_str());
    throw SetErrorCause(error, caught);
  }
}

void ThrowFileObjectError(const Common::LineTag& site, file_object& object) {
  if (!object.HasError()) return;
  Common::Error error = MakeFileError(site, kInvalidFileObjectError);
  throw SetErrorCause(error, TakeFileObjectError(object));
}

void TakeAndThrowFileError(const Common::LineTag& site, file_object* returned,
                           file_object& called) {
  // Taken before `returned` is looked at, so the slot of `called` is emptied on every path. A
  // returned object without an error of its own means success, and the taken error is dropped.
  Common::Error taken = TakeFileObjectError(called);
  if (returned != nullptr) {
    ThrowFileObjectError(site, *returned);
    return;
  }
  if (taken.HasError()) throw taken;
  throw MakeFileError(site, kInvalidFileObjectError);
}
