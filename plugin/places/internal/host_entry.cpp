#include "plugin/places/internal/host_entry.h"

#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"

namespace AppBackup::Detail {

Common::Error EntryError(const Common::LineTag& site, const std::string& entry,
                         const Common::Error& cause) {
  Common::Error error =
      InitErrorWithMessage(site, kInvalidFileError, GetMessageText(kMsgInvalidFileDetected));
  SetErrorCause(error, cause);
  return AppendToErrorText(
      error, FormatWithTwoArguments(GetMessageText(kMsgArchiveEntryCause),
                                    Utf8ToUtf16String(entry.c_str()), GetCauseText(error)));
}

std::unique_ptr<rio_file> RequireSoundEntry(std::unique_ptr<rio_file> file,
                                            const Common::LineTag& site, const std::string& entry) {
  if (file->GetError().GetCode() == 0) return file;
  const Common::Error cause = TakeFileObjectError(*file);
  file.reset();
  throw EntryError(site, entry, cause);
}

std::unique_ptr<rio_file> OpenSoundEntry(HostArchive& archive, const std::string& entry,
                                         std::int32_t mode, const Common::LineTag& site) {
  std::unique_ptr<rio_file> file;
  try {
    file.reset(archive.OpenNamedEntry(entry, mode));
  } catch (const Common::Error& cause) {
    throw EntryError(site, entry, cause);
  }
  return RequireSoundEntry(std::move(file), site, entry);
}

}  // namespace AppBackup::Detail
