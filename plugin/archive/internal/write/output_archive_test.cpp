#include "plugin/archive/internal/write/output_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/input_stream_manager.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/internal/read/session_list.h"
#include "plugin/archive/internal/write/metadata_manager.h"
#include "plugin/archive/testing/assertion_recorder.h"
#include "plugin/archive/testing/input_tree.h"
#include "plugin/archive/testing/metadata_walk.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/session_fixtures.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/text/random_bytes.h"

namespace ArchiveApi {
namespace {

using archive_testing::MetadataTags;
using archive_testing::NewArchive;
using archive_testing::NewSlice;
using archive_testing::PutData;
using archive_testing::PutResident;
using archive_testing::ReleaseRoot;
using archive_testing::WalkLines;
using error_testing::ThrownCode;

// The walker's tree dump without the stream positions, which the test cannot know in advance;
// positions are checked apart.
std::vector<std::string> TreeShape(const std::vector<std::string>& dump) {
  std::vector<std::string> shape;
  for (const std::string& line : dump) {
    if (line.rfind("part ", 0) == 0) {
      shape.push_back(
          line.substr(0, line.find(" unit=")) +
          line.substr(line.find(" data="), line.find(" stream=") - line.find(" data=")));
    } else if (line.rfind("keypoint ", 0) == 0 || line.rfind("hashlocation ", 0) == 0 ||
               line.rfind("link ", 0) == 0) {
      shape.push_back(line.substr(0, line.find(" unit=")));
    } else if (line.rfind("blocks=", 0) != 0) {
      shape.push_back(line);
    }
  }
  return shape;
}

SessionLoad LoadWritten(const std::string& metadata, uint64_t& last_item_id) {
  file_testing::FakeFile file(metadata);
  InputStreamManager manager(file, true, kMetadataUnitCacheBytes, nullptr);
  manager.UpdateFormatVersion(kDefaultFormatNumber);
  InputSessionList list(manager);
  std::vector<LinkRecord> links;
  const SessionLoad result = PreloadSessions(list, links, nullptr);
  last_item_id = list.GetLastInputSession()->GetLastItemId();
  return result;
}

TEST(OutputArchive, WrittenTreeReadsBackAsWritten) {
  NewArchive archive;
  const std::string data = archive_testing::RandomBytes(300000, 7);
  archive_testing::WriteSampleTree(archive, data, /*with_empty_value=*/false);

  uint64_t last_item_id = 0;
  EXPECT_EQ(LoadWritten(archive.metadata.content(), last_item_id), SessionLoad::kComplete);
  EXPECT_EQ(last_item_id, 5u);
  const std::vector<std::string> dump =
      WalkLines(archive.metadata.content(), "--padding 128 --tree");
  EXPECT_EQ(TreeShape(dump),
            (std::vector<std::string>{
                "item id=1 parent=0",
                "child parent=0 child=1",
                "resident item=1 attribute=16 value=" + archive_testing::Hex("slice one"),
                "item id=2 parent=1",
                "child parent=1 child=2",
                "resident item=2 attribute=7 value=6162",
                "resident item=2 attribute=8388613 value=" +
                    archive_testing::Hex(archive_testing::Md5Digest("shared")),
                "part item=2 attribute=2 data=262144",
                "part item=2 attribute=2 data=37856",
                "keypoint item=2 attribute=2 key=262144",
                "hashlocation item=2",
                "item id=3 parent=0",
                "child parent=0 child=3",
                "item id=4 parent=3",
                "child parent=3 child=4",
                "resident item=4 attribute=7 value=62",
                "part item=4 attribute=5 data=4",
                "item id=5 parent=3",
                "child parent=3 child=5",
                "link kind=1 item=4 linked=2",
            }));
  // Every stored position names a block of the file it points into.
  const std::vector<std::string> report = WalkLines(archive.data.content(), "--report --hashes");
  auto data_unit = [&](const std::string& unit) {
    return std::any_of(report.begin(), report.end(), [&](const std::string& line) {
      return line.rfind("stream offset=" + unit + " ", 0) == 0;
    });
  };
  size_t hash_blocks = 0;
  for (const std::string& line : report) hash_blocks += line.rfind("hash item=2 ", 0) == 0;
  EXPECT_EQ(hash_blocks, 5u);
  for (const std::string& line : dump) {
    const size_t unit = line.find(" unit=");
    if (unit == std::string::npos) continue;
    const std::string offset = line.substr(unit + 6, line.find(' ', unit + 6) - unit - 6);
    if (line.rfind("link ", 0) == 0) {
      EXPECT_NE(offset, std::to_string(~uint64_t{0})) << line;
    } else if (line.rfind("part ", 0) == 0 || line.rfind("keypoint ", 0) == 0) {
      EXPECT_TRUE(data_unit(offset)) << line;
    }
  }
}

// Items held open are not written; a closed child of an open item is written below it, with the
// open ancestors as the record's chain.
TEST(OutputArchive, OpenItemsPostponeTheirSubtrees) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  ItemHandle slice = NewSlice(*archive, *root);
  ItemHandle left = slice->CreateSubitem();
  ItemHandle right = slice->CreateSubitem();
  ItemHandle leaf = left->CreateSubitem();
  PutResident(*leaf, 1, "x");
  leaf.Release();
  right->CreateSubitem();  // handed back at once
  archive->IntermediateFlush(false);
  const std::vector<std::string> dump =
      WalkLines(archive.metadata.content(), "--padding 128 --tree");
  EXPECT_EQ(TreeShape(dump), (std::vector<std::string>{
                                 "chain root=2 item=1 parent=0",
                                 "chain root=2 item=2 parent=1",
                                 "item id=4 parent=2",
                                 "child parent=2 child=4",
                                 "resident item=4 attribute=1 value=78",
                                 "chain root=3 item=1 parent=0",
                                 "chain root=3 item=3 parent=1",
                                 "item id=5 parent=3",
                                 "child parent=3 child=5",
                             }));
  const std::vector<uint16_t> tags = MetadataTags(archive.metadata.content());
  EXPECT_EQ(std::count(tags.begin(), tags.end(), 64), 2);
}

TEST(OutputArchive, SmallFlushLimitForcesIntermediateFlushes) {
  auto options = std::make_shared<ArchiveOptionsImpl>();
  options->SetFlushUnitLimit(1);
  NewArchive archive(options);
  ItemHandle root = archive->GetRootItem();
  ItemHandle slice = NewSlice(*archive, *root);
  for (uint32_t i = 0; i < 3; ++i) {
    ItemHandle item = slice->CreateSubitem();
    PutData(*item, 2, archive_testing::RandomBytes(300000, i));
  }
  slice.Release();
  ReleaseRoot(*archive, root);
  archive->Save(true);
  const std::vector<uint16_t> tags = MetadataTags(archive.metadata.content());
  // One stream-sizes record per intermediate flush, one more for the save.
  EXPECT_GE(std::count(tags.begin(), tags.end(), 96), 3);
  EXPECT_EQ(tags.back(), kRecordFinish);
  uint64_t last_item_id = 0;
  EXPECT_EQ(LoadWritten(archive.metadata.content(), last_item_id), SessionLoad::kComplete);
  EXPECT_EQ(last_item_id, 4u);
  size_t items = 0;
  for (const std::string& line : WalkLines(archive.metadata.content(), "--padding 128 --tree")) {
    items += line.rfind("item id=", 0) == 0;
  }
  EXPECT_EQ(items, 4u);
}

// An appending caller lets the root go as soon as it has added a child. Flushes then start from the
// released root: each writes what the released slices hold, so one comes per threshold's worth of
// items, not one per release once the pending metadata first passed it.
TEST(OutputArchive, FlushesFromAReleasedRootWriteTheReleasedSlices) {
  constexpr int kSlices = 4;
  constexpr int kChildrenPerSlice = 600;
  const std::string value(1000, 'v');  // about 2.5 MB of item records in all
  NewArchive archive;
  for (int s = 0; s < kSlices; ++s) {
    ItemHandle root = archive->GetRootItem();
    ItemHandle slice = NewSlice(*archive, *root);
    ReleaseRoot(*archive, root);
    for (int c = 0; c < kChildrenPerSlice; ++c) {
      ItemHandle child = slice->CreateSubitem();
      PutResident(*child, 1, value);
    }
    slice.Release();
  }
  archive->Save(true);
  const std::vector<uint16_t> tags = MetadataTags(archive.metadata.content());
  // One stream-sizes record per intermediate flush and one for the save.
  const auto flushes = std::count(tags.begin(), tags.end(), 96) - 1;
  EXPECT_GE(flushes, 2);
  EXPECT_LE(flushes, 3);
  uint64_t last_item_id = 0;
  EXPECT_EQ(LoadWritten(archive.metadata.content(), last_item_id), SessionLoad::kComplete);
  size_t items = 0;
  for (const std::string& line : WalkLines(archive.metadata.content(), "--padding 128 --tree")) {
    items += line.rfind("item id=", 0) == 0;
  }
  EXPECT_EQ(items, size_t{kSlices * (kChildrenPerSlice + 1)});
}

// The session is finished as one whose data failed (tag 10) before the stored error is thrown.
TEST(OutputArchive, DataWriteErrorFinishesTheSessionThenThrows) {
  NewArchive archive;
  archive->StartSession();
  archive.data.FailAtByte(5000, 0x40007);
  ItemHandle root = archive->GetRootItem();
  ItemHandle slice = NewSlice(*archive, *root);
  PutData(*slice, 2, archive_testing::RandomBytes(100000, 9));
  slice.Release();
  ReleaseRoot(*archive, root);
  const Common::Error thrown = error_testing::ExpectThrown([&] { archive->Save(true); });
  EXPECT_TRUE(thrown.HasError());
  EXPECT_EQ(thrown.GetCode(), archive->GetDataStreamManager().GetError().GetCode());
  const std::vector<uint16_t> tags = MetadataTags(archive.metadata.content());
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.back(), kRecordFinishWithError);
}

struct ContinuedMetadata : archive_testing::EmptyInputArchive {
  uint64_t GetMetadataEnd() override { return end; }
  uint32_t GetTailState() override { return tail; }
  uint64_t end = 0;
  uint32_t tail = 0;
};

ssize_t FillWithAB(void* buffer, size_t length, unsigned int) {
  std::fill_n(static_cast<uint8_t*>(buffer), length, 0xAB);
  return static_cast<ssize_t>(length);
}

// A cut last block leaves the readable end behind the file's end rounded up: the file is brought
// to that end before anything is appended; a file longer than what reads is refused, and so is
// damage, inside the metadata or in a whole last block.
TEST(OutputArchive, MetadataIsBroughtToTheReadableEnd) {
  const GetrandomFunction previous = TEST_SetGetrandom(FillWithAB);
  struct Case {
    uint64_t end;
    uint32_t tail;
    uint32_t thrown;
  };
  for (const Case& c : {Case{256, 0, 0}, Case{266, 1, 0}, Case{250, 0, kStreamCorruptedError},
                        Case{256, 2, kStreamCorruptedError}, Case{256, 3, kStreamCorruptedError}}) {
    SCOPED_TRACE(c.end);
    ContinuedMetadata input;
    input.end = c.end;
    input.tail = c.tail;
    auto options = std::make_shared<ArchiveOptionsImpl>();
    file_testing::FakeFile metadata(std::string(256, 'm'));
    file_testing::FakeFile data;
    std::unique_ptr<OutputArchive> archive;
    EXPECT_EQ(ThrownCode([&] {
                archive = std::make_unique<OutputArchive>(options, input, metadata, 0, data, 0,
                                                          std::nullopt,
                                                          archive_testing::FixedEnvironment());
              }),
              c.thrown);
    if (c.thrown != 0) continue;
    ASSERT_EQ(metadata.content().size(), c.end);
    EXPECT_EQ(metadata.content().substr(256), std::string(c.end - 256, '\xAB'));
    // The new session is appended behind that end.
    archive->StartSession();
    archive->Save(true);
    EXPECT_NE(metadata.content().find(archive_testing::FixedGuidBytes(), c.end), std::string::npos);
  }
  TEST_SetGetrandom(previous);
}

// An archive stream over a file that may offer its read-write side or only an output side, which
// then starts at the position the stream reports.
class FileStream : public NewStream {
 public:
  FileStream(file_testing::FakeFile* file, bool read_write, uint64_t position, uint32_t level)
      : file_(file), read_write_(read_write), position_(position), level_(level) {}
  bool IsEncrypted() const override { return false; }
  Common::Error GetKeyInformation(Crypto::EncryptionParameters&) const override {
    return Common::Error();
  }
  Common::Error SetRecoveredKey(const Crypto::DataKey&) override { return Common::Error(); }
  Common::Error SetEncryption(const Crypto::KeyProtectionSettings&) override {
    return Common::Error();
  }
  void SetCompressionLevel(uint32_t level) override { level_ = level; }
  uint32_t GetCompressionLevel() override { return level_; }
  rio_file* GetOutputFile(uint64_t& position) override {
    position = position_;
    return file_;
  }
  ri_file* GetInputFile() override { return file_; }
  rio_file* GetReadWriteFile() override { return read_write_ ? file_ : nullptr; }
  bool IsEndOfData() override { return true; }

 private:
  file_testing::FakeFile* file_;
  bool read_write_;
  uint64_t position_;
  uint32_t level_;
};

// One slice with a value and a hash block of data, saved.
void WriteOneSlice(OutputArchive& archive) {
  ItemHandle root = archive.GetRootItem();
  ItemHandle slice = NewSlice(archive, *root);
  PutResident(*slice, 7, "value");
  PutData(*slice, 2, archive_testing::RandomBytes(65536 + 100, 3));
  slice.Release();
  ReleaseRoot(archive, root);
  archive.Save(true);
}

// Over two archive streams, a new archive is written byte for byte as over their two files.
TEST(OutputArchive, OverArchiveStreamsWritesAsOverFiles) {
  NewArchive files;
  WriteOneSlice(*files);
  for (const bool prepare : {true, false}) {
    SCOPED_TRACE(prepare);
    archive_testing::EmptyInputArchive input;
    file_testing::FakeFile metadata, data;
    FileStream metadata_stream(&metadata, true, 0, 0), data_stream(&data, true, 0, 0);
    OutputArchive archive(files.options, input, metadata_stream, data_stream, prepare,
                          archive_testing::FixedEnvironment());
    WriteOneSlice(archive);
    EXPECT_EQ(metadata.content(), files.metadata.content());
    EXPECT_EQ(data.content(), files.data.content());
  }
}

// A stream without a read-write side is written from the position it reports, and so is the
// metadata stream without the prepare flag: what stands in its file is never checked against the
// continued archive's end.
TEST(OutputArchive, OverArchiveStreamsPlacesEachStream) {
  struct Case {
    const char* name;
    bool metadata_read_write;
    bool prepare;
    bool data_read_write;
    uint32_t thrown;
  };
  const Case cases[] = {
      {"prepared metadata longer than the readable end", true, true, true, kStreamCorruptedError},
      {"unprepared metadata at the reported position", true, false, true, 0},
      {"metadata output side only, prepare flag ignored", false, true, true, 0},
      {"data output side only", true, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    archive_testing::EmptyInputArchive input;
    file_testing::FakeFile metadata(std::string(256, 'm')), data(std::string(8192, 'd'));
    FileStream metadata_stream(&metadata, c.metadata_read_write, 256, 0);
    FileStream data_stream(&data, c.data_read_write, 4096, 0);
    std::unique_ptr<OutputArchive> archive;
    EXPECT_EQ(ThrownCode([&] {
                archive = std::make_unique<OutputArchive>(
                    std::make_shared<ArchiveOptionsImpl>(), input, metadata_stream, data_stream,
                    c.prepare, archive_testing::FixedEnvironment());
              }),
              c.thrown);
    if (c.thrown != 0) continue;
    WriteOneSlice(*archive);
    EXPECT_EQ(metadata.content().substr(0, 256), std::string(256, 'm'));
    EXPECT_EQ(metadata.content().find(archive_testing::FixedGuidBytes()), 256u + 20 + 4 + 4 + 6);
    // The read-write data file continues at its end; the output side at the reported 4096.
    const uint64_t data_start = c.data_read_write ? 8192 : 4096;
    EXPECT_EQ(data.content().substr(0, data_start), std::string(data_start, 'd'));
    EXPECT_NE(data.content()[data_start], 'd');
  }
}

TEST(OutputArchive, OverArchiveStreamsWithoutAFileIsRefused) {
  archive_testing::EmptyInputArchive input;
  file_testing::FakeFile file;
  FileStream stream(&file, true, 0, 0);
  FileStream none(nullptr, false, 0, 0);
  const auto options = std::make_shared<ArchiveOptionsImpl>();
  EXPECT_EQ(ThrownCode([&] { OutputArchive(options, input, none, stream, true); }),
            kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { OutputArchive(options, input, stream, none, true); }),
            kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { OutputArchive(options, input, stream, stream, true); }),
            kInvalidApiUsageError);
}

TEST(OutputLinkHelper, PositionsOfThisSessionsItems) {
  OutputLinkHelper links(1000);
  links.AddPendingLinkage(1000, 40);
  links.AddPendingLinkage(1003, 212);
  links.AddPendingLinkage(1003, 300);  // the first write of an item stays
  EXPECT_EQ(links.ToTiny(1003).block_offset, kInvalidBlockOffset);
  EXPECT_EQ(links.ToTiny(1003).offset, 212u);
  links.CommitBlockLinkage(65536);
  EXPECT_EQ(links.ToTiny(1003).block_offset, 65536u);
  EXPECT_EQ(links.ToTiny(1003).offset, 212u);
  EXPECT_EQ(links.ToTiny(1000).offset, 40u);
  EXPECT_EQ(links.ToTiny(999).block_offset, kInvalidBlockOffset);
  EXPECT_EQ(links.ToTiny(1001).offset, kInvalidOffsetInBlock);
  EXPECT_FALSE(links.IsNewItem(999));
  EXPECT_TRUE(links.IsNewItem(1000));
  EXPECT_EQ(ThrownCode([&] { links.AddPendingLinkage(999, 1); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { links.AddPendingLinkage(1000 + (uint64_t{1} << 32), 1); }),
            kStreamCorruptedError);
}

// Items are written in any order and some twice: the first offset within a block, and the
// lowest block, answer.
TEST(OutputLinkHelper, ItemsOutOfOrderOverSeveralBlocks) {
  OutputLinkHelper links(10);
  links.AddPendingLinkage(15, 100);
  links.AddPendingLinkage(12, 200);
  links.AddPendingLinkage(15, 300);
  links.AddPendingLinkage(11, 400);
  EXPECT_EQ(links.ToTiny(15).offset, 100u);
  links.AddPendingLinkage(13, 500);  // added after a lookup put the block in order
  EXPECT_EQ(links.ToTiny(13).offset, 500u);
  links.CommitBlockLinkage(4096);
  links.AddPendingLinkage(12, 600);
  links.AddPendingLinkage(14, 700);
  links.CommitBlockLinkage(1024);  // blocks need not come in order
  links.AddPendingLinkage(16, 800);
  const struct {
    uint64_t id;
    uint64_t block_offset;
    uint32_t offset;
  } kCases[] = {
      {15, 4096, 100},
      {12, 1024, 600},
      {11, 4096, 400},
      {13, 4096, 500},
      {14, 1024, 700},
      {16, kInvalidBlockOffset, 800},
      {17, kInvalidBlockOffset, kInvalidOffsetInBlock},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(links.ToTiny(c.id).block_offset, c.block_offset);
    EXPECT_EQ(links.ToTiny(c.id).offset, c.offset);
  }
}

TEST(OutputInvalidateSupp, InvalidatingDropsAttributeCounts) {
  OutputInvalidateSuppImpl support;
  EXPECT_FALSE(support.IsModified());
  support.SetAttributesCount(7, 1, 3);
  support.SetAttributesCount(7, 1, 2);
  uint32_t count = 0;
  ASSERT_TRUE(support.GetAttributesCount(7, 1, &count));
  EXPECT_EQ(count, 2u);
  support.InvalidateItem(7);
  EXPECT_FALSE(support.GetAttributesCount(7, 1, &count));
  EXPECT_EQ(support.IsItemInvalidated(7), 1);
  EXPECT_EQ(support.IsItemInvalidated(8), 0);
  support.SetAttributesCount(7, 0, 5);
  EXPECT_TRUE(support.GetAttributesCount(7, 0, &count));
  support.ClearInvalidated();
  support.ClearAttributesCounts();
  EXPECT_TRUE(support.IsModified());
  EXPECT_EQ(support.IsItemInvalidated(7), 0);
}

TEST(OutputArchive, SaveWithoutASessionWritesNothing) {
  for (bool commit : {false, true}) {
    NewArchive archive;
    archive->Save(commit);
    EXPECT_TRUE(archive.metadata.content().empty());
  }
}

// A root continued from the input stays in use after its handle lets go; a save hands it back so
// the session is written, and refuses while a caller still holds it.
TEST(OutputArchive, SaveHandsBackTheRootOrRefusesWhileItIsHeld) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  ItemHandle slice = NewSlice(*archive, *root);
  const uint64_t slice_id = slice->GetId();
  PutResident(*slice, 7, "kept");
  slice.Release();
  EXPECT_EQ(ThrownCode([&] { archive->Save(true); }), kInvalidApiUsageError);
  EXPECT_TRUE(archive.metadata.content().empty()) << "nothing written by the refused save";

  root.Release();
  archive->Save(true);
  file_testing::FakeFile metadata(archive.metadata.content());
  file_testing::FakeFile data(archive.data.content());
  RiFilesInputArchive read(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
  std::shared_ptr<InputItemImpl> item = archive_testing::FindItem(read, {slice_id});
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(archive_testing::ResidentValue(*item, 7), "kept");
}

// A session over a stored archive that ends unsaved leaves no deduplicated value behind in the
// store it shares with the archive it continues: the next session writing the value records it
// again, and nothing is asserted on the way.
TEST(OutputArchive, AnUnsavedSessionsDeduplicatedValuesAreForgotten) {
  NewArchive stored;
  {
    ItemHandle root = stored->GetRootItem();
    ItemHandle slice = NewSlice(*stored, *root);
    PutResident(*slice, 7, "kept");
    slice.Release();
    ReleaseRoot(*stored, root);
  }
  stored->Save(true);
  file_testing::FakeFile metadata(stored.metadata.content());
  file_testing::FakeFile data(stored.data.content());
  RiFilesInputArchive read(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
  const std::string value = "shared value";
  const auto write_value = [&](NewArchive& archive) {
    ItemHandle root = archive->GetRootItem();
    ItemHandle slice = NewSlice(*archive, *root);
    PutResident(*slice, 0x800005, value);
  };

  archive_testing::AssertionRecorder assertions;
  {
    NewArchive unsaved(std::make_shared<ArchiveOptionsImpl>(), &read);
    write_value(unsaved);
    EXPECT_EQ(read.GetKeyValueStorage()->GetPendingSize(), value.size());
  }
  EXPECT_EQ(assertions.Take(), std::vector<std::string>());
  EXPECT_EQ(read.GetKeyValueStorage()->GetPendingSize(), 0u);
  KeyTypes::Value found;
  EXPECT_FALSE(read.GetKeyValueStorage()->GetValue(
      DigestKey(KeyTypes::Value(value.begin(), value.end())), found));

  NewArchive next(std::make_shared<ArchiveOptionsImpl>(), &read);
  write_value(next);
  EXPECT_EQ(next->GetKeyValueStorage().GetPendingSize(), value.size());
}

// Invalidations alone start a session; without a block sparser the sparse pass is traced and the
// save goes on with the sizes unknown.
TEST(OutputArchive, InvalidationsAreSavedWithoutASparser) {
  auto options = std::make_shared<ArchiveOptionsImpl>();
  options->SetSaveMode(1);
  NewArchive archive(options);
  archive->GetInvalidateSupp().InvalidateItem(5);
  archive->Save(true);
  EXPECT_EQ(MetadataTags(archive.metadata.content()),
            (std::vector<uint16_t>{66, 1, 67, 72, 96, 144, 8}));
}

TEST(OutputArchive, MemorizedItemsLearnWhereTheirRecordWent) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  ItemHandle slice = NewSlice(*archive, *root);
  EXPECT_EQ(ThrownCode([&] { archive->MemorizeItem(99); }), kInvalidApiUsageError);
  archive->MemorizeItem(slice->GetId());
  slice.Release();
  EXPECT_EQ(archive->GetMemorizedPosition(1).block_offset, kInvalidBlockOffset);
  archive->IntermediateFlush(false);
  const TinyPosition position = archive->GetMemorizedPosition(1);
  EXPECT_NE(position.block_offset, kInvalidBlockOffset);
  EXPECT_EQ(archive->GetLinkHelper().ToTiny(1).offset, position.offset);
}

// An input archive of a root with children 1, 2 and 3 (2 invalidated), item 3 with one resident
// attribute.
class ListedInput : public archive_testing::EmptyInputArchive {
 public:
  ListedInput() {
    items_[0] = std::make_shared<archive_testing::ListedInputItem>(
        0, kNoItemId, std::vector<uint64_t>{1, 2, 3}, std::vector<ResidentRecord>{});
    items_[1] = std::make_shared<archive_testing::ListedInputItem>(1, 0, std::vector<uint64_t>{},
                                                                   std::vector<ResidentRecord>{});
    items_[3] = std::make_shared<archive_testing::ListedInputItem>(
        3, 0, std::vector<uint64_t>{}, std::vector<ResidentRecord>{{7, 0, 0, 0, 2, 0, 'h', 'i'}});
  }
  uint64_t GetLastItemId() override { return 3; }
  SessionLoad GetPreloadSessionResult() override { return result; }
  uint64_t GetBrokenSessionLastItemId() override { return 1; }
  // The newest session recorded the root's children alone.
  std::unique_ptr<ItemIdEnumerator> CreateItemIdSetEnumerator(uint64_t id) override {
    class Listed : public ItemIdEnumerator {
     public:
      explicit Listed(std::vector<uint64_t> ids) : ids_(std::move(ids)) {}
      uint64_t NextId() override { return at_ < ids_.size() ? ids_[at_++] : kNoItemId; }

     private:
      std::vector<uint64_t> ids_;
      size_t at_ = 0;
    };
    const auto found = recorded.find(id);
    return std::make_unique<Listed>(found == recorded.end() ? std::vector<uint64_t>{}
                                                            : found->second);
  }

  SessionLoad result = SessionLoad::kNoSession;
  std::map<uint64_t, std::vector<uint64_t>> recorded{{0, {1, 3}}};
  uint8_t IsItemInvalidated(uint64_t id) override { return id == 2 ? 1 : 0; }
  std::shared_ptr<InputItem> GetItem(uint64_t id, uint64_t) override { return Find(id); }
  std::shared_ptr<InputItem> FindLoadedItem(uint64_t id) override { return Find(id); }
  std::shared_ptr<InputItem> OpenChild(InputItem& parent, const ChildPosition& position) override {
    return Find(parent.GetChildId(position));
  }

 private:
  std::shared_ptr<InputItem> Find(uint64_t id) {
    const auto found = items_.find(id);
    return found == items_.end() ? nullptr : found->second;
  }
  std::map<uint64_t, std::shared_ptr<InputItem>> items_;
};

TEST(OutputItemFromInput, ContinuesTheInputItem) {
  ListedInput input;
  for (bool with_children : {false, true}) {
    NewArchive archive(std::make_shared<ArchiveOptionsImpl>(), &input);
    ItemHandle root = archive->GetRootItem(with_children);
    const std::vector<uint64_t> expected =
        with_children ? std::vector<uint64_t>{1, 3} : std::vector<uint64_t>{};
    EXPECT_EQ(root->Children(), expected);
  }
  NewArchive archive(std::make_shared<ArchiveOptionsImpl>(), &input);
  std::shared_ptr<OutputItem> item = archive->CreateItemFromInput(3, 0, false);
  ASSERT_EQ(item->GetResidentAttributes().size(), 1u);
  EXPECT_EQ(item->GetResidentAttributes()[0], (ResidentRecord{7, 0, 0, 0, 2, 0, 'h', 'i'}));
  EXPECT_TRUE(item->GetNonresidentAttributes().empty());
  EXPECT_EQ(item->GetHashMark(), nullptr);
  EXPECT_EQ(ThrownCode([&] { item->GetHashRawSize(); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { archive->CreateItemFromInput(3, 0, false); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { archive->CreateItemFromInput(9, 0, false); }), kStreamCorruptedError);
  // New items continue after the input's last id.
  EXPECT_EQ(archive->AllocateItemId(), 4u);
}

// A broken newest session is written again as a synchronisation section before the new session
// starts; after an unfinished one the new session repeats the invalidations at once.
TEST(OutputArchive, SessionStartFollowsHowTheContinuedArchiveEnded) {
  struct Case {
    SessionLoad result;
    std::vector<uint16_t> tags;
  };
  const Case cases[] = {
      {SessionLoad::kNoSession, {66, 1, 67, 14}},
      {SessionLoad::kComplete, {66, 1, 67, 14}},
      {SessionLoad::kUnfinished, {66, 1, 67, 72, 14}},
      {SessionLoad::kBroken, {64, 72, 12, 66, 1, 67, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    ListedInput input;
    input.result = c.result;
    NewArchive archive(std::make_shared<ArchiveOptionsImpl>(), &input);
    archive->GetInvalidateSupp().InvalidateItem(2);
    archive->StartSession();
    archive->GetMetadataManager()->DoEndMetadataBlock();
    EXPECT_EQ(MetadataTags(archive.metadata.content()), c.tags);
    if (c.result != SessionLoad::kBroken) continue;
    EXPECT_TRUE(archive->GetLinkHelper().IsNewItem(1));  // the broken session's ids are this one's
    EXPECT_EQ(TreeShape(WalkLines(archive.metadata.content(), "--padding 128 --tree")),
              (std::vector<std::string>{"item id=1 parent=0", "child parent=0 child=1",
                                        "item id=3 parent=0", "child parent=0 child=3",
                                        "resident item=3 attribute=7 value=6869"}));
  }
}

// A broken newest session is written again from what its records list: a list that names an item
// on the path above it is refused, so that the writer never stores a cycle.
TEST(OutputArchive, BrokenSessionWithACyclicTreeIsNotWrittenAgain) {
  const std::pair<std::map<uint64_t, std::vector<uint64_t>>, uint64_t> cases[] = {
      {{{0, {1}}, {1, {3}}, {3, {1}}}, 1},
      {{{0, {1}}, {1, {1}}}, 1},
      {{{0, {1}}, {1, {0}}}, 0},
  };
  for (const auto& [recorded, repeated] : cases) {
    SCOPED_TRACE(repeated);
    ListedInput input;
    input.result = SessionLoad::kBroken;
    input.recorded = recorded;
    NewArchive archive(std::make_shared<ArchiveOptionsImpl>(), &input);
    const Common::Error error = error_testing::Thrown([&] { archive->StartSession(); });
    EXPECT_EQ(error.GetCode(), kMetadataCorruptedError);
    EXPECT_EQ(archive_testing::NumberParameter(error, "ItemId"), repeated);
  }
}

// A broken session whose records list a chain of only children, `levels` below the root.
class ChainInput : public ListedInput {
 public:
  explicit ChainInput(uint64_t levels) : levels_(levels) {
    result = SessionLoad::kBroken;
    recorded.clear();
    for (uint64_t id = 0; id < levels; ++id) recorded[id] = {id + 1};
  }
  std::shared_ptr<InputItem> GetItem(uint64_t id, uint64_t) override { return Find(id); }
  std::shared_ptr<InputItem> FindLoadedItem(uint64_t id) override { return Find(id); }

 private:
  std::shared_ptr<InputItem> Find(uint64_t id) {
    if (id > levels_) return nullptr;
    std::vector<uint64_t> children;
    if (id < levels_) children.push_back(id + 1);
    return std::make_shared<archive_testing::ListedInputItem>(
        id, id == 0 ? kNoItemId : id - 1, std::move(children), std::vector<ResidentRecord>{});
  }
  uint64_t levels_;
};

// A broken session's chain is written again down to the depth limit; one level more is refused
// naming the item past it.
TEST(OutputArchive, BrokenSessionDeeperThanTheLimitIsNotWrittenAgain) {
  for (const uint64_t levels : {uint64_t{kMaxItemTreeDepth} - 1, uint64_t{kMaxItemTreeDepth}}) {
    SCOPED_TRACE(levels);
    ChainInput input(levels);
    NewArchive archive(std::make_shared<ArchiveOptionsImpl>(), &input);
    const Common::Error error = error_testing::Thrown([&] { archive->StartSession(); });
    if (levels < kMaxItemTreeDepth) {
      EXPECT_FALSE(error.HasError()) << std::hex << error.GetCode();
    } else {
      EXPECT_EQ(error.GetCode(), kMetadataCorruptedError);
      EXPECT_EQ(archive_testing::NumberParameter(error, "ItemId"), levels);
    }
  }
}

// Three versions of one slice, 1 <- 4 <- 7 by policy-1 links, 4 invalidated; slice 10 follows.
// Item 6 of version 4 is linked from item 8, which lies before slice 10.
class VersionsInput : public archive_testing::EmptyInputArchive {
 public:
  VersionsInput() {
    using archive_testing::ListedInputItem;
    auto add = [&](uint64_t id, uint64_t parent, std::vector<uint64_t> children) {
      auto item = std::make_shared<ListedInputItem>(id, parent, std::move(children));
      items_[id] = item;
      return item;
    };
    add(0, kNoItemId, {1, 4, 7, 10});
    auto first = add(1, 0, {2, 3});
    auto second = add(4, 0, {5, 6});
    auto third = add(7, 0, {8});
    add(10, 0, {});
    second->SetLinkedItem(1, first);
    third->SetLinkedItem(1, second);
  }
  uint64_t GetLastItemId() override { return 10; }
  uint8_t IsItemInvalidated(uint64_t id) override { return id == 4 ? 1 : 0; }
  std::shared_ptr<InputItem> GetItem(uint64_t id, uint64_t) override { return items_[id]; }
  std::shared_ptr<InputItem> FindLoadedItem(uint64_t id) override { return items_[id]; }
  uint64_t GetNextSliceId(uint64_t id) override { return id < 10 ? 10 : kNoItemId; }
  uint64_t GetPrevSliceId(uint64_t id) override { return id == 7 ? 4 : id == 4 ? 1 : 0; }
  std::unique_ptr<ItemIdEnumerator> EnumLinkedFromItems(uint64_t id, uint16_t, bool) override {
    class One : public ItemIdEnumerator {
     public:
      explicit One(uint64_t id) : id_(id) {}
      uint64_t NextId() override { return std::exchange(id_, kNoItemId); }

     private:
      uint64_t id_;
    };
    return std::make_unique<One>(id == 6 ? 8 : kNoItemId);
  }

 private:
  std::map<uint64_t, std::shared_ptr<InputItem>> items_;
};

TEST(OutputItemFromInput, CopiesTakeTheChildrenOfInvalidatedVersions) {
  VersionsInput input;
  NewArchive archive(std::make_shared<ArchiveOptionsImpl>(), &input);
  auto copy =
      std::static_pointer_cast<OutputItemFromInput>(archive->CreateItemFromInput(7, 0, true));
  Bounds bounds;
  copy->ComputeSliceBounds(bounds);
  EXPECT_EQ(bounds.GetFirst(), 4u);
  EXPECT_EQ(bounds.GetOwn(), 7u);
  EXPECT_EQ(bounds.GetNext(), 10u);
  bounds.AddRenumbered(1, 11);
  copy->AddLinksAndChildren(bounds);
  // Its own child, then version 4's children but 6, which an item before slice 10 links to.
  EXPECT_EQ(copy->Children(), (std::vector<uint64_t>{8, 5}));
  EXPECT_EQ(copy->GetLinks(), (std::map<uint16_t, uint64_t>{{1, 11}}));
}

TEST(OutputArchive, DumpListsItemsInUseWithTheirNames) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  ItemHandle named = NewSlice(*archive, *root);
  PutResident(*named, 16, std::string("b\0c\0\0\0z\0", 8));  // UTF-16: "bc", NUL, "z"
  PutResident(*named, 193, std::string("x\0", 2));
  ItemHandle plain = NewSlice(*archive, *root);
  EXPECT_EQ(archive->DumpUsedItems(), "id = 2\nid = 1 item_common: bc uid: x\nid = 0\n");
}

// A link names where its target's record lies; a target still in the block being written has no
// position yet, and the links record is refused.
TEST(OutputArchive, LinkToAnItemOfTheOpenBlockIsRefused) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  ItemHandle slice = NewSlice(*archive, *root);
  ItemHandle target = slice->CreateSubitem();
  const uint64_t target_id = target->GetId();
  target.Release();
  slice->CreateLinkedSubitem(target_id, 3);
  slice.Release();
  ReleaseRoot(*archive, root);
  const Common::Error error = error_testing::ExpectThrown([&] { archive->Save(true); });
  EXPECT_EQ(error.GetCode(), kLinkedPositionUnknownError);
  EXPECT_EQ(archive_testing::NumberParameter(error, "ItemId"), target_id);
}

std::shared_ptr<ArchiveOptionsImpl> DeduplicatingOptions() {
  auto options = std::make_shared<ArchiveOptionsImpl>();
  options->SetDeduplication(true);
  return options;
}

// One slice holding `bytes` as attribute 2; the slice's id.
uint64_t WriteDataSlice(OutputArchive& archive, ItemHandle& root, const std::string& bytes) {
  ItemHandle slice = NewSlice(archive, *root);
  PutData(*slice, 2, bytes);
  const uint64_t id = slice->GetId();
  slice.Release();
  return id;
}

// A session whose first item holds only data the continued archive has: deduplicated, it reuses
// the earlier session's units although this session has written none of its own yet.
TEST(OutputArchive, DeduplicatedItemBeforeAnyNewUnitReadsBack) {
  const std::string shared = archive_testing::RandomBytes(1 << 20, 80);
  const std::string fresh = archive_testing::RandomBytes(100000, 81);
  NewArchive first(DeduplicatingOptions());
  {
    ItemHandle root = first->GetRootItem();
    WriteDataSlice(*first, root, shared);
    ReleaseRoot(*first, root);
    first->Save(true);
  }
  file_testing::FakeFile input_metadata(first.metadata.content());
  file_testing::FakeFile input_data(first.data.content());
  RiFilesInputArchive input(&input_metadata, &input_data, DeduplicatingOptions());
  file_testing::FakeFile metadata(first.metadata.content());
  file_testing::FakeFile data(first.data.content());
  uint64_t reused = 0;
  uint64_t written = 0;
  {
    OutputArchive second(DeduplicatingOptions(), input, metadata, 0, data, 0, std::nullopt,
                         archive_testing::FixedEnvironment());
    ItemHandle root = second.GetRootItem();
    reused = WriteDataSlice(second, root, shared);
    written = WriteDataSlice(second, root, fresh);
    ReleaseRoot(second, root);
    second.Save(true);
  }
  EXPECT_LT(data.content().size(), first.data.content().size() + fresh.size() + 65536);

  RiFilesInputArchive read(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
  for (const auto& [id, expected] : {std::pair{reused, &shared}, std::pair{written, &fresh}}) {
    SCOPED_TRACE(id);
    std::shared_ptr<InputItemImpl> item = archive_testing::FindItem(read, {id});
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->IsPartiallyBroken());
    EXPECT_TRUE(archive_testing::ReadNonresident(*item, 0) == *expected);
  }
}

// With deduplication on, the continued archive's hashes are loaded by a walk of its tree: children
// lists that close a cycle end it with an error naming the item met again.
TEST(OutputArchive, CyclicContinuedTreeIsRefused) {
  for (const auto& [cycle, repeated] : archive_testing::kTreeCycles) {
    SCOPED_TRACE(static_cast<int>(cycle));
    file_testing::FakeFile metadata(archive_testing::CyclicTreeMetadata(cycle));
    file_testing::FakeFile data;
    RiFilesInputArchive input(&metadata, &data, DeduplicatingOptions());
    file_testing::FakeFile output_metadata;
    file_testing::FakeFile output_data;
    const Common::Error error = error_testing::Thrown([&] {
      OutputArchive archive(DeduplicatingOptions(), input, output_metadata, 0, output_data, 0,
                            std::nullopt, archive_testing::FixedEnvironment());
    });
    EXPECT_EQ(error.GetCode(), kMetadataCorruptedError);
    EXPECT_EQ(archive_testing::NumberParameter(error, "ItemId"), repeated);
  }
}

}  // namespace
}  // namespace ArchiveApi
