// The record kinds of the foundation and the operations other layers reuse for kinds of their own.
//
// Layouts (machine-word pointer fields; all records are single byte blocks):
//   no text, POSIX cause   `ErrorRecord`; the POSIX kind keeps errno in `size`
//   narrow / UTF-16 text   `MessageErrorRecord`; a copied text follows the header
//   failed expression      `ExpressionErrorRecord`; copied message, then copied expression
//   parsed (flat form)     `MessageErrorRecord`, names offset (u32), n value offsets (u32), text,
//                          name list, tagged values ('N' u64, 'A' narrow, 'W' a pad byte and
//                          UTF-16 at an even offset, so the text can be read in place)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hostcommon/error.h"

// The name every record of this module answers for the narrow parameter "$module".
inline constexpr char kModuleName[] = "tarvo_sorn_lx_43267";

struct ExpressionErrorRecord : MessageErrorRecord {
  uintptr_t expression;  // same rule as `text`: 0 none, below `size` an offset, else an address
};

// Where the fields of the parsed kind lie.
inline constexpr size_t kParsedNamesOffsetAt = sizeof(MessageErrorRecord);
inline constexpr size_t kParsedValueOffsetsAt = kParsedNamesOffsetAt + sizeof(uint32_t);

extern const ErrorRecordOperations kNoTextRecordOperations;
extern const ErrorRecordOperations kAnsiMessageRecordOperations;
extern const ErrorRecordOperations kMessageRecordOperations;
extern const ErrorRecordOperations kPosixRecordOperations;
extern const ErrorRecordOperations kExpressionRecordOperations;
extern const ErrorRecordOperations kParsedRecordOperations;
// The trace-level kind: a UTF-16 message record followed by the 64-bit `TraceLevel`, which is its
// one named number parameter (names "TraceLevel,$module").
extern const ErrorRecordOperations kTraceLevelRecordOperations;

struct TraceLevelErrorRecord : MessageErrorRecord {
  uint64_t trace_level;
};

// Shared operations of record kinds.
void FreeErrorRecord(ErrorRecord* record);
// Copies `size` bytes; the copy has one reference and no cause. Null when out of memory.
ErrorRecord* CloneErrorRecord(const ErrorRecord* record);
// The UTF-16 text of a message record (inline or by address); empty when it has none.
void GetErrorRecordText(std::u16string& out, const ErrorRecord* record);
uint64_t ErrorRecordNoNumber(const ErrorRecord* record, const char* name);
const char16_t* ErrorRecordNoWideText(const ErrorRecord* record, const char* name);
// The module name for exactly "$module", else null.
const char* GetModuleParameter(const ErrorRecord* record, const char* name);

// Resolves a text field of a record: 0 none, below the record's size an offset, else an address.
const void* ResolveRecordText(const ErrorRecord* record, uintptr_t field);

// A zeroed block of `bytes` bytes for a record, or null when memory is exhausted.
ErrorRecord* AllocateErrorRecord(size_t bytes);
// The header of a new record of `size` bytes: one reference, no cause, `code`, `operations` and
// the site. Every kind's builder fills it so.
void FillErrorRecordHeader(ErrorRecord* record, const Common::LineTag& site, uint32_t code,
                           const ErrorRecordOperations* operations, size_t size);
