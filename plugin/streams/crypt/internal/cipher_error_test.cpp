/*
 * Builds one cipher call error and reads it back through its operations table, as a consumer
 * would, for the record and for its clone.
 */
#include "plugin/streams/crypt/internal/cipher_error.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/foundation/errors/error_site.h"

namespace {

TEST(CipherCallError, CarriesTheFunctionAndItsResult) {
  const Common::Error error = Crypto::internal::MakeCipherCallError(
      TARVO_ERROR_SITE_AT(1, "DecryptAESBlock", 7), "EVP_DecryptUpdate", -1);
  EXPECT_EQ(error.GetCode(), 0x20705DCu);
  const Common::Error copy =
      Common::Error::Adopt(error.GetRecord()->operations->CloneRecord(error.GetRecord()));
  // The clone must answer just like the original, which fails if the name behind the fixed part or
  // the result is lost in copying.
  for (const Common::Error* e : {&error, &copy}) {
    const ErrorRecord* record = e->GetRecord();
    std::u16string text;
    record->operations->GetRecordText(text, record);
    EXPECT_EQ(text, u"EVP_DecryptUpdate");
    // The parameter is unsigned, so the cast back recovers the -1.
    EXPECT_EQ(static_cast<int64_t>(record->operations->GetNumberParameter(record, "result")), -1);
    EXPECT_EQ(record->operations->GetNumberParameter(record, "other"), 0u);
    EXPECT_STREQ(record->operations->GetParameterNames(record), "result,$module");
    EXPECT_NE(record->operations->GetAnsiParameter(record, "$module"), nullptr);
  }
}

}  // namespace
