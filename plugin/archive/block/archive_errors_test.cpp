#include "plugin/archive/block/archive_errors.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_record_kinds.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x0B5E2C71D94A8F36;

uint64_t Number(const Common::Error& error, const char* name) {
  const ErrorRecord* record = error.GetRecord();
  return record->operations->GetNumberParameter(record, name);
}

TEST(ArchiveErrors, ParametersAreReadByExactName) {
  const Common::Error metadata =
      MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant), {0x100000000, 5});
  EXPECT_EQ(metadata.GetCode(), kMetadataCorruptedError);
  EXPECT_EQ(metadata.GetText(), u"Read error or metadata content is corrupted.");
  EXPECT_EQ(Number(metadata, "Offset"), 5u);
  EXPECT_EQ(Number(metadata, "AbsoluteOffset"), 0x100000000u);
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
  EXPECT_EQ(std::string(record->operations->GetAnsiParameter(record, "$module")), kModuleName);
  EXPECT_EQ(record->operations->GetAnsiParameter(record, "size"), nullptr);
  EXPECT_EQ(record->operations->GetWideParameter(record, "size"), nullptr);
  // A clone keeps the parameters.
  Common::Error copy = big;
  SetErrorCause(copy, MakeNoSessionError(TARVO_ERROR_SITE(kSiteConstant)));
  EXPECT_EQ(Number(copy, "size"), 0x1000000u);
}

TEST(ArchiveErrors, CausesChainBehindTheNewHead) {
  EXPECT_EQ(error_testing::ChainCodes(MakeReadError(TARVO_ERROR_SITE(kSiteConstant), {})),
            (std::vector<uint32_t>{kReadError}));
  Common::Error cause = MakeSizeLessThanExpectedError(TARVO_ERROR_SITE(kSiteConstant));
  SetErrorCause(cause, MakeUnexpectedEndOfStreamError(TARVO_ERROR_SITE(kSiteConstant)));
  EXPECT_EQ(error_testing::ChainCodes(MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), cause)),
            (std::vector<uint32_t>{kWriteError, kSizeLessThanExpectedError,
                                   kUnexpectedEndOfStreamError}));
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
  EXPECT_EQ(thrown.GetRecord(), usage.GetRecord());
  EXPECT_EQ(thrown.GetText(),
            u"Invalid internal API usage. Either the stream is corrupted or the archive options "
            u"are incorrect.");
}

}  // namespace
}  // namespace ArchiveApi
