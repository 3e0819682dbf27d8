#include "plugin/sqlite/error_transfer.h"

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_record_kinds.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/serialized_error.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/base64.h"
#include "plugin/foundation/text/message_format.h"

namespace {

// SQLite result codes are signed; they travel sign-extended.
struct SqliteErrorRecord : MessageErrorRecord {
  std::int64_t result_code;
  std::int64_t extended_code;
};

std::uint64_t GetSqliteNumber(const ErrorRecord* record, const char* name) {
  const auto* sqlite = static_cast<const SqliteErrorRecord*>(record);
  if (std::strcmp(name, "code") == 0) return static_cast<std::uint64_t>(sqlite->result_code);
  if (std::strcmp(name, "extended_code") == 0) {
    return static_cast<std::uint64_t>(sqlite->extended_code);
  }
  return 0;
}

const char* SqliteNames(const ErrorRecord*) { return "code,extended_code,$module"; }

const ErrorRecordOperations kSqliteRecordOperations = {
    FreeErrorRecord,    CloneErrorRecord,      GetErrorRecordText, GetSqliteNumber,
    GetModuleParameter, ErrorRecordNoWideText, SqliteNames};

// The transferred text read back: the size SQLite's hook is given.
constexpr std::int32_t kLastErrorBufferBytes = 2048;

Common::Error MakeSqliteRecord(const Common::LineTag& site, const std::u16string& message,
                               std::int64_t result_code, std::int64_t extended_code) {
  const size_t text_bytes = (message.size() + 1) * sizeof(char16_t);
  const size_t size = sizeof(SqliteErrorRecord) + text_bytes;
  auto* record = static_cast<SqliteErrorRecord*>(AllocateErrorRecord(size));
  if (record == nullptr) {
    Common::AddRecordReference(GetOutOfMemoryErrorRecord());
    return Common::Error::Adopt(GetOutOfMemoryErrorRecord());
  }
  record->references = 1;
  record->code = kSqliteErrorCode;
  record->cause = nullptr;
  record->operations = &kSqliteRecordOperations;
  record->site_id = site.id;
  record->file = site.file;
  record->function = site.function;
  record->line = site.line;
  record->size = static_cast<std::uint32_t>(size);
  std::memcpy(reinterpret_cast<char*>(record) + sizeof(SqliteErrorRecord), message.c_str(),
              text_bytes);
  record->text = sizeof(SqliteErrorRecord);
  record->result_code = result_code;
  record->extended_code = extended_code;
  return Common::Error::Adopt(record);
}

}  // namespace

void WriteTransferredError(const Common::Error& error, std::int32_t buffer_size, char* buffer) {
  size_t size = 0;
  const std::unique_ptr<unsigned char[]> bytes = SerializeError(error, size);
  std::string text((size + 2) / 3 * 4, '\0');
  EncodeBase64(text.data(), bytes.get(), bytes.get() + size, kStandardBase64Alphabet, true);
  if (buffer_size > 0) sqlite3_snprintf(buffer_size, buffer, "%s", text.c_str());
  if (buffer_size < 0 || static_cast<size_t>(buffer_size) < text.size()) {
    SafeAssertFailed("bufferSize >= errorAsBase64.size()", "error_transfer", 23);
  }
}

Common::Error ReadTransferredError(std::int32_t buffer_size, const char* buffer) {
  const size_t limit = buffer_size > 0 ? static_cast<size_t>(buffer_size) : 0;
  const size_t length = buffer == nullptr ? 0 : strnlen(buffer, limit);
  std::string bytes;
  if (!DecodeBase64(bytes, buffer, buffer + length)) bytes.clear();
  return DeserializeError(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Common::Error MakeSqliteError(const Common::LineTag& site, std::int32_t result_code,
                              sqlite3* handle, sqlite3_vfs* vfs) {
  const char* message = sqlite3_errmsg(handle);
  Common::Error error =
      MakeSqliteRecord(site,
                       FormatWithArgument(GetMessageText(kMsgSqliteLibraryError),
                                          ConvertFromUtf8(message == nullptr ? "" : message)),
                       result_code, sqlite3_extended_errcode(handle));
  std::vector<char> buffer(kLastErrorBufferBytes, '\0');
  if (handle != nullptr && vfs == nullptr &&
      sqlite3_file_control(handle, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK) {
    vfs = nullptr;
  }
  if (handle != nullptr && vfs != nullptr && vfs->xGetLastError != nullptr) {
    vfs->xGetLastError(vfs, kLastErrorBufferBytes, buffer.data());
  }
  const Common::Error cause = ReadTransferredError(kLastErrorBufferBytes, buffer.data());
  if (cause.HasError()) SetErrorCause(error, cause);
  return error;
}

Common::Error FindSqliteError(const Common::Error& error) {
  for (ErrorRecord* record = error.GetRecord(); record != nullptr; record = record->cause) {
    if (record->code == kSqliteErrorCode) {
      Common::AddRecordReference(record);
      return Common::Error::Adopt(record);
    }
  }
  return Common::Error();
}

std::uint32_t GetSqliteErrorCode(const Common::Error& error) {
  const ErrorRecord* record = error.GetRecord();
  if (record == nullptr) return 0;
  return static_cast<std::uint32_t>(record->operations->GetNumberParameter(record, "code"));
}
