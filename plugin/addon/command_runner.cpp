/*
 * Runs commands and turns a failed one into an error that quotes the end of its output, and reads
 * whole metadata files into memory. The output of a run goes to the command log first; on failure
 * its last line is then cut to a bounded length and added to the message. The functions hand
 * failures back as `Common::Error` values, and a default one means success, so callers have to
 * look at the result.
 */
#include "plugin/addon/command_runner.h"

#include <memory>

#include "platform/skrivo/skrivo.h"
#include "plugin/addon/process_launcher.h"
#include "plugin/file/model/dir_object.h"
#include "plugin/file/model/file_object.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/log_text.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/text/message_format.h"

namespace AppBackup::Tarvo {
namespace {

constexpr uint64_t kExecUtilsSite = 0x5A3C81E07D94B2F6;
constexpr uint64_t kUtilsSite = 0x71D4A09C3E6B58F2;
// An output of exactly this size already takes the long path and gets the start and end lines,
// though it is still logged in one piece.
constexpr size_t kLogChunkBytes = 8192;
constexpr uint32_t kReadBlockBytes = 4096;
// Exclusive: a reported size of 1 GiB or more reserves nothing, and the file is read all the same.
constexpr uint64_t kLargestSizeHint = uint64_t{1} << 30;

bool IsLineEnd(char byte) { return byte == '\n' || byte == '\r'; }

}  // namespace

// `output` stays with the caller after a failure too, so that `AddAgentCause` can search it for
// the agent's records.
Common::Error CreateProcessWaitCollectOutProcessError(const std::string& command,
                                                      std::string& output) {
  const int32_t status = CreateProcessWaitCollectOut(output, command, true, nullptr);
  if (status == 0) {
    // Static, so the tag is built on the first successful run and reused by later ones.
    static const void* const line_tag =
        Logging_BuildLineTag("exec_utils", __PRETTY_FUNCTION__, __LINE__);
    LogTextWithTag(nullptr, 1, line_tag,
                   "Command `%s` was run successfully. Check %s log for output", command.c_str(),
                   kCommandOutputLog);
    LogLongOutput(output, 1);
    return Common::Error();
  }
  std::u16string message =
      FormatMessageWithTextAndNumber(GetMessageText(kMsgCommandFailed), command.c_str(), status);
  if (!output.empty()) {
    LogLongOutput(output, 4);
    // Has to stay the last part of the message: `AddAgentCause` builds the same quote from the
    // same output and removes it only when the text ends with it.
    message += LastOutputLineText(output);
  }
  // The code is the same for every non-zero status; the status itself is only in the text.
  Common::Error error = InitErrorWithMessage(TARVO_ERROR_SITE(kExecUtilsSite),
                                             kCommandFailedErrorCode, message.c_str());
  TraceError(3, error);
  return error;
}

Common::Error CreateProcessWaitProcessError(const std::string& command) {
  std::string output;
  return CreateProcessWaitCollectOutProcessError(command, output);
}

void LogLongOutput(const std::string& output, int level) {
  if (output.empty()) return;
  if (output.size() < kLogChunkBytes) {
    Logging_LogBuffer(kCommandOutputLog, level, output.data(), output.size());
    return;
  }
  LogText(kCommandOutputLog, level, "Start of long output");
  std::string_view rest(output);
  while (rest.size() > kLogChunkBytes) {
    // The window is one byte longer than a chunk, so a line break right behind a full chunk still
    // counts. With 10000 bytes left and the last break at 5000, 5000 are logged and 5001 removed;
    // without a break, 8192 are logged and removed.
    const size_t line_end = rest.substr(0, kLogChunkBytes + 1).rfind('\n');
    const size_t chunk_bytes = line_end == std::string_view::npos ? kLogChunkBytes : line_end;
    // The chunk is empty when the only break in the window is its first byte. That byte is still
    // removed below, so the loop moves on.
    if (chunk_bytes != 0) Logging_LogBuffer(kCommandOutputLog, level, rest.data(), chunk_bytes);
    rest.remove_prefix(line_end == std::string_view::npos ? chunk_bytes : chunk_bytes + 1);
  }
  if (!rest.empty()) Logging_LogBuffer(kCommandOutputLog, level, rest.data(), rest.size());
  LogText(kCommandOutputLog, level, "End of long output");
}

std::u16string LastOutputLineText(const std::string& output) {
  if (output.empty()) return std::u16string();
  return FormatMessageWithTwoTexts(GetMessageText(kMsgCommandLastOutputLine),
                                   CutForMessage(GetLastOutputLine(output)).c_str(),
                                   kCommandOutputLog);
}

// Line ends after the last text are skipped first: "a\nb\r\n" gives "b", and an output of line
// ends alone gives an empty string.
std::string GetLastOutputLine(const std::string& output) {
  size_t end = output.size();
  while (end > 0 && IsLineEnd(output[end - 1])) --end;
  if (end == 0) return std::string();
  size_t start = end;
  while (start > 0 && !IsLineEnd(output[start - 1])) --start;
  return output.substr(start, end - start);
}

std::string CutForMessage(std::string text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // `text[end]` is the first byte to be dropped. While it continues a UTF-8 character, the cut
  // moves back to that character's start, so no half character is left.
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

Common::Error ReadMetadata(i_dir& directory, const std::u16string& path, std::string& content) {
  content.clear();
  const std::unique_ptr<i_file> file(directory.OpenI(path.c_str(), false));
  if (file == nullptr) {
    return InitErrorWithMessage(
        TARVO_ERROR_SITE(kUtilsSite), kFileNotFoundErrorCode,
        FormatWithArgument(GetMessageText(kMsgMetadataFileNotFound), path).c_str());
  }
  if (file->HasError()) return TakeFileObjectError(*file);
  // Room for the whole text before the first block: the text is read inside the freeze, and in a
  // fresh process the pages of every regrown, discarded buffer cost more than the reads (150 ms at
  // 10 MB). A size past any metadata document (a directory's, say) is no hint.
  if (auto* sized = dynamic_cast<sized_file*>(file.get()); sized != nullptr) {
    const uint64_t size = sized->GetSize();
    if (file->HasError()) return TakeFileObjectError(*file);
    if (size < kLargestSizeHint) content.reserve(static_cast<size_t>(size));
  }
  char block[kReadBlockBytes];
  for (;;) {
    uint32_t done = 0;
    file->Read(block, kReadBlockBytes, &done);
    // Appended before the error check, so `content` may hold part of the file after a failure.
    content.append(block, done);
    if (file->HasError()) return TakeFileObjectError(*file);
    // A block that is not full ends the file. A file of 8192 bytes takes a third read, which gives
    // 0.
    if (done != kReadBlockBytes) return Common::Error();
  }
}

// The casts matter where `char` is signed: 0x8B would be negative there and never compare equal.
bool HasGzipMagic(const std::string& bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

}  // namespace AppBackup::Tarvo
