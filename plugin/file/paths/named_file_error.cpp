#include "plugin/file/paths/named_file_error.h"

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"

Common::Error NamedFileError(const Common::LineTag& site, NamedFile kind, const std::string& name,
                             const Common::Error& cause) {
  Common::Error error = MakeFileError(site, kInvalidFileError);
  SetErrorCause(error, cause);
  const MessageId naming =
      kind == NamedFile::kArchiveEntry ? kMsgArchiveEntryCause : kMsgScratchFileCause;
  return AppendToErrorText(error, FormatWithTwoArguments(GetMessageText(naming),
                                                         Utf8ToUtf16String(name.c_str()),
                                                         GetRootCauseText(cause)));
}
