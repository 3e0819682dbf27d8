/*
 * Covers the error handle and its reference-counted records: building, copying, chaining causes,
 * appending text and converting exceptions. The tests build errors at made-up sites and then read
 * them through the handle, or through the raw record and its operations table. Chains are compared
 * as lists of codes, head first. Checks of reference counts and record addresses pin down when a
 * record is shared, changed in place or cloned.
 */
#include "plugin/foundation/errors/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "plugin/foundation/errors/error_record_kinds.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace {

using error_testing::ChainCodes;

constexpr uint64_t kTestSite = 0x1000;

// Follows the rule of the site macros, constant plus line, with fixed names, so expectations do
// not depend on where a test stands in its source: Site(7) has the identifier 0x1007.
Common::LineTag Site(int32_t line) { return {kTestSite + line, "file.cpp", "Function", line}; }

// The count is a plain integer in the record, so it is read through an atomic_ref. That needs a
// non-const object, hence the cast; nothing is written. The record must not be null.
int32_t References(const ErrorRecord* record) {
  return std::atomic_ref<int32_t>(const_cast<ErrorRecord*>(record)->references).load();
}

// Code 0 means no error, so no record is made and a text passed along with it is dropped.
TEST(InitError, CodeZeroGivesTheEmptyError) {
  EXPECT_EQ(InitError(Site(1), 0).GetRecord(), nullptr);
  EXPECT_EQ(InitErrorWithMessage(Site(1), 0, u"text").GetRecord(), nullptr);
  EXPECT_EQ(InitErrorWithAnsiMessage(Site(1), 0, "text").GetRecord(), nullptr);
  EXPECT_FALSE(GetEmptyError().HasError());
}

TEST(InitError, RecordCarriesSiteAndCode) {
  const Common::Error error = InitError(Site(7), 0x15d0001);
  const ErrorRecord* record = error.GetRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->code, 0x15d0001u);
  EXPECT_EQ(record->site_id, kTestSite + 7);
  EXPECT_STREQ(record->file, "file.cpp");
  EXPECT_STREQ(record->function, "Function");
  EXPECT_EQ(record->line, 7);
  EXPECT_EQ(record->size, sizeof(ErrorRecord));
  EXPECT_EQ(record->cause, nullptr);
  EXPECT_EQ(References(record), 1);
  EXPECT_EQ(error.GetText(), u"");
}

// The choice between keeping and copying a text goes by its address. A catalog text stays in
// memory until exit, so the record stores the pointer and needs no bytes beyond its header.
TEST(InitErrorWithMessage, CatalogTextIsKeptByAddress) {
  const char16_t* text = GetMessageText(kMsgObjectIsInvalid);
  const Common::Error error = InitErrorWithMessage(Site(1), 0x15d0015, text);
  const auto* record = static_cast<const MessageErrorRecord*>(error.GetRecord());
  EXPECT_EQ(record->size, sizeof(MessageErrorRecord));
  EXPECT_EQ(record->text, reinterpret_cast<uintptr_t>(text));
  EXPECT_EQ(error.GetText(), u"The object is invalid.");
}

// The characters equal a catalog text but lie in a string of the test, which may die before the
// record, so they must be copied.
TEST(InitErrorWithMessage, OtherTextIsCopied) {
  const std::u16string text(GetMessageText(kMsgObjectIsInvalid));
  const Common::Error error = InitErrorWithMessage(Site(1), 0x15d0015, text.c_str());
  const auto* record = static_cast<const MessageErrorRecord*>(error.GetRecord());
  // The text has 22 units, so with the terminator (22 + 1) * 2 = 46 bytes follow the header.
  EXPECT_EQ(record->size, sizeof(MessageErrorRecord) + (text.size() + 1) * 2);
  // The field is below the record's size and so reads as an offset: the copy starts right behind
  // the header.
  EXPECT_EQ(record->text, sizeof(MessageErrorRecord));
  EXPECT_EQ(error.GetText(), text);
}

// Each byte becomes the UTF-16 unit of the same value. 0xE9 alone would not be valid UTF-8, so
// this also shows that the text is not decoded as such.
TEST(InitErrorWithAnsiMessage, BytesRenderAsLatin1) {
  const Common::Error error = InitErrorWithAnsiMessage(Site(1), 5, "abc\xE9");
  EXPECT_EQ(error.GetText(), u"abc\u00E9");
}

TEST(ModuleParameter, OnlyTheExactNameAnswers) {
  const Common::Error error = InitError(Site(1), 5);
  const ErrorRecord* record = error.GetRecord();
  EXPECT_STREQ(record->operations->GetAnsiParameter(record, "$module"), "tarvo_sorn_lx_43267");
  // The trailing space must make the look-up fail: the whole name is compared, not a prefix.
  EXPECT_EQ(record->operations->GetAnsiParameter(record, "$module "), nullptr);
  EXPECT_STREQ(record->operations->GetParameterNames(record), "$module");
}

TEST(Handle, CopySharesAndAssignmentReleases) {
  Common::Error a = InitError(Site(1), 1);
  ErrorRecord* record = a.GetRecord();
  {
    Common::Error b = a;
    EXPECT_EQ(References(record), 2);
    // Overwriting b gives back its share of the first record while b itself lives on, so the count
    // falls to 1 before the scope ends.
    b = InitError(Site(2), 2);
    EXPECT_EQ(References(record), 1);
  }
  // The alias names the very same handle. An assignment that released the old record before
  // sharing the new one would free the only reference here.
  const Common::Error& same = a;
  a = same;  // self-assignment keeps the record
  EXPECT_EQ(References(record), 1);
  EXPECT_EQ(a.GetCode(), 1u);
}

// After the copy both handles point to one head. Changing its cause in place would change the
// copy's chain too, so error gets a head of its own: the copy stays 1, 2 and error becomes 1, 3.
TEST(SetErrorCause, SharedHeadIsClonedSoCopiesKeepTheirCause) {
  Common::Error error = InitError(Site(1), 1);
  SetErrorCause(error, InitError(Site(2), 2));
  const Common::Error copy = error;
  SetErrorCause(error, InitError(Site(3), 3));
  EXPECT_EQ(ChainCodes(copy), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{1, 3}));
  EXPECT_NE(copy.GetRecord(), error.GetRecord());
}

// With a single reference nobody else can see the change, so the head keeps its address and no
// clone is made.
TEST(SetErrorCause, SoleHolderChangesInPlace) {
  Common::Error error = InitError(Site(1), 1);
  ErrorRecord* head = error.GetRecord();
  SetErrorCause(error, InitError(Site(2), 2));
  EXPECT_EQ(error.GetRecord(), head);
  EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{1, 2}));
}

// There is no head to hang the cause on, so the handle takes a share of the cause's own record.
// The count of 2 stands for cause and error.
TEST(SetErrorCause, EmptyErrorBecomesTheCause) {
  Common::Error error;
  const Common::Error cause = InitError(Site(2), 2);
  SetErrorCause(error, cause);
  EXPECT_EQ(error.GetRecord(), cause.GetRecord());
  EXPECT_EQ(References(cause.GetRecord()), 2);
}

// A head linked to itself would make a walk along the causes endless and keep its count from
// reaching zero. The result must be a finite chain of two records, both with code 1.
TEST(SetErrorCause, OwnChainAsCauseMakesNoCycle) {
  Common::Error error = InitError(Site(1), 1);
  SetErrorCause(error, error);
  EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{1, 1}));
}

TEST(AddPosixError, CauseCarriesErrnoAsCode) {
  Common::Error error = InitError(Site(1), 1);
  AddPosixError(error, ENOENT);
  const ErrorRecord* posix = error.GetRecord()->cause;
  ASSERT_NE(posix, nullptr);
  EXPECT_EQ(posix->code, kPosixErrorCode);
  // Line and site constant are the issued ones, not the current source position, so these numbers
  // must hold even when the code of AddPosixError moves.
  EXPECT_EQ(posix->line, 346);
  EXPECT_EQ(posix->site_id, 0xBD28FDBD64EDB7BEull + 346);
  EXPECT_STREQ(posix->function, "AddPosixError");
  EXPECT_EQ(posix->operations->GetNumberParameter(posix, "code"), uint64_t{ENOENT});
  // Parameter names are case-sensitive, and an unknown name answers 0.
  EXPECT_EQ(posix->operations->GetNumberParameter(posix, "Code"), 0u);
  EXPECT_STREQ(posix->operations->GetParameterNames(posix), "code,$module");
  std::u16string text;
  posix->operations->GetRecordText(text, posix);
  EXPECT_EQ(text, u"No such file or directory");

  // This kind keeps errno in the size field, so its clone cannot take the byte count from there:
  // with ENOENT that would be 2 bytes. The number has to survive the copy.
  ErrorRecord* clone = posix->operations->CloneRecord(posix);
  EXPECT_EQ(clone->operations->GetNumberParameter(clone, "code"), uint64_t{ENOENT});
  // No handle owns the clone, so its one reference is given back by hand.
  ReleaseErrorRecords(clone);
}

TEST(MergeErrors, StopsAtZeroCodeAndSharesTheSecondChain) {
  Common::Error first = InitError(Site(1), 1);
  // A record with code 0 cannot come from a builder; make one by hand to end the first part.
  Common::Error zero = InitError(Site(2), 2);
  zero.GetRecord()->code = 0;
  SetErrorCause(first, zero);
  Common::Error second = InitError(Site(3), 3);
  SetErrorCause(second, InitError(Site(4), 4));

  const Common::Error merged = MergeErrors(first, second);
  // The first chain is 1, 0. Its part ends before the zero record, and the second chain 3, 4
  // follows directly.
  EXPECT_EQ(ChainCodes(merged), (std::vector<uint32_t>{1, 3, 4}));
  // The second chain is attached by reference, not copied, so the merged error points to its very
  // head.
  EXPECT_EQ(merged.GetRecord()->cause, second.GetRecord());
  EXPECT_EQ(ChainCodes(first), (std::vector<uint32_t>{1, 0}));
}

TEST(GetCauseText, TheFirstTextBelowTheHeadElseTheLastCode) {
  Common::Error bare = InitError(Site(1), 0x15d0130);
  // The head has a code but nothing lies below it, so the result is empty rather than a code.
  EXPECT_EQ(GetCauseText(bare), u"");
  SetErrorCause(bare, InitError(Site(2), 0x40005));
  EXPECT_EQ(GetCauseText(bare), u"error 0x40005");
  Common::Error texts = InitErrorWithMessage(Site(1), 0x15d0012, u"Outer.");
  Common::Error middle = InitError(Site(2), 0x40001);
  SetErrorCause(middle, InitErrorWithMessage(Site(3), 0x40004, u"The disk is full."));
  SetErrorCause(texts, middle);
  // The head's own text does not count, and the middle record has none, so the search goes on to
  // the third.
  EXPECT_EQ(GetCauseText(texts), u"The disk is full.");
}

TEST(GetRootCauseText, TheDeepestTextOfTheChainElseTheLastCode) {
  Common::Error error = InitErrorWithMessage(Site(1), 0x15d0130, u"Outer.");
  // Unlike in GetCauseText, the head's own text counts here when nothing deeper has one.
  EXPECT_EQ(GetRootCauseText(error), u"Outer.");
  Common::Error middle = InitErrorWithMessage(Site(2), 0x15d0012, u"Middle.");
  AddPosixError(middle, ENOSPC);
  SetErrorCause(error, middle);
  // The chain is now Outer, Middle and the POSIX record. The last one wins, with the system's text
  // for errno.
  EXPECT_EQ(GetRootCauseText(error), u"No space left on device");
  Common::Error bare = InitError(Site(3), 0x15d0130);
  SetErrorCause(bare, InitError(Site(4), 0x40005));
  EXPECT_EQ(GetRootCauseText(bare), u"error 0x40005");
  EXPECT_EQ(GetRootCauseText(Common::Error()), u"");
}

TEST(AppendToErrorText, KeepsCodeSiteAndCauses) {
  Common::Error error =
      InitErrorWithMessage(Site(5), 0x15d0012, GetMessageText(kMsgObjectIsInvalid));
  SetErrorCause(error, InitError(Site(6), 0x40004));
  const Common::Error appended = AppendToErrorText(error, u" More.");
  EXPECT_EQ(appended.GetText(), u"The object is invalid. More.");
  const ErrorRecord* record = appended.GetRecord();
  EXPECT_EQ(record->code, 0x15d0012u);
  EXPECT_EQ(record->site_id, kTestSite + 5);
  EXPECT_STREQ(record->function, "Function");
  EXPECT_EQ(record->line, 5);
  // The new head shares the old cause chain; only the head is built anew.
  EXPECT_EQ(record->cause, error.GetRecord()->cause);
  // The original is untouched: another holder may still show it.
  EXPECT_EQ(error.GetText(), u"The object is invalid.");
  // An empty error stays empty: no record is made just to hold the text.
  EXPECT_EQ(AppendToErrorText(Common::Error(), u"x").GetRecord(), nullptr);
}

TEST(MakeExpressionError, CarriesCatalogTextAndExpression) {
  const Common::Error error = MakeExpressionError(Site(9), "size != 0");
  const ErrorRecord* record = error.GetRecord();
  EXPECT_EQ(record->code, 0x15d001fu);
  EXPECT_EQ(error.GetText(), u"Internal error: An expression test has failed.");
  EXPECT_STREQ(record->operations->GetAnsiParameter(record, "Expression"), "size != 0");
  EXPECT_STREQ(record->operations->GetAnsiParameter(record, "$module"), "tarvo_sorn_lx_43267");
  EXPECT_STREQ(record->operations->GetParameterNames(record), "Expression,$module");
  // The catalog text is kept by address; only the expression is copied.
  EXPECT_EQ(record->size, sizeof(ExpressionErrorRecord) + sizeof("size != 0"));

  // The expression is stored as an offset, so it still resolves inside the clone after a plain
  // copy of the bytes.
  ErrorRecord* clone = record->operations->CloneRecord(record);
  EXPECT_STREQ(clone->operations->GetAnsiParameter(clone, "Expression"), "size != 0");
  ReleaseErrorRecords(clone);
}

TEST(ThrowExpressionError, ThrowsTheError) {
  try {
    ThrowExpressionError(Site(3), "a == b");
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kExpressionErrorCode);
    EXPECT_EQ(error.GetRecord()->line, 3);
  }
}

TEST(CheckNotNull, ZeroThrowsInvalidObject) {
  int value = 0;
  EXPECT_NO_THROW(CheckNotNull(&value, Site(1)));
  // Integers are accepted as well as pointers; zero is the value that counts as null.
  EXPECT_NO_THROW(CheckNotNull(1u, Site(1)));
  try {
    CheckNotNull(0u, Site(4));
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kInvalidObjectErrorCode);
    EXPECT_EQ(error.GetText(), u"The object is invalid.");
    EXPECT_EQ(error.GetRecord()->line, 4);
  }
  EXPECT_THROW(CheckNotNull(static_cast<const void*>(nullptr), Site(1)), Common::Error);
}

// Every handle made by Share gives its reference back at the end of its round, so three rounds
// must leave the count where it was and never use up the record's own reference.
TEST(OutOfMemoryRecord, IsNeverFreed) {
  ErrorRecord* record = GetOutOfMemoryErrorRecord();
  EXPECT_EQ(record->code, kOutOfMemoryErrorCode);
  const int32_t before = References(record);
  for (int i = 0; i < 3; ++i) {
    Common::Error held = Common::Error::Share(record);
  }
  EXPECT_EQ(References(record), before);
  EXPECT_GE(References(record), 1);
}

// The exception being handled is examined, so the calls have to stand inside a catch block. The
// context becomes the head and the converted exception its cause.
TEST(ErrorFromCurrentException, ConvertsErrorAndMemoryExhaustion) {
  const Common::Error context = InitError(Site(1), 1);
  try {
    throw InitError(Site(2), 2);
  } catch (...) {
    EXPECT_EQ(ChainCodes(ErrorFromCurrentException(context)), (std::vector<uint32_t>{1, 2}));
    // With an empty context the caught error alone is the result.
    EXPECT_EQ(ChainCodes(ErrorFromCurrentException(Common::Error())), (std::vector<uint32_t>{2}));
  }
  try {
    throw std::bad_alloc();
  } catch (...) {
    EXPECT_EQ(ChainCodes(ErrorFromCurrentException(context)),
              (std::vector<uint32_t>{1, kOutOfMemoryErrorCode}));
  }
  try {
    throw std::runtime_error("other");
  } catch (...) {
    // Types other than Error and bad_alloc are not converted but leave the function as they came.
    EXPECT_THROW(ErrorFromCurrentException(context), std::runtime_error);
  }
}

}  // namespace
