/*
 * Exercises the output streams from end to end: a manager writes into a fake file, and the tests
 * compare its list of units and the resulting bytes with what was put in. A block walker reads the
 * bytes back and reports the pieces it met and the size and digest of the data it extracted.
 * Units, resolved marks and walker output are looked at after the manager's flush, while queue
 * counts are also checked before it. Expected unit sizes include a 4-byte header for each
 * sub-stream piece.
 */
#include "plugin/archive/block/output_streams.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/flush_offset_holder.h"
#include "plugin/archive/block/output_stream_manager.h"
#include "plugin/archive/block/stream_writer.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/foundation/text/md5.h"

namespace ArchiveApi {
namespace {

constexpr uint32_t kMiB = 1024 * 1024;

// Lowercase hex, as this text is searched for as it stands in the walker's output.
std::string Md5Hex(const std::string& bytes) {
  Md5Context context;
  Md5Init(context);
  Md5Update(context, bytes.data(), bytes.size());
  uint8_t digest[kMd5DigestBytes];
  Md5Final(digest, context);
  std::string text;
  for (uint8_t byte : digest) {
    const char* digits = "0123456789abcdef";
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

struct Archive {
  explicit Archive(uint32_t level = 0, uint32_t padding = 4096) {
    manager = CreateNewOutputStreamManager(file, level, 517, padding);
    impl = static_cast<OutputStreamManagerImpl*>(manager.get());
  }

  // Writes `data` through one stream and sub-stream in pieces of `piece` bytes.
  void WriteStream(const std::string& data, size_t piece, bool gather = false) {
    std::unique_ptr<OutputStream> stream = manager->CreateStream(0, gather);
    std::unique_ptr<OutputSubStream> sub_stream = stream->CreateSubStream();
    // `piece` must not be 0, or the loop would not advance; the last piece is whatever is left.
    for (size_t at = 0; at < data.size(); at += piece) {
      const uint32_t size = static_cast<uint32_t>(std::min(piece, data.size() - at));
      // A failed assertion leaves this helper but not the test that called it, which goes on and
      // is marked as failed.
      ASSERT_EQ(sub_stream->Write(data.data() + at, size), size);
    }
    sub_stream->Close();
    ASSERT_TRUE(stream->Close());
  }

  std::vector<CommonUnitInfo> Units() {
    std::unique_ptr<UnitsInfo> info = manager->TakeUnitsInfo();
    return {info->entries.begin(), info->entries.end()};
  }

  // `padding` has to be the value the archive was made with, so a test that changes one must
  // change both.
  archive_testing::BlockWalk Walk(uint32_t padding = 4096) {
    return archive_testing::RunBlockWalk(file.content(),
                                         "--report --padding " + std::to_string(padding));
  }

  // Declared before the manager, so it is destroyed after it: the manager is handed this file at
  // construction and writes into it.
  file_testing::FakeFile file;
  std::unique_ptr<OutputStreamManager> manager;
  OutputStreamManagerImpl* impl;
};

// The walker's summary of the data it extracted.
std::string Line(const std::string& data) {
  return "data=" + std::to_string(data.size()) + " md5=" + Md5Hex(data);
}

TEST(OutputStreams, LongStreamIsCutAtTheFirstBuffer) {
  Archive archive;
  const std::string data = archive_testing::RandomBytes(3 * kMiB, 1);
  archive.WriteStream(data, data.size());
  ASSERT_FALSE(archive.manager->Flush(true).HasError());
  const std::vector<CommonUnitInfo> units = archive.Units();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(GetBlockType(units[0].header_word), kFirstUnitType);
  // The size counts the 4-byte piece header, so this unit carries 2,080,557 bytes of data, the
  // figure looked for in the walker's output below.
  EXPECT_EQ(units[0].unpacked_size, 2080561u);
  EXPECT_EQ(GetBlockType(units[1].header_word), kLastUnitType);
  // The stream comes to 3,145,728 + 8 bytes, as the cut adds a second header; 1,065,175 of them
  // are left for this unit.
  EXPECT_EQ(units[1].unpacked_size, 3 * kMiB + 8 - 2080561);
  EXPECT_EQ(archive.manager->GetDataSize(0), 3 * kMiB + 8u);
  const archive_testing::BlockWalk walk = archive.Walk();
  EXPECT_EQ(walk.exit_code, 0) << walk.output;
  EXPECT_NE(walk.output.find("pieces=2080557,"), std::string::npos) << walk.output;
  EXPECT_NE(walk.output.find(Line(data)), std::string::npos);
}

TEST(OutputStreams, StreamTable) {
  struct Case {
    const char* name;
    size_t size;
    size_t piece;
    bool gather;
    std::vector<uint8_t> types;  // of the units written, in file order
  };
  const Case cases[] = {
      {"5 MB in 64 KiB writes", 5 * kMiB, 64 * 1024, false, {0xA0, 0xB0, 0xC0}},
      {"1,000 bytes gathered", 1000, 1000, true, {0x60}},
      {"1,000 bytes alone", 1000, 1000, false, {0x90}},
      {"300,000 bytes are never gathered", 300000, 300000, true, {0x90}},
      {"40 MB in one write", 40 * kMiB, 40 * kMiB, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Archive archive;
    const std::string data = archive_testing::RandomBytes(c.size, 7);
    // With `gather` set, 1,004 bytes with the header are held back for a gathered unit, while
    // 300,004 are too many and go out as a unit of their own.
    archive.WriteStream(data, c.piece, c.gather);
    // A gathered stream waits in the manager until the flush.
    EXPECT_EQ(archive.manager->GetQueuedUnitCount() == 0, c.types == std::vector<uint8_t>{0x60});
    ASSERT_FALSE(archive.manager->Flush(true).HasError());
    uint64_t content = 0;
    std::vector<uint8_t> types;
    for (const CommonUnitInfo& unit : archive.Units()) {
      types.push_back(GetBlockType(unit.header_word));
      content += unit.unpacked_size;
      // Must hold for the single 40 MB write as well, since `Write` keeps cutting until the unit
      // is small again.
      EXPECT_LT(unit.unpacked_size, kMinimumOutputBuffersSize);
    }
    // An empty `types` leaves the unit types unchecked, as in the 40 MB case, and tests the sizes
    // and the data alone.
    if (!c.types.empty()) {
      EXPECT_EQ(types, c.types);
    }
    EXPECT_EQ(archive.manager->GetDataSize(0), content);
    const archive_testing::BlockWalk walk = archive.Walk();
    EXPECT_EQ(walk.exit_code, 0) << walk.output;
    EXPECT_NE(walk.output.find(Line(data)), std::string::npos) << walk.output;
  }
}

TEST(OutputStreams, SmallStreamsFillOneGatheredUnit) {
  Archive archive;
  const std::string data = archive_testing::RandomBytes(100000, 3);
  // Each stream adds 100,004 bytes: the 19th passes 1,818,437 and queues the unit.
  for (int i = 0; i < 18; ++i) archive.WriteStream(data, data.size(), true);
  // 18 x 100,004 = 1,800,072 bytes are still below the threshold, so the gathered unit waits.
  EXPECT_EQ(archive.manager->GetQueuedUnitCount(), 0u);
  archive.WriteStream(data, data.size(), true);
  EXPECT_EQ(archive.manager->GetQueuedUnitCount(), 1u);
  archive.WriteStream(data, data.size(), true);
  ASSERT_FALSE(archive.manager->Flush(false).HasError());
  EXPECT_EQ(archive.manager->GetQueuedUnitCount(), 2u);
  const std::vector<CommonUnitInfo> units = archive.Units();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].unpacked_size, 19 * 100004u);
  EXPECT_EQ(archive.Walk().exit_code, 0);
}

TEST(OutputStreams, MarksResolveToTheirBlock) {
  Archive archive;
  // A mark at the very end of the first unit's content, just before the cut.
  std::unique_ptr<OutputStream> stream = archive.manager->CreateStream(0, false);
  std::unique_ptr<OutputSubStream> sub_stream = stream->CreateSubStream();
  const std::string first = archive_testing::RandomBytes(2080556, 5);
  sub_stream->Write(first.data(), static_cast<uint32_t>(first.size()));
  // 4 + 2,080,556 = 2,080,560, one byte short of where the unit will end, so the mark stays in the
  // first unit.
  std::unique_ptr<Mark> at_cut = sub_stream->CreateMark();
  sub_stream->Write("tail", 4);  // the content passes 2,080,560 and is cut at 2,080,561
  // Made after the cut, so it belongs to the continuation unit, which holds a header and the last
  // three bytes of "tail".
  std::unique_ptr<Mark> early = sub_stream->CreateMark();
  EXPECT_FALSE(early->IsValid());  // asked before its block was written
  EXPECT_FALSE(early->IsValid());
  EXPECT_EQ(error_testing::ThrownCode([&] { early->GetUnitOffset(); }), kStreamCorruptedError);
  sub_stream->Close();
  ASSERT_TRUE(stream->Close());

  // A mark at position 10 of a small stream gathered behind 5,000 bytes.
  archive.WriteStream(archive_testing::RandomBytes(4996, 6), 4996, true);
  std::unique_ptr<OutputStream> small = archive.manager->CreateStream(0, true);
  std::unique_ptr<OutputSubStream> small_sub = small->CreateSubStream();
  small_sub->Write("123456", 6);
  // The mark is at 4 + 6 = 10 in its own unit; the 5,000 bytes gathered before it (4,996 and a
  // header) shift it to 5,010 in the shared one.
  std::unique_ptr<Mark> gathered = small_sub->CreateMark();
  // Cloned while unresolved, so it holds the unit and must find the answer itself; the clone made
  // after the resolution below copies the answer.
  std::unique_ptr<Mark> clone = gathered->Clone();
  small_sub->Close();
  ASSERT_TRUE(small->Close());
  ASSERT_FALSE(archive.manager->Flush(true).HasError());

  ASSERT_TRUE(at_cut->IsValid());
  EXPECT_EQ(at_cut->GetUnitOffset(), 0u);
  EXPECT_EQ(at_cut->GetOffsetInUnit(), 2080560u);
  EXPECT_EQ(at_cut->GetUnitSize() % 4096, 0u);
  ASSERT_TRUE(gathered->IsValid());
  EXPECT_EQ(gathered->GetOffsetInUnit(), 5010u);
  const std::vector<CommonUnitInfo> units = archive.Units();
  // First and last unit of the long stream, then the gathered one, which waited for the flush and
  // so comes last.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(gathered->GetUnitOffset(), units[2].unit_offset);
  std::unique_ptr<Mark> resolved_clone = gathered->Clone();
  EXPECT_EQ(resolved_clone->GetOffsetInUnit(), 5010u);
  EXPECT_EQ(clone->GetOffsetInUnit(), 5010u);
}

TEST(OutputStreams, RandomWritesAtEveryLevelPassTheWalker) {
  std::mt19937 random(11);
  for (uint32_t level : {0u, 1u, 2u, 3u, 11u}) {
    SCOPED_TRACE(level);
    archive_testing::RandomPackingDelays delays(3, level + 1);
    Archive archive(level);
    std::string written;
    for (int stream_index = 0; stream_index < 12; ++stream_index) {
      std::unique_ptr<OutputStream> stream = archive.manager->CreateStream(0, false);
      const int sub_streams = 1 + static_cast<int>(random() % 3);
      for (int s = 0; s < sub_streams; ++s) {
        std::unique_ptr<OutputSubStream> sub_stream = stream->CreateSubStream();
        // Streams 0, 4 and 8 draw up to 3 MiB for each sub-stream and may be cut; the others stay
        // below 70,000 bytes. A size of 0 is possible and gives an empty sub-stream.
        const size_t size = random() % (stream_index % 4 == 0 ? 3 * kMiB : 70000);
        const std::string data =
            archive_testing::RandomBytes(size, static_cast<uint32_t>(random()));
        for (size_t at = 0; at < size;) {
          const uint32_t piece =
              static_cast<uint32_t>(std::min<size_t>(size - at, 1 + random() % 400000));
          sub_stream->Write(data.data() + at, piece);
          at += piece;
        }
        // The sub-stream is closed by its destructor at the end of this loop body, before the next
        // one is created, so the pieces lie in the order in which `written` grows.
        written += data;
      }
      ASSERT_TRUE(stream->Close());
    }
    ASSERT_FALSE(archive.manager->Flush(true).HasError());
    const archive_testing::BlockWalk walk = archive.Walk();
    EXPECT_EQ(walk.exit_code, 0) << walk.output;
    EXPECT_NE(walk.output.find(Line(written)), std::string::npos) << walk.output;
  }
}

TEST(OutputStreams, SubStreamsLeftOpenAreClosedInOrder) {
  Archive archive;
  std::unique_ptr<OutputStream> stream = archive.manager->CreateStream(0, false);
  std::unique_ptr<OutputSubStream> first = stream->CreateSubStream();
  first->Write("abc", 3);
  // Creating the second sub-stream closes the first, and closing the stream closes the second, so
  // both headers are in place although neither was closed by hand.
  std::unique_ptr<OutputSubStream> second = stream->CreateSubStream();
  second->Write("defgh", 5);
  ASSERT_TRUE(stream->Close());
  // Destroyed after the stream has closed: both already gave up their units, so this must change
  // nothing in the archive.
  first.reset();
  second.reset();
  ASSERT_FALSE(archive.manager->Flush(true).HasError());
  const archive_testing::BlockWalk walk = archive.Walk();
  EXPECT_EQ(walk.exit_code, 0) << walk.output;
  EXPECT_NE(walk.output.find("pieces=3,5"), std::string::npos) << walk.output;
}

TEST(OutputStreams, EmptySubStreamsWriteNoPiece) {
  Archive archive;
  std::unique_ptr<OutputStream> stream = archive.manager->CreateStream(0, false);
  std::unique_ptr<OutputSubStream> sub_stream = stream->CreateSubStream();
  sub_stream->Write("abc", 3);
  // Opening it also closes the piece before. Its own header at 7 grows the unit to 11, and closing
  // it cuts the unit back to 7.
  stream->CreateSubStream()->Close();
  sub_stream = stream->CreateSubStream();
  sub_stream->Write("defgh", 5);
  sub_stream->Close();
  ASSERT_TRUE(stream->Close());
  // (4 + 3) + (4 + 5) = 16; a header left by the empty sub-stream would make it 20.
  EXPECT_EQ(archive.manager->GetDataSize(0), 16u);

  // A stream left empty is never written: its marks stand at the end of the unit before it, the
  // gathered one while it waits, else the last one queued.
  const auto empty_stream_mark = [&] {
    std::unique_ptr<OutputStream> empty = archive.manager->CreateStream(0, true);
    std::unique_ptr<OutputSubStream> nothing = empty->CreateSubStream();
    // Taken behind the placeholder, at 4, which closing the empty sub-stream removes; the mark
    // resolves to the end of the unit before, whatever its own position was.
    std::unique_ptr<Mark> mark = nothing->CreateMark();
    nothing->Close();
    EXPECT_TRUE(empty->Close());
    return mark;
  };
  std::unique_ptr<Mark> behind_queued = empty_stream_mark();
  archive.WriteStream("gathered", 8, true);
  std::unique_ptr<Mark> behind_gathered = empty_stream_mark();
  EXPECT_EQ(archive.manager->GetDataSize(0), 16u + 12u);
  ASSERT_FALSE(archive.manager->Flush(true).HasError());
  const std::vector<CommonUnitInfo> units = archive.Units();
  ASSERT_EQ(units.size(), 2u);
  ASSERT_TRUE(behind_queued->IsValid());
  EXPECT_EQ(behind_queued->GetUnitOffset(), units[0].unit_offset);
  EXPECT_EQ(behind_queued->GetOffsetInUnit(), behind_queued->GetUnitSize());
  ASSERT_TRUE(behind_gathered->IsValid());
  EXPECT_EQ(behind_gathered->GetUnitOffset(), units[1].unit_offset);
  const archive_testing::BlockWalk walk = archive.Walk();
  EXPECT_EQ(walk.exit_code, 0) << walk.output;
  EXPECT_NE(walk.output.find("pieces=3,5"), std::string::npos) << walk.output;
}

TEST(RandomOutputStream, FlushQueuesTheUnitWithItsContentWord) {
  Archive archive(0, 128);
  std::unique_ptr<RandomOutputStream> stream = archive.manager->CreateRandomStream(0x80, true);
  const uint32_t reserved = stream->Reserve(4);
  stream->Write("abcdef", 6);
  stream->WriteTo(reserved, "WXYZ", 4);
  // Header 4, reserved 4, text 6; the `WriteTo` above overwrites the reserved bytes and does not
  // move the end.
  EXPECT_EQ(stream->GetPosition(), 14u);
  std::shared_ptr<FlushOffsetHolder> holder = stream->Flush();
  EXPECT_EQ(error_testing::ThrownCode([&] { stream->Write("x", 1); }), kStreamCorruptedError);
  EXPECT_EQ(holder->WaitForOffset(), 0u);
  EXPECT_TRUE(holder->IsWriterOk());
  // Flushed with nothing but its header, it is still written, at the next multiple of the padding
  // of 128.
  std::unique_ptr<RandomOutputStream> second = archive.manager->CreateRandomStream(0x10, false);
  EXPECT_EQ(second->Flush()->WaitForOffset(), 128u);
  ASSERT_FALSE(archive.manager->Flush(true).HasError());
  const std::string& bytes = archive.file.content();
  // Format 517: a check header, then the length and the content word (0x80, 0, 10).
  EXPECT_TRUE(IsValidCheckHeader(reinterpret_cast<const uint8_t*>(bytes.data())));
  // The 14 counts the content word itself, while the 10 stored inside that word does not.
  EXPECT_EQ(GetLittleEndian<uint32_t>(bytes.data() + 20), 14u);
  EXPECT_EQ(GetLittleEndian<uint32_t>(bytes.data() + 24), MakeBlockHeaderWord(0x80, 0, 10));
  EXPECT_EQ(bytes.substr(28, 10), "WXYZabcdef");
  const archive_testing::BlockWalk walk = archive.Walk(128);
  EXPECT_EQ(walk.exit_code, 0) << walk.output;
  EXPECT_NE(walk.output.find("metadata=2"), std::string::npos);
  // 0x90 is the type of a whole data stream, so a random-access stream may not take it.
  EXPECT_EQ(error_testing::ThrownCode([&] { archive.manager->CreateRandomStream(0x90, false); }),
            kStreamCorruptedError);
}

TEST(RandomOutputStream, ContentAboveEightMegabytesIsTooBig) {
  Archive archive;
  std::unique_ptr<RandomOutputStream> stream = archive.manager->CreateRandomStream(0x80, false);
  // With the header already in the unit this makes 8,388,612 bytes, four above the limit, which is
  // checked at `Flush` and not here.
  stream->Reserve(kMaxRandomUnitBytes);
  const Common::Error error = error_testing::ExpectThrown([&] { stream->Flush(); });
  EXPECT_EQ(error.GetCode(), kBlockTooBigError);
}

}  // namespace
}  // namespace ArchiveApi
