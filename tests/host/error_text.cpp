/*
 * Turns an error and its chain of causes into printable UTF-8 text: DescribeError follows the
 * cause links, and RecordLine formats each record it meets.
 */
#include "tests/host/error_text.h"

#include <cstdio>

#include "plugin/foundation/errors/utf8.h"

namespace host {
namespace {

std::string RecordLine(const ErrorRecord& record) {
  std::u16string text;
  record.operations->GetRecordText(text, &record);
  // Needs at most 11 bytes: "0x", eight hex digits and the terminator.
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", record.code);
  return std::string(code) + ": " + ConvertToUtf8(text);
}

}  // namespace

std::string DescribeError(const Common::Error& error) {
  const ErrorRecord* record = error.GetRecord();
  if (record == nullptr) return "error 0x0: no error";
  std::string out = "error " + RecordLine(*record);
  for (const ErrorRecord* cause = record->cause; cause != nullptr; cause = cause->cause) {
    out += "\n  caused by " + RecordLine(*cause);
  }
  return out;
}

}  // namespace host
