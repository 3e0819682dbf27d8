/*
 * Presents the rows of a running SQLite statement as a QueryResult that moves forward only.
 * Creating the result already takes the first step, so it stands on the first row or at the end;
 * MoveNext takes each further one. Step records whether a row is there and how many columns it
 * has, and the value getters check both through Column before they touch SQLite. Failures are
 * thrown as Common::Error.
 */
#include <sqlite3.h>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/sqlite/error_transfer.h"
#include "plugin/sqlite/internal/sqlite_statement.h"
#include "plugin/sqlite/sqlite_errors.h"

namespace Data::Sqlite {
namespace {

constexpr std::uint64_t kSiteConstant = 0x19F4C3A0E75B28D6;
// A macro rather than a function, so that __LINE__ is the line of the use.
#define TARVO_RESULT_SITE(function) TARVO_ERROR_SITE_AT(kSiteConstant, function, __LINE__)

class SqliteQueryResult final : public QueryResult {
 public:
  explicit SqliteQueryResult(std::shared_ptr<SqliteStatement> statement)
      : statement_(std::move(statement)) {
    Step();
  }

  bool IsValid() override { return !at_end_; }
  // The check must come before the step: SQLite resets a finished statement when it is stepped
  // again, so moving past the end would run the query from the start.
  void MoveNext() override {
    EnsureIsValid();
    Step();
  }
  // SQLite converts instead of failing: NULL reads as 0, and a value beyond 32 bits loses its
  // upper part, so 4294967297 reads as 1. GetInt64 keeps the whole value.
  std::int32_t GetInt32(std::int32_t index) override {
    return sqlite3_column_int(Column(index), index);
  }
  std::int64_t GetInt64(std::int32_t index) override {
    return sqlite3_column_int64(Column(index), index);
  }
  bool GetBool(std::int32_t index) override {
    return sqlite3_column_int(Column(index), index) != 0;
  }
  // Numbers are converted to text, so the error is raised for NULL, not for an integer column. The
  // text is copied because SQLite's pointer lasts only until the next step or conversion.
  std::u16string GetString(std::int32_t index) override {
    const void* text = sqlite3_column_text16(Column(index), index);
    if (text == nullptr) ThrowNoText(index, TARVO_RESULT_SITE("GetString"));
    return std::u16string(static_cast<const char16_t*>(text));
  }
  std::string GetUtf8String(std::int32_t index) override {
    const unsigned char* text = sqlite3_column_text(Column(index), index);
    if (text == nullptr) ThrowNoText(index, TARVO_RESULT_SITE("GetUtf8String"));
    return std::string(reinterpret_cast<const char*>(text));
  }
  std::vector<std::uint8_t> GetBlob(std::int32_t index) override {
    sqlite3_stmt* statement = Column(index);
    const int bytes = sqlite3_column_bytes(statement, index);
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
    // A NULL and a blob of no bytes both give an empty vector; IsNull tells them apart.
    if (bytes <= 0 || data == nullptr) return {};
    return std::vector<std::uint8_t>(data, data + bytes);
  }
  // Ask for the type before reading the value: once a getter has made SQLite convert it, for
  // example an integer to text, the type SQLite reports is undefined.
  bool IsNull(std::int32_t index) override {
    return sqlite3_column_type(Column(index), index) == SQLITE_NULL;
  }
  // Needs no current row, so the count and the names are also available for an empty result.
  std::int32_t GetFieldCount() override { return sqlite3_column_count(statement_->Get()); }
  std::string GetFieldName(std::int32_t index) override {
    sqlite3_stmt* statement = statement_->Get();
    // Checked against the statement's own count, as columns_ stays 0 when the first step finds no
    // row.
    VerifyIndex(sqlite3_column_count(statement), index);
    const char* name = sqlite3_column_name(statement, index);
    return name == nullptr ? std::string() : std::string(name);
  }
  // Floating point reads as NULL does: nothing stored here is one.
  std::int32_t GetFieldType(std::int32_t index) override {
    switch (sqlite3_column_type(Column(index), index)) {
      case SQLITE_INTEGER:
        return kFieldTypeInteger;
      case SQLITE_TEXT:
        return kFieldTypeText;
      case SQLITE_BLOB:
        return kFieldTypeBlob;
      default:
        return kFieldTypeOther;
    }
  }

 private:
  void Step() {
    sqlite3_stmt* statement = statement_->Get();
    const int result = sqlite3_step(statement);
    if (result == SQLITE_ROW || result == SQLITE_OK) {
      at_end_ = false;
      // A step may compile the statement again (after a schema change): counted per row.
      columns_ = sqlite3_column_count(statement);
    } else if (result == SQLITE_DONE) {
      at_end_ = true;
    } else {
      // The connection is fetched from the statement so that the error can be built from it. A
      // failure of the first step, taken in the constructor, also carries MoveNext as its site.
      throw MakeSqliteError(TARVO_RESULT_SITE("MoveNext"), result, sqlite3_db_handle(statement));
    }
  }
  void EnsureIsValid() const {
    if (!at_end_) return;
    throw InitErrorWithMessage(TARVO_RESULT_SITE("EnsureIsValid"), kSqliteEndOfResultErrorCode,
                               GetMessageText(kMsgSqliteEndOfResult));
  }
  static void VerifyIndex(std::int32_t columns, std::int32_t index) {
    // The unsigned comparison covers both ends: with 3 columns, index 2 passes, 3 fails, and -1
    // becomes 4294967295 and fails too. SQLite leaves reading a column out of range undefined.
    if (static_cast<std::uint32_t>(index) < static_cast<std::uint32_t>(columns)) return;
    throw InitErrorWithMessage(TARVO_RESULT_SITE("VerifyIndex"), kSqliteFieldIndexErrorCode,
                               GetMessageText(kMsgSqliteFieldIndexOutOfRange));
  }
  // The live statement standing on a row, with `index` inside it.
  sqlite3_stmt* Column(std::int32_t index) {
    EnsureIsValid();
    // Asked for on each access rather than kept, because closing the connection finalizes its live
    // statements.
    sqlite3_stmt* statement = statement_->Get();
    VerifyIndex(columns_, index);
    return statement;
  }
  // The site comes from the caller, so the error points at the getter that failed and not at this
  // helper.
  [[noreturn]] static void ThrowNoText(std::int32_t index, const Common::LineTag& site) {
    throw InitErrorWithMessage(site, kSqliteColumnNotTextErrorCode,
                               FormatMessageWithNumber(GetMessageText(kMsgSqliteColumnNotText),
                                                       static_cast<std::uint32_t>(index))
                                   .c_str());
  }

  // Shared, so the statement object lives at least as long as the result.
  std::shared_ptr<SqliteStatement> statement_;
  bool at_end_ = false;
  std::int32_t columns_ = 0;  // of the row the result stands on
};

}  // namespace

// Runs the statement up to its first row, so parameters must be bound beforehand and errors of
// that first step are thrown from here.
std::unique_ptr<QueryResult> CreateSqliteQueryResult(std::shared_ptr<SqliteStatement> statement) {
  return std::make_unique<SqliteQueryResult>(std::move(statement));
}

}  // namespace Data::Sqlite
