/*
 * Builds the invalid-file error that names a file to the user and hangs the given cause beneath
 * it. The deepest words of the cause are fetched first; the kind then decides where the sentence
 * with name and reason goes, after the standard text or before it.
 */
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
  const std::u16string why = GetRootCauseText(cause);
  if (kind == NamedFile::kScratchFile) {
    Common::Error error = MakeFileError(site, kInvalidFileError);
    SetErrorCause(error, cause);
    return AppendToErrorText(error, FormatWithTwoArguments(GetMessageText(kMsgScratchFileCause),
                                                           Utf8ToUtf16String(name.c_str()), why));
  }
  // An entry of the archive is the user's to put right: its name and what is wrong with it lead,
  // the code's own words follow.
  std::u16string text = FormatWithTwoArguments(GetMessageText(kMsgArchiveEntryCause),
                                               Utf8ToUtf16String(name.c_str()), why);
  // A leading space suits a sentence that is appended; this one opens the text, so one space is
  // dropped.
  if (!text.empty() && text.front() == u' ') text.erase(0, 1);
  // "The disk is full." keeps its full stop, "error 0x40003" gets one, so the code's text starts a
  // new sentence.
  if (!text.ends_with(u'.')) text += u'.';
  text += u' ';
  text += FileErrorText(kInvalidFileError);
  Common::Error error = InitErrorWithMessage(site, kInvalidFileError, text.c_str());
  return SetErrorCause(error, cause);
}
