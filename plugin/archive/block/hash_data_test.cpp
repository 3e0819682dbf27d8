/*
 * Checks hash records by writing them into a string and reading them back through a memory stream,
 * and by feeding hand-built records with one defect each. Digests come from small seeds, so an
 * expected value can be worked out by hand. Further tests cover the largest table, the search by
 * position and the cache. The final test writes a record through the real output stream manager
 * and has the block walker print it.
 */
#include "plugin/archive/block/hash_data.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/input_streams.h"
#include "plugin/archive/block/output_stream_manager.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/block/testing/memory_input_stream.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

using archive_testing::MemoryInputStream;

// Collects what is written so that a test can check the bytes or feed them to a reader; the other
// operations have no effect on it.
class RecordingSubStream : public OutputSubStream {
 public:
  uint32_t Write(const void* bytes, uint32_t size) override {
    written.append(static_cast<const char*>(bytes), size);
    return size;
  }
  uint32_t Truncate(uint32_t size) override { return size; }
  std::unique_ptr<Mark> CreateMark() override { return nullptr; }
  void Close() override {}

  std::string written;
};

using error_testing::ThrownCode;

Digest DigestOf(uint8_t seed) {
  Digest digest;
  // Seed 1 gives the bytes 0x10 to 0x1F, so seeds 0 to 15 yield digests that share no byte.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(seed * 16 + i);
  return digest;
}

std::vector<HashDataEntry> Entries(const std::vector<uint32_t>& sizes) {
  std::vector<HashDataEntry> entries;
  for (size_t i = 0; i < sizes.size(); ++i) {
    entries.push_back(InitHashEntry(sizes[i], DigestOf(static_cast<uint8_t>(i)).data()));
  }
  return entries;
}

std::string Word(uint32_t value) {
  std::string out(4, '\0');
  PutLittleEndian(out.data(), value, 4);
  return out;
}

TEST(HashData, RecordsRoundTripInTheSmallestKind) {
  struct Case {
    std::vector<uint32_t> sizes;
    uint8_t kind;
    size_t bytes;
  };
  // The byte counts are 1 for the kind, 4 for the count, 4 per stored size and 16 per digest.
  // Three equal sizes take 1 + 4 + 4 + 48 = 57, a different last size adds 4 for 61, and a table
  // of three takes 65. A single entry is mono with 1 + 4 + 4 + 16 = 25.
  const Case cases[] = {
      {{65536, 65536, 65536}, kHashKindMono, 57},
      {{65536, 65536, 1000}, kHashKindMonoLastDiff, 61},
      {{1000, 65536, 65536}, kHashKindTable, 65},
      {{7}, kHashKindMono, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizes.front());
    RecordingSubStream out;
    const std::vector<HashDataEntry> entries = Entries(c.sizes);
    WriteHashData(out, entries);
    ASSERT_EQ(out.written.size(), c.bytes);
    EXPECT_EQ(static_cast<uint8_t>(out.written[0]), c.kind);
    EXPECT_EQ(GetLittleEndian<uint32_t>(out.written.data() + 1), c.sizes.size());
    MemoryInputStream in(out.written);
    HashDataInfoImpl info(in);
    ASSERT_EQ(info.GetCount(), c.sizes.size());
    for (uint32_t i = 0; i < info.GetCount(); ++i) {
      EXPECT_EQ(info.GetSize(i), c.sizes[i]);
      EXPECT_TRUE(info.IsDigestCorrect(i, entries[i].digest.data()));
      // 99 * 16 wraps in a byte to 0x30, which is the digest of seed 3. It differs from every
      // entry here because no case has more than three; a fourth entry would match it.
      EXPECT_FALSE(info.IsDigestCorrect(i, DigestOf(99).data()));
      EXPECT_EQ(info.IsContinuation(i), i != 0);
      uint8_t digest[kDigestBytes];
      info.GetHashDigest(i, digest);
      EXPECT_TRUE(std::equal(digest, digest + kDigestBytes, entries[i].digest.begin()));
    }
    EXPECT_EQ(ThrownCode([&] { info.GetSize(info.GetCount()); }), kInvalidApiUsageError);
  }
}

TEST(HashData, DamagedRecordsFailWithTheirCode) {
  const std::string digests(2 * kDigestBytes, 'd');
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t code;
  };
  // A code of 0 stands for a record that is read without an error. In the cut count, the zero byte
  // ends the literal, so the record is two bytes long: the kind and one byte of the count. The
  // records with a count over the limit carry no digests, since the reader must refuse them before
  // it gets that far.
  const Case cases[] = {
      {"empty", "", kReadError},
      {"count cut", "\x80\x02\x00", kReadError},
      {"mono size cut", std::string("\x80") + Word(2) + "\x01", kReadError},
      {"last size missing", std::string("\xC0") + Word(2) + Word(5), kReadError},
      {"size table cut", std::string("\x40") + Word(2) + Word(5), kDataCorruptedError},
      {"digests cut", std::string("\x80") + Word(2) + Word(5) + digests.substr(1),
       kDataCorruptedError},
      {"table count too large", std::string("\x40") + Word(kMaxHashBlocks + 1),
       kDataCorruptedError},
      {"mono count too large", std::string("\x80") + Word(kMaxHashBlocks + 1) + Word(5),
       kDataCorruptedError},
      {"unknown kind", std::string("\x20") + Word(2) + Word(5), kStreamCorruptedError},
      {"count 0 of any kind", std::string("\x20") + Word(0), 0},
      {"whole", std::string("\x80") + Word(2) + Word(5) + digests, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryInputStream in(c.bytes);
    EXPECT_EQ(ThrownCode([&] { HashDataInfoImpl info(in); }), c.code);
  }
  // A record that is just a kind and a zero count is valid, yet has no index that can be asked
  // for.
  MemoryInputStream empty(std::string("\x80") + Word(0));
  HashDataInfoImpl info(empty);
  EXPECT_EQ(info.GetCount(), 0u);
  EXPECT_EQ(ThrownCode([&] { info.GetSize(0); }), kInvalidApiUsageError);
}

TEST(HashData, LargestTableIsRead) {
  std::string record = std::string("\x40") + Word(kMaxHashBlocks);
  // Sizes run from 1 upwards, so the last index must return the count itself; a shifted or
  // shortened table would show.
  for (uint32_t i = 0; i < kMaxHashBlocks; ++i) record += Word(i + 1);
  record += std::string(size_t{kMaxHashBlocks} * kDigestBytes, 'x');
  MemoryInputStream in(record);
  HashDataInfoImpl info(in);
  EXPECT_EQ(info.GetSize(kMaxHashBlocks - 1), kMaxHashBlocks);
}

TEST(HashData, BlockByPosition) {
  RecordingSubStream out;
  // The blocks cover 0 to 99, 100 to 199 and 200 to 249. Position 199 is thus the last byte of
  // block 1, 200 the first of block 2, and 250 lies past the end, which gives size 0 and the count
  // as index.
  WriteHashData(out, Entries({100, 100, 50}));
  MemoryInputStream in(out.written);
  HashDataInfoImpl info(in);
  EXPECT_EQ(FindHashBlockByPosition(info, 0), (HashBlock{0, 100, 0}));
  EXPECT_EQ(FindHashBlockByPosition(info, 199), (HashBlock{100, 100, 1}));
  EXPECT_EQ(FindHashBlockByPosition(info, 200), (HashBlock{200, 50, 2}));
  EXPECT_EQ(FindHashBlockByPosition(info, 250), (HashBlock{250, 0, 3}));
}

TEST(HashCache, FirstMarkUnderADigestStays) {
  HashCache cache;
  EXPECT_EQ(FindMarkByDigest(cache, DigestOf(1)), nullptr);
  EXPECT_TRUE(AddMarkByDigest(cache, DigestOf(1), CreateInputMark(4096, 8, 8192)));
  // The second mark has other offsets, so the checks below can tell that the first one was kept.
  EXPECT_FALSE(AddMarkByDigest(cache, DigestOf(1), CreateInputMark(0, 0, 128)));
  std::unique_ptr<Mark> found = FindMarkByDigest(cache, DigestOf(1));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetUnitOffset(), 4096u);
  EXPECT_EQ(found->GetOffsetInUnit(), 8u);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace ArchiveApi

namespace ArchiveApi {
namespace {

// An item hash record {0x20, item, attributes, per attribute its parts with their hash data}
// written to a data stream; the block walker finds it among the other sub-streams.
TEST(HashData, BlockWalkerListsItemHashRecords) {
  file_testing::FakeFile file;
  std::unique_ptr<OutputStreamManager> manager = CreateNewOutputStreamManager(file, 0, 517, 4096);
  std::unique_ptr<OutputStream> stream = manager->CreateStream(1, false);
  std::unique_ptr<OutputSubStream> data = stream->CreateSubStream();
  // Starts with a byte other than the 0x20 of an item hash record, so the walker must pass over
  // this sub-stream.
  const std::string other = "\xC0 not a hash record";
  data->Write(other.data(), static_cast<uint32_t>(other.size()));
  data->Close();
  std::unique_ptr<OutputSubStream> hashes = stream->CreateSubStream();
  // Makes 21 bytes, in which the eight zeros are a place for the item number written next. The
  // walker reports the 7 as the item and the 2 as the attribute.
  std::string head = std::string(1, '\x20') + std::string(8, '\0') + Word(1) + Word(2) + Word(1);
  PutLittleEndian(&head[1], uint64_t{7}, 8);
  // The walker prints these four values as part=0,4,66536,4096. The third equals the sum of the
  // two block sizes written below, 65536 + 1000.
  const std::string part = std::string(8, '\0') + Word(4) + Word(66536) + Word(4096);
  hashes->Write(head.data(), static_cast<uint32_t>(head.size()));
  hashes->Write(part.data(), static_cast<uint32_t>(part.size()));
  WriteHashData(*hashes, Entries({65536, 1000}));
  hashes->Close();
  // The walker works on the file's content, so the stream is closed and the manager flushed before
  // it runs.
  ASSERT_TRUE(stream->Close());
  ASSERT_FALSE(manager->Flush(true).HasError());

  const archive_testing::BlockWalk walk = archive_testing::RunBlockWalk(file.content(), "--hashes");
  ASSERT_EQ(walk.exit_code, 0) << walk.output;
  std::vector<std::string> lines;
  std::istringstream text(walk.output);
  for (std::string line; std::getline(text, line);) {
    // Keeps the lines that begin with the hash prefix, so other output of the walker does not
    // affect the comparison.
    if (line.rfind("hash ", 0) == 0) lines.push_back(line);
  }
  // The two digests are those of seeds 0 and 1, the positions of the entries in the list.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "hash item=7 attribute=2 part=0,4,66536,4096 block=0 size=65536 "
                       "md5=000102030405060708090a0b0c0d0e0f",
                       "hash item=7 attribute=2 part=0,4,66536,4096 block=1 size=1000 "
                       "md5=101112131415161718191a1b1c1d1e1f",
                   }));
}

}  // namespace
}  // namespace ArchiveApi
