/*
 * Looks for signs of a full volume in an error chain and, if it finds one, wraps the chain in an
 * error that names the temp directory. The test comes first, so the directory is opened only for a
 * full volume.
 */
#include "plugin/storage/ranked/internal/storage_error.h"

#include <memory>

#include "plugin/file/model/dir_object.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/scratch/temp_file.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/sqlite/error_transfer.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x5E2B0C7A91D4F368;

bool IsVolumeFull(const Common::Error& error) {
  const Common::Error sqlite_error = FindSqliteError(error);
  if (sqlite_error.HasError() && GetSqliteErrorCode(sqlite_error) == kSqliteFullResultCode) {
    return true;
  }
  // An SQLite record with another code, such as 10 for an I/O error, does not settle the question,
  // so the file layer's code is still searched for.
  return ErrorChainHasCode(error, kFileDiskFull);
}

}  // namespace

std::u16string GetDatabasesMirrorVolume() {
  const std::unique_ptr<rio_dir> directory =
      OpenDefaultTempDirectory(TARVO_ERROR_SITE(kSiteConstant));
  const char16_t* path = directory->GetPath();
  // The path is copied while `directory` is still open; a null path gives an empty name.
  return path == nullptr ? std::u16string() : std::u16string(path);
}

Common::Error ProcessSqliteRankedStorageError(const Common::Error& error) {
  if (!IsVolumeFull(error)) return error;
  const std::u16string text =
      FormatWithArgument(GetMessageText(kMsgMetadataVolumeFull), GetDatabasesMirrorVolume());
  Common::Error full = InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant),
                                            kMetadataVolumeFullErrorCode, text.c_str());
  return SetErrorCause(full, error);
}

}  // namespace AppBackup
