/*
 * Runs consolidation and repair over in-memory files. Most tests build the bytes of an archive,
 * hand copies to a Maintenance, execute one operation and look at the returned error, the outcome
 * level told to the event handler, and the contents or requests of the fake files. The raw file
 * pointers work because the streams keep owning the fakes after the move. Consolidated metadata is
 * checked by opening it together with the archive's original data file.
 */
#include "plugin/archive/meta_process_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/block/testing/report_only_event_handler.h"
#include "plugin/archive/internal/append/append_archive.h"
#include "plugin/archive/internal/append/item_tree_scan.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/internal/write/output_archive.h"
#include "plugin/archive/testing/input_tree.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/archive/testing/session_streams.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/fake_file.h"

namespace ArchiveApi {
namespace {

using archive_testing::ArchiveFiles;
using archive_testing::ChildIds;
using archive_testing::FindItem;
using archive_testing::ReadNonresident;
using file_testing::FakeFile;

// A later report overwrites an earlier one, so after Execute the fields hold the last report,
// whose level tells a completed run from a failed one.
class LastOutcome : public testing::ReportOnlyEventHandler {
 public:
  void ReportError(const Common::Error& error, int32_t reported_level) override {
    code = error.GetCode();
    level = reported_level;
  }
  uint32_t code = 0;
  int32_t level = 0;
};

// The sample tree: slices 1 {2 with data} and 3 {4, 5}.
struct SampleArchive {
  SampleArchive() {
    archive_testing::NewArchive written;
    archive_testing::WriteSampleTree(written, data, false);
    files = {written.metadata.content(), written.data.content()};
  }
  // The data size of kind 0 that the archive's metadata records.
  uint64_t RecordedDataSize() {
    FakeFile metadata(files.metadata);
    FakeFile data_file(files.data);
    // The archive is a temporary and goes at the end of this statement, before the two files it
    // points to.
    return RiFilesInputArchive(&metadata, &data_file, std::make_shared<ArchiveOptionsImpl>())
        .GetDataSize(0);
  }

  // Declared before `files`, and initialized before the constructor body writes it into the tree.
  // The tests compare it with what item 2 gives back.
  const std::string data = archive_testing::RandomBytes(300000, 43);
  ArchiveFiles files;
};

// An encryption information block alone: without a crypto object a stream over it hands out no
// file.
std::string EncryptedLooking() {
  // The 4 in the header word matches the four bytes of "keys" that follow it.
  return archive_testing::U32(MakeBlockHeaderWord(0xE0, 0, 4)) + "keys";
}

// A control request's code: its four letters in their written order.
uint32_t RequestCode(const char (&letters)[5]) {
  // The parameter has five elements because the literal ends in a zero, which is not copied. The
  // number depends on the host's byte order: on a little-endian machine "SHLS" gives 0x534C4853.
  uint32_t code = 0;
  std::memcpy(&code, letters, 4);
  return code;
}

// A maintenance run over in-memory copies of an archive's files, writing into a new metadata file.
struct Maintenance {
  // The defaults give three usable streams over plain files. A test that wants a stream without a
  // file passes bytes from EncryptedLooking together with a null crypto object.
  Maintenance(const ArchiveFiles& files, uint32_t sparse_mode,
              std::shared_ptr<ArchiveFileCrypto> metadata_crypto = DefaultArchiveFileCrypto(),
              std::shared_ptr<ArchiveFileCrypto> data_crypto = DefaultArchiveFileCrypto(),
              const std::string& fresh_bytes = {},
              std::shared_ptr<ArchiveFileCrypto> fresh_crypto = DefaultArchiveFileCrypto()) {
    auto metadata = std::make_unique<FakeFile>(files.metadata);
    auto data = std::make_unique<FakeFile>(files.data);
    auto fresh = std::make_unique<FakeFile>(fresh_bytes);
    // Taken before the files move into their streams, since afterwards the streams offer no way
    // back to the fakes.
    data_raw = data.get();
    fresh_raw = fresh.get();
    file = CreateMetaProcessFile(OpenReadStream(std::move(metadata), std::move(metadata_crypto)),
                                 OpenUpdateStream(std::move(data), std::move(data_crypto)),
                                 sparse_mode);
    fresh_stream = CreateNewStream(std::move(fresh), std::move(fresh_crypto));
  }
  Operation& Consolidation() {
    // Moves the new stream out, so a Maintenance is good for one operation. Calling this or
    // Repair() again would pass a null stream, which Execute refuses, and would destroy the first
    // operation along with the file behind `fresh_raw`.
    operation = file->CreateConsolidateOperation(std::move(fresh_stream));
    operation->SetEventHandler(&outcome);
    return *operation;
  }
  Operation& Repair() {
    operation = file->CreateRepairOperation(std::move(fresh_stream));
    operation->SetEventHandler(&outcome);
    return *operation;
  }

  FakeFile* data_raw;
  FakeFile* fresh_raw;
  std::unique_ptr<MetaProcessFile> file;
  std::unique_ptr<NewStream> fresh_stream;
  // Declared before `operation`, which holds a pointer to it, so the handler outlives the
  // operation.
  LastOutcome outcome;
  // Borrows the streams of `file`, so it goes first.
  std::unique_ptr<Operation> operation;
};

TEST(MetaProcessFile, IntactArchiveConsolidatesIntoOneReadableSession) {
  SampleArchive archive;
  Maintenance run(archive.files, 0);
  Operation& consolidation = run.Consolidation();
  // Creating the operation reads nothing; the size stays unknown until Execute has opened the old
  // archive.
  EXPECT_EQ(consolidation.Options().GetUsedSize(), kUnknownUsedSize);
  EXPECT_EQ(consolidation.Options().GetSaveMode(), 0u);

  const Common::Error error = consolidation.Execute();
  ASSERT_FALSE(error.HasError()) << std::hex << error.GetCode();
  EXPECT_EQ(run.outcome.level, kOutcomeCompleted);
  EXPECT_EQ(run.data_raw->content(), archive.files.data);

  // The old data bytes serve the new metadata, because consolidation writes no data and the
  // recorded block locations must still hold.
  FakeFile data(archive.files.data);
  RiFilesInputArchive read(run.fresh_raw, &data, std::make_shared<ArchiveOptionsImpl>());
  EXPECT_EQ(read.GetPreloadSessionResult(), SessionLoad::kComplete);
  EXPECT_EQ(read.GetSessionList().sessions().size(), 1u);
  EXPECT_EQ(consolidation.Options().GetUsedSize(), read.GetDataSize(0));
  // Compared with the size in the old metadata as well: with no data added, both must record the
  // same value.
  EXPECT_EQ(consolidation.Options().GetUsedSize(), archive.RecordedDataSize());
  ASSERT_EQ(ChildIds(*read.GetItem(kItemIdRoot, kNoItemId)), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(ChildIds(*FindItem(read, {3})), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(ReadNonresident(*FindItem(read, {1, 2}), 0), archive.data);

  // A second run writes the same session once more behind the first.
  const size_t first_size = run.fresh_raw->content().size();
  EXPECT_FALSE(consolidation.Execute().HasError());
  // Exact doubling shows that the second run neither replaced the first session nor wrote anything
  // beyond it.
  EXPECT_EQ(run.fresh_raw->content().size(), 2 * first_size);
}

// Sparse mode 1 frees the data of invalidated items as an appended session does; these in-memory
// files cannot, so the pass only shows in the requests the data file was sent.
TEST(MetaProcessFile, SparseModeRunsTheSparsePassOverInvalidatedData) {
  SampleArchive archive;
  ArchiveFiles invalidated = archive.files;
  {
    FakeFile metadata(invalidated.metadata);
    FakeFile data(invalidated.data);
    auto options = std::make_shared<ArchiveOptionsImpl>();
    RiFilesInputArchive input(&metadata, &data, options);
    // Appends a session that invalidates item 2, the item with data, to give the sparse pass
    // something to free.
    OutputArchive next(options, input, metadata, 0, data, 0);
    // The input archive borrows an object that belongs to `next`. It is detached again below
    // because `next` is destroyed first, while `input` is still alive.
    input.SetExternalInvalidateSupp(&next.GetInvalidateSupp());
    next.GetInvalidateSupp().InvalidateItem(2);
    next.Save(true);
    input.SetExternalInvalidateSupp(nullptr);
    invalidated = {metadata.content(), data.content()};
  }
  // Mode 0 is the counter-check: the same invalidated archive must then cause no release request.
  for (const uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    Maintenance run(invalidated, mode);
    Operation& consolidation = run.Consolidation();
    EXPECT_EQ(consolidation.Options().GetSaveMode(), mode);
    EXPECT_FALSE(consolidation.Execute().HasError());
    bool release_sent = false;
    // Only the presence of a release request counts, not how many there are or where they stand
    // among the others.
    for (const FakeFile::Request& request : run.data_raw->requests()) {
      release_sent = release_sent || request.code == RequestCode("SHLS");
    }
    EXPECT_EQ(release_sent, mode == 1);
    EXPECT_EQ(run.data_raw->content(), invalidated.data);
  }
}

// An encrypted archive: read through the decrypting files of its streams, its new metadata written
// under a key of its own, and its data read back through the new metadata.
TEST(MetaProcessFile, EncryptedArchiveConsolidatesIntoEncryptedMetadata) {
  const Crypto::KeyProtectionSettings protection = archive_testing::PasswordProtection();
  const std::string data = archive_testing::RandomBytes(70000, 44);
  ArchiveFiles files;
  {
    // A non-null protection makes the session streams encrypted; passing it here covers the
    // metadata and the data alike.
    archive_testing::SessionStreams streams({}, &protection);
    AppendArchive archive(streams.metadata.get(), streams.data.get(),
                          std::make_shared<ArchiveOptionsImpl>());
    OutputArchive& output = archive.GetOutput();
    ItemHandle root = output.GetRootItem();
    ItemHandle slice = archive_testing::NewSlice(output, *root);
    ItemHandle item = slice->CreateSubitem();
    archive_testing::PutData(*item, 2, data);
    // The handles are let go from the inside out, item, slice, then root, before the session is
    // saved.
    item.Release();
    slice.Release();
    archive_testing::ReleaseRoot(output, root);
    archive.Save();
    files = streams.Contents();
  }
  // Guards the setup: if the first 64 plain bytes showed up in the data file, the rest of the test
  // would prove nothing about encryption.
  ASSERT_EQ(files.data.find(data.substr(0, 64)), std::string::npos);

  std::unique_ptr<Stream> metadata = OpenReadStream(std::make_unique<FakeFile>(files.metadata));
  std::unique_ptr<Stream> data_stream = OpenUpdateStream(std::make_unique<FakeFile>(files.data));
  // The streams must have their keys before they are handed over, and each needs its own recovery,
  // since RunOverArchives only asks them for their files.
  archive_testing::RecoverStreamKey(*metadata, protection);
  archive_testing::RecoverStreamKey(*data_stream, protection);
  auto fresh_file = std::make_unique<FakeFile>();
  FakeFile* fresh_raw = fresh_file.get();
  std::unique_ptr<NewStream> fresh = CreateNewStream(std::move(fresh_file));
  // Done while the test still holds the stream, because it belongs to the operation afterwards.
  ASSERT_FALSE(fresh->SetEncryption(protection).HasError());
  std::unique_ptr<MetaProcessFile> file =
      CreateMetaProcessFile(std::move(metadata), std::move(data_stream), 0);
  std::unique_ptr<Operation> consolidation = file->CreateConsolidateOperation(std::move(fresh));
  const Common::Error error = consolidation->Execute();
  ASSERT_FALSE(error.HasError()) << std::hex << error.GetCode();
  const std::string consolidated = fresh_raw->content();

  std::unique_ptr<Stream> read_metadata = OpenReadStream(std::make_unique<FakeFile>(consolidated));
  // This is the data file as first written, not the copy the operation ran on, so reading through
  // it shows that the new metadata describes the old data under its old key.
  std::unique_ptr<Stream> read_data = OpenReadStream(std::make_unique<FakeFile>(files.data));
  archive_testing::RecoverStreamKey(*read_metadata, protection);
  archive_testing::RecoverStreamKey(*read_data, protection);
  RiFilesInputArchive read(read_metadata->GetInputFile(), read_data->GetInputFile(),
                           std::make_shared<ArchiveOptionsImpl>());
  EXPECT_EQ(read.GetPreloadSessionResult(), SessionLoad::kComplete);
  EXPECT_EQ(ReadNonresident(*FindItem(read, {1, 2}), 0), data);
}

TEST(MetaProcessFile, StreamsWithoutTheirFilesAreRefusedBeforeAnyRead) {
  SampleArchive archive;
  struct Case {
    const char* name;
    bool metadata_readable;
    bool data_writable;
    bool fresh_writable;
  };
  // Each case takes away exactly one of the three files that RunOverArchives checks, so no refusal
  // can be owed to another one.
  const Case cases[] = {
      {"old metadata without an input file", false, true, true},
      {"data without a read-write file", true, false, true},
      {"new metadata without a read-write file", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveFiles files = archive.files;
    if (!c.metadata_readable) files.metadata = EncryptedLooking();
    if (!c.data_writable) files.data = EncryptedLooking();
    const std::string fresh = c.fresh_writable ? std::string() : EncryptedLooking();
    auto crypto = [](bool usable) {
      return usable ? DefaultArchiveFileCrypto() : std::shared_ptr<ArchiveFileCrypto>();
    };
    // Both operations share the check, and both must refuse in the same way.
    for (const bool repair : {false, true}) {
      Maintenance run(files, 0, crypto(c.metadata_readable), crypto(c.data_writable), fresh,
                      crypto(c.fresh_writable));
      Operation& operation = repair ? run.Repair() : run.Consolidation();
      EXPECT_EQ(operation.Execute().GetCode(), kInvalidApiUsageError);
      EXPECT_EQ(run.outcome.level, kOutcomeFailed);
      // A stream whose file could not be wrapped has let go of it.
      if (c.fresh_writable) {
        // A refused run must leave the new metadata file as it was given.
        EXPECT_EQ(run.fresh_raw->content(), fresh);
      }
      // The used size is set after the checks, so it must still be unknown here.
      EXPECT_EQ(operation.Options().GetUsedSize(), kUnknownUsedSize);
    }
  }
}

TEST(MetaProcessFile, FailedConsolidationKeepsTheReadArchivesUsedSize) {
  SampleArchive archive;
  Maintenance run(archive.files, 0);
  // Set on the new metadata file, so opening and reading the old archive still work and only the
  // consolidation's own writing fails.
  run.fresh_raw->FailWrite(1, kFileWriteError);
  Operation& consolidation = run.Consolidation();
  EXPECT_TRUE(consolidation.Execute().HasError());
  EXPECT_EQ(run.outcome.level, kOutcomeFailed);
  // This size was stored before the body ran; the failed consolidation returned before it could
  // store the output's size.
  EXPECT_EQ(consolidation.Options().GetUsedSize(), archive.RecordedDataSize());
}

TEST(MetaProcessFile, RepairNeverSucceeds) {
  archive_testing::RecordBuilder named;
  // The fields add up to 4 + 4 + 2 + 4 + 4 = 18 bytes.
  const std::string slice_record = archive_testing::U32(1) + archive_testing::U32(128) +
                                   archive_testing::U16(0) + archive_testing::U32(0) +
                                   archive_testing::U32(0xFFFFFFFF);
  named.Start()
      .Record(64, archive_testing::ItemTreeBody(0, {},
                                                archive_testing::Framed(archive_testing::U64(1)) +
                                                    archive_testing::Framed(slice_record)))
      .Finish(1);
  SampleArchive sample;
  struct Case {
    const char* name;
    ArchiveFiles files;
    uint32_t code;
  };
  // The two cases reach the two different errors repair ends in. The second has an empty data
  // file, which still passes the stream checks, as the expected code comes from the walk and not
  // from a refusal.
  const Case cases[] = {
      // No item of the sample tree has a name or the slice mark.
      {"nothing to account for", sample.files, kMetadataCorruptedError},
      {"a slice item", {archive_testing::MetadataUnit(named.bytes()), ""}, kFileNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Maintenance run(c.files, 0);
    EXPECT_EQ(run.Repair().Execute().GetCode(), c.code);
    EXPECT_EQ(run.outcome.level, kOutcomeFailed);
  }
}

}  // namespace
}  // namespace ArchiveApi
