/*
 * Checks commands and their results end to end on an in-memory SQLite database: which texts
 * compile, what a bound value looks like once stored, and which error each misuse raises. Most
 * tests create a table, bind through a command, run it, and read the row back through a result.
 * Command and result share one statement, so a command that is run again is first put back with
 * `ResetAll`. Stored text is read as a blob where its exact bytes matter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/sqlite/command.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/error_transfer.h"
#include "plugin/sqlite/sqlite_errors.h"
#include "plugin/sqlite/testing/default_vfs.h"

namespace {

using error_testing::ExpectThrown;
using sqlite_testing::MakeDefaultVfs;

// GoogleTest builds a new fixture for each test, so each starts with an empty database and row ids
// from 1.
class CommandTest : public ::testing::Test {
 protected:
  void Execute(const std::u16string& sql) { Data::ExecuteSqlNonQuery(connection_, sql); }

  // Declared before `connection_`, whose initializer calls it; members are destroyed in reverse
  // order, so the connection's share goes before the database.
  std::unique_ptr<Data::Database> database_ =
      Data::OpenSqliteDatabaseForWriting(u":memory:", MakeDefaultVfs());
  std::shared_ptr<Data::Connection> connection_ = database_->GetConnection();
};

// The end of the compiled statement must be the end of the text. For `SELECT 1;` both lie after
// the semicolon; with a space behind it they differ by one unit, and the text is refused. Blank
// and comment-only texts yield no statement, which is tested before the tail and so has its own
// code.
TEST_F(CommandTest, ATextMustHoldExactlyOneStatement) {
  const struct {
    std::u16string sql;
    std::uint32_t code;  // 0: compiles
  } cases[] = {
      {u"SELECT 1", 0},
      {u"SELECT 1;", 0},
      {u"SELECT 1; ", kSqliteCompileErrorCode},
      {u"SELECT 1; SELECT 2", kSqliteCompileErrorCode},
      {u"", kSqliteEmptyStatementErrorCode},
      {u"   ", kSqliteEmptyStatementErrorCode},
      {u"-- only a comment", kSqliteEmptyStatementErrorCode},
      {u"SELEKT 1", kSqliteErrorCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql.begin(), c.sql.end()));
    // `Thrown` hands back an error with code 0 when nothing was thrown, so one comparison serves
    // both outcomes.
    const Common::Error error = error_testing::Thrown([&] { connection_->CreateCommand(c.sql); });
    EXPECT_EQ(error.GetCode(), c.code);
    if (c.code != 0) {
      EXPECT_STREQ(error.GetRecord()->function, "CompileQuery");
    }
  }
  std::u16string text;
  const Common::Error error = ExpectThrown([&] { connection_->CreateCommand(u"SELECT 1; "); });
  // The message quotes the text whole, trailing space included, as that space is the reason for
  // the refusal.
  error.GetRecord()->operations->GetRecordText(text, error.GetRecord());
  EXPECT_EQ(text, u"Failed to compile SQL statement 'SELECT 1; '.");
}

// Bound without a copy, a blob is stored as one bound by copy: bytes, zeros and emptiness alike.
TEST_F(CommandTest, BlobBoundInPlaceIsStoredAsACopiedOne) {
  Execute(u"CREATE TABLE t (k, b)");
  auto insert = connection_->CreateCommand(u"INSERT INTO t VALUES (?, ?)");
  // The empty blob takes the zeroblob branch, where a null pointer would have bound NULL. 70000
  // bytes exceed SQLite's largest page (65536), so that blob cannot fit on one page.
  const std::vector<std::vector<std::uint8_t>> blobs = {
      {}, {0}, {'a', 0, 'b'}, std::vector<std::uint8_t>(70000, 0xa5)};
  for (std::size_t k = 0; k < blobs.size(); ++k) {
    insert->BindInt64(1, static_cast<std::int64_t>(k));
    // SQLite keeps only the pointer here, so `blobs` must stay alive and unchanged until the
    // parameter is bound anew.
    insert->BindBlobInPlace(2, blobs[k]);
    insert->ExecuteNonQuery();
  }
  // `blobs` is destroyed before `insert`, being declared after it; binding NULL drops the last
  // pointer into it first.
  insert->Reset(2);
  auto query = connection_->CreateCommand(u"SELECT b FROM t ORDER BY k");
  auto row = query->ExecuteQuery();
  for (const std::vector<std::uint8_t>& blob : blobs) {
    SCOPED_TRACE(blob.size());
    ASSERT_TRUE(row->IsValid());
    EXPECT_EQ(row->GetFieldType(0), Data::kFieldTypeBlob);
    EXPECT_EQ(row->GetBlob(0), blob);
    row->MoveNext();
  }
  EXPECT_FALSE(row->IsValid());
}

TEST_F(CommandTest, BindsAndGettersAcrossColumnTypes) {
  // Columns without a declared type convert nothing, so each value keeps the type it was bound
  // with.
  Execute(u"CREATE TABLE t (i, s, b, n, f)");
  auto insert = connection_->CreateCommand(u"INSERT INTO t VALUES (?, ?, ?, ?, 1.5)");
  EXPECT_EQ(insert->GetParameterCount(), 4);
  // 2^40 does not fit 32 bits: a bind or getter that cut it to an `int` would give 0.
  insert->BindInt64(1, int64_t{1} << 40);
  insert->BindString(2, u"t\u00e9xt");
  insert->BindBlob(3, {});
  insert->BindBool(4, true);
  insert->Reset(4);  // NULL again
  insert->ExecuteNonQuery();
  EXPECT_EQ(connection_->GetLastInsertedId(), 1);

  // The literal '42' is a text, there to show that an integer getter converts it.
  auto query = connection_->CreateCommand(u"SELECT i, s, b, n, f, '42' FROM t");
  auto row = query->ExecuteQuery();
  ASSERT_TRUE(row->IsValid());
  EXPECT_EQ(row->GetInt64(0), int64_t{1} << 40);
  EXPECT_EQ(row->GetString(0), u"1099511627776");
  EXPECT_EQ(row->GetString(1), u"t\u00e9xt");
  EXPECT_EQ(row->GetUtf8String(1), "t\xc3\xa9xt");
  EXPECT_EQ(row->GetBlob(1), (std::vector<std::uint8_t>{'t', 0xc3, 0xa9, 'x', 't'}));
  EXPECT_EQ(row->GetFieldType(2), Data::kFieldTypeBlob) << "an empty blob is a blob, not NULL";
  EXPECT_FALSE(row->IsNull(2));
  EXPECT_TRUE(row->GetBlob(2).empty());
  EXPECT_TRUE(row->IsNull(3));
  // NULL is no error for the numeric getters, which read it as 0 and false; only the text getter
  // below refuses it.
  EXPECT_EQ(row->GetInt32(3), 0);
  EXPECT_FALSE(row->GetBool(3));
  EXPECT_EQ(row->GetFieldType(3), Data::kFieldTypeOther);
  EXPECT_EQ(row->GetFieldType(4), Data::kFieldTypeOther);
  EXPECT_FALSE(row->IsNull(4));
  EXPECT_EQ(row->GetInt64(5), 42);
  // Column 0 was read as text and column 1 as a blob above; both must still report the type that
  // was stored.
  EXPECT_EQ(row->GetFieldType(0), Data::kFieldTypeInteger);
  EXPECT_EQ(row->GetFieldType(1), Data::kFieldTypeText);
  EXPECT_EQ(row->GetFieldName(1), "s");

  const Common::Error null_text = ExpectThrown([&] { row->GetString(3); });
  EXPECT_EQ(null_text.GetCode(), kSqliteColumnNotTextErrorCode);
  std::u16string text;
  null_text.GetRecord()->operations->GetRecordText(text, null_text.GetRecord());
  EXPECT_EQ(text, u"Failed to convert the value of column '3' to a string.");
  // The query has six columns, so 0 to 5 are valid, and 6 and -1 lie just outside.
  for (std::int32_t index : {6, -1}) {
    EXPECT_EQ(ExpectThrown([&] { row->GetInt32(index); }).GetCode(), kSqliteFieldIndexErrorCode);
  }
}

// The UTF-8 bind must store what the bind of the converted UTF-16 text stores, bytes and errors.
TEST_F(CommandTest, AUtf8BindStoresWhatItsUtf16ConversionStores) {
  using namespace std::string_literals;
  // The `s` suffix keeps the zero bytes inside the texts; a plain literal would end at the first.
  // The fourth case holds the edges of the accepted ranges: U+0800, U+D7FF, U+E000, U+FFFD and
  // U+10FFFF. The refused ones are stray, overlong, too large or cut short.
  const struct {
    std::string text;
    std::optional<std::string> stored;  // none: refused as ill-formed
  } cases[] = {
      {""s, ""s},
      {"plain"s, "plain"s},
      {"t\xC3\xA9xt \xE2\x82\xAC \xF0\x9F\x98\x80"s, "t\xC3\xA9xt \xE2\x82\xAC \xF0\x9F\x98\x80"s},
      {"\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD \xF4\x8F\xBF\xBF"s,
       "\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD \xF4\x8F\xBF\xBF"s},
      {"cut\0here"s, "cut"s},
      {"\0lead"s, ""s},
      {"\xC3\xA9\0\xFF"s, "\xC3\xA9"s},  // what follows the zero is not read
      {"\xFF"s, std::nullopt},
      {"a\x80"s, std::nullopt},
      {"\xC0\xAF"s, std::nullopt},
      {"\xE0\x80\xAF"s, std::nullopt},
      {"\xF0\x80\x80\xAF"s, std::nullopt},
      {"\xF4\x90\x80\x80"s, std::nullopt},
      {"\xC3"s, std::nullopt},
      {"\xE2\x82"s, std::nullopt},
  };
  Execute(u"CREATE TABLE t (route, s)");
  auto insert = connection_->CreateCommand(u"INSERT INTO t VALUES (?, ?)");
  // The cast exposes the stored bytes without a text getter in between. Rows pile up under both
  // routes, so the highest row id picks the one just inserted.
  auto select = connection_->CreateCommand(
      u"SELECT typeof(s), CAST(s AS BLOB) FROM t WHERE route = ? ORDER BY rowid DESC LIMIT 1");
  // Whatever SQLite stored; none when the bind was refused with the conversion's error.
  auto store = [&](int route, const std::string& text) -> std::optional<std::string> {
    // Clears what the previous case bound, including a case that was refused before it ran.
    insert->ResetAll();
    insert->BindInt32(1, route);
    try {
      if (route == 0) {
        insert->BindString(2, ConvertFromUtf8(text));
      } else {
        insert->BindUtf8String(2, text);
      }
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kUtf8ToUtf16ErrorCode);
      return std::nullopt;
    }
    insert->ExecuteNonQuery();
    // The previous result stepped this statement, and SQLite refuses to bind to one that is
    // stepped and not reset.
    select->ResetAll();
    select->BindInt32(1, route);
    auto row = select->ExecuteQuery();
    // Holds for the empty text too, which must not turn into NULL.
    EXPECT_EQ(row->GetUtf8String(0), "text");
    const std::vector<std::uint8_t> bytes = row->GetBlob(1);
    return std::string(bytes.begin(), bytes.end());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(store(0, c.text), c.stored) << "through UTF-16";
    EXPECT_EQ(store(1, c.text), c.stored) << "as UTF-8";
  }
  // Surrogates written in three bytes pass the conversion: a pair becomes its four-byte form.
  EXPECT_EQ(store(1, "\xED\xA0\x80\xED\xB0\x80"s), "\xF0\x90\x80\x80"s);
  EXPECT_EQ(store(0, "\xED\xA0\x80\xED\xB0\x80"s), "\xF0\x90\x80\x80"s);
  // A lone one has no UTF-8 form, and U+FFFE and U+FFFF would read back as U+FFFD: refused,
  // whichever way they come.
  for (const std::string& text :
       {"\xED\xA0\x80"s, "x\xED\xBF\xBFy"s, "\xEF\xBF\xBE"s, "a\xEF\xBF\xBF"s}) {
    SCOPED_TRACE(testing::PrintToString(text));
    // The code is that of the way back to UTF-8: `ConvertFromUtf8` lets these through as UTF-16
    // units, and the check inside `BindString` then refuses them.
    EXPECT_EQ(error_testing::ThrownCode([&] { insert->BindUtf8String(2, text); }),
              kUcs2ToUtf8Error);
    EXPECT_EQ(error_testing::ThrownCode([&] { insert->BindString(2, ConvertFromUtf8(text)); }),
              kUcs2ToUtf8Error);
  }
}

// A text is stored with the very characters it holds, or refused: SQLite's own reading of UTF-16
// took a leading U+FEFF as a byte-order mark and dropped it, a leading U+FFFE as the other byte
// order and swapped every unit, and rewrote a lone surrogate; U+FFFE and U+FFFF read back as
// U+FFFD.
TEST_F(CommandTest, ATextKeepsEveryCharacterOrIsRefused) {
  using namespace std::string_literals;
  // Order matters for one pair: the 600 bytes of the long text fill the command's reused buffer,
  // and "ab" right after must not carry any of them along. The boundary case holds the last
  // one-byte, first and last two-byte, and first three-byte characters.
  const struct {
    const char* label;
    std::u16string text;
    std::optional<std::string> stored;  // none: refused
  } cases[] = {
      {"leading BOM", u"\uFEFFbom",
       "\xEF\xBB\xBF"
       "bom"s},
      {"BOM alone", u"\uFEFF", "\xEF\xBB\xBF"s},
      {"two BOMs", u"\uFEFF\uFEFFx", "\xEF\xBB\xBF\xEF\xBB\xBFx"s},
      {"reversed BOM", u"\uFFFEab", std::nullopt},
      {"U+FFFF", u"a\uFFFF", std::nullopt},
      {"U+FFFD", u"\uFFFD", "\xEF\xBF\xBD"s},
      {"inner BOM", u"a\uFEFFb",
       "a\xEF\xBB\xBF"
       "b"s},
      {"a pair", u"\U0001F600", "\xF0\x9F\x98\x80"s},
      {"a zero unit", u"a"s + u'\0' + u"b", "a\0b"s},
      {"length boundaries", u"\u007F\u0080\u07FF\u0800", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"s},
      {"beside the surrogates", u"\uD7FF\uE000", "\xED\x9F\xBF\xEE\x80\x80"s},
      {"outermost pairs", {0xD800, 0xDC00, 0xDBFF, 0xDFFF}, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"s},
      {"long, then short", std::u16string(300, u'\u00E9'),
       [] {
         std::string utf8;
         for (int i = 0; i < 300; ++i) utf8 += "\xC3\xA9";
         return utf8;
       }()},
      {"short after long", u"ab", "ab"s},
      {"lone high", {u'a', 0xD800}, std::nullopt},
      {"lone low", {0xDC00, u'a'}, std::nullopt},
      {"high before a letter", {0xD83D, u'x'}, std::nullopt},
      {"swapped pair", {0xDE00, 0xD83D}, std::nullopt},
  };
  Execute(u"CREATE TABLE t (s)");
  auto insert = connection_->CreateCommand(u"INSERT INTO t VALUES (?)");
  auto select = connection_->CreateCommand(u"SELECT CAST(s AS BLOB), s FROM t WHERE rowid = ?");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    insert->ResetAll();
    const Common::Error error = error_testing::Thrown([&] { insert->BindString(1, c.text); });
    if (!c.stored) {
      EXPECT_EQ(error.GetCode(), kUcs2ToUtf8Error);
      // A refused text is not inserted, so the last inserted id below belongs to the current case.
      continue;
    }
    ASSERT_EQ(error.GetCode(), 0u);
    insert->ExecuteNonQuery();
    select->ResetAll();
    select->BindInt64(1, connection_->GetLastInsertedId());
    auto row = select->ExecuteQuery();
    const std::vector<std::uint8_t> bytes = row->GetBlob(0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), *c.stored);
    // Without a zero unit `find` gives `npos` and `substr` the whole text; for "a", zero, "b" it
    // gives 1, so "a" is expected although all three bytes are stored.
    EXPECT_EQ(row->GetString(1), c.text.substr(0, c.text.find(u'\0')))
        << "read back as written, up to a zero unit";
  }
}

TEST_F(CommandTest, AResultEndsOnceAndStillNamesItsColumns) {
  Execute(u"CREATE TABLE t (a)");
  Execute(u"INSERT INTO t VALUES (1)");
  // The parameter lets one command give a row (bound to 1) and then none (bound to 2).
  auto query = connection_->CreateCommand(u"SELECT a FROM t WHERE a >= ?");
  query->BindInt32(1, 1);
  auto rows = query->ExecuteQuery();
  ASSERT_TRUE(rows->IsValid());
  rows->MoveNext();
  EXPECT_FALSE(rows->IsValid());
  EXPECT_EQ(ExpectThrown([&] { rows->MoveNext(); }).GetCode(), kSqliteEndOfResultErrorCode);
  EXPECT_EQ(ExpectThrown([&] { rows->GetInt32(0); }).GetCode(), kSqliteEndOfResultErrorCode);
  EXPECT_EQ(rows->GetFieldCount(), 1);
  EXPECT_EQ(rows->GetFieldName(0), "a");

  // `rows` shares this statement, so it is not read again from here on.
  query->ResetAll();
  query->BindInt32(1, 2);
  EXPECT_FALSE(query->ExecuteQuery()->IsValid()) << "no rows: at the end at once";
}

TEST_F(CommandTest, AKeptCommandWorksAgainAfterAFailedStep) {
  Execute(u"CREATE TABLE t (a UNIQUE)");
  auto insert = connection_->CreateCommand(u"INSERT INTO t VALUES (?)");
  insert->BindInt32(1, 1);
  insert->ExecuteNonQuery();
  // Running a command keeps its bindings, so this inserts 1 a second time and breaks the UNIQUE
  // rule. The throw comes before `ExecuteNonQuery` resets the statement, which leaves that to
  // `ResetAll`.
  const Common::Error failed = ExpectThrown([&] { insert->ExecuteNonQuery(); });
  EXPECT_EQ(failed.GetCode(), kSqliteErrorCode);
  EXPECT_STREQ(failed.GetRecord()->function, "ExecuteNonQuery");
  // An extended result code keeps its primary code in the low byte: 2067, for a broken UNIQUE
  // rule, is 8 * 256 + 19.
  EXPECT_EQ(GetSqliteErrorCode(failed) & 0xff, 19u);  // SQLITE_CONSTRAINT

  insert->ResetAll();
  insert->BindInt32(1, 2);
  insert->ExecuteNonQuery();
  auto count = connection_->CreateCommand(u"SELECT count(*) FROM t")->ExecuteQuery();
  EXPECT_EQ(count->GetInt32(0), 2);
}

// SQLite counts parameters from 1, so with a single one, 0 and 2 are the nearest wrong indexes.
TEST_F(CommandTest, BindingOutsideTheParametersIsRefusedAtItsSite) {
  auto command = connection_->CreateCommand(u"SELECT ?");
  for (std::int32_t index : {0, 2}) {
    const Common::Error error = ExpectThrown([&] { command->BindInt32(index, 1); });
    EXPECT_EQ(error.GetCode(), kSqliteErrorCode);
    EXPECT_STREQ(error.GetRecord()->function, "BindInt32");
  }
}

TEST_F(CommandTest, ClosingFinalizesLiveStatementsOnce) {
  Execute(u"CREATE TABLE t (a)");
  Execute(u"INSERT INTO t VALUES (1)");
  auto command = connection_->CreateCommand(u"SELECT a FROM t");
  auto rows = command->ExecuteQuery();
  // The command is a temporary and dies at the end of this line; the result's share keeps the
  // statement alive.
  auto kept_result = connection_->CreateCommand(u"SELECT a FROM t")->ExecuteQuery();
  EXPECT_EQ(kept_result->GetInt32(0), 1) << "a result outlives its command";
  connection_->Close();
  // The statement has no parameters, so a live one would answer with SQLite's range error; this
  // code shows that the finalized state is noticed first.
  EXPECT_EQ(ExpectThrown([&] { command->BindInt32(1, 1); }).GetCode(), kInvalidObjectErrorCode);
  EXPECT_EQ(ExpectThrown([&] { command->ExecuteNonQuery(); }).GetCode(), kInvalidObjectErrorCode);
  EXPECT_EQ(ExpectThrown([&] { rows->GetInt32(0); }).GetCode(), kInvalidObjectErrorCode);
  EXPECT_EQ(ExpectThrown([&] { rows->GetFieldCount(); }).GetCode(), kInvalidObjectErrorCode);
  // `IsValid` may not throw, so it still tells of the row reached before the close.
  EXPECT_TRUE(rows->IsValid());
  EXPECT_EQ(ExpectThrown([&] { connection_->CreateCommand(u"SELECT 1"); }).GetCode(),
            kSqliteNotConnectedErrorCode);
  EXPECT_EQ(ExpectThrown([&] { connection_->Close(); }).GetCode(), kSqliteNotConnectedErrorCode);
  // Destroyed on another thread after the close: finalized nothing twice (ASan).
  std::thread([&] {
    // `command` and `rows` share one statement, released with the second of them; its flag was
    // cleared by the close, so the destructor skips `sqlite3_finalize`.
    command.reset();
    rows.reset();
    kept_result.reset();
  }).join();
}

}  // namespace
