/*
 * Builds error records, links them into cause chains and reads texts back out of those chains. A
 * builder works out the block size, allocates, fills the header, places its texts and hands the
 * record's first reference to a `Common::Error`; if allocation fails, it shares one static record
 * instead. Combining functions change a record only while a single handle holds it and otherwise
 * work on clones, so chains can share their tails. Texts and clones are obtained through each
 * record's operations table, which lets one chain mix record kinds.
 */
#include "plugin/foundation/errors/error.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "plugin/foundation/errors/error_record_kinds.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace {

constexpr uint64_t kSiteConstant = 0xBD28FDBD64EDB7BE;
constexpr int32_t kAddPosixErrorLine = 346;

// The out-of-memory record must never reach `FreeRecord`; should a holder give back a reference it
// never took, freeing static storage would be fatal, so this table's free does nothing. The table
// holds only function addresses, so it is ready before any dynamic initialisation raises.
void KeepStaticRecord(ErrorRecord*) {}
// With no text of its own, the record appears in the chain readers below as "error 0xfff2" unless
// another record supplies words.
void GetNoOutOfMemoryText(std::u16string& out, const ErrorRecord*) { out.clear(); }
const char* OutOfMemoryParameterNames(const ErrorRecord*) { return "$module"; }

constinit const ErrorRecordOperations kOutOfMemoryRecordOperations = {
    KeepStaticRecord,   CloneErrorRecord,      GetNoOutOfMemoryText,     ErrorRecordNoNumber,
    GetModuleParameter, ErrorRecordNoWideText, OutOfMemoryParameterNames};

// The initial reference belongs to the static itself. A handle's reference makes the count at
// least 2, so `SetErrorCause` clones this record instead of writing to it.
constinit ErrorRecord out_of_memory_record = {
    1, kOutOfMemoryErrorCode, nullptr, &kOutOfMemoryRecordOperations, 0, nullptr, nullptr,
    0, sizeof(ErrorRecord)};

Common::Error OutOfMemoryError() { return Common::Error::Share(GetOutOfMemoryErrorRecord()); }

// Bytes to copy for a text placed by the placement rule: none when null or inside the catalog.
template <typename Char>
size_t CopiedTextBytes(const Char* text) {
  if (text == nullptr || IsInCurrentCatalog(text)) return 0;
  // Includes the terminator: u"Bad" takes (3 + 1) * 2 = 8 bytes.
  return (std::char_traits<Char>::length(text) + 1) * sizeof(Char);
}

// Places `text` by the rule: catalog texts by address, others copied at `offset`.
template <typename Char>
uintptr_t PlaceText(ErrorRecord* record, size_t offset, const Char* text, size_t copied_bytes) {
  // The result is 0 for no text, an address for a catalog text or an offset from the record's
  // start for a copied one. `ResolveRecordText` tells them apart later by comparing the value with
  // the record's size.
  if (text == nullptr) return 0;
  if (copied_bytes == 0) return reinterpret_cast<uintptr_t>(text);
  std::memcpy(reinterpret_cast<char*>(record) + offset, text, copied_bytes);
  return offset;
}

// Shared by the narrow and UTF-16 builders; `operations` must match `Char`, because the text
// getter in that table decides how the stored bytes are read.
template <typename Char>
Common::Error MakeMessageError(const Common::LineTag& site, uint32_t code, const Char* text,
                               const ErrorRecordOperations* operations) {
  if (code == 0) return Common::Error();
  // Measured once and used for both the block size and the placement, so the copy cannot outgrow
  // the block.
  const size_t copied = CopiedTextBytes(text);
  const size_t size = sizeof(MessageErrorRecord) + copied;
  auto* record = static_cast<MessageErrorRecord*>(AllocateErrorRecord(size));
  if (record == nullptr) return OutOfMemoryError();
  FillErrorRecordHeader(record, site, code, operations, size);
  record->text = PlaceText(record, sizeof(MessageErrorRecord), text, copied);
  return Common::Error::Adopt(record);
}

// What stands for a record's words when no record of a chain has any.
std::u16string CodeText(const ErrorRecord& record) {
  // The longest result, "error 0x" with eight hex digits and the terminator, takes 17 characters.
  char code[24];
  std::snprintf(code, sizeof code, "error 0x%x", record.code);
  return std::u16string(code, code + std::strlen(code));
}

}  // namespace

const Common::Error& GetEmptyError() {
  // A function-local static is initialised once, on first use, even when several threads arrive
  // together.
  static const Common::Error empty;
  return empty;
}

Common::Error InitError(const Common::LineTag& site, uint32_t code) {
  if (code == 0) return Common::Error();
  ErrorRecord* record = AllocateErrorRecord(sizeof(ErrorRecord));
  if (record == nullptr) return OutOfMemoryError();
  FillErrorRecordHeader(record, site, code, &kNoTextRecordOperations, sizeof(ErrorRecord));
  return Common::Error::Adopt(record);
}

Common::Error InitErrorWithAnsiMessage(const Common::LineTag& site, uint32_t code,
                                       const char* text) {
  return MakeMessageError(site, code, text, &kAnsiMessageRecordOperations);
}

Common::Error InitErrorWithMessage(const Common::LineTag& site, uint32_t code,
                                   const char16_t* text) {
  return MakeMessageError(site, code, text, &kMessageRecordOperations);
}

Common::Error InitTraceLevelError(const Common::LineTag& site, uint32_t code, const char16_t* text,
                                  uint64_t trace_level) {
  if (code == 0) return Common::Error();
  // Same steps as `MakeMessageError`, but the copied text starts behind the larger struct that
  // also holds the level.
  const size_t copied = CopiedTextBytes(text);
  const size_t size = sizeof(TraceLevelErrorRecord) + copied;
  auto* record = static_cast<TraceLevelErrorRecord*>(AllocateErrorRecord(size));
  if (record == nullptr) return OutOfMemoryError();
  FillErrorRecordHeader(record, site, code, &kTraceLevelRecordOperations, size);
  record->trace_level = trace_level;
  record->text = PlaceText(record, sizeof(TraceLevelErrorRecord), text, copied);
  return Common::Error::Adopt(record);
}

// Adds no reference for the caller; `OutOfMemoryError` goes through `Share` for that reason.
ErrorRecord* GetOutOfMemoryErrorRecord() { return &out_of_memory_record; }

void ReleaseErrorRecords(ErrorRecord* record) { Common::ReleaseRecordChain(record); }

Common::Error& SetErrorCause(Common::Error& error, const Common::Error& cause) {
  ErrorRecord* new_cause = cause.GetRecord();
  // Taken before anything is released, because `cause` may be part of the very chain that is
  // replaced below. Each path then either stores this reference or gives it back.
  Common::AddRecordReference(new_cause);
  ErrorRecord* head = error.GetRecord();
  if (head == nullptr) {
    error = Common::Error::Adopt(new_cause);
    return error;
  }
  // The new cause already has its extra reference here. If `error` is passed as its own cause, or
  // its head lies somewhere in the cause's chain, the count is above 1 and the head is cloned, so
  // no record can end up in its own chain.
  if (std::atomic_ref<int32_t>(head->references).load(std::memory_order_acquire) == 1) {
    // Only our handle holds the head, so no other thread can see this change.
    ErrorRecord* old_cause = head->cause;
    head->cause = new_cause;
    Common::ReleaseRecordChain(old_cause);
    return error;
  }
  // A clone comes with one reference and no cause, so there is no old chain to release. Other
  // holders of the shared head keep seeing its former cause.
  ErrorRecord* clone = head->operations->CloneRecord(head);
  if (clone == nullptr) {
    // `error` stays as it was, so the reference taken above has no owner and must be given back.
    Common::ReleaseRecordChain(new_cause);
    return error;
  }
  clone->cause = new_cause;
  error = Common::Error::Adopt(clone);
  return error;
}

Common::Error& AddPosixError(Common::Error& error, int errno_value) {
  ErrorRecord* record = AllocateErrorRecord(sizeof(ErrorRecord));
  Common::Error posix;
  if (record == nullptr) {
    posix = OutOfMemoryError();
  } else {
    FillErrorRecordHeader(record,
                          TARVO_ERROR_SITE_AT(kSiteConstant, "AddPosixError", kAddPosixErrorLine),
                          kPosixErrorCode, &kPosixRecordOperations, sizeof(ErrorRecord));
    // This kind keeps errno in `size`, so the assignment must follow the header fill, which stores
    // the block size there. The kind's table therefore needs its own clone function.
    record->size = static_cast<uint32_t>(errno_value);
    posix = Common::Error::Adopt(record);
  }
  // If `error` is empty, the POSIX record becomes the error itself instead of a cause.
  return SetErrorCause(error, posix);
}

std::u16string GetCauseText(const Common::Error& error) {
  const ErrorRecord* head = error.GetRecord();
  if (head == nullptr || head->cause == nullptr) return std::u16string();
  const ErrorRecord* last = head->cause;
  // Stops at the first text below the head: for a chain with the texts "A", "B", "C" this gives
  // "B", while `GetRootCauseText` gives "C".
  for (const ErrorRecord* record = head->cause; record != nullptr; record = record->cause) {
    std::u16string text;
    record->operations->GetRecordText(text, record);
    if (!text.empty()) return text;
    last = record;
  }
  return CodeText(*last);
}

std::u16string GetRootCauseText(const Common::Error& error) {
  std::u16string deepest;
  const ErrorRecord* last = nullptr;
  for (const ErrorRecord* record = error.GetRecord(); record != nullptr; record = record->cause) {
    std::u16string text;
    record->operations->GetRecordText(text, record);
    // No early exit: each later text replaces the earlier one, and records without text leave it
    // alone.
    if (!text.empty()) deepest = std::move(text);
    last = record;
  }
  return deepest.empty() && last != nullptr ? CodeText(*last) : deepest;
}

Common::Error AppendToErrorText(const Common::Error& error, std::u16string_view detail) {
  const ErrorRecord* head = error.GetRecord();
  // A head with code 0 is returned unchanged, since the builder below would turn it into an empty
  // error and drop its chain.
  if (head == nullptr || head->code == 0) return error;
  std::u16string text;
  head->operations->GetRecordText(text, head);
  text += detail;
  const Common::LineTag site{head->site_id, head->file, head->function, head->line};
  // The result is always of the UTF-16 message kind, whatever kind the head was, hence the loss of
  // its parameters.
  Common::Error appended = InitErrorWithMessage(site, head->code, text.c_str());
  if (head->cause != nullptr) SetErrorCause(appended, Common::Error::Share(head->cause));
  return appended;
}

// Clones the records of `first`, because the last one must get a new cause and the originals may
// have other holders. The chain of `second` is shared, not copied.
Common::Error MergeErrors(const Common::Error& first, const Common::Error& second) {
  ErrorRecord* tail = second.GetRecord();
  Common::AddRecordReference(tail);
  ErrorRecord* head = nullptr;
  // Points at the slot for the next record: `head` at first, then the `cause` of the newest clone.
  // If nothing is cloned, the chain of `second` lands in `head` and is the whole result.
  ErrorRecord** link = &head;
  for (const ErrorRecord* record = first.GetRecord(); record != nullptr && record->code != 0;
       record = record->cause) {
    ErrorRecord* clone = record->operations->CloneRecord(record);
    // Without memory the records cloned so far still make a valid chain in front of `second`.
    if (clone == nullptr) break;
    *link = clone;
    link = &clone->cause;
  }
  *link = tail;
  return Common::Error::Adopt(head);
}

Common::Error MakeExpressionError(const Common::LineTag& site, const char* expression) {
  const char16_t* message = GetMessageText(kMsgExpressionTestFailed);
  const size_t message_bytes = CopiedTextBytes(message);
  const size_t expression_bytes = CopiedTextBytes(expression);
  // The UTF-16 message comes first, directly behind the struct, and the narrow expression after
  // it, where any offset will do. A message kept by address takes 0 bytes, so the expression then
  // follows the struct directly.
  const size_t size = sizeof(ExpressionErrorRecord) + message_bytes + expression_bytes;
  auto* record = static_cast<ExpressionErrorRecord*>(AllocateErrorRecord(size));
  if (record == nullptr) return OutOfMemoryError();
  FillErrorRecordHeader(record, site, kExpressionErrorCode, &kExpressionRecordOperations, size);
  record->text = PlaceText(record, sizeof(ExpressionErrorRecord), message, message_bytes);
  record->expression = PlaceText(record, sizeof(ExpressionErrorRecord) + message_bytes, expression,
                                 expression_bytes);
  return Common::Error::Adopt(record);
}

void ThrowExpressionError(const Common::LineTag& site, const char* expression) {
  throw MakeExpressionError(site, expression);
}

void CheckNotNull(const void* pointer, const Common::LineTag& site) {
  if (pointer == nullptr) {
    throw InitErrorWithMessage(site, kInvalidObjectErrorCode, GetMessageText(kMsgObjectIsInvalid));
  }
}

// For objects that carry a flag instead of being reached through a pointer; any nonzero value
// passes.
void CheckNotNull(uint32_t live_flag, const Common::LineTag& site) {
  if (live_flag == 0) {
    throw InitErrorWithMessage(site, kInvalidObjectErrorCode, GetMessageText(kMsgObjectIsInvalid));
  }
}

Common::Error ErrorFromCurrentException(const Common::Error& context) {
  try {
    // Rethrows the exception being handled so that its type can select a handler. Outside a
    // handler this would call std::terminate.
    throw;
  } catch (const Common::Error& error) {
    // The context's records come first, so a reader of the chain sees what was being done before
    // what went wrong.
    return MergeErrors(context, error);
  } catch (const std::bad_alloc&) {
    return MergeErrors(context, OutOfMemoryError());
  }
}
