/*
 * Implements the record kinds: how blocks are allocated, filled, cloned and freed, and how their
 * texts and parameters are read. Each kind is a table of functions, and code holding a record goes
 * through that table without knowing the layout. Variable-length data sits in the same block
 * behind the struct and is reached by offsets, so a clone is mostly a byte copy. The POSIX kind is
 * the exception, because its `size` field holds errno instead of the block size.
 */
#include "plugin/foundation/errors/error_record_kinds.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

const char* RecordBytes(const ErrorRecord* record) { return reinterpret_cast<const char*>(record); }

// Clears `out` so that a text left from an earlier record is not taken for this one's.
void GetNoText(std::u16string& out, const ErrorRecord*) { out.clear(); }

void GetAnsiText(std::u16string& out, const ErrorRecord* record) {
  out.clear();
  const auto* message = static_cast<const MessageErrorRecord*>(record);
  const auto* text = static_cast<const unsigned char*>(ResolveRecordText(record, message->text));
  if (text == nullptr) return;
  // Byte for byte, as Latin-1: the narrow kind never decodes UTF-8.
  for (; *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
}

const char* NoTextNames(const ErrorRecord*) { return "$module"; }

void GetPosixText(std::u16string& out, const ErrorRecord* record) {
  out.clear();
  char buffer[256];
  // This form of strerror_r returns the message, which may lie outside `buffer`, so only the
  // returned pointer is used.
  const char* message = strerror_r(static_cast<int>(record->size), buffer, sizeof(buffer));
  if (message == nullptr) return;
  const size_t length = std::strlen(message);
  // A multibyte string never decodes to more wide characters than it has bytes, so this size also
  // leaves room for the terminator.
  std::vector<wchar_t> wide(length + 1);
  const size_t converted = std::mbstowcs(wide.data(), message, wide.size());
  // The bytes are not valid in the current C locale; `out` stays empty and the chain readers fall
  // back to the numeric code.
  if (converted == static_cast<size_t>(-1)) return;
  for (size_t i = 0; i < converted; ++i) out.push_back(static_cast<char16_t>(wide[i] & 0xFFFF));
}

uint64_t GetPosixNumber(const ErrorRecord* record, const char* name) {
  // Reads `size` as errno; an unknown name gives 0 as well.
  return std::strcmp(name, "code") == 0 ? record->size : 0;
}

// Copies a fixed sizeof(ErrorRecord). `CloneErrorRecord` would take errno for the block size and,
// for errno 2, allocate and copy just two bytes.
ErrorRecord* ClonePosixRecord(const ErrorRecord* record) {
  ErrorRecord* copy = AllocateErrorRecord(sizeof(ErrorRecord));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, record, sizeof(ErrorRecord));
  copy->references = 1;
  copy->cause = nullptr;
  return copy;
}

const char* PosixNames(const ErrorRecord*) { return "code,$module"; }

const char* GetExpressionParameter(const ErrorRecord* record, const char* name) {
  if (std::strcmp(name, "Expression") == 0) {
    const auto* expression = static_cast<const ExpressionErrorRecord*>(record);
    return static_cast<const char*>(ResolveRecordText(record, expression->expression));
  }
  // Names other than "Expression" get the common treatment: the module name for "$module", null
  // for the rest.
  return GetModuleParameter(record, name);
}

const char* ExpressionNames(const ErrorRecord*) { return "Expression,$module"; }

// Parsed kind: value i belongs to the i-th name of the list.
const char* ParsedNames(const ErrorRecord* record) {
  uint32_t names_offset;
  // The offset is read from raw record bytes, so memcpy is used instead of a cast pointer.
  std::memcpy(&names_offset, RecordBytes(record) + kParsedNamesOffsetAt, sizeof(names_offset));
  return RecordBytes(record) + names_offset;
}

// The tagged value of the first parameter called `name`, or null.
const char* FindParsedValue(const ErrorRecord* record, const char* name) {
  const char* names = ParsedNames(record);
  const size_t wanted = std::strlen(name);
  size_t index = 0;
  // Walks the comma-separated list while counting names. For "code,path" and the name "path", the
  // first round fails, `names` moves behind the comma and `index` becomes 1, so the second 32-bit
  // offset is read. Comparing lengths first keeps "cod" from matching "code".
  while (true) {
    const char* end = std::strchr(names, ',');
    const size_t length = end == nullptr ? std::strlen(names) : static_cast<size_t>(end - names);
    if (length == wanted && std::memcmp(names, name, length) == 0) {
      uint32_t value_offset;
      std::memcpy(&value_offset,
                  RecordBytes(record) + kParsedValueOffsetsAt + index * sizeof(uint32_t),
                  sizeof(value_offset));
      return RecordBytes(record) + value_offset;
    }
    if (end == nullptr) return nullptr;
    names = end + 1;
    ++index;
  }
}

uint64_t GetParsedNumber(const ErrorRecord* record, const char* name) {
  const char* value = FindParsedValue(record, name);
  // The first byte of a value is its type tag; a missing name and a value of another type both
  // give 0.
  if (value == nullptr || *value != 'N') return 0;
  uint64_t number;
  // The number follows the one-byte tag and so may be unaligned, which memcpy allows.
  std::memcpy(&number, value + 1, sizeof(number));
  return number;
}

const char* GetParsedAnsi(const ErrorRecord* record, const char* name) {
  const char* value = FindParsedValue(record, name);
  // Points into the record, so the text is valid only as long as the record lives.
  return value != nullptr && *value == 'A' ? value + 1 : nullptr;
}

const char16_t* GetParsedWide(const ErrorRecord* record, const char* name) {
  const char* value = FindParsedValue(record, name);
  // The writer keeps UTF-16 values at even offsets so they can be read in place.
  return value != nullptr && *value == 'W' ? reinterpret_cast<const char16_t*>(value + 2) : nullptr;
}

}  // namespace

// Returns null instead of throwing, which lets the builders switch to the out-of-memory record.
// The block is an array of unsigned char and must be freed as one, as `FreeErrorRecord` does.
ErrorRecord* AllocateErrorRecord(size_t bytes) {
  auto* block = new (std::nothrow) unsigned char[bytes];
  if (block == nullptr) return nullptr;
  // Zeroed so that a text field nobody sets reads as 0, which means no text.
  std::memset(block, 0, bytes);
  return reinterpret_cast<ErrorRecord*>(block);
}

void FillErrorRecordHeader(ErrorRecord* record, const Common::LineTag& site, uint32_t code,
                           const ErrorRecordOperations* operations, size_t size) {
  // This one reference belongs to the caller, who passes it on to an error handle.
  record->references = 1;
  record->code = code;
  record->cause = nullptr;
  record->operations = operations;
  record->site_id = site.id;
  record->file = site.file;
  record->function = site.function;
  record->line = site.line;
  // For kinds that use `CloneErrorRecord` or `ResolveRecordText`, this must be the size of the
  // whole block, copied texts included.
  record->size = static_cast<uint32_t>(size);
}

const void* ResolveRecordText(const ErrorRecord* record, uintptr_t field) {
  if (field == 0) return nullptr;
  // Values below the block size are offsets, larger ones addresses: with a size of 100, the field
  // 80 means the byte 80 into the record. Offsets point behind the struct and so are never 0,
  // which stays free to mean no text.
  if (field < record->size) return RecordBytes(record) + field;
  return reinterpret_cast<const void*>(field);
}

void FreeErrorRecord(ErrorRecord* record) { delete[] reinterpret_cast<unsigned char*>(record); }

ErrorRecord* CloneErrorRecord(const ErrorRecord* record) {
  ErrorRecord* copy = AllocateErrorRecord(record->size);
  if (copy == nullptr) return nullptr;
  // Offsets count from the record's start and catalog addresses do not depend on it, so both stay
  // valid in the copy.
  std::memcpy(static_cast<void*>(copy), record, record->size);
  copy->references = 1;
  // The copied pointer carries no reference of its own; keeping it would release the cause chain
  // once too often.
  copy->cause = nullptr;
  return copy;
}

// Serves the message, expression, trace-level and parsed kinds, so each of them must keep its
// `text` field where `MessageErrorRecord` has it.
void GetErrorRecordText(std::u16string& out, const ErrorRecord* record) {
  const auto* message = static_cast<const MessageErrorRecord*>(record);
  const auto* text = static_cast<const char16_t*>(ResolveRecordText(record, message->text));
  if (text == nullptr) {
    out.clear();
  } else {
    out.assign(text);
  }
}

uint64_t ErrorRecordNoNumber(const ErrorRecord*, const char*) { return 0; }

const char16_t* ErrorRecordNoWideText(const ErrorRecord*, const char*) { return nullptr; }

const char* GetModuleParameter(const ErrorRecord*, const char* name) {
  return std::strcmp(name, "$module") == 0 ? kModuleName : nullptr;
}

// Entries are positional: free, clone, text, number, narrow parameter, wide parameter, list of
// names. The list should name just the parameters that the table's getters answer to.
const ErrorRecordOperations kNoTextRecordOperations = {
    FreeErrorRecord,    CloneErrorRecord,      GetNoText,  ErrorRecordNoNumber,
    GetModuleParameter, ErrorRecordNoWideText, NoTextNames};

const ErrorRecordOperations kAnsiMessageRecordOperations = {
    FreeErrorRecord,    CloneErrorRecord,      GetAnsiText, ErrorRecordNoNumber,
    GetModuleParameter, ErrorRecordNoWideText, NoTextNames};

const ErrorRecordOperations kMessageRecordOperations = {
    FreeErrorRecord,    CloneErrorRecord,      GetErrorRecordText, ErrorRecordNoNumber,
    GetModuleParameter, ErrorRecordNoWideText, NoTextNames};

const ErrorRecordOperations kPosixRecordOperations = {
    FreeErrorRecord,    ClonePosixRecord,      GetPosixText, GetPosixNumber,
    GetModuleParameter, ErrorRecordNoWideText, PosixNames};

const ErrorRecordOperations kExpressionRecordOperations = {
    FreeErrorRecord,        CloneErrorRecord,      GetErrorRecordText, ErrorRecordNoNumber,
    GetExpressionParameter, ErrorRecordNoWideText, ExpressionNames};

namespace {

uint64_t GetTraceLevelNumber(const ErrorRecord* record, const char* name) {
  // The cast is valid only for records built with the trace-level table, the one table that uses
  // this function.
  return std::strcmp(name, "TraceLevel") == 0
             ? static_cast<const TraceLevelErrorRecord*>(record)->trace_level
             : 0;
}

const char* TraceLevelNames(const ErrorRecord*) { return "TraceLevel,$module"; }

}  // namespace

const ErrorRecordOperations kTraceLevelRecordOperations = {
    FreeErrorRecord,    CloneErrorRecord,      GetErrorRecordText, GetTraceLevelNumber,
    GetModuleParameter, ErrorRecordNoWideText, TraceLevelNames};

// Parameters come solely from the record's own list, so "$module" gives null here unless the list
// contains it.
const ErrorRecordOperations kParsedRecordOperations = {
    FreeErrorRecord, CloneErrorRecord, GetErrorRecordText, GetParsedNumber,
    GetParsedAnsi,   GetParsedWide,    ParsedNames};
