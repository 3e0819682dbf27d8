/*
 * Checks the recorder through the same C entry points and tracer table that its callers use,
 * reading the results back with the Take functions. The recorder and its switches are shared by
 * the whole process, so each test first empties the list it is going to count.
 */
#include "platform/skrivo/skrivo.h"

#include <gtest/gtest.h>

namespace {

// Packs variadic arguments into the `va_list` the entry points expect; a null tag selects the call
// without one.
void Log(const char* log_name, int level, const void* tag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (tag == nullptr) {
    Logging_Log(log_name, level, format, arguments);
  } else {
    Logging_LogWithTag(log_name, level, tag, format, arguments);
  }
  va_end(arguments);
}

TEST(Skrivo, RecordsLogCallsInOrder) {
  skrivo::TakeLogRecords();
  const void* tag = Logging_BuildLineTag("exec_utils", "Run(const char*)", 42);
  Log(nullptr, 1, nullptr, "Command `%s` was run", "ls");
  Log("tarvo_addon", 4, tag, "%d lines", 3);
  Logging_LogBuffer("tarvo_addon", 1, "ab\0c", 4);
  const auto records = skrivo::TakeLogRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].log_name, "");
  EXPECT_EQ(records[0].text, "Command `ls` was run");
  EXPECT_EQ(records[1].log_name, "tarvo_addon");
  EXPECT_EQ(records[1].line_tag, tag);
  EXPECT_EQ(records[1].text, "3 lines");
  // The explicit length keeps the NUL and the "c" behind it in the expected value.
  EXPECT_EQ(records[2].text, std::string("ab\0c", 4));
  const skrivo::LineTagInfo* info = skrivo::DescribeLineTag(tag);
  EXPECT_EQ(info->function, "Run(const char*)");
  EXPECT_EQ(info->line, 42);
}

TEST(Skrivo, TracerCanBeSwitchedOff) {
  ASSERT_NE(Logging_GetTracer(), nullptr);
  skrivo::SetTracerAvailable(false);
  EXPECT_EQ(Logging_GetTracer(), nullptr);
  // Switched back on because the tracer is needed below and the setting outlives the test.
  skrivo::SetTracerAvailable(true);
  LoggingTracer* tracer = Logging_GetTracer();
  skrivo::TakeTraceRecords();
  tracer->TraceExtended(tracer, nullptr, 3, 0x15d, 2, u"x", 7, 8);
  const auto records = skrivo::TakeTraceRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, skrivo::TraceKind::kExtended);
  EXPECT_EQ(records[0].argument2, 8u);
}

}  // namespace
