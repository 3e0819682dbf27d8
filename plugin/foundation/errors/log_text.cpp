/*
 * Passes printf-style arguments on to the host's logging as a va_list, with or without a line tag.
 * A null format is reported through SafeAssertFailed and nothing is logged.
 */
#include "plugin/foundation/errors/log_text.h"

#include <cstdarg>

#include "platform/skrivo/skrivo.h"
#include "plugin/foundation/errors/safe_assert.h"

void LogText(const char* log_name, int level, const char* format, ...) {
  if (format == nullptr) {
    SafeAssertFailed("format", __FILE__, __LINE__);
    return;
  }
  va_list arguments;
  // From here va_end must run before returning, so the null check comes first.
  va_start(arguments, format);
  Logging_Log(log_name, level, format, arguments);
  va_end(arguments);
}

void LogTextWithTag(const char* log_name, int level, const void* line_tag, const char* format,
                    ...) {
  if (format == nullptr) {
    SafeAssertFailed("format", __FILE__, __LINE__);
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  Logging_LogWithTag(log_name, level, line_tag, format, arguments);
  va_end(arguments);
}
