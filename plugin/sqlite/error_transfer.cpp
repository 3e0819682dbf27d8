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
#include "plugin/sqlite/vfs.h"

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
  FillErrorRecordHeader(record, site, kSqliteErrorCode, &kSqliteRecordOperations, size);
  std::memcpy(reinterpret_cast<char*>(record) + sizeof(SqliteErrorRecord), message.c_str(),
              text_bytes);
  record->text = sizeof(SqliteErrorRecord);
  record->result_code = result_code;
  record->extended_code = extended_code;
  return Common::Error::Adopt(record);
}

// True when SQLite's quick check of the database `schema` of `handle` passes.
bool PassesQuickCheck(sqlite3* handle, const char* schema) {
  std::string quoted;
  for (const char* c = schema; *c != '\0'; ++c)
    quoted += *c == '"' ? std::string("\"\"") : std::string(1, *c);
  const std::string sql = "PRAGMA \"" + quoted + "\".quick_check(1)";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return false;
  }
  const bool passed =
      sqlite3_step(statement) == SQLITE_ROW &&
      std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) ?: "", "ok") ==
          0;
  sqlite3_finalize(statement);
  return passed;
}

// The words that name the damaged database `name` (as SQLite names it), read as `reported`: where
// its VFS read it from elsewhere, that is what is damaged.
std::u16string DamagedFileText(const std::u16string& name, const std::u16string& reported) {
  if (reported == name) {
    return FormatWithArgument(GetMessageText(kMsgSqliteDatabaseDamaged), name);
  }
  return FormatWithTwoArguments(GetMessageText(kMsgSqliteStandInDamaged), reported, name);
}

// A record of `text`, naming a damaged database, ahead of `cause`.
Common::Error MakeDamagedFileRecord(const Common::LineTag& site, const std::u16string& text,
                                    const Common::Error& cause) {
  Common::Error named = InitErrorWithMessage(site, kDamagedDatabaseErrorCode, text.c_str());
  if (cause.HasError()) SetErrorCause(named, cause);
  return named;
}

bool IsDamageCode(std::int64_t result_code) {
  const std::int64_t primary = result_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// SQLite's word on damage ("database disk image is malformed", "file is not a database") does
// not say which of the connection's databases is damaged: each is checked, and a record naming
// each that fails goes in front of `cause`, its words also after `first_line`, which a host may
// show alone.
Common::Error NameDamagedDatabases(const Common::LineTag& site, sqlite3* handle,
                                   Common::Error cause, std::u16string& first_line) {
  for (int i = 0;; ++i) {
    const char* schema = sqlite3_db_name(handle, i);
    if (schema == nullptr) break;
    const char* file = sqlite3_db_filename(handle, schema);
    if (file == nullptr || *file == '\0' || PassesQuickCheck(handle, schema)) continue;
    std::u16string name = ConvertFromUtf8(file);
    // A local copy (a save's mirror) is named as the file it copies, the one its caller knows; the
    // copy's path goes beneath.
    std::u16string copied;
    Common::Error below = cause;
    if (sqlite3_file_control(handle, schema, Data::Sqlite::kLocalCopyOfFileControl, &copied) ==
            SQLITE_OK &&
        !copied.empty()) {
      below = MakeDamagedFileRecord(
          site, FormatWithArgument(GetMessageText(kMsgSqliteLocalCopyDamaged), name), cause);
      name = copied;
    }
    // The file says what its VFS read; SQLite's own files do not answer, nor leave a word.
    std::u16string reported;
    if (sqlite3_file_control(handle, schema, Data::Sqlite::kReportedNameFileControl, &reported) !=
            SQLITE_OK ||
        reported.empty()) {
      reported = name;
    }
    const std::u16string text = DamagedFileText(name, reported);
    first_line += u" " + text;
    cause = MakeDamagedFileRecord(site, text, below);
  }
  return cause;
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
  // Read before the quick checks below, which leave codes of their own.
  const std::int64_t extended_code = sqlite3_extended_errcode(handle);
  std::u16string text = FormatWithArgument(GetMessageText(kMsgSqliteLibraryError),
                                           ConvertFromUtf8(message == nullptr ? "" : message));
  // SQLite writes local files only (mirrors, journals): a full disk is the scratch space's, and
  // SQLite's words do not say where that is. The main database may be in memory, with the files
  // attached.
  if ((result_code & 0xFF) == SQLITE_FULL && handle != nullptr) {
    const char* file = nullptr;
    for (int i = 0; sqlite3_db_name(handle, i) != nullptr && (file == nullptr || *file == '\0');
         ++i) {
      file = sqlite3_db_filename(handle, sqlite3_db_name(handle, i));
    }
    if (file != nullptr && *file != '\0') {
      std::string folder = file;
      if (const std::size_t slash = folder.rfind('/'); slash != std::string::npos) {
        folder.erase(slash);
      }
      text += FormatWithArgument(GetMessageText(kMsgScratchFolderFull),
                                 Utf8ToUtf16String(folder.c_str()));
    }
  }
  std::vector<char> buffer(kLastErrorBufferBytes, '\0');
  if (handle != nullptr && vfs == nullptr &&
      sqlite3_file_control(handle, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK) {
    vfs = nullptr;
  }
  if (handle != nullptr && vfs != nullptr && vfs->xGetLastError != nullptr) {
    vfs->xGetLastError(vfs, kLastErrorBufferBytes, buffer.data());
  }
  // An empty buffer: the VFS (SQLite's own, say) kept no error of its own.
  Common::Error cause = buffer[0] == '\0'
                            ? Common::Error()
                            : ReadTransferredError(kLastErrorBufferBytes, buffer.data());
  if (!cause.HasError()) cause = Common::Error();
  if (handle != nullptr && IsDamageCode(result_code)) {
    cause = NameDamagedDatabases(site, handle, std::move(cause), text);
  }
  Common::Error error = MakeSqliteRecord(site, text, result_code, extended_code);
  if (cause.HasError()) SetErrorCause(error, cause);
  return error;
}

Common::Error& NameDamagedFile(Common::Error& error, const std::u16string& file,
                               const std::u16string& reported) {
  const ErrorRecord* record = error.GetRecord();
  if (record == nullptr || record->code != kSqliteErrorCode ||
      !IsDamageCode(static_cast<std::int64_t>(GetSqliteErrorCode(error)))) {
    return error;
  }
  const Common::LineTag site{record->site_id, record->file, record->function, record->line};
  const std::u16string damaged = DamagedFileText(file, reported);
  std::u16string text;
  record->operations->GetRecordText(text, record);
  // Made again, as a record's text is fixed: the codes stay, the file is named in the first line.
  Common::Error named = MakeSqliteRecord(
      site, text + u" " + damaged,
      static_cast<std::int64_t>(record->operations->GetNumberParameter(record, "code")),
      static_cast<std::int64_t>(record->operations->GetNumberParameter(record, "extended_code")));
  SetErrorCause(named, MakeDamagedFileRecord(site, damaged, Common::Error::Share(record->cause)));
  error = std::move(named);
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
