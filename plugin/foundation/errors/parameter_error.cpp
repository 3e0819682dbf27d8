/*
 * Builds an error record in one allocation that holds the message, a slot table and copies of the
 * parameter texts. A first pass over the parameters adds up the bytes, the block is allocated, and
 * a second pass copies the texts into it. Both passes must skip the same parameters, or the copies
 * would not fit the measured size. Readers reach the texts through the operations table, which
 * looks up a slot by name and width.
 */
#include "plugin/foundation/errors/parameter_error.h"

#include <cstring>
#include <string>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_record_kinds.h"
#include "plugin/foundation/errors/message_catalog.h"

namespace {

// Layout: the message record, the parameter table, then the copied texts at even offsets: the
// name list ("a,b,$module"), each parameter's name and value, and the message when not in the
// catalog. All offsets count from the record's start.
struct ParameterSlot {
  // Offsets stay right when the whole block is copied to another address, where pointers would
  // still lead into the old block.
  uint32_t name;   // offset of the NUL-terminated name
  uint32_t value;  // offset of the value
  uint32_t wide;   // 1 for a UTF-16 value
};

struct ParameterErrorRecord : MessageErrorRecord {
  uint32_t count;
  uint32_t names;  // offset of the name list
  ParameterSlot slots[kMaxErrorParameters];
};

const ParameterErrorRecord* AsParameterRecord(const ErrorRecord* record) {
  return static_cast<const ParameterErrorRecord*>(record);
}

const void* At(const ErrorRecord* record, uint32_t offset) {
  return reinterpret_cast<const char*>(record) + offset;
}

const ParameterSlot* FindSlot(const ErrorRecord* record, const char* name, bool wide) {
  const ParameterErrorRecord* parameters = AsParameterRecord(record);
  for (uint32_t i = 0; i < parameters->count; ++i) {
    const ParameterSlot& slot = parameters->slots[i];
    // Name and width must both match, so one name may have a narrow and a wide entry; among equal
    // entries the first wins.
    if ((slot.wide != 0) == wide &&
        std::strcmp(static_cast<const char*>(At(record, slot.name)), name) == 0) {
      return &slot;
    }
  }
  return nullptr;
}

const char* GetNarrowParameter(const ErrorRecord* record, const char* name) {
  const ParameterSlot* slot = FindSlot(record, name, false);
  // A name without a narrow slot goes on to the module lookup, which is how "$module" is answered
  // although it has no slot.
  if (slot == nullptr) return GetModuleParameter(record, name);
  return static_cast<const char*>(At(record, slot->value));
}

const char16_t* GetWideParameter(const ErrorRecord* record, const char* name) {
  const ParameterSlot* slot = FindSlot(record, name, true);
  return slot == nullptr ? nullptr : static_cast<const char16_t*>(At(record, slot->value));
}

const char* GetParameterNames(const ErrorRecord* record) {
  return static_cast<const char*>(At(record, AsParameterRecord(record)->names));
}

const ErrorRecordOperations kParameterRecordOperations = {
    FreeErrorRecord,    CloneErrorRecord, GetErrorRecordText, ErrorRecordNoNumber,
    GetNarrowParameter, GetWideParameter, GetParameterNames};

// Rounds up to an even count, so 5 becomes 6 and 6 stays 6. This keeps the UTF-16 texts aligned to
// two bytes.
size_t EvenBytes(size_t bytes) { return (bytes + 1) & ~size_t{1}; }

size_t ValueBytes(const ErrorParameter& parameter) {
  if (parameter.wide != nullptr) {
    return (std::char_traits<char16_t>::length(parameter.wide) + 1) * sizeof(char16_t);
  }
  return std::strlen(parameter.narrow) + 1;
}

}  // namespace

Common::Error MakeParameterError(const Common::LineTag& site, uint32_t code,
                                 const char16_t* message,
                                 std::initializer_list<ErrorParameter> parameters) {
  if (code == 0) return Common::Error();
  std::string names;
  size_t texts = 0;
  uint32_t count = 0;
  for (const ErrorParameter& parameter : parameters) {
    if ((parameter.narrow == nullptr && parameter.wide == nullptr) ||
        count == kMaxErrorParameters) {
      continue;
    }
    names += parameter.name;
    names += ',';
    texts += EvenBytes(std::strlen(parameter.name) + 1) + EvenBytes(ValueBytes(parameter));
    ++count;
  }
  names += "$module";
  // A catalog text or a null message needs no copy, so it adds nothing to the size.
  const bool message_by_address = message == nullptr || IsInCurrentCatalog(message);
  const size_t message_bytes =
      message_by_address ? 0 : (std::char_traits<char16_t>::length(message) + 1) * 2;
  const size_t size =
      sizeof(ParameterErrorRecord) + EvenBytes(names.size() + 1) + texts + message_bytes;
  auto* record = static_cast<ParameterErrorRecord*>(AllocateErrorRecord(size));
  if (record == nullptr) return Common::Error::Share(GetOutOfMemoryErrorRecord());
  FillErrorRecordHeader(record, site, code, &kParameterRecordOperations, size);
  size_t offset = sizeof(ParameterErrorRecord);
  // Copies to the next free offset and returns where the text begins. The list "path,$module"
  // takes 13 bytes with its NUL, so the next text starts 14 bytes further on.
  auto place = [&](const void* data, size_t bytes) {
    std::memcpy(reinterpret_cast<char*>(record) + offset, data, bytes);
    const auto at = static_cast<uint32_t>(offset);
    offset += EvenBytes(bytes);
    return at;
  };
  record->names = place(names.c_str(), names.size() + 1);
  // The count in the record serves as slot index and as limit here, so it has to be zero when this
  // pass begins.
  for (const ErrorParameter& parameter : parameters) {
    if ((parameter.narrow == nullptr && parameter.wide == nullptr) ||
        record->count == kMaxErrorParameters) {
      continue;
    }
    ParameterSlot& slot = record->slots[record->count++];
    slot.name = place(parameter.name, std::strlen(parameter.name) + 1);
    slot.wide = parameter.wide != nullptr ? 1 : 0;
    slot.value = parameter.wide != nullptr ? place(parameter.wide, ValueBytes(parameter))
                                           : place(parameter.narrow, ValueBytes(parameter));
  }
  // The field holds an address for a catalog or null message, but an offset from the record's
  // start for a copied one.
  record->text =
      message_by_address ? reinterpret_cast<uintptr_t>(message) : place(message, message_bytes);
  return Common::Error::Adopt(record);
}
