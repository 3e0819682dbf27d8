/*
 * Opens directories through the given object and turns a null result into a thrown error that
 * carries the object's own error as cause. To find a path's parent, the directory is asked first;
 * only when it reports that this is not supported is the path split here and the parent opened by
 * its rebuilt path.
 */
#include "plugin/file/operations/file_open.h"

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/text/file_name_parsing.h"

namespace {

constexpr uint64_t kSiteConstant = 0x0B9E4D72A1F63C80;

std::unique_ptr<i_dir> OpenDirInternal(i_dir& directory, const char16_t* name) {
  std::unique_ptr<i_dir> child(directory.OpenDir(name));
  if (child == nullptr) {
    Common::Error error =
        MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "OpenDirInternal", 38), kInvalidFileError);
    // Taking the error also empties the slot, so the borrowed directory is left clear.
    throw SetErrorCause(error, TakeFileObjectError(directory));
  }
  return child;
}

std::unique_ptr<i_dir> OpenDirOfFileManually(i_dir& directory, const std::u16string& path,
                                             std::u16string& name) {
  FilePathComponents components;
  const FilePathRoot root = SplitFilePath(
      TARVO_ERROR_SITE_AT(kSiteConstant, "OpenDirOfFileManually", 47), path, components);
  // A path without components, such as a bare root, has no last name to return.
  if (components.empty()) {
    ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "OpenDirOfFileManually", 48),
                         "!filePathParts.empty()");
  }
  name = components.back();
  components.pop_back();
  // A single relative name has the given directory itself as parent. For "a/b/c" the name is "c"
  // and the parent is rebuilt from "a" and "b".
  if (root.isRelative && components.empty()) return OpenDirInternal(directory, u".");
  const std::u16string parent = BuildFilePath(
      TARVO_ERROR_SITE_AT(kSiteConstant, "OpenDirOfFileManually", 55), root, components);
  return OpenDirInternal(directory, parent.c_str());
}

}  // namespace

std::unique_ptr<i_dir> OpenDirectory(i_dir& directory, const char16_t* name) {
  return OpenDirInternal(directory, name);
}

std::unique_ptr<i_dir> OpenDirectory(i_dir& directory, const std::u16string& name) {
  return OpenDirInternal(directory, name.c_str());
}

std::unique_ptr<i_dir> OpenDirOfFile(i_dir& directory, const std::u16string& path,
                                     std::u16string& name) {
  name.clear();
  const char16_t* cursor = path.c_str();
  std::unique_ptr<i_dir> parent(directory.OpenParentDir(cursor));
  if (parent != nullptr) {
    // After success the cursor marks where the last component starts, and the name is copied from
    // there.
    name = cursor;
    return parent;
  }
  // Cleared before the fallback, so that an error found there belongs to the second attempt.
  Common::Error error = TakeFileObjectError(directory);
  if (!ErrorChainHasCode(error, kFileNotSupported)) {
    Common::Error invalid = MakeFileError(
        TARVO_ERROR_SITE_AT(kSiteConstant, "OpenDirOfFileInternal", 78), kInvalidFileError);
    throw SetErrorCause(invalid, error);
  }
  return OpenDirOfFileManually(directory, path, name);
}
