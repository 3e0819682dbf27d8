/*
 * Checks the path of blob data from output stream to rank file and back. A positional writer
 * appends buffers to one file per rank and reports the range each took; a blob stream joins those
 * ranges into a single one and hands it to its session item when closed. The tests compare three
 * views of the result: the reported ranges, the file content on disk and the rows of the blobs
 * table, which they read after the item has been closed.
 */
#include "plugin/storage/ranked/internal/blob_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/foundation/text/buffer.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/storage/ranked/internal/blob_output_stream.h"
#include "plugin/storage/ranked/item_header.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"
#include "plugin/streams/output_stream.h"
#include "plugin/streams/random_access_output_stream.h"

namespace {

using AppBackup::ByteRange;
using AppBackup::GetRankBlobName;
using Lines = std::vector<std::string>;

std::unique_ptr<AppBackup::Buffer> Bytes(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return CreateBufferOverBlob(bytes);
}

std::string Text(const AppBackup::Buffer& buffer) {
  return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetDataSize());
}

class BlobFilesTest : public ranked_testing::RankedStorageTest {
 protected:
  // Reads the file from disk, around the place and its readers. A file that does not exist gives
  // an empty string, so a wrong name looks like an empty file.
  std::string FileOf(const std::string& name) {
    std::ifstream file(host_.PathOf(name), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }
  // Each call makes a new writer, which has to learn the end of an existing file from the file
  // itself.
  std::shared_ptr<AppBackup::PositionalWriter> Writer() {
    return AppBackup::CreateMultiFilePositionalWriter(place_, kBunch);
  }
  std::shared_ptr<AppBackup::ItemHeader> SessionItem() {
    return AppBackup::ItemHeader::CreateSessionItemHeader(
        AppBackup::CreateItemWritingDatabaseProvider(provider_),
        std::make_shared<AppBackup::EncodingContext>(
            AppBackup::EncodingContext{AppBackup::CreatePropertyNameEncoder()}),
        kArchiveVersion, 0, AppBackup::ItemUid{u"session", 1, 1});
  }
  // A row reads tag|rank|position|size. Sorting by tag keeps the expected lines independent of the
  // order in which blobs are closed.
  Lines BlobRows() {
    return ranked_testing::Rows(writer_->GetConnection(),
                                u"SELECT tag, rank, position, size FROM blobs ORDER BY tag");
  }
};

TEST_F(BlobFilesTest, AppendsReportWhereTheyLandAndReopenedFilesContinue) {
  auto writer = Writer();
  // An empty buffer is accepted and reports the current end with size 0, leaving the next append
  // at the same position.
  EXPECT_EQ(writer->GetStream(GetRankBlobName(1), AppBackup::EmptyBuffer()), (ByteRange{0, 0}));
  EXPECT_EQ(writer->GetStream(GetRankBlobName(1), *Bytes("0123456789")), (ByteRange{0, 10}));
  EXPECT_EQ(writer->GetStream(GetRankBlobName(1), *Bytes("abcde")), (ByteRange{10, 5}));
  EXPECT_EQ(writer->GetStream(GetRankBlobName(2), *Bytes("xy")), (ByteRange{0, 2}));
  writer->Close();
  EXPECT_EQ(FileOf("bunch_7_rank_1_blob"), "0123456789abcde");
  EXPECT_EQ(FileOf("bunch_7_rank_2_blob"), "xy");
  // A closed writer opens its file again on the next append and goes on at 15, the 10 + 5 bytes
  // already there. The new writer two lines below finds 16 the same way.
  EXPECT_EQ(writer->GetStream(GetRankBlobName(1), *Bytes("f")), (ByteRange{15, 1}));
  writer->Close();
  EXPECT_EQ(Writer()->GetStream(GetRankBlobName(1), *Bytes("g")), (ByteRange{16, 1}));

  auto reader = AppBackup::CreateMultiFilePositionalReader(place_, kBunch);
  EXPECT_EQ(Text(*reader->ReadBlock(GetRankBlobName(1), {10, 5})), "abcde");
  // The file holds 17 bytes, so a read of 100 from 12 is cut to the last 5. A read that starts
  // past the end, as at 40, gives an empty buffer, while a missing file throws.
  EXPECT_EQ(Text(*reader->ReadBlock(GetRankBlobName(1), {12, 100})), "cdefg");
  EXPECT_EQ(Text(*reader->ReadBlock(GetRankBlobName(1), {40, 3})), "");
  EXPECT_EQ(reader->GetSize(GetRankBlobName(1)), 17u);
  EXPECT_THROW(reader->ReadBlock(GetRankBlobName(3), {0, 1}), Common::Error);
}

TEST_F(BlobFilesTest, AShortWriteIsADiskFullErrorAndTheEndIsMeasuredAgain) {
  // The first write of ten bytes gets just four onto the disk, which must surface as an error and
  // not as a shorter range.
  host_.LimitWrites("bunch_7_rank_1_blob", 4);
  auto writer = Writer();
  try {
    writer->GetStream(GetRankBlobName(1), *Bytes("0123456789"));
    FAIL() << "a short write went unnoticed";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x40004u);
  }
  // The four bytes that landed are not overwritten by the next blob's range.
  EXPECT_EQ(writer->GetStream(GetRankBlobName(1), *Bytes("ab")), (ByteRange{4, 2}));
  writer->Close();
  EXPECT_EQ(FileOf("bunch_7_rank_1_blob"), "0123ab");
}

TEST_F(BlobFilesTest, ABlobRecordsItsContiguousRange) {
  auto writer = Writer();
  // The filler puts the blob at 100 instead of 0, so a stream that recorded offsets relative to
  // its own start would be caught.
  writer->GetStream(GetRankBlobName(2), *Bytes(std::string(100, 'p')));
  auto item = SessionItem();
  auto blob = AppBackup::CreateBlobOutputStream(writer, item, 9, 2);
  // Three appends that follow each other directly merge into one range of 10 + 20 + 30 = 60 bytes.
  for (int size : {10, 20, 30}) blob->Write(Bytes(std::string(size, 'b')));
  blob->Close();
  // Closing twice must neither fail nor record the blob a second time.
  blob->Close();
  item->Close();
  EXPECT_EQ(BlobRows(), Lines{"9|2|100|60"});
}

TEST_F(BlobFilesTest, InterleavedBlobsOfOneRankFailAndOfTwoRanksPass) {
  auto writer = Writer();
  auto item = SessionItem();
  auto first = AppBackup::CreateBlobOutputStream(writer, item, 1, 1);
  auto other_rank = AppBackup::CreateBlobOutputStream(writer, item, 2, 2);
  first->Write(Bytes("aa"));
  other_rank->Write(Bytes("bb"));
  // Still contiguous: `other_rank` wrote to another file in between, so rank 1 continues at 2 and
  // `first` now covers 0 to 4.
  first->Write(Bytes("aa"));
  auto second = AppBackup::CreateBlobOutputStream(writer, item, 3, 1);
  second->Write(Bytes("cc"));
  try {
    // `second` has taken bytes 4 to 6 of the rank 1 file, so this append can no longer join the
    // range of `first` that ends at 4. One row cannot describe two pieces.
    first->Write(Bytes("aa"));
    FAIL() << "interleaved blobs went unnoticed";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), AppBackup::kBlobInterleavingErrorCode);
    EXPECT_EQ(error.GetText(), u"Blob interleaving is not supported.");
  }
  // The stream can still be closed after the failure and records the 4 bytes it had before it.
  first->Close();
  other_rank->Close();
  second->Close();
  item->Close();
  EXPECT_EQ(BlobRows(), (Lines{"1|1|0|4", "2|2|0|2", "3|1|4|2"}));
}

TEST_F(BlobFilesTest, TheStubAcceptsOnlyAppends) {
  auto item = SessionItem();
  auto stream = AppBackup::CreateBlobOutputStream(Writer(), item, 1, 1);
  auto& random = dynamic_cast<AppBackup::RandomAccessOutputStream&>(*stream);
  random.Write(Bytes("0123456789"));
  random.SetPosition(0);
  // Moving the position is allowed, but writing is checked against the end: the stream holds 10
  // bytes, and 0 is not 10.
  EXPECT_THROW(random.Write(Bytes("x")), Common::Error);
  // Position 10 is the end, so this counts as an append. It leaves the stream's own position at 0,
  // which the next line checks.
  random.PWrite(10, Bytes("ab"));
  EXPECT_EQ(random.GetPosition(), 0u);
  // Cutting to 3 would drop written data and fails; 12 is the current size, so that call changes
  // nothing and passes.
  EXPECT_THROW(random.Truncate(3), Common::Error);
  random.Truncate(12);
  random.SetPosition(12);
  random.Write(Bytes("c"));
  random.Close();
  item->Close();
  EXPECT_EQ(BlobRows(), Lines{"1|1|0|13"});
}

TEST_F(BlobFilesTest, ClosingABlobAfterItsItemWasHandedOverFails) {
  auto item = SessionItem();
  auto blob = AppBackup::CreateBlobOutputStream(Writer(), item, 1, 1);
  blob->Write(Bytes("late"));
  // The blob's range is recorded when the blob closes, so once the item has been handed over there
  // is nowhere left to put it and the close must throw instead of losing it silently.
  item->MarkHandedOver();
  EXPECT_THROW(blob->Close(), Common::Error);
}

}  // namespace
