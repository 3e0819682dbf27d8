// The host's error value, shared by the host and every plug-in it loads.
//
// A `Common::Error` is a handle on a chain of reference-counted error records: the first record is
// the error, each further record the cause of the one before. The record header and the operation
// table below are the binary contract between the host and its plug-ins: records made on either
// side are read, kept and released on the other. This library is shared so that the type
// information of `Common::Error` is one and the same for thrower and catcher.
//
// Thread-safety: records are shared between threads (counts change atomically); one handle must
// not be changed by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Common {

// An error site. The identifier is the site constant of the source file plus the line.
struct LineTag {
  uint64_t id;           // site constant + line, modulo 2^64
  const char* file;      // source file as compiled; may be null
  const char* function;  // raising function; may be null
  int32_t line;          // 0 when none
};

}  // namespace Common

struct ErrorRecordOperations;

// The header every record kind starts with. Records are single blocks allocated as byte arrays and
// freed by their kind's `FreeRecord`. Pointer fields are machine words; kinds with a message add
// `MessageErrorRecord::text` right behind this header.
struct ErrorRecord {
  int32_t references;  // holders: handles plus records whose cause points here; atomic access only
  uint32_t code;       // facility in the high 16 bits, number in the low 16; never 0 in a record
  ErrorRecord* cause;  // next record of the chain; null at the end
  const ErrorRecordOperations* operations;
  uint64_t site_id;
  const char* file;
  const char* function;
  int32_t line;
  uint32_t size;  // bytes of the record (a clone copies exactly these); the POSIX kind keeps errno
};

// Kinds with a message text. `text`: 0 no text; below `size` the offset of a NUL-terminated text
// inside the record; otherwise the address of a text outside it (a catalog text).
struct MessageErrorRecord : ErrorRecord {
  uintptr_t text;
};

// The seven operations of a record kind, in slot order.
struct ErrorRecordOperations {
  void (*FreeRecord)(ErrorRecord* record);
  // A new record with the same content, one reference and no cause; null when out of memory.
  ErrorRecord* (*CloneRecord)(const ErrorRecord* record);
  void (*GetRecordText)(std::u16string& out, const ErrorRecord* record);
  uint64_t (*GetNumberParameter)(const ErrorRecord* record, const char* name);
  const char* (*GetAnsiParameter)(const ErrorRecord* record, const char* name);
  const char16_t* (*GetWideParameter)(const ErrorRecord* record, const char* name);
  // Parameter names separated by commas, without blanks.
  const char* (*GetParameterNames)(const ErrorRecord* record);
};

namespace Common {

// Takes one more reference on a record (null does nothing).
void AddRecordReference(ErrorRecord* record) noexcept;

// Gives back one reference of a chain from `record` on, freeing each record whose count drops to
// zero and stopping at the first one still held. Null does nothing.
void ReleaseRecordChain(ErrorRecord* record) noexcept;

// Thrown by value; the handle is exactly two machine words: the table of the virtual operations
// and the first record (null for "no error").
class Error {
 public:
  Error() noexcept : record_(nullptr) {}
  // Takes over one reference the caller already holds on `record`.
  static Error Adopt(ErrorRecord* record) noexcept;
  // Takes a reference of its own on `record`.
  static Error Share(ErrorRecord* record) noexcept;

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  virtual ~Error();

  // Anchors the class's virtual table and type information in this library.
  virtual void DummyVirtualMethod();

  ErrorRecord* GetRecord() const noexcept { return record_; }
  // Hands the caller the handle's reference; the handle becomes empty.
  ErrorRecord* Detach() noexcept;
  // True when the first record exists and has a code other than 0.
  bool HasError() const noexcept { return record_ != nullptr && record_->code != 0; }
  uint32_t GetCode() const noexcept { return record_ == nullptr ? 0 : record_->code; }
  // The first record's message text; empty without a record.
  std::u16string GetText() const;

 private:
  explicit Error(ErrorRecord* record) noexcept : record_(record) {}
  ErrorRecord* record_;
};

static_assert(sizeof(Error) == 2 * sizeof(void*), "the handle is two machine words");

}  // namespace Common
