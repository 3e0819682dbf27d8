/*
 * Tests both directions of the error transfer through a plain character buffer, and the SQLite
 * error record made from a real failed statement. The transfer tests build an error of a chosen
 * flat size, write it as text, read it back and compare record codes, so the size limit and the
 * accepted characters are checked from outside. The record tests run a bad query on an in-memory
 * database, then look for its record beneath another error.
 */
#include "plugin/sqlite/error_transfer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/serialized_error.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/testing/default_vfs.h"

namespace {

using error_testing::ChainCodes;

constexpr std::uint64_t kSiteConstant = 0x6B0F2D8C4E1A9735;
constexpr std::int32_t kBufferBytes = 2048;

// An error whose flat form is exactly `bytes` long (more than its site's texts take): one record,
// its message padded to fit.
Common::Error ErrorOfFlatSize(size_t bytes) {
  // The probe with an empty message gives the fixed cost of a record; each message character then
  // adds one byte. `bytes` must exceed that cost, since the unsigned subtraction below would
  // otherwise wrap to a huge length.
  Common::Error probe = InitErrorWithAnsiMessage(TARVO_ERROR_SITE(kSiteConstant), 0x15d0130, "");
  size_t base = 0;
  SerializeError(probe, base);
  EXPECT_LT(base, bytes);
  const std::string message(bytes - base, 'm');
  Common::Error error =
      InitErrorWithAnsiMessage(TARVO_ERROR_SITE(kSiteConstant), 0x15d0130, message.c_str());
  size_t size = 0;
  SerializeError(error, size);
  EXPECT_EQ(size, bytes);
  return error;
}

// Base64 turns each 3 bytes, or a rest of 1 or 2, into 4 characters. 1533 bytes make 511 groups,
// 2044 characters, and fit in 2048 with the NUL; 1534 make 512 groups, 2048 characters, which
// leave no room for it.
TEST(ErrorTransfer, ErrorsUpToTheBufferArriveWholeLongerOnesDoNot) {
  const struct {
    size_t flat_bytes;
    bool whole;
  } cases[] = {{400, true}, {1533, true}, {1534, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flat_bytes);
    const Common::Error sent = ErrorOfFlatSize(c.flat_bytes);
    std::vector<char> buffer(kBufferBytes, '\0');
    WriteTransferredError(sent, kBufferBytes, buffer.data());
    const Common::Error received = ReadTransferredError(kBufferBytes, buffer.data());
    if (c.whole) {
      EXPECT_EQ(ChainCodes(received), std::vector<std::uint32_t>{0x15d0130});
      size_t size = 0;
      SerializeError(received, size);
      EXPECT_EQ(size, c.flat_bytes);
    } else {
      EXPECT_EQ(ChainCodes(received), std::vector<std::uint32_t>{kDeserializeErrorCode});
    }
  }
}

TEST(ErrorTransfer, TheEmptyErrorCrossesAsNoError) {
  char buffer[16] = {};
  WriteTransferredError(Common::Error(), sizeof buffer, buffer);
  // No error still has a text of its own; an empty text is refused as unreadable, as a later test
  // shows.
  EXPECT_STREQ(buffer, "AQ==");
  EXPECT_FALSE(ReadTransferredError(sizeof buffer, buffer).HasError());
}

// A size of 0 has no room even for the NUL, so the null pointer must stay untouched.
TEST(ErrorTransfer, AHookWithoutABufferWritesNothing) {
  WriteTransferredError(ErrorOfFlatSize(400), 0, nullptr);  // asserts, returns
}

TEST(ErrorTransfer, TextIsReadSkippingWhitespaceAndRefusingOtherCharacters) {
  const Common::Error sent = ErrorOfFlatSize(300);
  std::vector<char> buffer(kBufferBytes, '\0');
  WriteTransferredError(sent, kBufferBytes, buffer.data());
  std::string text(buffer.data());
  std::string spaced;
  for (size_t i = 0; i < text.size(); ++i) {
    spaced += text[i];
    // Whitespace lands inside the groups of four too: a newline after character 0, a space and a
    // tab after 7, a newline after 14.
    if (i % 7 == 0) spaced += i % 2 == 0 ? "\n" : " \t";
  }
  EXPECT_EQ(
      ChainCodes(ReadTransferredError(static_cast<std::int32_t>(spaced.size()), spaced.c_str())),
      std::vector<std::uint32_t>{0x15d0130});
  std::string dashed = text;
  // The length stays right, so only the character, which is not in the standard Base64 alphabet,
  // can cause the refusal.
  dashed[5] = '-';
  EXPECT_EQ(ChainCodes(ReadTransferredError(kBufferBytes, dashed.c_str())),
            std::vector<std::uint32_t>{kDeserializeErrorCode});
  EXPECT_EQ(ChainCodes(ReadTransferredError(kBufferBytes, "")),
            std::vector<std::uint32_t>{kDeserializeErrorCode});
}

TEST(SqliteError, CarriesSqlitesCodesAndIsFoundInAChain) {
  auto database = Data::OpenSqliteDatabaseForWriting(u":memory:", sqlite_testing::MakeDefaultVfs());
  Common::Error failed = error_testing::ExpectThrown(
      [&] { Data::ExecuteSqlNonQuery(database->GetConnection(), u"SELECT * FROM missing"); });
  const ErrorRecord* record = failed.GetRecord();
  EXPECT_EQ(record->code, kSqliteErrorCode);
  EXPECT_EQ(record->operations->GetNumberParameter(record, "code"), 1u);  // SQLITE_ERROR
  EXPECT_EQ(record->operations->GetNumberParameter(record, "extended_code"), 1u);
  EXPECT_STREQ(record->operations->GetParameterNames(record), "code,extended_code,$module");
  std::u16string text;
  record->operations->GetRecordText(text, record);
  EXPECT_EQ(text, u"A SQLite library error: 'no such table: missing'.");

  Common::Error outer = InitError(TARVO_ERROR_SITE(kSiteConstant), 0x165000a);
  SetErrorCause(outer, failed);
  const Common::Error found = FindSqliteError(outer);
  // The same record is expected, not an equal one: the search hands out the link of the chain
  // itself.
  EXPECT_EQ(found.GetRecord(), failed.GetRecord());
  EXPECT_EQ(GetSqliteErrorCode(found), 1u);
  EXPECT_FALSE(FindSqliteError(InitError(TARVO_ERROR_SITE(kSiteConstant), 0x165000a)).HasError());
  EXPECT_EQ(GetSqliteErrorCode(Common::Error()), 0u);
}

}  // namespace
