/*
 * Turns a path into an open directory object and then makes the directory behind it exist, leaving
 * the climb through missing ancestors to CreateDirectoryWithParents. Each of the two steps wraps
 * its failure in its own code, with the lower error as cause.
 */
#include "plugin/file/operations/create_directory.h"

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/file_utils.h"
#include "plugin/foundation/errors/error.h"

namespace {

constexpr uint64_t kSiteConstant = 0x52F7A0C3B9E61D10;

}  // namespace

std::unique_ptr<rio_dir> CreateDirectoryRecursively(rio_dir& directory,
                                                    const std::u16string& path) {
  return CreateDirectoryRecursively(directory, path, nullptr);
}

std::unique_ptr<rio_dir> CreateDirectoryRecursively(rio_dir& directory, const std::u16string& path,
                                                    const access_rights* rights) {
  // This must also work for a path that does not exist yet, since creation acts on the opened
  // object.
  std::unique_ptr<rio_dir> opened(directory.OpenDir(path.c_str()));
  if (opened == nullptr) {
    Common::Error error = MakeFileError(
        TARVO_ERROR_SITE_AT(kSiteConstant, "CreateDirectoryRecursively", 18), kInvalidFileError);
    throw SetErrorCause(error, TakeFileObjectError(directory));
  }
  const Common::Error created = CreateDirectoryWithParents(*opened, rights);
  if (created.HasError()) {
    Common::Error error = MakeFileError(
        TARVO_ERROR_SITE_AT(kSiteConstant, "CreateDirectoryRecursively", 20), kFileCreateError);
    throw SetErrorCause(error, created);
  }
  // Reached both for a new directory and for one that was already there.
  return opened;
}
