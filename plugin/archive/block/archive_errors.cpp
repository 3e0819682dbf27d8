/*
 * Turns the engine's failures into `Common::Error` values with fixed codes. Failures described by
 * a code and a catalog text go through `MakeCatalogError`. Those that also report numbers go
 * through `MakeParameterError`, which allocates a `ParameterRecord` and installs
 * `kParameterRecordOperations`, so a reader gets the numbers back by name through the record
 * itself. Builders that take a cause finish the new error first and pass it through `WithCause`
 * last.
 */
#include "plugin/archive/block/archive_errors.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_record_kinds.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace ArchiveApi {
namespace {

// The longest list, "CurrentBlockType" to "NextOffset", fills all four slots. `MakeParameterError`
// copies its values without counting them, so a builder with a fifth number needs this raised
// first.
constexpr size_t kMaxParameters = 4;
constexpr std::string_view kModuleParameter = "$module";

// A catalog message with up to four named 64-bit parameters. `names` points at a static list that
// ends in "$module" as every record's does ("UnitOffset,SizeAndType,$module"), so a byte copy of
// the record (a clone) keeps it valid. A text outside the current catalog is copied behind the
// record, as the foundation's message kind does.
struct ParameterRecord : MessageErrorRecord {
  const char* names;
  // Slot i belongs to the i-th name in `names`. Slots beyond the numbers given are not written by
  // `MakeParameterError`, and a lookup stops at "$module" before it could reach them.
  uint64_t values[kMaxParameters];
};

// The list ends in "$module", a text (`GetModuleParameter`), never one of the numbers.
uint64_t GetParameterNumber(const ErrorRecord* record, const char* name) {
  // The downcast holds because this function is reached through `kParameterRecordOperations`,
  // which `MakeParameterError` installs on records it allocated as `ParameterRecord`.
  const auto* self = static_cast<const ParameterRecord*>(record);
  const std::string_view names = self->names;
  size_t index = 0;
  // Walks the comma-separated list with `index` counting names. For "SizeAndType" in
  // "UnitOffset,SizeAndType,$module" the first pass covers 0 to 10, the second 11 to 22 with index
  // 1, so `values[1]` is returned. After a last name `begin` becomes size + 1, which ends the
  // loop.
  for (size_t begin = 0; begin <= names.size(); ++index) {
    size_t end = names.find(',', begin);
    if (end == std::string_view::npos) end = names.size();
    const std::string_view candidate = names.substr(begin, end - begin);
    // Tested before the match, so asking for "$module" as a number gives 0 and `index` never moves
    // on to a slot that has no value.
    if (candidate == kModuleParameter) return 0;
    // Whole names are compared, with case: "Offset" does not match "AbsoluteOffset", nor "offset"
    // match "Offset".
    if (candidate == name) return self->values[index];
    begin = end + 1;
  }
  // Only a list without "$module" gets here. An unknown name gives 0 on either path, the same as a
  // stored zero; `GetParameterNames` tells the two apart.
  return 0;
}

const char* GetParameterNames(const ErrorRecord* record) {
  return static_cast<const ParameterRecord*>(record)->names;
}

// The entries are positional and must follow the field order of `ErrorRecordOperations`. Only the
// number lookup and the name list are specific to this record; the rest are the foundation's
// functions.
const ErrorRecordOperations kParameterRecordOperations = {
    FreeErrorRecord,    CloneErrorRecord,      GetErrorRecordText, GetParameterNumber,
    GetModuleParameter, ErrorRecordNoWideText, GetParameterNames};

Common::Error MakeCatalogError(const Common::LineTag& site, uint32_t code, MessageId message) {
  return InitErrorWithMessage(site, code, GetMessageText(message));
}

// Builds the record and any text copy in one allocation. `names` must outlive every copy of the
// record, so pass a literal, ending in "$module" and naming the numbers in the order of `values`.
Common::Error MakeParameterError(const Common::LineTag& site, uint32_t code, MessageId message,
                                 const char* names, std::initializer_list<uint64_t> values) {
  const char16_t* text = GetMessageText(message);
  // Bytes to copy behind the record: the characters and the terminating zero, two bytes each, so a
  // text of 10 characters takes 22. A text in the current catalog takes none.
  const size_t copied =
      IsInCurrentCatalog(text) ? 0 : (std::char_traits<char16_t>::length(text) + 1) * 2;
  const size_t size = sizeof(ParameterRecord) + copied;
  auto* record = static_cast<ParameterRecord*>(AllocateErrorRecord(size));
  // Without memory the caller gets the shared out-of-memory error instead, so its code is not
  // `code` and the numbers are lost.
  if (record == nullptr) return Common::Error::Share(GetOutOfMemoryErrorRecord());
  // `size` counts the copied text too, so a byte copy of that length takes the text along.
  FillErrorRecordHeader(record, site, code, &kParameterRecordOperations, size);
  if (copied == 0) {
    record->text = reinterpret_cast<uintptr_t>(text);
  } else {
    // The text goes right behind the record, and `text` then holds its offset from the record's
    // start, not an address. An offset stays right in a byte copy of the record, where an address
    // would still point into the first one.
    std::memcpy(reinterpret_cast<char*>(record) + sizeof(ParameterRecord), text, copied);
    record->text = sizeof(ParameterRecord);
  }
  record->names = names;
  size_t index = 0;
  for (uint64_t value : values) record->values[index++] = value;
  return Common::Error::Adopt(record);
}

// The new error stays at the head and the cause is chained behind it, so `GetCode` answers with
// the builder's code.
Common::Error WithCause(Common::Error error, const Common::Error& cause) {
  if (cause.HasError()) SetErrorCause(error, cause);
  return error;
}

}  // namespace

Common::Error MakeStreamCorruptedError(const Common::LineTag& site) {
  return MakeCatalogError(site, kStreamCorruptedError, kMsgArchiveStreamCorrupted);
}

Common::Error MakeInvalidApiUsageError(const Common::LineTag& site) {
  return MakeCatalogError(site, kInvalidApiUsageError, kMsgArchiveInvalidApiUsage);
}

Common::Error MakeInvalidApiUsageErrorForItem(const Common::LineTag& site, uint64_t item_id) {
  return MakeParameterError(site, kInvalidApiUsageError, kMsgArchiveInvalidApiUsage,
                            "ItemId,$module", {item_id});
}

Common::Error MakeUnexpectedEndOfStreamError(const Common::LineTag& site) {
  return MakeCatalogError(site, kUnexpectedEndOfStreamError, kMsgArchiveUnexpectedEnd);
}

Common::Error MakeReadError(const Common::LineTag& site, const Common::Error& cause) {
  return WithCause(MakeCatalogError(site, kReadError, kMsgArchiveReadError), cause);
}

Common::Error MakeWriteError(const Common::LineTag& site, const Common::Error& cause) {
  return WithCause(MakeCatalogError(site, kWriteError, kMsgArchiveWriteError), cause);
}

Common::Error MakeMetadataCorruptedError(const Common::LineTag& site) {
  return MakeCatalogError(site, kMetadataCorruptedError, kMsgArchiveMetadataCorrupted);
}

// "AbsoluteOffset" is the unit's offset alone, not the sum with the offset inside it:
// {0x100000000, 5} is reported as 0x100000000 and 5.
Common::Error MakeMetadataCorruptedErrorAt(const Common::LineTag& site,
                                           const StreamPosition& position) {
  return MakeParameterError(site, kMetadataCorruptedError, kMsgArchiveMetadataCorrupted,
                            "AbsoluteOffset,Offset,$module",
                            {position.unit_offset, position.offset_in_unit});
}

Common::Error MakeMetadataCorruptedErrorForItem(const Common::LineTag& site, uint64_t item_id) {
  return MakeParameterError(site, kMetadataCorruptedError, kMsgArchiveMetadataCorrupted,
                            "ItemId,$module", {item_id});
}

Common::Error MakeDataCorruptedError(const Common::LineTag& site) {
  return MakeCatalogError(site, kDataCorruptedError, kMsgArchiveDataCorrupted);
}

Common::Error MakeDataCorruptedErrorAtBlocks(const Common::LineTag& site, uint8_t current_type,
                                             uint64_t current_offset, uint8_t next_type,
                                             uint64_t next_offset) {
  return MakeParameterError(site, kDataCorruptedError, kMsgArchiveDataCorrupted,
                            "CurrentBlockType,CurrentOffset,NextBlockType,NextOffset,$module",
                            {current_type, current_offset, next_type, next_offset});
}

Common::Error MakeSizeLessThanExpectedError(const Common::LineTag& site) {
  return MakeCatalogError(site, kSizeLessThanExpectedError, kMsgArchiveSizeLessThanExpected);
}

Common::Error MakeDataCorruptedErrorForItem(const Common::LineTag& site, uint64_t item_id,
                                            uint32_t attribute_id, uint64_t data_offset) {
  return MakeParameterError(site, kDataCorruptedError, kMsgArchiveDataCorrupted,
                            "ItemId,AttributeId,DataOffset,$module",
                            {item_id, attribute_id, data_offset});
}

// Uses the same names in the same order as `MakeDataCorruptedErrorForItem`, so one reader can
// handle both; only the code and the text differ.
Common::Error MakeSizeLessThanExpectedErrorForItem(const Common::LineTag& site, uint64_t item_id,
                                                   uint32_t attribute_id, uint64_t data_offset) {
  return MakeParameterError(site, kSizeLessThanExpectedError, kMsgArchiveSizeLessThanExpected,
                            "ItemId,AttributeId,DataOffset,$module",
                            {item_id, attribute_id, data_offset});
}

Common::Error MakeBlockTooBigError(const Common::LineTag& site, uint32_t size) {
  return MakeParameterError(site, kBlockTooBigError, kMsgArchiveBlockTooBig, "size,$module",
                            {size});
}

Common::Error MakeCompressionError(const Common::LineTag& site) {
  return MakeCatalogError(site, kCompressionError, kMsgArchiveCompressionError);
}

Common::Error MakeDecompressionError(const Common::LineTag& site) {
  return MakeCatalogError(site, kDecompressionError, kMsgArchiveDecompressionError);
}

// `size_and_type` is stored as passed, without being split. The parameters sit on the head record,
// so they can be read without walking to the cause.
Common::Error MakeDecompressionErrorAtUnit(const Common::LineTag& site, uint64_t unit_offset,
                                           uint32_t size_and_type, const Common::Error& cause) {
  return WithCause(
      MakeParameterError(site, kDecompressionError, kMsgArchiveDecompressionError,
                         "UnitOffset,SizeAndType,$module", {unit_offset, size_and_type}),
      cause);
}

Common::Error MakeUnsupportedVersionError(const Common::LineTag& site) {
  return MakeCatalogError(site, kUnsupportedVersionError, kMsgArchiveUnsupportedVersion);
}

Common::Error MakeLinkedPositionUnknownError(const Common::LineTag& site, uint64_t item_id) {
  return MakeParameterError(site, kLinkedPositionUnknownError, kMsgArchiveLinkedPositionUnknown,
                            "ItemId,$module", {item_id});
}

Common::Error MakeQuotaExceededError(const Common::LineTag& site) {
  return MakeCatalogError(site, kQuotaExceededError, kMsgArchiveQuotaExceeded);
}

// The text is a literal here and does not come from the message catalog.
Common::Error MakeHashReadWarning(const Common::LineTag& site) {
  return InitErrorWithAnsiMessage(site, kHashReadWarning, "Warning: Hash read error");
}

Common::Error MakeNoSessionError(const Common::LineTag& site) {
  return InitError(site, kNoSessionError);
}

void ThrowIfError(const Common::Error& error) {
  if (error.HasError()) throw error;
}

}  // namespace ArchiveApi
