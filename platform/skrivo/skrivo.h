// Stand-in of the host's logging library: the C entry points the plug-in calls, and a recorder
// that tests read back. Every call is recorded in memory in call order; thread-safe.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hostcommon/error.h"

// The tracer: a table of functions that each receive the table itself first. Entries 0 and 1 are
// the host's own and are never called by the plug-in.
struct LoggingTracer {
  void (*reserved0)(LoggingTracer* self);
  void (*reserved1)(LoggingTracer* self);
  void (*Trace)(LoggingTracer* self, const void* line_tag, int32_t level, uint32_t facility,
                uint32_t number, const char16_t* text);
  void (*TraceExtended)(LoggingTracer* self, const void* line_tag, int32_t level, uint32_t facility,
                        uint32_t number, const char16_t* text, uint32_t argument1,
                        uint32_t argument2);
  void (*TraceError)(LoggingTracer* self, const void* line_tag, int32_t level,
                     const Common::Error* error);
};

extern "C" {
// The process's tracer; null only when a test switched it off.
LoggingTracer* Logging_GetTracer();
// A source position for log and trace records; valid for the life of the process.
const void* Logging_BuildLineTag(const char* file, const char* function, int line);
// A null log name selects the default log.
void Logging_Log(const char* log_name, int level, const char* format, va_list arguments);
void Logging_LogWithTag(const char* log_name, int level, const void* line_tag, const char* format,
                        va_list arguments);
void Logging_LogBuffer(const char* log_name, int level, const char* bytes, size_t length);
}

namespace skrivo {

enum class TraceKind { kText, kExtended, kError };

struct TraceRecord {
  TraceKind kind;
  const void* line_tag;
  int32_t level;
  uint32_t facility;  // text records
  uint32_t number;
  std::u16string text;
  uint32_t argument1;  // extended records
  uint32_t argument2;
  std::vector<uint32_t> codes;  // error records: the chain's codes, first record first
  std::vector<std::u16string> texts;
};

struct LogRecord {
  std::string log_name;  // empty for the default log
  int level;
  const void* line_tag;
  std::string text;
};

struct LineTagInfo {
  std::string file;
  std::string function;
  int line;
};

// Hands out and forgets what was recorded so far.
std::vector<TraceRecord> TakeTraceRecords();
std::vector<LogRecord> TakeLogRecords();
const LineTagInfo* DescribeLineTag(const void* line_tag);

// Fault switch: while off, Logging_GetTracer returns null.
void SetTracerAvailable(bool available);

// While off, log lines are formatted and dropped, as a host that writes its logs out holds none
// of them: for measuring a process's memory.
void SetLogsKept(bool kept);

}  // namespace skrivo
