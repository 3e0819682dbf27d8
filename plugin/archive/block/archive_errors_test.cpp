/*
 * Checks the builders through what a consumer of an error can see: its code and text, its numbers
 * read by name, its serialized bytes and the chain of its causes. The serialized form is compared
 * with one that `ExpectedForm` assembles byte by byte from the small `PutForm` helpers, so the
 * layout is spelled out here independently of `SerializeError`. The last test covers the errors
 * without a catalog text and `ThrowIfError`.
 */
#include "plugin/archive/block/archive_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_record_kinds.h"
#include "plugin/foundation/errors/serialized_error.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

// Only fills the site argument; no expectation depends on its value.
constexpr uint64_t kSiteConstant = 0x0B5E2C71D94A8F36;

// Goes through the record's own operations table, so it also checks that the right table was
// installed. The error must hold a record, as the pointer is used unchecked.
uint64_t Number(const Common::Error& error, const char* name) {
  const ErrorRecord* record = error.GetRecord();
  return record->operations->GetNumberParameter(record, name);
}

TEST(ArchiveErrors, ParametersAreReadByExactName) {
  const Common::Error metadata =
      MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant), {0x100000000, 5});
  EXPECT_EQ(metadata.GetCode(), kMetadataCorruptedError);
  EXPECT_EQ(metadata.GetText(), u"Read error or metadata content is corrupted.");
  // "AbsoluteOffset" stands first in the list and ends in "Offset", so a lookup by partial name
  // would give 0x100000000 here instead of 5. That value also needs more than 32 bits, which shows
  // that nothing is cut.
  EXPECT_EQ(Number(metadata, "Offset"), 5u);
  EXPECT_EQ(Number(metadata, "AbsoluteOffset"), 0x100000000u);
  // A name in the wrong case and a name from another error's list both give 0.
  EXPECT_EQ(Number(metadata, "offset"), 0u);
  EXPECT_EQ(Number(metadata, "size"), 0u);

  const Common::Error blocks =
      MakeDataCorruptedErrorAtBlocks(TARVO_ERROR_SITE(kSiteConstant), 0x80, 10, 0x70, 20);
  EXPECT_EQ(Number(blocks, "CurrentBlockType"), 128u);
  EXPECT_EQ(Number(blocks, "NextBlockType"), 112u);
  EXPECT_EQ(Number(blocks, "NextOffset"), 20u);

  const Common::Error big = MakeBlockTooBigError(TARVO_ERROR_SITE(kSiteConstant), 0x1000000);
  EXPECT_EQ(Number(big, "size"), 0x1000000u);
  const ErrorRecord* record = big.GetRecord();
  // The module is the one parameter served as text; the numeric "size" has no text form, narrow or
  // wide.
  EXPECT_EQ(std::string(record->operations->GetAnsiParameter(record, "$module")), kModuleName);
  EXPECT_EQ(record->operations->GetAnsiParameter(record, "size"), nullptr);
  EXPECT_EQ(record->operations->GetWideParameter(record, "size"), nullptr);
  // A clone keeps the parameters.
  Common::Error copy = big;
  // `big` still holds the error while the cause is attached to `copy`.
  SetErrorCause(copy, MakeNoSessionError(TARVO_ERROR_SITE(kSiteConstant)));
  EXPECT_EQ(Number(copy, "size"), 0x1000000u);
}

using FlatForm = std::vector<unsigned char>;

// Texts carry no length; the zero byte ends them, so "f" takes two bytes.
void PutFormText(FlatForm& bytes, const std::string& text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
}

// Writes the lowest byte first: 0x1234588 in 4 bytes becomes 88 45 23 01. `width` may be at most
// 8, since a shift by 64 bits is undefined.
void PutFormNumber(FlatForm& bytes, uint64_t value, size_t width) {
  for (size_t at = 0; at < width; ++at)
    bytes.push_back(static_cast<unsigned char>(value >> 8 * at));
}

// Writes only the name and the tag. The caller must add the value next: 8 bytes after 'N', a
// zero-ended text after 'A'.
void PutFormEntry(FlatForm& bytes, const std::string& name, char tag) {
  PutFormText(bytes, name);
  bytes.push_back(static_cast<unsigned char>(tag));
}

// The flat form of a parametrised error made at the site {5, "f", "g", 7}: its numbers as 'N',
// then "$module" as 'A', as every record of the module writes it, then the site.
FlatForm ExpectedForm(uint32_t code, const std::string& text,
                      const std::vector<std::pair<std::string, uint64_t>>& numbers) {
  FlatForm bytes = {0x01};
  PutFormNumber(bytes, code, 4);
  // This 5 and the "f", "g" and 7 below repeat the fields of `site` in
  // `ParametrisedFormsCarryTheModule`; change them together.
  PutFormNumber(bytes, 5, 8);
  PutFormText(bytes, text);
  // The order counts, as the result is compared byte for byte: the pairs must come in the order of
  // the record's name list.
  for (const auto& [name, value] : numbers) {
    PutFormEntry(bytes, name, 'N');
    PutFormNumber(bytes, value, 8);
  }
  PutFormEntry(bytes, "$module", 'A');
  PutFormText(bytes, kModuleName);
  PutFormEntry(bytes, "$file", 'A');
  PutFormText(bytes, "f");
  PutFormEntry(bytes, "$func", 'A');
  PutFormText(bytes, "g");
  PutFormEntry(bytes, "$line", 'N');
  PutFormNumber(bytes, 7, 8);
  // A zero byte where the next entry's name would begin closes the form.
  bytes.push_back(0);
  return bytes;
}

// Covers every builder that stores numbers. The numbers within a case differ from each other, so
// two swapped arguments would show. The decompression case passes an empty cause, which leaves a
// single record to serialize.
TEST(ArchiveErrors, ParametrisedFormsCarryTheModule) {
  const Common::LineTag site{5, "f", "g", 7};
  const struct {
    const char* names;
    Common::Error error;
    std::vector<std::pair<std::string, uint64_t>> numbers;
  } kCases[] = {
      {"ItemId,$module", MakeLinkedPositionUnknownError(site, 42), {{"ItemId", 42}}},
      {"ItemId,$module", MakeInvalidApiUsageErrorForItem(site, 43), {{"ItemId", 43}}},
      {"ItemId,$module", MakeMetadataCorruptedErrorForItem(site, 44), {{"ItemId", 44}}},
      {"AbsoluteOffset,Offset,$module",
       MakeMetadataCorruptedErrorAt(site, {0x100000000, 5}),
       {{"AbsoluteOffset", 0x100000000}, {"Offset", 5}}},
      {"CurrentBlockType,CurrentOffset,NextBlockType,NextOffset,$module",
       MakeDataCorruptedErrorAtBlocks(site, 0x80, 10, 0x70, 20),
       {{"CurrentBlockType", 0x80},
        {"CurrentOffset", 10},
        {"NextBlockType", 0x70},
        {"NextOffset", 20}}},
      {"ItemId,AttributeId,DataOffset,$module",
       MakeDataCorruptedErrorForItem(site, 7, 3, 4096),
       {{"ItemId", 7}, {"AttributeId", 3}, {"DataOffset", 4096}}},
      {"ItemId,AttributeId,DataOffset,$module",
       MakeSizeLessThanExpectedErrorForItem(site, 8, 2, 512),
       {{"ItemId", 8}, {"AttributeId", 2}, {"DataOffset", 512}}},
      {"size,$module", MakeBlockTooBigError(site, 0x1000000), {{"size", 0x1000000}}},
      {"UnitOffset,SizeAndType,$module",
       MakeDecompressionErrorAtUnit(site, 4096, 0x1234588, {}),
       {{"UnitOffset", 4096}, {"SizeAndType", 0x1234588}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.names);
    const ErrorRecord* record = c.error.GetRecord();
    EXPECT_STREQ(record->operations->GetParameterNames(record), c.names);
    // "$module" is in every list, yet asking for it as a number must give 0 and not a neighbouring
    // slot.
    EXPECT_EQ(Number(c.error, "$module"), 0u);
    size_t size = 0;
    const auto form = SerializeError(c.error, size);
    const std::u16string text = c.error.GetText();
    // The text is narrowed character by character, which keeps it intact only while these messages
    // are plain ASCII.
    EXPECT_EQ(FlatForm(form.get(), form.get() + size),
              ExpectedForm(c.error.GetCode(), std::string(text.begin(), text.end()), c.numbers));
  }
}

TEST(ArchiveErrors, CausesChainBehindTheNewHead) {
  // An empty cause must leave a chain of one, with no blank entry behind the head.
  EXPECT_EQ(error_testing::ChainCodes(MakeReadError(TARVO_ERROR_SITE(kSiteConstant), {})),
            (std::vector<uint32_t>{kReadError}));
  Common::Error cause = MakeSizeLessThanExpectedError(TARVO_ERROR_SITE(kSiteConstant));
  // Makes the cause a chain of two, so the checks below show that the whole chain is carried over
  // and not just its first error.
  SetErrorCause(cause, MakeUnexpectedEndOfStreamError(TARVO_ERROR_SITE(kSiteConstant)));
  EXPECT_EQ(error_testing::ChainCodes(MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), cause)),
            (std::vector<uint32_t>{kWriteError, kSizeLessThanExpectedError,
                                   kUnexpectedEndOfStreamError}));
  // Uses the same cause under a second head, this time one with parameters: its own record and the
  // two behind it make 3, and its numbers stay readable.
  const Common::Error unit =
      MakeDecompressionErrorAtUnit(TARVO_ERROR_SITE(kSiteConstant), 4096, 0x1234588, cause);
  EXPECT_EQ(Number(unit, "UnitOffset"), 4096u);
  EXPECT_EQ(error_testing::ChainCodes(unit).size(), 3u);
}

TEST(ArchiveErrors, FixedTextsAndThrowIfError) {
  EXPECT_EQ(MakeHashReadWarning(TARVO_ERROR_SITE(kSiteConstant)).GetText(),
            u"Warning: Hash read error");
  EXPECT_EQ(MakeNoSessionError(TARVO_ERROR_SITE(kSiteConstant)).GetText(), u"");
  EXPECT_NO_THROW(ThrowIfError(Common::Error()));
  const Common::Error usage = MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  const Common::Error thrown = error_testing::ExpectThrown([&] { ThrowIfError(usage); });
  // The same record pointer proves that the thrown error shares the record and was not built anew.
  EXPECT_EQ(thrown.GetRecord(), usage.GetRecord());
  EXPECT_EQ(thrown.GetText(),
            u"Invalid internal API usage. Either the stream is corrupted or the archive options "
            u"are incorrect.");
}

}  // namespace
}  // namespace ArchiveApi
