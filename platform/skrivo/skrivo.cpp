/*
 * Records log and trace calls in memory for tests to read back. The C entry points and the
 * tracer's functions turn their arguments into records that own their text and append them to one
 * shared recorder under its mutex. The Take functions empty the lists under the same mutex. Two
 * atomic switches work outside it: one hides the tracer, the other drops log lines.
 */
#include "platform/skrivo/skrivo.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<skrivo::TraceRecord> traces;
  std::vector<skrivo::LogRecord> logs;
  std::deque<skrivo::LineTagInfo> line_tags;  // stable addresses
};

Recorder& GetRecorder() {
  // Allocated on first use and never deleted, so calls made while static objects are destroyed at
  // exit still find a live recorder.
  static auto* recorder = new Recorder;
  return *recorder;
}

std::atomic<bool> tracer_available{true};
std::atomic<bool> logs_kept{true};

void Record(skrivo::TraceRecord record) {
  Recorder& recorder = GetRecorder();
  std::lock_guard lock(recorder.mutex);
  recorder.traces.push_back(std::move(record));
}

void Ignore(LoggingTracer*) {}

void RecordText(skrivo::TraceKind kind, const void* line_tag, int32_t level, uint32_t facility,
                uint32_t number, const char16_t* text, uint32_t argument1, uint32_t argument2) {
  Record({kind,
          line_tag,
          level,
          facility,
          number,
          text == nullptr ? u"" : text,
          argument1,
          argument2,
          {},
          {}});
}

void TraceText(LoggingTracer*, const void* line_tag, int32_t level, uint32_t facility,
               uint32_t number, const char16_t* text) {
  RecordText(skrivo::TraceKind::kText, line_tag, level, facility, number, text, 0, 0);
}

void TraceExtended(LoggingTracer*, const void* line_tag, int32_t level, uint32_t facility,
                   uint32_t number, const char16_t* text, uint32_t argument1, uint32_t argument2) {
  RecordText(skrivo::TraceKind::kExtended, line_tag, level, facility, number, text, argument1,
             argument2);
}

// Flattens the cause chain into `codes` and `texts`, where equal indexes belong to the same
// record. A null error or an empty handle still gives a trace record, with both lists empty. The
// texts are fetched before `Record` takes the mutex.
void TraceError(LoggingTracer*, const void* line_tag, int32_t level, const Common::Error* error) {
  skrivo::TraceRecord record{skrivo::TraceKind::kError, line_tag, level, 0, 0, u"", 0, 0, {}, {}};
  for (const ErrorRecord* r = error == nullptr ? nullptr : error->GetRecord(); r != nullptr;
       r = r->cause) {
    std::u16string text;
    r->operations->GetRecordText(text, r);
    record.codes.push_back(r->code);
    record.texts.push_back(std::move(text));
  }
  Record(std::move(record));
}

LoggingTracer tracer = {Ignore, Ignore, TraceText, TraceExtended, TraceError};

std::string Format(const char* format, va_list arguments) {
  if (format == nullptr) return {};
  // Measuring uses up an argument list, so the first pass runs on a copy and leaves `arguments`
  // for the second.
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) return {};
  // `vsnprintf` also writes a terminating NUL: "3 lines" has length 7, needs a buffer of 8 and is
  // cut back to 7 below.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<size_t>(length));
  return text;
}

void RecordLog(const char* log_name, int level, const void* line_tag, std::string text) {
  // Callers have already built the text by now, so the switch saves the storage but not the
  // formatting.
  if (!logs_kept.load(std::memory_order_relaxed)) return;
  Recorder& recorder = GetRecorder();
  std::lock_guard lock(recorder.mutex);
  recorder.logs.push_back({log_name == nullptr ? "" : log_name, level, line_tag, std::move(text)});
}

}  // namespace

extern "C" {

LoggingTracer* Logging_GetTracer() { return tracer_available.load() ? &tracer : nullptr; }

const void* Logging_BuildLineTag(const char* file, const char* function, int line) {
  Recorder& recorder = GetRecorder();
  std::lock_guard lock(recorder.mutex);
  // Entries are not merged or removed: the same position passed twice gives two different tags,
  // and each stays valid as the deque grows.
  recorder.line_tags.push_back(
      {file == nullptr ? "" : file, function == nullptr ? "" : function, line});
  return &recorder.line_tags.back();
}

void Logging_Log(const char* log_name, int level, const char* format, va_list arguments) {
  RecordLog(log_name, level, nullptr, Format(format, arguments));
}

void Logging_LogWithTag(const char* log_name, int level, const void* line_tag, const char* format,
                        va_list arguments) {
  RecordLog(log_name, level, line_tag, Format(format, arguments));
}

void Logging_LogBuffer(const char* log_name, int level, const char* bytes, size_t length) {
  // The text is copied by length, so NUL bytes inside it are kept. Null `bytes` gives an empty
  // text whatever the length.
  RecordLog(log_name, level, nullptr,
            std::string(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : length));
}

}  // extern "C"

namespace skrivo {

std::vector<TraceRecord> TakeTraceRecords() {
  Recorder& recorder = GetRecorder();
  std::lock_guard lock(recorder.mutex);
  // Swapping in an empty list under the lock puts each record into exactly one result, even with
  // other threads recording.
  return std::exchange(recorder.traces, {});
}

std::vector<LogRecord> TakeLogRecords() {
  Recorder& recorder = GetRecorder();
  std::lock_guard lock(recorder.mutex);
  return std::exchange(recorder.logs, {});
}

const LineTagInfo* DescribeLineTag(const void* line_tag) {
  // The cast holds only for pointers from `Logging_BuildLineTag`; null stays null.
  return static_cast<const LineTagInfo*>(line_tag);
}

void SetTracerAvailable(bool available) { tracer_available.store(available); }

void SetLogsKept(bool kept) { logs_kept.store(kept, std::memory_order_relaxed); }

}  // namespace skrivo
