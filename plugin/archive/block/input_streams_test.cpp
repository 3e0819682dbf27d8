/*
 * Checks the reading streams against hand-built unit blocks, and in one test against archives
 * produced by the writer. ChainReader puts the bytes into a fake file with an InputStreamManager
 * over it; the tests then cut windows or follow chains and compare bytes, positions and error
 * codes. Chain tests wrap the construction of the stream in Thrown together with the reads,
 * because a fault found at the first unit is thrown by the constructor. In the type bytes, 0xA0,
 * 0xB0 and 0xC0 are first, middle and last units.
 */
#include "plugin/archive/block/input_streams.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/output_stream_manager.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/block/testing/unit_blocks.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

using archive_testing::MakeUnitBlock;
using archive_testing::SubStream;

using error_testing::Thrown;

// Gives the layout that CreateInstance and SliceFromCurrent expect: "abc" becomes 03 00 00 00
// followed by its three bytes.
std::string LengthPrefixed(const std::string& bytes) {
  std::string out(4, '\0');
  PutLittleEndian(out.data(), bytes.size(), 4);
  return out + bytes;
}

struct ChainReader {
  explicit ChainReader(std::string bytes, bool metadata = false, uint32_t padding_answer = 0)
      : file(std::move(bytes)) {
    if (padding_answer != 0) file.AnswerPaddingUnit(padding_answer);
    manager = std::make_unique<InputStreamManager>(file, metadata, kDataUnitCacheBytes, nullptr);
  }

  // Reads a chain from `offset` in pieces of `piece` bytes until the stream ends.
  std::string ReadChain(uint64_t offset, uint32_t piece = 7) {
    SequenceInputStream stream(*manager, CreateDefaultPositionProducer(*manager, offset, 0));
    std::string out;
    std::string buffer(piece, '\0');
    while (const uint32_t got = stream.Read(buffer.data(), piece)) out.append(buffer, 0, got);
    EXPECT_EQ(stream.GetError().GetCode(), kUnexpectedEndOfStreamError);
    return out;
  }

  // Declared before the manager so that the manager, which is built on this file, is destroyed
  // first.
  file_testing::FakeFile file;
  std::unique_ptr<InputStreamManager> manager;
};

TEST(InputStream, WindowsSlicesAndRawRanges) {
  // The body is 7 + 4 + 4 = 15 bytes. It lies behind "xx" and its own prefix, so the window starts
  // at 2 + 4 = 6.
  const std::string body = LengthPrefixed("abc") + LengthPrefixed("") + "tail";
  ChainReader reader(MakeUnitBlock({.type = 0x90, .content = "xx" + LengthPrefixed(body)}));
  std::unique_ptr<InputStream> record = InputStream::CreateInstance(*reader.manager, 0, 2);
  ASSERT_EQ(record->GetSize(), body.size());
  EXPECT_EQ(record->GetPosition(), (StreamPosition{0, 6}));

  std::unique_ptr<InputStream> first = record->SliceFromCurrent();
  ASSERT_NE(first, nullptr);
  char bytes[8] = {};
  EXPECT_EQ(first->Read(bytes, sizeof bytes), 3u);
  EXPECT_EQ(std::string(bytes, 3), "abc");
  EXPECT_EQ(first->GetError().GetCode(), kUnexpectedEndOfStreamError);
  const uint32_t before_empty = record->GetReadPosition();
  EXPECT_EQ(record->SliceFromCurrent(), nullptr);  // a zero length moves past the prefix only
  EXPECT_EQ(record->GetReadPosition(), before_empty + 4);
  EXPECT_FALSE(record->GetError().HasError());

  // Cloned at read position 11, so the last four bytes stay readable here after the original has
  // moved to its end.
  std::unique_ptr<InputStream> clone = record->Clone();
  std::optional<RawRange> raw = record->RawAccessToEnd();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size, 4u);
  EXPECT_EQ(reader.manager->ReadAt(raw->unit_offset, raw->offset_in_unit, bytes, raw->size), 4u);
  EXPECT_EQ(std::string(bytes, 4), "tail");
  EXPECT_TRUE(record->IsEnd());
  EXPECT_EQ(clone->Read(bytes, 8), 4u);

  // Offset 14 of 15 leaves one byte, so 100 is clamped to 1; offset 15 is already past the last
  // byte and throws.
  EXPECT_EQ(record->SliceFromOffset(body.size() - 1, 100)->GetSize(), 1u);
  EXPECT_EQ(Thrown([&] { record->SliceFromOffset(body.size(), 1); }).GetCode(),
            kInvalidApiUsageError);
  record->Rewind();
  EXPECT_EQ(record->Skip(1000), body.size());
  EXPECT_EQ(Thrown([&] { record->RawAccessFromCurrent(1); }).GetCode(), kInvalidApiUsageError);
  // At the end not even the length word can be read, which is a read error and not metadata
  // damage.
  const Common::Error missing = Thrown([&] { record->SliceFromCurrent(); });
  EXPECT_EQ(missing.GetCode(), kReadError);
}

TEST(InputStream, LengthsPastTheBytesLeftAreMetadataDamage) {
  std::string claims_100(4, '\0');
  PutLittleEndian(claims_100.data(), 100, 4);
  // The content is 11 bytes: "ab", the false length at 2 and a sound record at 6. A record at 2
  // would have to end at 2 + 4 + 100 = 106.
  ChainReader reader(
      MakeUnitBlock(
          {.type = 0x80, .content = "ab" + claims_100 + LengthPrefixed("x"), .check_header = true}),
      true);
  const Common::Error record = Thrown([&] { InputStream::CreateInstance(*reader.manager, 0, 2); });
  EXPECT_EQ(record.GetCode(), kMetadataCorruptedError);
  EXPECT_EQ(archive_testing::NumberParameter(record, "AbsoluteOffset"), 0u);
  EXPECT_EQ(archive_testing::NumberParameter(record, "Offset"), 2u);

  // Of the 9 bytes in this window 5 are left after the length word, fewer than 100. The error
  // names offset 2, where the length stands, not the position after it.
  InputStream window(*reader.manager, 0, 2, 9);
  const Common::Error slice = Thrown([&] { window.SliceFromCurrent(); });
  EXPECT_EQ(slice.GetCode(), kMetadataCorruptedError);
  EXPECT_EQ(archive_testing::NumberParameter(slice, "Offset"), 2u);
  const Common::Error raw = Thrown([&] {
    // A fresh window is needed because the failed slice has already moved the first one past the
    // length word.
    InputStream again(*reader.manager, 0, 2, 9);
    again.RawAccessFromCurrent();
  });
  EXPECT_EQ(raw.GetCode(), kMetadataCorruptedError);

  InputStream cut(*reader.manager, 0, 6, 2);  // half a length word
  const Common::Error short_length = Thrown([&] { cut.SliceFromCurrent(); });
  EXPECT_EQ(short_length.GetCode(), kReadError);
}

TEST(SequenceInputStream, ChainsEndOrBreakByTheNextBlockType) {
  auto unit = [](uint8_t type, const std::string& data) {
    return MakeUnitBlock({.type = type, .content = SubStream(data), .padding_unit = 128});
  };
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, std::string>> units;
    std::string expected;  // read before the end or the failure
    uint32_t failure;      // 0: the stream ends cleanly
  };
  // Where the expected text is "onetwo" with a failure, the middle unit is still delivered and the
  // throw comes on the next request. Where it is empty, the first look ahead throws inside the
  // constructor.
  const Case cases[] = {
      {"first, middle, last", {{0xA0, "one"}, {0xB0, "two"}, {0xC0, "three"}}, "onetwothree", 0},
      {"first, middle, whole",
       {{0xA0, "one"}, {0xB0, "two"}, {0x90, "x"}},
       "onetwo",
       kDataCorruptedError},
      {"first, middle, file end", {{0xA0, "one"}, {0xB0, "two"}}, "onetwo", kDataCorruptedError},
      {"padding run to the end", {{0x40, "p"}, {0x50, "q"}, {0x50, "r"}}, "pqr", 0},
      {"padding then a whole unit", {{0x40, "p"}, {0x90, "x"}}, "p", 0},
      {"padding then a middle unit", {{0x40, "p"}, {0xB0, "x"}}, "", kDataCorruptedError},
      {"first then padding", {{0xA0, "one"}, {0x40, "x"}}, "", kDataCorruptedError},
      {"first then a continuation of padding",
       {{0xA0, "one"}, {0x50, "x"}},
       "",
       kDataCorruptedError},
      {"a whole unit alone", {{0x90, "whole"}, {0xB0, "x"}}, "whole", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    for (const auto& [type, data] : c.units) bytes += unit(type, data);
    ChainReader reader(bytes);
    std::string out;
    // Three bytes match the length of "one" and "two", so the fault strikes at the start of a
    // Read. A larger piece would run into the fault midway and its copied bytes would never reach
    // out.
    char buffer[3];
    const Common::Error error = Thrown([&] {
      SequenceInputStream stream(*reader.manager,
                                 CreateDefaultPositionProducer(*reader.manager, 0, 0));
      while (const uint32_t got = stream.Read(buffer, sizeof buffer)) out.append(buffer, got);
    });
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(error.GetCode(), c.failure);
  }
}

TEST(SequenceInputStream, StartAtAMetadataUnitNamesItsType) {
  ChainReader reader(MakeUnitBlock({.type = 0x80, .content = "meta", .check_header = true}), true);
  // A metadata unit neither ends nor continues a chain, so the first position request throws.
  // Nothing follows the unit, hence the next type of 0.
  const Common::Error error = Thrown([&] {
    SequenceInputStream(*reader.manager, CreateDefaultPositionProducer(*reader.manager, 0, 0));
  });
  EXPECT_EQ(error.GetCode(), kDataCorruptedError);
  EXPECT_EQ(archive_testing::NumberParameter(error, "CurrentBlockType"), 0x80u);
  EXPECT_EQ(archive_testing::NumberParameter(error, "CurrentOffset"), 0u);
  EXPECT_EQ(archive_testing::NumberParameter(error, "NextBlockType"), 0u);
}

TEST(SequenceInputStream, NextUnitIsLookedForAtThePaddingUnit) {
  const std::string first = MakeUnitBlock({.type = 0xA0, .content = SubStream("ab")});
  const std::string last = MakeUnitBlock({.type = 0xC0, .content = SubStream("cd")});
  // The cases below depend on this size: without padding the next unit is sought at 18, and with a
  // padding unit of 128 at 18 rounded up to 128.
  ASSERT_EQ(first.size(), 18u);
  {
    ChainReader unpadded(first + last);
    EXPECT_EQ(unpadded.ReadChain(0), "abcd");
  }
  std::string padded = first + std::string(128 - first.size(), '\0') + last;
  ChainReader reader(padded, false, 128);
  EXPECT_EQ(reader.ReadChain(0), "abcd");
  // The last unit sits at 18 but is sought at 128, so the chain stops after the first unit and the
  // move past it throws.
  ChainReader misplaced(first + last, false, 128);  // nothing valid at 128
  EXPECT_EQ(Thrown([&] { misplaced.ReadChain(0); }).GetCode(), kDataCorruptedError);
}

TEST(SequenceInputStream, ReadsBackWhatTheWriterWrote) {
  // The later search for a whole-stream unit relies on this content spanning several units and on
  // the small one fitting into a single unit.
  const std::string data = archive_testing::RandomBytes(5 * 1024 * 1024 + 123, 9);
  const std::string small = archive_testing::RandomBytes(777, 10);
  for (const uint32_t level : {0u, 3u}) {
    SCOPED_TRACE(level);
    file_testing::FakeFile file;
    {
      std::unique_ptr<OutputStreamManager> writer =
          CreateNewOutputStreamManager(file, level, 517, 4096);
      for (const std::string* content : {&data, &small}) {
        std::unique_ptr<OutputStream> stream = writer->CreateStream(0, false);
        std::unique_ptr<OutputSubStream> sub_stream = stream->CreateSubStream();
        for (size_t at = 0; at < content->size(); at += 65536) {
          const uint32_t size =
              static_cast<uint32_t>(std::min<size_t>(65536, content->size() - at));
          ASSERT_EQ(sub_stream->Write(content->data() + at, size), size);
        }
        sub_stream->Close();
        ASSERT_TRUE(stream->Close());
      }
      ASSERT_FALSE(writer->Flush(true).HasError());
    }
    ChainReader reader(file.content());
    const Common::Error error = Thrown([&] { EXPECT_TRUE(reader.ReadChain(0, 100000) == data); });
    ASSERT_FALSE(error.HasError()) << std::hex << error.GetCode();
    // The small stream's unit follows the chain.
    uint64_t offset = 0;
    // Steps from unit to unit by their extents. The large chain is made of other unit types, so
    // the first whole-stream unit met is the small stream.
    while (reader.manager->GetUnitBlockType(offset) != kWholeStreamUnitType) {
      uint64_t position = 0;
      uint32_t total = 0;
      ASSERT_TRUE(reader.manager->GetUnitExtent(offset, &position, &total));
      offset = position + total;
    }
    SequenceInputStream stream(*reader.manager,
                               CreateDefaultPositionProducer(*reader.manager, offset, 0));
    // Skipping 700 of 777 bytes leaves 77, so the read of 100 comes back short.
    EXPECT_EQ(stream.Skip(700), 700u);
    char tail[100];
    EXPECT_EQ(stream.Read(tail, sizeof tail), 77u);
    EXPECT_EQ(std::string(tail, 77), small.substr(700));
  }
}

TEST(SequenceInputStream, KnownTotalReadsWholeUnitsAfterTheFirst) {
  // A caller's position inside the first unit's data; the next unit's header is skipped unread.
  const std::string first = MakeUnitBlock({.type = 0xA0, .content = SubStream("abcdef")});
  const std::string last = MakeUnitBlock({.type = 0xC0, .content = SubStream("ghij")});
  ChainReader reader(first + last);
  // Offset 6 is 4 header bytes plus "ab". The first unit gives "cdef", and the total of 6 leaves
  // room for "gh" only; the stream then reports its end although "ij" remains.
  SequenceInputStream stream(*reader.manager, CreateDefaultPositionProducer(*reader.manager, 0, 6),
                             6);
  char bytes[10] = {};
  EXPECT_EQ(stream.Read(bytes, sizeof bytes), 6u);
  EXPECT_EQ(std::string(bytes, 6), "cdefgh");
  EXPECT_EQ(stream.GetError().GetCode(), kUnexpectedEndOfStreamError);

  SequenceInputStream sliced(*reader.manager, CreateDefaultPositionProducer(*reader.manager, 0, 0));
  std::unique_ptr<InputStream> slice = sliced.SliceFromCurrent(4);
  ASSERT_NE(slice, nullptr);
  EXPECT_EQ(slice->Read(bytes, 10), 4u);
  EXPECT_EQ(std::string(bytes, 4), "abcd");
  // Two bytes remain in the unit, so a slice of 3 is refused even though the next unit holds more
  // data.
  EXPECT_EQ(Thrown([&] { sliced.SliceFromCurrent(3); }).GetCode(), kInvalidApiUsageError);

  ChainReader empty("");
  // The all-ones position counts as invalid, so the producer has nothing to offer and the
  // constructor throws.
  EXPECT_EQ(Thrown([&] {
              SequenceInputStream(
                  *empty.manager,
                  CreateDefaultPositionProducer(*empty.manager, ~uint64_t{0}, ~uint32_t{0}), 10);
            }).GetCode(),
            kSizeLessThanExpectedError);
}

TEST(InputMark, UnknownUnitSizeIsAnError) {
  std::unique_ptr<Mark> mark = CreateInputMark(4096, 12, kUnknownSize);
  EXPECT_TRUE(mark->IsValid());
  EXPECT_EQ(mark->GetUnitOffset(), 4096u);
  EXPECT_EQ(mark->GetOffsetInUnit(), 12u);
  EXPECT_EQ(Thrown([&] { mark->GetUnitSize(); }).GetCode(), kStreamCorruptedError);
  EXPECT_EQ(CreateInputMark(0, 0, 8192)->Clone()->GetUnitSize(), 8192u);
}

TEST(SimpleInputStreamToIFile, ThrownErrorsLandInTheSlot) {
  const std::string block = MakeUnitBlock(
      {.type = 0x90, .content = archive_testing::RandomBytes(100000, 3), .nibble = 8});
  std::string damaged = block;
  // Random bytes barely compress, so the block is longer than 50100 bytes and the overwritten
  // range lies inside it.
  for (size_t i = 50000; i < 50100; ++i) damaged[i] = '\xFF';  // past the first read
  ChainReader reader(damaged);
  InputStream window(*reader.manager, 0, 0, 100000);
  SimpleInputStreamToIFile file(window);
  std::string out(100000, '\0');
  // Starts at 1 so that the check below shows the adapter setting it to 0 when the stream throws.
  uint32_t done = 1;
  file.Read(out.data(), 100000, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file.GetError().GetCode(), kDecompressionError);
}

}  // namespace
}  // namespace ArchiveApi
