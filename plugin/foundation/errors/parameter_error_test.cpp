/*
 * Checks that a parameter record answers by name and width from its own copies, also after
 * cloning, and what comes of a null message, an empty parameter list and code 0.
 */
#include "plugin/foundation/errors/parameter_error.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_record_kinds.h"

namespace {

constexpr uint64_t kTestSite = 0x77;

TEST(MakeParameterError, AnswersNarrowAndWideParametersByName) {
  std::string path = "/a/b";
  const Common::Error error =
      MakeParameterError(TARVO_ERROR_SITE(kTestSite), 0x40007, u"Copied text.",
                         {{"path", path.c_str()},
                          {"symbol", u"\u00E9"},
                          {"absent", static_cast<const char*>(nullptr)}});
  path = "changed";  // the record holds copies
  const ErrorRecord* record = error.GetRecord();
  const ErrorRecordOperations* operations = record->operations;
  EXPECT_EQ(error.GetCode(), 0x40007u);
  EXPECT_EQ(error.GetText(), u"Copied text.");
  EXPECT_STREQ(operations->GetAnsiParameter(record, "path"), "/a/b");
  EXPECT_EQ(std::u16string(operations->GetWideParameter(record, "symbol")), u"\u00E9");
  // A name asked for in the other width is not found; values are not converted.
  EXPECT_EQ(operations->GetWideParameter(record, "path"), nullptr);
  EXPECT_EQ(operations->GetAnsiParameter(record, "symbol"), nullptr);
  EXPECT_STREQ(operations->GetAnsiParameter(record, "$module"), kModuleName);
  // The parameter with the null value leaves no name in the list.
  EXPECT_STREQ(operations->GetParameterNames(record), "path,symbol,$module");

  // A clone (made when a cause is set on a shared head) answers the same.
  Common::Error copy = error;
  // Both errors share one record up to here, so setting the cause must give the copy its own.
  SetErrorCause(copy, InitError(TARVO_ERROR_SITE(kTestSite), 9));
  ASSERT_NE(copy.GetRecord(), record);
  EXPECT_STREQ(copy.GetRecord()->operations->GetAnsiParameter(copy.GetRecord(), "path"), "/a/b");
  EXPECT_EQ(copy.GetText(), u"Copied text.");
}

TEST(MakeParameterError, WithoutParametersOrCode) {
  const Common::Error plain = MakeParameterError(TARVO_ERROR_SITE(kTestSite), 5, nullptr, {});
  EXPECT_STREQ(plain.GetRecord()->operations->GetParameterNames(plain.GetRecord()), "$module");
  EXPECT_EQ(plain.GetText(), u"");
  // Code 0 stands for no error, so the message is ignored and no record is built.
  EXPECT_FALSE(MakeParameterError(TARVO_ERROR_SITE(kTestSite), 0, u"x", {}).HasError());
}

}  // namespace
