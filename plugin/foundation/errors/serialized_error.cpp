/*
 * Flattens a chain of error records into bytes and rebuilds a chain from such bytes. Writing
 * follows the cause links and asks each record's operations table for its text and parameters, so
 * it does not depend on the kind of record. Reading takes two steps per record: the bytes are
 * split into an entry that points into the input, then the entry is copied into one allocated
 * block that uses offsets. The input must stay alive during the parse but may go afterwards.
 */
#include "plugin/foundation/errors/serialized_error.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_record_kinds.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/system/dynamic_buffer.h"
#include "plugin/foundation/system/little_endian.h"

namespace {

constexpr uint64_t kSiteConstant = 0x2D1C8DD2F4CEBA9E;
// A fixed number, so moving the code does not change the site identifier. The tests expect the sum
// of both constants: ...BA9E + 23 gives ...BAB5.
constexpr int32_t kDeserializeErrorLine = 23;
constexpr unsigned char kFormVersion = 0x01;
constexpr size_t kRecordPrefixBytes = 12;  // code and site identifier
constexpr char kTagAnsi = 'A';
constexpr char kTagWide = 'W';
constexpr char kTagNumber = 'N';

void AppendNumber(DynamicBuffer& out, uint64_t value, size_t bytes) {
  unsigned char little_endian[8];
  PutLittleEndian(little_endian, value, bytes);
  out.Append(little_endian, bytes);
}

void AppendText(DynamicBuffer& out, std::string_view text) {
  out.Append(text.data(), text.size());
  out.Append(nullptr, 1);
}

void AppendParameter(DynamicBuffer& out, std::string_view name, char tag) {
  AppendText(out, name);
  out.Append(&tag, 1);
}

// One parameter entry as found in the bytes.
struct Parameter {
  std::string_view name;
  char tag;
  const unsigned char* value;  // behind the tag
  size_t value_length;         // without the terminator for texts
};

// Name and tag must both match. A "$line" tagged 'A' is an ordinary parameter and stays visible in
// the parsed record's names.
bool IsReserved(const Parameter& p) {
  return (p.name == "$file" && p.tag == kTagAnsi) || (p.name == "$func" && p.tag == kTagAnsi) ||
         (p.name == "$line" && p.tag == kTagNumber);
}

// Reads one record entry starting at `at`; false when the entry is malformed. On success `next`
// is the position behind its end mark.
struct RecordEntry {
  uint32_t code;
  uint64_t site_id;
  std::u16string message;
  std::vector<Parameter> parameters;
  size_t next;
};

// The caller must ensure that 12 bytes are present at `at`; what follows them is checked here.
// `entry` must be fresh, since parameters are appended to it.
bool ReadRecordEntry(const unsigned char* bytes, size_t length, size_t at, RecordEntry& entry) {
  entry.code = static_cast<uint32_t>(GetLittleEndian(bytes + at, 4));
  entry.site_id = GetLittleEndian(bytes + at + 4, 8);
  at += kRecordPrefixBytes;
  // With exactly 12 bytes left, the search covers zero bytes and finds nothing, so the entry is
  // rejected.
  const auto* message_end =
      static_cast<const unsigned char*>(std::memchr(bytes + at, 0, length - at));
  if (message_end == nullptr) return false;
  const size_t message_length = static_cast<size_t>(message_end - (bytes + at));
  // `kUpToTerminator` has a special meaning where a length is expected, so a real length must stay
  // below it.
  if (message_length >= kUpToTerminator ||
      !Utf8ToUtf16(entry.message, reinterpret_cast<const char*>(bytes + at),
                   static_cast<uint32_t>(message_length))) {
    return false;
  }
  at += message_length + 1;
  while (true) {
    if (at >= length) return false;  // out of bytes before the end mark
    if (bytes[at] == 0) break;
    const auto* name_end =
        static_cast<const unsigned char*>(std::memchr(bytes + at, 0, length - at));
    if (name_end == nullptr) return false;
    const size_t name_nul = static_cast<size_t>(name_end - bytes);
    // The count includes the name's NUL, so 2 stands for that NUL and the tag. Passing this check
    // also means `value_at <= length`, which keeps the subtraction for numbers from wrapping.
    if (length - name_nul < 2) return false;
    Parameter parameter{{reinterpret_cast<const char*>(bytes + at), name_nul - at},
                        static_cast<char>(bytes[name_nul + 1]),
                        bytes + name_nul + 2,
                        0};
    const size_t value_at = name_nul + 2;
    if (parameter.tag == kTagAnsi || parameter.tag == kTagWide) {
      const auto* value_end = static_cast<const unsigned char*>(
          value_at < length ? std::memchr(bytes + value_at, 0, length - value_at) : nullptr);
      if (value_end == nullptr) return false;
      parameter.value_length = static_cast<size_t>(value_end - (bytes + value_at));
      at = value_at + parameter.value_length + 1;
    } else if (parameter.tag == kTagNumber) {
      if (length - value_at < 8 || value_at > length) return false;
      parameter.value_length = 8;
      at = value_at + 8;
    } else {
      return false;
    }
    entry.parameters.push_back(parameter);
  }
  entry.next = at + 1;
  return true;
}

// Builds the parsed record of an entry; null when a UTF-16 value is not well-formed UTF-8.
ErrorRecord* BuildParsedRecord(const RecordEntry& entry) {
  // The first pass counts and names the visible parameters, because the offset table must have its
  // final size before the text is placed behind it. Parameters "path" and "n" give "path,n" and a
  // table of 8 bytes.
  std::string names;
  size_t count = 0;
  for (const Parameter& p : entry.parameters) {
    if (IsReserved(p)) continue;
    if (count++ != 0) names.push_back(',');
    names.append(p.name);
  }
  DynamicBuffer record;
  // Block order: header, value offsets, UTF-16 message, names, tagged values. Offsets count from
  // the start of the block, so they remain right after the copy below.
  record.Append(nullptr, kParsedValueOffsetsAt + 4 * count);
  const size_t text_at = record.Size();
  record.Append(entry.message.c_str(), (entry.message.size() + 1) * sizeof(char16_t));
  const auto names_at = static_cast<uint32_t>(record.Size());
  record.WriteAt(kParsedNamesOffsetAt, &names_at, sizeof(names_at));
  AppendText(record, names);

  const char* file = nullptr;
  const char* function = nullptr;
  int32_t line = 0;
  size_t index = 0;
  for (const Parameter& p : entry.parameters) {
    const std::string value_text(reinterpret_cast<const char*>(p.value),
                                 p.tag == kTagNumber ? 0 : p.value_length);
    if (IsReserved(p)) {
      // The record keeps a plain pointer to the site text, so the text must outlive both this
      // function and the input.
      if (p.name == "$file") file = InternSiteText(value_text.c_str());
      if (p.name == "$func") function = InternSiteText(value_text.c_str());
      // The writer zero-extends the 32-bit line, so the cast restores it: 0xFFFFFFFF becomes -1
      // again.
      if (p.name == "$line") line = static_cast<int32_t>(GetLittleEndian(p.value, 8));
      continue;
    }
    // The tag goes to an even offset and one filler byte follows it. At size 101, padding gives
    // 102, the tag sits at 102 and the text starts at 104.
    if (p.tag == kTagWide && record.Size() % 2 != 0) record.Append(nullptr, 1);
    const auto value_at = static_cast<uint32_t>(record.Size());
    // `index` passes over reserved parameters just as the names list does, so each slot belongs to
    // the name at the same position.
    record.WriteAt(kParsedValueOffsetsAt + 4 * index++, &value_at, sizeof(value_at));
    record.Append(&p.tag, 1);
    if (p.tag == kTagNumber) {
      record.Append(p.value, 8);
    } else if (p.tag == kTagAnsi) {
      AppendText(record, value_text);
    } else {
      std::u16string wide;
      if (!Utf8ToUtf16(wide, value_text.c_str(), static_cast<uint32_t>(value_text.size()))) {
        return nullptr;
      }
      record.Append(nullptr, 1);  // keeps the UTF-16 text at an even offset
      record.Append(wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    }
  }

  // Copy into a block of the record allocator so that the kind's free and clone apply.
  ErrorRecord* result = AllocateErrorRecord(record.Size());
  if (result == nullptr) return nullptr;
  // The copy overwrites the header too, so the fields have to be set after it.
  std::memcpy(static_cast<void*>(result), record.Data(), record.Size());
  result->references = 1;
  result->code = entry.code;
  result->cause = nullptr;
  result->operations = &kParsedRecordOperations;
  result->site_id = entry.site_id;
  result->file = file;
  result->function = function;
  result->line = line;
  result->size = static_cast<uint32_t>(record.Size());
  static_cast<MessageErrorRecord*>(result)->text = text_at;
  return result;
}

}  // namespace

// `text` must not be null. Set nodes do not move and nothing is erased, so the returned pointer
// stays valid as other texts are added. Equal texts give the same pointer.
const char* InternSiteText(const char* text) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> texts;
  std::lock_guard lock(mutex);
  return texts.emplace(text).first->c_str();
}

std::unique_ptr<unsigned char[]> SerializeError(const Common::Error& error, size_t& size) {
  DynamicBuffer out;
  out.Append(&kFormVersion, 1);
  std::u16string text;
  std::string utf8;
  for (const ErrorRecord* record = error.GetRecord(); record != nullptr; record = record->cause) {
    const ErrorRecordOperations& ops = *record->operations;
    AppendNumber(out, record->code, 4);
    AppendNumber(out, record->site_id, 8);
    ops.GetRecordText(text, record);
    Utf16ToUtf8(utf8, text.c_str(), kUpToTerminator);
    AppendText(out, utf8);

    const std::string names = ops.GetParameterNames(record);
    size_t at = 0;
    // "code,$module" has 12 characters: the first pass takes 0 to 4, the second 5 to 12, and `at`
    // = 13 ends the loop. An empty list gives one empty piece, which is skipped.
    while (at <= names.size()) {
      size_t comma = names.find(',', at);
      if (comma == std::string::npos) comma = names.size();
      const std::string name = names.substr(at, comma - at);
      at = comma + 1;
      // An empty name would begin with a zero byte, which the reader takes for the end mark.
      if (name.empty()) continue;
      // The text getters return null when the type differs, but a number has no such signal, so it
      // is the last choice.
      if (const char* narrow = ops.GetAnsiParameter(record, name.c_str()); narrow != nullptr) {
        AppendParameter(out, name, kTagAnsi);
        AppendText(out, narrow);
      } else if (const char16_t* wide = ops.GetWideParameter(record, name.c_str());
                 wide != nullptr) {
        AppendParameter(out, name, kTagWide);
        Utf16ToUtf8(utf8, wide, kUpToTerminator);
        AppendText(out, utf8);
      } else {
        AppendParameter(out, name, kTagNumber);
        AppendNumber(out, ops.GetNumberParameter(record, name.c_str()), 8);
      }
    }
    if (record->file != nullptr) {
      AppendParameter(out, "$file", kTagAnsi);
      AppendText(out, record->file);
    }
    if (record->function != nullptr) {
      AppendParameter(out, "$func", kTagAnsi);
      AppendText(out, record->function);
    }
    if (record->line != 0) {
      AppendParameter(out, "$line", kTagNumber);
      AppendNumber(out, static_cast<uint32_t>(record->line), 8);
    }
    out.Append(nullptr, 1);
  }
  size = out.Size();
  return out.Release();
}

Common::Error ParseSerializedError(const unsigned char* bytes, size_t length) {
  // The length is tested first, so no byte of a shorter input is read. The least is 13: the
  // version byte and a 12-byte prefix.
  if (length <= kRecordPrefixBytes || bytes[0] != kFormVersion ||
      GetLittleEndian(bytes + 1, 4) == 0) {
    return Common::Error();
  }
  ErrorRecord* head = nullptr;
  ErrorRecord** link = &head;
  size_t at = 1;
  // A record needs its code and site identifier; a zero code ends the chain quietly.
  while (length - at > 11 && GetLittleEndian(bytes + at, 4) != 0) {
    RecordEntry entry;
    if (!ReadRecordEntry(bytes, length, at, entry)) break;
    ErrorRecord* record = BuildParsedRecord(entry);
    if (record == nullptr) break;
    *link = record;
    // The next record goes into this record's `cause`. If reading stops here, that field is still
    // null and ends the chain.
    link = &record->cause;
    at = entry.next;
    if (at >= length) break;
  }
  return Common::Error::Adopt(head);
}

Common::Error DeserializeError(const unsigned char* bytes, size_t length) {
  // Tested apart, since the parser returns the empty error both for this valid form and for
  // unreadable bytes.
  if (length == 1 && bytes[0] == kFormVersion) return Common::Error();
  Common::Error error = ParseSerializedError(bytes, length);
  if (error.GetRecord() != nullptr) return error;
  // A copy, so the text is stored in the record rather than referenced.
  const std::u16string message = GetMessageText(kMsgFailedToDeserializeError);
  return InitErrorWithMessage(TARVO_ERROR_SITE_IN(kSiteConstant, "deserialize_error",
                                                  "DeserializeError", kDeserializeErrorLine),
                              kDeserializeErrorCode, message.c_str());
}
