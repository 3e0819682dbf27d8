// Damage to an archive's data file is an error naming the item, never wrong data read as good:
// flipped unit headers, trailers and content lengths, swapped units, cuts and flipped bytes of
// digested blocks, over the round-trip sample tree (stored units, as the Archive2 storage writes).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/internal/append/append_archive.h"
#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/archive/internal/read/last_session_check.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/testing/assertion_recorder.h"
#include "plugin/archive/testing/input_tree.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/session_streams.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi::data_checks {

constexpr uint64_t kDataItem = 2;
constexpr uint32_t kDataAttribute = 2;
constexpr uint32_t kHashBlockBytes = 65536;
constexpr uint32_t kHashedBlocks = 4;  // the first part's 262,144 bytes; the rest is not digested

struct Block {
  size_t offset;
  size_t bytes;
};

// The blocks of a data file in file order; zero fill between blocks is passed over.
std::vector<Block> BlocksOf(const std::string& data) {
  std::vector<Block> blocks;
  size_t at = 0;
  while (at + 4 <= data.size()) {
    const auto word = GetLittleEndian<uint32_t>(reinterpret_cast<const uint8_t*>(&data[at]));
    if (word == 0) {
      at += 4;
      continue;
    }
    const size_t bytes = size_t{GetBlockPackedSize(word)} + kTrailerBytes;
    if (GetBlockType(word) != kPaddingBlockType) blocks.push_back({at, bytes});
    at += bytes;
  }
  return blocks;
}

// What reading every nonresident attribute of every item gave: the bytes by {item, attribute},
// and the error of each read that failed.
struct Failure {
  uint32_t code = 0;
  uint64_t item = 0;
  uint64_t data_offset = 0;
};
struct Outcome {
  std::map<std::pair<uint64_t, uint32_t>, std::string> bytes;
  std::map<std::pair<uint64_t, uint32_t>, Failure> failures;
  uint32_t code = 0;  // the first failure's, or one of the tree's walk
};

Failure FailureOf(const Common::Error& error) {
  const ErrorRecord* record = error.GetRecord();
  return {error.GetCode(), record->operations->GetNumberParameter(record, "ItemId"),
          record->operations->GetNumberParameter(record, "DataOffset")};
}

Outcome ReadAllData(const std::string& metadata_bytes, const std::string& data_bytes) {
  file_testing::FakeFile metadata(metadata_bytes);
  file_testing::FakeFile data(data_bytes);
  Outcome outcome;
  try {
    RiFilesInputArchive archive(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
    std::vector<std::shared_ptr<InputItemImpl>> pending{
        std::static_pointer_cast<InputItemImpl>(archive.GetItem(kItemIdRoot, kNoItemId))};
    while (!pending.empty()) {
      std::shared_ptr<InputItemImpl> item = pending.back();
      pending.pop_back();
      const NonresidentAttributes& attributes = item->GetNonresidentAttributes();
      for (size_t i = 0; i < attributes.size(); ++i) {
        const std::pair<uint64_t, uint32_t> key{item->GetId(), attributes[i].id};
        try {
          std::unique_ptr<NonresidentInputStream> stream = item->GetNonresidentStream(i);
          std::string& out = outcome.bytes[key];
          std::string buffer(4096, '\0');
          while (uint32_t got = stream->Read(buffer.data(), 4096)) out.append(buffer.data(), got);
        } catch (const Common::Error& error) {
          outcome.bytes.erase(key);
          outcome.failures[key] = FailureOf(error);
          if (outcome.code == 0) outcome.code = error.GetCode();
        }
      }
      ChildPosition position;
      item->ResetChildPosition(position);
      while (item->MoveNextChild(position)) pending.push_back(item->LoadChild(position));
    }
  } catch (const Common::Error& error) {
    if (outcome.code == 0) outcome.code = error.GetCode();
  }
  return outcome;
}

std::string Sizes(const Outcome& outcome) {
  std::string text;
  for (const auto& [key, bytes] : outcome.bytes) {
    text += std::to_string(key.first) + "/" + std::to_string(key.second) + ": " +
            std::to_string(bytes.size()) + " bytes; ";
  }
  return text;
}

class DataChecksTest : public ::testing::Test {
 protected:
  DataChecksTest() {
    archive_testing::NewArchive written;
    archive_testing::WriteSampleTree(written, sample_, /*with_empty_value=*/false);
    metadata_ = written.metadata.content();
    data_ = written.data.content();
    good_ = ReadAllData(metadata_, data_);
  }

  // A damaged copy must fail with an engine error, or read back exactly what was written.
  void ExpectErrorOrGood(const std::string& what, const std::string& damaged) {
    SCOPED_TRACE(what);
    const Outcome outcome = ReadAllData(metadata_, damaged);
    // What read without an error is what was written.
    for (const auto& [key, bytes] : outcome.bytes) {
      EXPECT_TRUE(bytes == good_.bytes.at(key))
          << "read as good: " << key.first << "/" << key.second << " " << Sizes(outcome);
    }
    for (const auto& [key, failure] : outcome.failures) {
      EXPECT_EQ(failure.code >> 16, 0x17u) << std::hex << failure.code;
    }
    if (outcome.code != 0) {
      EXPECT_EQ(outcome.code >> 16, 0x17u) << std::hex << outcome.code;
    }
  }

  const std::string sample_ = archive_testing::RandomBytes(300000, 7);
  std::string metadata_;
  std::string data_;
  Outcome good_;
};

TEST_F(DataChecksTest, TheUndamagedFileReadsBack) {
  EXPECT_EQ(good_.code, 0u);
  EXPECT_EQ(good_.bytes.at({kDataItem, kDataAttribute}), sample_);
  EXPECT_EQ(good_.bytes.at({4, 5}), "tiny");
  EXPECT_GE(BlocksOf(data_).size(), 3u);
}

TEST_F(DataChecksTest, FlippedBlockFramingIsAnError) {
  for (const Block& block : BlocksOf(data_)) {
    // The header word, the content length word behind it, and the trailer.
    std::vector<size_t> bytes;
    for (size_t i = 0; i < 8; ++i) bytes.push_back(block.offset + i);
    for (size_t i = 0; i < 4; ++i) bytes.push_back(block.offset + block.bytes - 4 + i);
    for (size_t at : bytes) {
      for (uint8_t mask : {0x01, 0x10, 0x80}) {
        std::string damaged = data_;
        damaged[at] = static_cast<char>(damaged[at] ^ mask);
        ExpectErrorOrGood("flip at " + std::to_string(at) + " mask " + std::to_string(mask),
                          damaged);
      }
    }
  }
}

TEST_F(DataChecksTest, SwappedBlocksAreAnError) {
  const std::vector<Block> blocks = BlocksOf(data_);
  for (size_t a = 0; a < blocks.size(); ++a) {
    for (size_t b = a + 1; b < blocks.size(); ++b) {
      const Block& first = blocks[a];
      const Block& second = blocks[b];
      const size_t between = second.offset - (first.offset + first.bytes);
      std::string damaged =
          data_.substr(0, first.offset) + data_.substr(second.offset, second.bytes) +
          data_.substr(first.offset + first.bytes, between) +
          data_.substr(first.offset, first.bytes) + data_.substr(second.offset + second.bytes);
      ExpectErrorOrGood("swap " + std::to_string(a) + " " + std::to_string(b), damaged);
    }
  }
}

// A cut inside the item's data ends its read before the recorded size: 0x1703F0 naming the item.
TEST_F(DataChecksTest, DataCutShortIsAnErrorNamingTheItem) {
  const size_t first_byte = data_.find(sample_.substr(0, 64));
  const size_t last_byte = data_.find(sample_.substr(sample_.size() - 64));
  ASSERT_NE(first_byte, std::string::npos);
  ASSERT_NE(last_byte, std::string::npos);
  for (size_t cut : {first_byte + 1, first_byte + 100000, first_byte + 262144, last_byte}) {
    SCOPED_TRACE(cut);
    const Outcome outcome = ReadAllData(metadata_, data_.substr(0, cut));
    ASSERT_EQ(outcome.failures.count({kDataItem, kDataAttribute}), 1u);
    const Failure& failure = outcome.failures.at({kDataItem, kDataAttribute});
    EXPECT_EQ(failure.code, kSizeLessThanExpectedError) << std::hex << failure.code;
    EXPECT_EQ(failure.item, kDataItem);
  }
  for (const Block& block : BlocksOf(data_)) {
    for (size_t cut : {block.offset, block.offset + 5, block.offset + block.bytes - 1}) {
      ExpectErrorOrGood("cut at " + std::to_string(cut), data_.substr(0, cut));
    }
  }
}

// A byte of a digested block changed: the read that completes the block fails with 0x1703EF
// naming the item and the block's first attribute byte.
TEST_F(DataChecksTest, ABlockThatFailsItsDigestIsAnErrorNamingTheItem) {
  for (uint32_t index = 0; index < kHashedBlocks; ++index) {
    SCOPED_TRACE(index);
    const size_t block_start = size_t{index} * kHashBlockBytes;
    const size_t at = data_.find(sample_.substr(block_start + 1000, 64));
    ASSERT_NE(at, std::string::npos);
    std::string damaged = data_;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x04);
    const Outcome outcome = ReadAllData(metadata_, damaged);
    ASSERT_EQ(outcome.failures.count({kDataItem, kDataAttribute}), 1u);
    const Failure& failure = outcome.failures.at({kDataItem, kDataAttribute});
    EXPECT_EQ(failure.code, kDataCorruptedError) << std::hex << failure.code;
    EXPECT_EQ(failure.item, kDataItem);
    EXPECT_EQ(failure.data_offset, block_start);
    EXPECT_EQ(outcome.bytes.at({4, 5}), "tiny") << "other items read on";
  }
}

// A hash record entry without parts is no writer's: the item's data is refused as unchecked data
// is, naming the item, and the other items read on.
TEST_F(DataChecksTest, AHashEntryWithoutPartsIsAnErrorNamingTheItem) {
  std::string head(1 + 8 + 4 + 4, '\0');
  head[0] = static_cast<char>(kItemHashRecordMarker);
  PutLittleEndian(reinterpret_cast<uint8_t*>(&head[1]), kDataItem, 8);
  PutLittleEndian(reinterpret_cast<uint8_t*>(&head[9]), 1, 4);
  PutLittleEndian(reinterpret_cast<uint8_t*>(&head[13]), kDataAttribute, 4);
  const size_t at = data_.find(head);
  ASSERT_NE(at, std::string::npos);
  std::string damaged = data_;
  PutLittleEndian(reinterpret_cast<uint8_t*>(&damaged[at + head.size()]), 0, 4);
  archive_testing::AssertionRecorder assertions;
  const Outcome outcome = ReadAllData(metadata_, damaged);
  EXPECT_EQ(assertions.Take(), std::vector<std::string>());
  ASSERT_EQ(outcome.failures.count({kDataItem, kDataAttribute}), 1u) << Sizes(outcome);
  const Failure& failure = outcome.failures.at({kDataItem, kDataAttribute});
  EXPECT_EQ(failure.code, kDataCorruptedError) << std::hex << failure.code;
  EXPECT_EQ(failure.item, kDataItem);
  EXPECT_EQ(outcome.bytes.at({4, 5}), "tiny") << "other items read on";
}

// One slice with one item holding `data` as attribute 2, saved as a session of `files`.
uint64_t AppendItem(archive_testing::ArchiveFiles& files, const std::string& data,
                    const std::function<void(AppendArchive&)>& before_write = nullptr) {
  archive_testing::SessionStreams streams(files, nullptr);
  streams.metadata->SetCompressionLevel(0);
  streams.data->SetCompressionLevel(0);
  AppendArchive archive(streams.metadata.get(), streams.data.get(),
                        std::make_shared<ArchiveOptionsImpl>(), {},
                        archive_testing::FixedEnvironment());
  if (before_write) before_write(archive);
  OutputArchive& output = archive.GetOutput();
  ItemHandle root = output.GetRootItem();
  ItemHandle slice = archive_testing::NewSlice(output, *root);
  ItemHandle item = slice->CreateSubitem();
  archive_testing::PutData(*item, kDataAttribute, data);
  const uint64_t id = item->GetId();
  item.Release();
  slice.Release();
  archive_testing::ReleaseRoot(output, root);
  archive.Save();
  files = streams.Contents();
  return id;
}

// A data file cut inside an item's data before an append: the append flags the item partially
// broken and warns (0x170406), so that the new session's data, written at the cut end, is never
// read as the old item's; the item keeps only the parts whose units lie whole before the cut.
TEST(AppendAfterACut, PartsPastTheDataEndAreCutAndFlagged) {
  const std::string first_data = archive_testing::RandomBytes(300000, 11);
  const std::string second_data = archive_testing::RandomBytes(100000, 12);
  archive_testing::ArchiveFiles files;
  const uint64_t first = AppendItem(files, first_data);
  const size_t cut = files.data.find(first_data.substr(280000, 64));
  ASSERT_NE(cut, std::string::npos);
  files.data.resize(cut);

  skrivo::TakeTraceRecords();
  bool flagged_at_open = false;
  const uint64_t second = AppendItem(files, second_data, [&](AppendArchive& archive) {
    std::shared_ptr<InputItemImpl> item =
        archive_testing::FindItem(archive.GetInput(), {first - 1, first});
    flagged_at_open = item != nullptr && item->IsPartiallyBroken();
  });
  EXPECT_TRUE(flagged_at_open);
  size_t warnings = 0;
  for (const skrivo::TraceRecord& record : skrivo::TakeTraceRecords()) {
    warnings += !record.codes.empty() && record.codes[0] == kRecoveredPartiallyWarning;
  }
  EXPECT_EQ(warnings, 1u);

  file_testing::FakeFile metadata(files.metadata);
  file_testing::FakeFile data(files.data);
  RiFilesInputArchive read(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
  std::shared_ptr<InputItemImpl> kept = archive_testing::FindItem(read, {first - 1, first});
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->IsPartiallyBroken());
  // Its parts all end in the unit the cut went through: none is left, and nothing new is read.
  EXPECT_EQ(archive_testing::ReadNonresident(*kept, 0), "");
  std::shared_ptr<InputItemImpl> added = archive_testing::FindItem(read, {second - 1, second});
  ASSERT_NE(added, nullptr);
  EXPECT_FALSE(added->IsPartiallyBroken());
  EXPECT_TRUE(archive_testing::ReadNonresident(*added, 0) == second_data);
}

// Whole data: nothing is cut and nothing is traced.
TEST(AppendAfterACut, WholeDataIsLeftAlone) {
  const std::string first_data = archive_testing::RandomBytes(300000, 11);
  archive_testing::ArchiveFiles files;
  const uint64_t first = AppendItem(files, first_data);
  skrivo::TakeTraceRecords();
  AppendItem(files, "more");
  for (const skrivo::TraceRecord& record : skrivo::TakeTraceRecords()) {
    EXPECT_TRUE(record.codes.empty() || record.codes[0] != kRecoveredPartiallyWarning);
  }
  file_testing::FakeFile metadata(files.metadata);
  file_testing::FakeFile data(files.data);
  RiFilesInputArchive read(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
  std::shared_ptr<InputItemImpl> item = archive_testing::FindItem(read, {first - 1, first});
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->IsPartiallyBroken());
  EXPECT_TRUE(archive_testing::ReadNonresident(*item, 0) == first_data);
}

}  // namespace ArchiveApi::data_checks
