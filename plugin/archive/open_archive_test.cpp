/*
 * Tests the option check, the schema check and the opening of archives, mostly on metadata built
 * by hand. Info and FirstSession lay out a session with chosen fields, ReadStream puts the bytes
 * behind a stream, and EncryptedFile makes bytes for which such a stream hands out no file.
 * Refusals are thrown, so their codes are caught through ThrownCode. The last tests open a whole
 * sample tree and try the empty attribute enumerator on its own.
 */
#include "plugin/archive/open_archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/block/testing/xor_archive_file_crypto.h"
#include "plugin/archive/internal/facade/empty_attribute_enumerator.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

using archive_testing::MetadataUnit;
using archive_testing::RecordBuilder;
using archive_testing::U16;
using archive_testing::U32;
using archive_testing::U64;
using error_testing::ThrownCode;

std::unique_ptr<Stream> ReadStream(const std::string& content) {
  return OpenReadStream(std::make_unique<file_testing::FakeFile>(content));
}

// Session-information record: flags, data padding unit, hash block size, schema, zero fill.
std::string Info(uint64_t flags, uint32_t padding_unit, uint32_t hash_block_size, uint16_t schema) {
  // The order has to match the offsets ApplySession reads: flags at 0, padding unit at 8, hash
  // block size at 12, schema at 16. With the fill the record has 18 + 30 = 48 bytes.
  return U64(flags) + U32(padding_unit) + U32(hash_block_size) + U16(schema) +
         std::string(30, '\0');
}

std::string FirstSession(uint16_t format, const std::string& info) {
  RecordBuilder records;
  records.SessionId().Header(format, 1000).Info(info).Finish(3);
  return MetadataUnit(records.bytes());
}

// An encrypted stream file: its information block, then nothing the real crypto can unwrap
// without the key.
std::string EncryptedFile() {
  auto owned = std::make_unique<file_testing::FakeFile>();
  // Taken before the move; the stream owns the file from then on, and the reference stays good as
  // long as the stream lives.
  file_testing::FakeFile& file = *owned;
  std::unique_ptr<NewStream> stream =
      CreateNewStream(std::move(owned), std::make_shared<archive_testing::XorArchiveFileCrypto>());
  Crypto::KeyProtectionSettings settings;
  settings.algorithm = 3;
  settings.kdf = 1;
  settings.iterations_log2 = 1;
  settings.protectors.push_back({{}, u"secret"});
  EXPECT_FALSE(stream->SetEncryption(settings).HasError());
  uint64_t position = 0;
  EXPECT_NE(stream->GetOutputFile(position), nullptr);
  // The bytes are copied into the result before `stream` goes and takes the file with it.
  return file.content();
}

TEST(CheckArchiveOptions, EmptyMetadataGivesTheDefaults) {
  std::unique_ptr<Stream> stream = ReadStream("");
  std::shared_ptr<ArchiveOptions> options = CheckArchiveOptions(*stream);
  EXPECT_EQ(options->GetHashBlockSize(), 65536u);
  EXPECT_EQ(options->GetFormatNumber(), 0);
  EXPECT_EQ(options->GetSchemaNumber(), 0);
  EXPECT_EQ(options->GetDataPaddingUnit(), 4096u);
  EXPECT_FALSE(options->IsMetadataCompressed());
  // Schema 9 differs from the 0 reported above, yet the call must not throw, because an empty file
  // passes for any expected schema.
  CheckArchiveSchema(*stream, 9);
}

TEST(CheckArchiveOptions, AppliesTheFirstSessionInformation) {
  struct Case {
    const char* label;
    std::string metadata;
    bool compressed;
    bool session_flag;
    uint16_t format;
    uint16_t schema;
    uint32_t padding_unit;
    uint32_t hash_block_size;
  };
  // Flags of 3 set both bits, 1 for the session flag and 2 for uncompressed. Fields given as 0
  // must show the defaults, 4096 and 65536. The session flag is expected even with flags of 0,
  // since ApplySession can set it but does not clear it.
  const Case cases[] = {
      {"flags 0, schema 7, padding 0", FirstSession(517, Info(0, 0, 0, 7)), true, true, 517, 7,
       4096, 65536},
      {"uncompressed, padding and hash block set", FirstSession(600, Info(3, 8192, 32768, 0)),
       false, true, 600, 0, 8192, 32768},
      // The version is refused when the sessions are loaded, not here; the loader stops at the
      // header, so the information is not read.
      {"format 0x300", FirstSession(0x300, Info(3, 0, 0, 2)), true, true, 0x300, 0, 4096, 65536},
      // A damaged first unit is stepped over in padding units.
      {"damaged first unit", std::string(128, '\x55') + FirstSession(517, Info(0, 0, 0, 5)), true,
       true, 517, 5, 4096, 65536},
      {"unfinished session",
       [] {
         RecordBuilder records;
         // There is no Finish call, so the session has its header and information but no ending.
         // It is accepted because only kNoSession counts as a failure.
         records.SessionId().Header(517, 1000).Info(Info(2, 0, 0, 4));
         return MetadataUnit(records.bytes());
       }(),
       false, true, 517, 4, 4096, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Stream> stream = ReadStream(c.metadata);
    std::shared_ptr<ArchiveOptions> options = CheckArchiveOptions(*stream);
    EXPECT_EQ(options->IsMetadataCompressed(), c.compressed);
    EXPECT_EQ(options->GetSessionFlag(), c.session_flag);
    EXPECT_EQ(options->GetFormatNumber(), c.format);
    EXPECT_EQ(options->GetSchemaNumber(), c.schema);
    EXPECT_EQ(options->GetDataPaddingUnit(), c.padding_unit);
    EXPECT_EQ(options->GetHashBlockSize(), c.hash_block_size);
  }
}

TEST(CheckArchiveOptions, MetadataWithoutSessionHeaderIsRefused) {
  RecordBuilder no_header;
  // A valid unit whose only record is not a session header: the unit is found, but no session
  // comes out of it.
  no_header.Record(144, U64(5));
  // Only the first unit within 256 bytes of the start is looked at.
  const std::string late = std::string(384, '\x55') + FirstSession(517, Info(0, 0, 0, 5));
  for (const std::string& metadata : {MetadataUnit(no_header.bytes()), late}) {
    std::unique_ptr<Stream> stream = ReadStream(metadata);
    EXPECT_EQ(ThrownCode([&] { CheckArchiveOptions(*stream); }), kNoSessionError);
    // Expecting 0, the default schema, shows that a missing header is not taken for empty
    // metadata, which would pass.
    EXPECT_EQ(ThrownCode([&] { CheckArchiveSchema(*stream, 0); }), kNoSessionError);
  }
}

TEST(CheckArchiveSchema, ComparesTheStoredSchema) {
  std::unique_ptr<Stream> stream = ReadStream(FirstSession(517, Info(0, 0, 0, 3)));
  CheckArchiveSchema(*stream, 3);
  EXPECT_EQ(ThrownCode([&] { CheckArchiveSchema(*stream, 4); }), kUnsupportedVersionError);
}

TEST(OpenArchive, EncryptedFileThatCannotBeUnwrappedIsRefused) {
  const std::string encrypted = EncryptedFile();
  // Makes sure first that the stream really has no file, so the refusals below are owed to that.
  ASSERT_EQ(ReadStream(encrypted)->GetInputFile(), nullptr);
  std::unique_ptr<Stream> stream = ReadStream(encrypted);
  EXPECT_EQ(ThrownCode([&] { CheckArchiveOptions(*stream); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { CheckArchiveSchema(*stream, 0); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { OpenInputArchive(ReadStream(encrypted), nullptr); }),
            kInvalidApiUsageError);
}

TEST(OpenInputArchive, ReadsWithAndWithoutTheDataStream) {
  archive_testing::NewArchive written;
  archive_testing::WriteSampleTree(written, archive_testing::RandomBytes(300000, 5), false);
  // What is checked here, the item ids and the format, comes from the metadata, so both runs must
  // agree. No item data is read, which a run without the data stream could not provide.
  for (bool with_data : {true, false}) {
    SCOPED_TRACE(with_data);
    std::unique_ptr<Archive> archive =
        OpenInputArchive(ReadStream(written.metadata.content()),
                         with_data ? ReadStream(written.data.content()) : nullptr);
    EXPECT_EQ(archive_testing::ItemIds(*archive->EnumSubitems()), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(archive->GetOptions().GetFormatNumber(), 517);
    uint32_t id = 0;
    uint32_t kind = 0;
    EXPECT_FALSE(archive->EnumAttributes()->Next(id, kind));
  }
}

TEST(EmptyAttributeEnumerator, NeverMovesAndRefusesData) {
  EmptyAttributeEnumerator empty;
  EXPECT_FALSE(empty.MoveNext());
  // Filled with one entry beforehand, so the size check shows that the two calls neither add to
  // the list nor clear it.
  std::vector<BlockLocation> blocks{{1, 2, 3}};
  empty.GetDataBlocks(blocks);
  empty.GetHashBlocks(blocks);
  EXPECT_EQ(blocks.size(), 1u);
  char buffer[4];
  // With no current attribute there is nothing to describe, read or check, so these calls must
  // throw, whereas MoveNext and the block lists above answer quietly.
  const std::function<void()> refused[] = {
      [&] { empty.GetId(); },
      [&] { empty.Size(); },
      [&] { empty.Read(buffer, 4); },
      [&] { empty.Skip(1); },
      [&] { empty.SetStreamToKeyPoint(0); },
      [&] { empty.Check(0, buffer, 4); },
      [&] { empty.GetCheckDataSize(0); },
  };
  for (const auto& call : refused) EXPECT_EQ(ThrownCode(call), kInvalidApiUsageError);
}

}  // namespace
}  // namespace ArchiveApi
