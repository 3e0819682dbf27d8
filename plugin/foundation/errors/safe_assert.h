// Safe assertions: a failed check is reported and the code goes on, unless the operator asks for a
// break or an abort through "VELMORA_SAFE_ASSERT" (words "break", "debug", "log", "event",
// "msgbox", "abort", "stack", or a hexadecimal bit set; anything else disables assertions) and
// "VELMORA_SAFE_ASSERT_LOGFILE" ("stdout", "stderr" or a file appended to). The settings are read
// once, on the first failed assertion. Never throws; safe from any thread.
#pragma once

#include <cstdint>

// Reaction bits of the settings.
inline constexpr int32_t kSafeAssertBreak = 0x01;
inline constexpr int32_t kSafeAssertDebug = 0x02;
inline constexpr int32_t kSafeAssertLog = 0x04;
inline constexpr int32_t kSafeAssertEvent = 0x08;
inline constexpr int32_t kSafeAssertMessageBox = 0x10;
inline constexpr int32_t kSafeAssertAbort = 0x20;
inline constexpr int32_t kSafeAssertStack = 0x40;
inline constexpr int32_t kSafeAssertDisabled = -1;
inline constexpr int32_t kSafeAssertDefaultFlags = 0x4E;

// Reports "Assertion failed: <expression>, file <file>, line <line>"; returns the handler's result.
// An assertion whose report is already known passes its fixed expression text, source label and
// line rather than the code's own (`SafeAssertFailed("RefCount == 0", "thread_pool_impl", 211)`):
// logs and the people who watch them recognise a failure by that text, so it must not change when
// the code moves or its fields are renamed. New checks use TARVO_SAFE_ASSERT.
int32_t SafeAssertFailed(const char* expression, const char* file, int32_t line);

// Reports a failed system call with the system's description of `error_number`.
int32_t ReportUnexpectedError(int error_number, const char* file, uint32_t line, const char* text);

// The reactions: 0 when assertions are disabled or the debugger trap was taken, else 1.
int32_t HandleSafeAssert(const char* expression, const char* file, int32_t line,
                         const char* report);

using SafeAssertTraceHook = void (*)(int32_t level, uint16_t facility, uint16_t number,
                                     const char* text);
void SetSafeAssertTraceHook(SafeAssertTraceHook hook);

// True when "/proc/self/status" names a tracer.
bool IsDebuggerAttached();

// The flags a "VELMORA_SAFE_ASSERT" value selects (null or empty: the defaults); `log_chosen`
// tells whether the value asks to pick the log destination.
int32_t ParseSafeAssertFlags(const char* value, bool& log_chosen);

// Checks a condition through the safe-assertion handler and goes on.
#define TARVO_SAFE_ASSERT(condition) \
  ((condition) ? 1 : SafeAssertFailed(#condition, __FILE__, __LINE__))
