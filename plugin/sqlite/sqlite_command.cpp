#include <sqlite3.h>

#include <cstddef>
#include <string>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/sqlite/error_transfer.h"
#include "plugin/sqlite/internal/sqlite_statement.h"
#include "plugin/sqlite/sqlite_errors.h"

namespace Data::Sqlite {
namespace {

constexpr std::uint64_t kSiteConstant = 0x7E2A94C15B0D368F;
#define TARVO_COMMAND_SITE(function) TARVO_ERROR_SITE_AT(kSiteConstant, function, __LINE__)

sqlite3_stmt* CompileQuery(sqlite3* handle, const std::u16string& sql) {
  sqlite3_stmt* statement = nullptr;
  const void* tail = nullptr;
  const int result = sqlite3_prepare16_v2(
      handle, sql.data(), static_cast<int>(sql.size() * sizeof(char16_t)), &statement, &tail);
  if (result != SQLITE_OK)
    throw MakeSqliteError(TARVO_COMMAND_SITE("CompileQuery"), result, handle);
  if (statement == nullptr) {
    throw InitErrorWithMessage(TARVO_COMMAND_SITE("CompileQuery"), kSqliteEmptyStatementErrorCode,
                               GetMessageText(kMsgSqliteEmptyStatement));
  }
  // Even white space after the first statement is refused: a text holds exactly one.
  if (tail != sql.data() + sql.size()) {
    sqlite3_finalize(statement);
    throw InitErrorWithMessage(
        TARVO_COMMAND_SITE("CompileQuery"), kSqliteCompileErrorCode,
        FormatWithArgument(GetMessageText(kMsgSqliteCompileFailed), sql).c_str());
  }
  return statement;
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// U+FFFE and U+FFFF: SQLite reads either back from UTF-8 as U+FFFD.
bool IsUnreadable(char16_t unit) { return unit >= 0xFFFE; }

// Writes the UTF-8 form of the whole text, zero units included, into `utf8` (its room reused from
// row to row). SQLite's own reading of UTF-16 would take a leading U+FEFF or U+FFFE as a
// byte-order mark (dropping it, or swapping every unit after it) and rewrite a lone surrogate.
// What cannot come back as given (a lone surrogate has no UTF-8 form) is refused.
void ToStoredUtf8(const std::u16string& text, std::string& utf8, const Common::LineTag& site) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      ++i;
    } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i]) || IsUnreadable(text[i])) {
      throw InitErrorWithMessage(site, kUcs2ToUtf8Error, GetMessageText(kMsgUcs2ToUtf8Failed));
    }
  }
  utf8.clear();
  AppendUtf8Whole(utf8, text);
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Whether `BindString`, given the text as UTF-16 from `ConvertFromUtf8`, would store these bytes:
// well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF) without a zero byte, U+FFFE
// or U+FFFF.
bool IsStoredAsGiven(const std::string& text) {
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = at + text.size();
  while (at != end) {
    const unsigned char lead = *at;
    if (lead >= 0x01 && lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // the allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong below U+10000
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;  // zero, a stray continuation, an overlong or invalid lead
    }
    if (static_cast<std::size_t>(end - at) < length || at[1] < low || at[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (!IsContinuation(at[i])) return false;
    }
    if (lead == 0xEF && at[1] == 0xBF && at[2] >= 0xBE) return false;
    at += length;
  }
  return true;
}

class SqliteCommand final : public Command {
 public:
  explicit SqliteCommand(std::shared_ptr<SqliteStatement> statement)
      : statement_(std::move(statement)) {}

  void BindInt32(std::int32_t index, std::int32_t value) override {
    Check(sqlite3_bind_int(statement_->Get(), index, value), TARVO_COMMAND_SITE("BindInt32"));
  }
  void BindInt64(std::int32_t index, std::int64_t value) override {
    Check(sqlite3_bind_int64(statement_->Get(), index, value), TARVO_COMMAND_SITE("BindInt64"));
  }
  void BindBool(std::int32_t index, bool value) override {
    Check(sqlite3_bind_int(statement_->Get(), index, value ? 1 : 0),
          TARVO_COMMAND_SITE("BindInt32"));
  }
  void BindString(std::int32_t index, const std::u16string& value) override {
    ToStoredUtf8(value, utf8_, TARVO_COMMAND_SITE("BindString"));
    Check(sqlite3_bind_text64(statement_->Get(), index, utf8_.data(), utf8_.size(),
                              SQLITE_TRANSIENT, SQLITE_UTF8),
          TARVO_COMMAND_SITE("BindString"));
  }
  void BindUtf8String(std::int32_t index, const std::string& value) override {
    // The rest (zero bytes, ill-formed text) keeps the conversion's own cut and errors.
    if (!IsStoredAsGiven(value)) return BindString(index, ConvertFromUtf8(value));
    Check(sqlite3_bind_text64(statement_->Get(), index, value.data(), value.size(),
                              SQLITE_TRANSIENT, SQLITE_UTF8),
          TARVO_COMMAND_SITE("BindUtf8String"));
  }
  void BindBlob(std::int32_t index, const std::vector<std::uint8_t>& value) override {
    sqlite3_stmt* statement = statement_->Get();
    const int result = value.empty()
                           ? sqlite3_bind_zeroblob(statement, index, 0)
                           : sqlite3_bind_blob(statement, index, value.data(),
                                               static_cast<int>(value.size()), SQLITE_TRANSIENT);
    Check(result, TARVO_COMMAND_SITE("BindBlob"));
  }
  void BindBlobInPlace(std::int32_t index, std::span<const std::uint8_t> value) override {
    sqlite3_stmt* statement = statement_->Get();
    const int result = value.empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                                     : sqlite3_bind_blob64(statement, index, value.data(),
                                                           value.size(), SQLITE_STATIC);
    Check(result, TARVO_COMMAND_SITE("BindBlobInPlace"));
  }
  std::int32_t GetParameterIndex(const std::string& name) override {
    return sqlite3_bind_parameter_index(statement_->Get(), name.c_str());
  }
  std::string GetParameterName(std::int32_t index) override {
    const char* name = sqlite3_bind_parameter_name(statement_->Get(), index);
    return name == nullptr ? std::string() : std::string(name);
  }
  std::int32_t GetParameterCount() override {
    return sqlite3_bind_parameter_count(statement_->Get());
  }
  void Reset(std::int32_t index) override {
    Check(sqlite3_bind_null(statement_->Get(), index), TARVO_COMMAND_SITE("Reset"));
  }
  void ResetBindings() override {
    Check(sqlite3_clear_bindings(statement_->Get()), TARVO_COMMAND_SITE("ResetBindings"));
  }

  void ExecuteNonQuery() override {
    const int result = sqlite3_step(statement_->Get());
    if (result != SQLITE_ROW && result != SQLITE_DONE) {
      Check(result, TARVO_COMMAND_SITE("ExecuteNonQuery"));
    }
    Check(sqlite3_reset(statement_->Get()), TARVO_COMMAND_SITE("Reset"));
  }
  std::unique_ptr<QueryResult> ExecuteQuery() override {
    return CreateSqliteQueryResult(statement_);
  }
  // sqlite3_reset repeats the error of a failed last step, which that step already reported:
  // a kept command must stay usable for its next, unrelated run.
  void ResetAll() override {
    sqlite3_reset(statement_->Get());
    ResetBindings();
  }

 private:
  void Check(int result, const Common::LineTag& site) {
    if (result == SQLITE_OK) return;
    throw MakeSqliteError(site, result, sqlite3_db_handle(statement_->Get()));
  }

  std::shared_ptr<SqliteStatement> statement_;
  std::string utf8_;  // the last text `BindString` converted; SQLite binds its own copy
};

}  // namespace

void SqliteStatement::ThrowFinalized() {
  throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "Get", 189),
                             kInvalidObjectErrorCode, GetMessageText(kMsgObjectIsInvalid));
}

std::unique_ptr<Command> CreateSqliteCommand(sqlite3* handle, const std::u16string& sql,
                                             ConnectionClosingHolder& holder) {
  auto statement = std::make_shared<SqliteStatement>(CompileQuery(handle, sql));
  statement->KeepRegistration(holder.Register(statement));
  return std::make_unique<SqliteCommand>(std::move(statement));
}

}  // namespace Data::Sqlite
