// Building and combining errors of the plug-in.
//
// Every builder constructs a `Common::Error` and never fails: when memory for a record cannot be
// had it hands out the shared out-of-memory record (code 0xfff2) instead. Message texts that lie in
// the current message catalog are kept by address, all others are copied into the record.
// Records with more than one holder are never changed; `SetErrorCause` clones a shared head.
// All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/errors/error_site.h"

// Error codes of the error machinery itself.
inline constexpr uint32_t kPosixErrorCode = 0xfff1;
inline constexpr uint32_t kOutOfMemoryErrorCode = 0xfff2;
inline constexpr uint32_t kExpressionErrorCode = 0x15d001f;
inline constexpr uint32_t kInvalidObjectErrorCode = 0x15d0015;
// "The operation is not supported.": an object asked for what it cannot do.
inline constexpr uint32_t kOperationNotSupportedErrorCode = 0x15d0016;

// The process-wide empty error that success paths return copies of.
const Common::Error& GetEmptyError();

// A record without text. Code 0 gives the empty error.
Common::Error InitError(const Common::LineTag& site, uint32_t code);
// A record with a narrow text (shown byte for byte, Latin-1); null gives no text.
Common::Error InitErrorWithAnsiMessage(const Common::LineTag& site, uint32_t code,
                                       const char* text);
// A record with a UTF-16 text, usually a catalog text; null gives no text.
Common::Error InitErrorWithMessage(const Common::LineTag& site, uint32_t code,
                                   const char16_t* text);

// A trace-level record: a UTF-16 text (kept by address when in the catalog) and the number
// parameter "TraceLevel". Code 0 gives the empty error.
Common::Error InitTraceLevelError(const Common::LineTag& site, uint32_t code, const char16_t* text,
                                  uint64_t trace_level = 1);

// The static record of memory exhaustion; never freed. Callers take their own reference.
ErrorRecord* GetOutOfMemoryErrorRecord();

// Gives back one reference of a chain (null does nothing).
void ReleaseErrorRecords(ErrorRecord* record);

// Makes `cause`'s chain the cause of `error`'s first record, replacing its former cause chain.
// An empty `error` becomes `cause`. When a shared head cannot be cloned, `error` stays unchanged.
Common::Error& SetErrorCause(Common::Error& error, const Common::Error& cause);

// Attaches a POSIX-cause record (code 0xfff1, parameter "code" = errno) as the cause of `error`.
Common::Error& AddPosixError(Common::Error& error, int errno_value);

// The records of `first` up to its first record with code 0, followed by the chain of `second`.
Common::Error MergeErrors(const Common::Error& first, const Common::Error& second);

// The text of the first record below the head of `error` that has one, else "error 0x<code>" of
// the last record; empty when the head has no cause.
std::u16string GetCauseText(const Common::Error& error);

// The text of the last record of `error`'s chain that has one: the deepest cause's words, such as
// the system's for a failed call; else "error 0x<code>" of the last record; empty for no error.
std::u16string GetRootCauseText(const Common::Error& error);

// `error` with `detail` appended to its first record's text: code, site and cause chain stay, the
// first record's parameters do not. A host shows the first record's text as the error's first
// line, so what failed and why belong in it as well as in the chain.
Common::Error AppendToErrorText(const Common::Error& error, std::u16string_view detail);

// The failed-expression error 0x15d001f with the expression as the parameter "Expression".
Common::Error MakeExpressionError(const Common::LineTag& site, const char* expression);
[[noreturn]] void ThrowExpressionError(const Common::LineTag& site, const char* expression);

// Throws 0x15d0015 "The object is invalid." at `site` when the pointer or live flag is 0.
void CheckNotNull(const void* pointer, const Common::LineTag& site);
void CheckNotNull(uint32_t live_flag, const Common::LineTag& site);

// Inside a handler: the caught `Common::Error` (or the out-of-memory error for std::bad_alloc)
// behind `context`'s records. Any other exception passes on unchanged.
Common::Error ErrorFromCurrentException(const Common::Error& context);

// Writes a failed internal check as a thrown failed-expression error with the literal condition.
#define TARVO_CHECK(site_constant, condition)                                            \
  do {                                                                                   \
    if (!(condition)) ThrowExpressionError(TARVO_ERROR_SITE(site_constant), #condition); \
  } while (false)
