// A host's own error records: `MakeHostError` gives a `Common::Error` of one record with a code and
// a UTF-16 text, which the plug-in reads, keeps and releases like its own (its `GetText`, its
// clone, its chains). Header-only, so that it works with any library that provides the
// `Common::Error` of error.h: the record kind's operations live in the host's program.
//
// A host archive puts such an error into the slot of the file it returns, or throws it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/hostcommon/error.h"

namespace Common {
namespace host_error_detail {

// The text follows the header, NUL-terminated, at an even offset: a clone copies `size` bytes and
// so takes it along.
inline void FreeRecord(ErrorRecord* record) { delete[] reinterpret_cast<unsigned char*>(record); }

inline ErrorRecord* CloneRecord(const ErrorRecord* record) {
  auto* bytes = new (std::nothrow) unsigned char[record->size];
  if (bytes == nullptr) return nullptr;
  std::memcpy(bytes, record, record->size);
  auto* copy = reinterpret_cast<ErrorRecord*>(bytes);
  copy->references = 1;
  copy->cause = nullptr;
  return copy;
}

inline void GetRecordText(std::u16string& out, const ErrorRecord* record) {
  const auto* message = static_cast<const MessageErrorRecord*>(record);
  out.clear();
  if (message->text == 0) return;
  const auto* text = reinterpret_cast<const unsigned char*>(record) + message->text;
  for (;; text += sizeof(char16_t)) {
    char16_t unit;
    std::memcpy(&unit, text, sizeof unit);
    if (unit == 0) return;
    out.push_back(unit);
  }
}

inline std::uint64_t NoNumber(const ErrorRecord*, const char*) { return 0; }
inline const char* NoAnsiText(const ErrorRecord*, const char*) { return nullptr; }
inline const char16_t* NoWideText(const ErrorRecord*, const char*) { return nullptr; }
inline const char* NoNames(const ErrorRecord*) { return ""; }

inline constexpr ErrorRecordOperations kOperations = {
    FreeRecord, CloneRecord, GetRecordText, NoNumber, NoAnsiText, NoWideText, NoNames};

}  // namespace host_error_detail

// `code` is the facility in the high 16 bits and the number in the low 16, never 0; the plug-in
// reacts to the file layer's codes (facility 4) its documentation names. `site` names where the
// host raised it (zero and nulls when it has none to give). Throws std::bad_alloc when out of
// memory.
inline Error MakeHostError(std::uint32_t code, std::u16string_view text, const LineTag& site = {}) {
  constexpr std::size_t header = (sizeof(MessageErrorRecord) + 1) & ~std::size_t{1};
  const std::size_t size = header + (text.size() + 1) * sizeof(char16_t);
  auto* bytes = new unsigned char[size]();
  std::memcpy(bytes + header, text.data(), text.size() * sizeof(char16_t));
  auto* record = new (bytes) MessageErrorRecord();
  record->references = 1;
  record->code = code;
  record->cause = nullptr;
  record->operations = &host_error_detail::kOperations;
  record->site_id = site.id;
  record->file = site.file;
  record->function = site.function;
  record->line = site.line;
  record->size = static_cast<std::uint32_t>(size);
  record->text = header;
  return Error::Adopt(record);
}

}  // namespace Common
