/*
 * Checks the readers of incremental item headers, bunch meta records and bunch footers against
 * bytes laid out by a test writer. Each sample is written in a chosen format, wrapped in a memory
 * file or passed as a pointer and size, then read back and compared. Refusals are checked by error
 * code, and in places by text or cause chain. Damage is made by changing bytes at known offsets or
 * by cutting the stream, and one hand-laid footer ties the test writer to fixed bytes.
 */
#include "plugin/storage/incremental/records.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/serialize/flat_format.h"
#include "plugin/storage/incremental/testing/meta_stream_writer.h"

namespace {

using namespace AppBackup::Incremental;
using error_testing::ThrownCode;
using incremental_testing::Bytes;
using incremental_testing::MemoryRiFile;
using incremental_testing::RecordFormat;

std::shared_ptr<const AppBackup::PropertyMap> Map(std::string key, std::uint64_t value) {
  return std::make_shared<const AppBackup::PropertyMap>(
      AppBackup::PropertyMap{{std::move(key), value}});
}

// Leaves no list or map that ExpectSameHeader compares empty. The map keys have gaps (0 and 5, 1
// and 7), so a reader that counted entries instead of reading their keys would fail.
IncrementalItemHeader SampleHeader() {
  IncrementalItemHeader header;
  header.rank = 3;
  header.uid = {u"item", 0x17, -40};
  header.properties = {{0, Map("TotalSize", 12)}, {5, Map("Owner", 7)}};
  header.blobs = {{1, {2, 100, 30}}, {7, {3, 130, 0}}};
  header.referenced_children = {{u"/a/b/c", 1, 9}};
  header.direct_children = {{64, -40, u"first"}, {128, 41, u"second"}};
  return header;
}

BunchMeta SampleMeta() {
  BunchMeta meta;
  meta.chains = {{1, -5, 10}, {2, 11, 30}};
  meta.roots = {{{0, 5, u"Session"}, 100, 0, 3, {"", "SessionId", "", "Size"}},
                {{900, 12, u"Session"}, 400, 50, 4, {}}};
  return meta;
}

// Property maps are held by pointer, so they are compared by what they point to; comparing the
// outer maps directly would compare addresses and fail for equal contents. An ASSERT leaves only
// this helper, not the calling test.
void ExpectSameHeader(const IncrementalItemHeader& read, const IncrementalItemHeader& written) {
  EXPECT_EQ(read.rank, written.rank);
  EXPECT_EQ(read.uid, written.uid);
  ASSERT_EQ(read.properties.size(), written.properties.size());
  // With equal sizes, finding each written rank proves that both sides have the same keys. The
  // ASSERT comes before at(), which would throw for a missing one.
  for (const auto& [rank, map] : written.properties) {
    ASSERT_TRUE(read.properties.count(rank)) << rank;
    EXPECT_EQ(*read.properties.at(rank), *map) << rank;
  }
  EXPECT_EQ(read.blobs, written.blobs);
  EXPECT_EQ(read.referenced_children, written.referenced_children);
  EXPECT_EQ(read.direct_children, written.direct_children);
}

TEST(IncrementalItemHeader, ReadsContentVersionsUpToTwoAndRefusesLaterOnes) {
  struct Case {
    const char* label;
    RecordFormat format;
    std::uint32_t code;
  };
  // Each triple is the format version, the content version and the flags. The last two rows show
  // that content 3 is refused under format 2 as well as under format 3.
  const Case cases[] = {
      {"format 1", {1, 1, 0}, 0},
      {"format 2, content 2", {2, 2, 0}, 0},
      {"format 3, content 0", {3, 0, 0}, 0},
      {"format 3, content 1", {3, 1, 0}, 0},
      {"format 3, content 2", {3, 2, 0}, 0},
      {"UTF-8 names", {3, 2, kFlatUtf8Strings}, 0},
      {"format 3, content 3", {3, 3, 0}, kFlatVersionError},
      {"format 2, content 3", {2, 3, 0}, kFlatVersionError},
  };
  const IncrementalItemHeader header = SampleHeader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes bytes = incremental_testing::WriteItemHeader(header, c.format);
    // The memory overload decides acceptance; accepted bytes are then read once more through the
    // file overload, so both paths are covered.
    EXPECT_EQ(ThrownCode([&] { ReadItemHeader(bytes.data(), bytes.size()); }), c.code);
    if (c.code != 0) continue;
    ExpectSameHeader(ReadItemHeader(*MemoryRiFile(bytes)), header);
  }
}

TEST(IncrementalItemHeader, FormatFourIsRefusedByTheDeserializer) {
  Bytes bytes = incremental_testing::WriteItemHeader(SampleHeader());
  bytes[4] = 4;  // the format version byte
  const Common::Error error = error_testing::Thrown([&] { ReadItemHeader(*MemoryRiFile(bytes)); });
  EXPECT_EQ(error.GetCode(), kFlatVersionError);
  EXPECT_EQ(error.GetText(),
            u"Data format of version 4 is not supported. The most recent supported version is 3.");
}

// The bytes are a valid record, so only the error stored on the file can cause the refusal. The
// expected codes run from the outer error to its cause.
TEST(IncrementalItemHeader, AFileHoldingAnErrorIsRefusedWithItAsCause) {
  const auto file = MemoryRiFile(incremental_testing::WriteItemHeader(SampleHeader()));
  SetFileObjectError(*file, MakeFileError(TARVO_ERROR_SITE(1), kFileReadError));
  EXPECT_EQ(error_testing::ChainCodes(error_testing::Thrown([&] { ReadItemHeader(*file); })),
            (std::vector<std::uint32_t>{kInvalidFileError, kFileReadError}));
}

TEST(IncrementalItemHeader, RecordsOfAnySizeReadFromAFile) {
  for (const std::size_t children : {std::size_t{0}, std::size_t{40}, std::size_t{60000}}) {
    SCOPED_TRACE(children);
    IncrementalItemHeader header = SampleHeader();
    header.direct_children.resize(children, ItemDescriptor{1, 2, u"child"});
    Bytes stream = incremental_testing::WriteItemHeader(header);
    const std::size_t size = stream.size();
    stream.resize(size + 100, 0xEE);  // what follows a record is not read as part of it
    ExpectSameHeader(ReadItemHeader(*MemoryRiFile(stream)), header);
    // Counting from the record's own size, this removes the 100 filler bytes and the record's last
    // byte, so the read must run out of data.
    stream.resize(size - 1);
    EXPECT_NE(ThrownCode([&] { ReadItemHeader(*MemoryRiFile(stream)); }), 0u);
  }
}

TEST(IncrementalItemHeader, AnEmptyItemHasEveryMemberEmpty) {
  IncrementalItemHeader empty;
  empty.uid = {u"x", 1, 2};
  const Bytes bytes = incremental_testing::WriteItemHeader(empty);
  const IncrementalItemHeader read = ReadItemHeader(bytes.data(), bytes.size());
  ExpectSameHeader(read, empty);
  EXPECT_TRUE(read.properties.empty() && read.blobs.empty() && read.direct_children.empty() &&
              read.referenced_children.empty());
}

TEST(IncrementalItemHeader, ARepeatedMapKeyKeepsTheValueReadLast) {
  // The entry writer takes lists, not maps, so a key can be written twice. Here 5, 0, 5 must read
  // as two keys, with 5 holding the later value 2.
  const Bytes bytes = incremental_testing::WriteItemHeaderEntries(
      SampleHeader(), {{5, Map("Owner", 1)}, {0, Map("A", 1)}, {5, Map("Owner", 2)}},
      {{7, {1, 1, 1}}, {7, {2, 2, 2}}});
  const IncrementalItemHeader read = ReadItemHeader(bytes.data(), bytes.size());
  EXPECT_EQ(*read.properties.at(5), *Map("Owner", 2));
  EXPECT_EQ(read.properties.size(), 2u);
  EXPECT_EQ(read.blobs, (std::map<std::uint8_t, BlobRecord>{{7, {2, 2, 2}}}));
}

TEST(IncrementalBunchMeta, ContentVersionThreeCarriesArchiveVersionsAndNames) {
  const BunchMeta meta = SampleMeta();
  // This format stores the archive version and the names, so the roots must come back whole, empty
  // names included: dropping those would shift the indexes that serve as ids.
  const Bytes bytes = incremental_testing::WriteBunchMeta(meta, {3, 3, kFlatUtf8Strings});
  BunchMeta read;
  read.chains = {{9, 9, 9}};  // emptied first
  ReadBunchMeta(*MemoryRiFile(bytes), read);
  EXPECT_EQ(read.chains, meta.chains);
  EXPECT_EQ(read.roots, meta.roots);
}

TEST(IncrementalBunchMeta, ContentVersionTwoHasArchiveVersionTwoAndNoNames) {
  const Bytes bytes = incremental_testing::WriteBunchMeta(SampleMeta(), {3, 2, 0});
  BunchMeta read;
  ReadBunchMeta(bytes.data(), bytes.size(), read);
  ASSERT_EQ(read.roots.size(), 2u);
  for (const RootItemDescriptor& root : read.roots) {
    EXPECT_EQ(root.archive_version, 2u);
    EXPECT_TRUE(root.property_names.empty());
  }
  EXPECT_EQ(read.roots[1].item, (ItemDescriptor{900, 12, u"Session"}));
  EXPECT_EQ(read.roots[1].data_offset, 400);
  EXPECT_EQ(read.roots[1].data_size, 50);

  // A version 3 record without the two fields is a tag error.
  Bytes version3 = bytes;
  // Byte 5 is the content version: four leading bytes and the format version come before it.
  // Raising it makes the reader look for fields the body lacks.
  version3[5] = 3;
  EXPECT_EQ(ThrownCode([&] { ReadBunchMeta(version3.data(), version3.size(), read); }),
            kFlatTagError);
}

TEST(IncrementalBunchMeta, AnEmptyRecordReadsAsTwoEmptyLists) {
  const Bytes bytes = incremental_testing::WriteBunchMeta({});
  BunchMeta read = SampleMeta();
  ReadBunchMeta(bytes.data(), bytes.size(), read);
  EXPECT_TRUE(read.chains.empty());
  EXPECT_TRUE(read.roots.empty());
}

TEST(IncrementalBunchMeta, WrongTypesAndTagsAreFormatErrors) {
  BunchMeta one_chain;
  one_chain.chains = {{1, 2, 3}};
  const Bytes bytes = incremental_testing::WriteBunchMeta(one_chain);
  // Header (6), marker <1> (3), count (10), marker <2> (3), field 1 (10), then field 2.
  constexpr std::size_t kElementMarkerValue = 6 + 3 + 10 + 2;
  // A marker is tag, type and value; a field is tag, type and eight bytes. The element marker
  // starts at 19, so its value is at 21; field 2 starts at 32, so its type is at 33.
  constexpr std::size_t kSecondFieldType = 6 + 3 + 10 + 3 + 10 + 1;
  // Both offsets are checked before use, so a change in the writer's layout fails here and not as
  // a puzzling wrong error code below.
  ASSERT_EQ(bytes[kElementMarkerValue], 2);
  ASSERT_EQ(bytes[kSecondFieldType], 0x80 | kFlatUInt64);
  struct Case {
    const char* label;
    std::size_t offset;
    std::uint8_t value;
    std::uint32_t code;
    const char16_t* text;
  };
  const Case cases[] = {
      {"element under tag 3", kElementMarkerValue, 3, kFlatTagError,
       u"Cannot parse data due to incorrect tag '3' instead of '2'."},
      {"tag 2 of type 3", kSecondFieldType, 0x80 | kFlatVarUInt, kFlatTypeError,
       u"Cannot parse data due to incorrect type marker '3' instead of '4'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes damaged = bytes;
    damaged[c.offset] = c.value;
    BunchMeta read;
    const Common::Error error =
        error_testing::Thrown([&] { ReadBunchMeta(damaged.data(), damaged.size(), read); });
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_EQ(error.GetText(), c.text);
  }
}

// Format 3, content version 1: meta position 0x1122 (code 3, 8 bytes), marker <2>, one range
// [0x10, 0x90), then the trailer: the footer's 52 bytes.
const Bytes kGoldenFooter = {
    0xA5, 0x76, 0xFE, 0xA8, 0x03, 0x01,                          // header
    0x01, 0x83, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1: meta position
    0x00, 0x81, 0x02,                                            // <2>
    0x01, 0x83, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // count 1
    0x00, 0x81, 0x02,                                            // element <2>
    0x01, 0x83, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // begin
    0x02, 0x83, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // end
    0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // trailer: 52 bytes
};

// The stream is 7 payload bytes, 52 footer bytes and an 8-byte trailer, 67 in all. Going back from
// the end, 67 - 8 - 52 = 7 is where the footer begins, just after the payload.
TEST(IncrementalBunchFooter, ReadsTheGoldenFooterBeforeItsTrailer) {
  Bytes stream = {'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  stream.insert(stream.end(), kGoldenFooter.begin(), kGoldenFooter.end());
  BunchFooter footer;
  ReadBunchFooter(*MemoryRiFile(stream), footer);
  EXPECT_EQ(footer.meta_position, 0x1122u);
  EXPECT_EQ(footer.encrypted_ranges, (std::vector<EncryptedRange>{{0x10, 0x90}}));

  // The test writer lays out the same bytes.
  Bytes written = incremental_testing::WriteFooterRecord(footer);
  // The trailer carries the record's length without its own 8 bytes, here 52 or 0x34.
  const Bytes trailer = incremental_testing::Trailer(written.size());
  written.insert(written.end(), trailer.begin(), trailer.end());
  EXPECT_EQ(written, kGoldenFooter);
}

TEST(IncrementalBunchFooter, NoRangesAndImpossibleLengths) {
  BunchFooter footer;
  footer.meta_position = 5;
  const Bytes record = incremental_testing::WriteFooterRecord(footer);
  Bytes stream = record;
  const Bytes trailer = incremental_testing::Trailer(record.size());
  stream.insert(stream.end(), trailer.begin(), trailer.end());
  footer.encrypted_ranges = {{1, 2}};
  ReadBunchFooter(*MemoryRiFile(stream), footer);
  EXPECT_EQ(footer.meta_position, 5u);
  EXPECT_TRUE(footer.encrypted_ranges.empty());

  // Each length reaches back past the start of the stream: the first by one byte, the others by
  // far. As signed numbers 2^63 and the all-ones value are negative, and all ones plus the 8-byte
  // trailer wraps to 7, so careless range arithmetic would let them through.
  for (std::uint64_t length : {record.size() + 1, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    SCOPED_TRACE(length);
    Bytes damaged = record;
    const Bytes bad = incremental_testing::Trailer(length);
    damaged.insert(damaged.end(), bad.begin(), bad.end());
    EXPECT_NE(ThrownCode([&] { ReadBunchFooter(*MemoryRiFile(damaged), footer); }), 0u);
  }
}

// Every prefix and every single-byte change of small records: reading either succeeds or throws
// a Common::Error; nothing else may come out, and nothing may crash.
TEST(IncrementalRecords, DamagedRecordsOnlyEverRaiseErrors) {
  const Bytes header = incremental_testing::WriteItemHeader(SampleHeader());
  const Bytes meta = incremental_testing::WriteBunchMeta(SampleMeta());
  Bytes footer = incremental_testing::WriteFooterRecord({7, {{1, 2}, {3, 4}}});
  const Bytes trailer = incremental_testing::Trailer(footer.size());
  footer.insert(footer.end(), trailer.begin(), trailer.end());
  const std::vector<std::pair<const char*, std::function<void(const Bytes&)>>> readers = {
      {"item header", [](const Bytes& b) { ReadItemHeader(*MemoryRiFile(b)); }},
      {"item header in memory", [](const Bytes& b) { ReadItemHeader(b.data(), b.size()); }},
      {"bunch meta",
       [](const Bytes& b) {
         BunchMeta out;
         ReadBunchMeta(*MemoryRiFile(b), out);
       }},
      {"footer",
       [](const Bytes& b) {
         BunchFooter out;
         ReadBunchFooter(*MemoryRiFile(b), out);
       }},
  };
  const Bytes* sources[] = {&header, &header, &meta, &footer};
  for (std::size_t r = 0; r < readers.size(); ++r) {
    SCOPED_TRACE(readers[r].first);
    const Bytes& source = *sources[r];
    // A decoded result or a Common::Error passes. Another standard exception is reported with its
    // position and the loop goes on, so one run lists each bad cut or byte.
    auto attempt = [&](const Bytes& damaged, std::size_t where) {
      try {
        readers[r].second(damaged);
      } catch (const Common::Error&) {
      } catch (const std::exception& other) {
        ADD_FAILURE() << "at " << where << ": " << other.what();
      }
    };
    for (std::size_t cut = 0; cut < source.size(); ++cut) {
      attempt(Bytes(source.begin(), source.begin() + cut), cut);
    }
    for (std::size_t i = 0; i < source.size(); ++i) {
      // All bits flipped, the next value (0xFF wraps to 0), and 0x7F. Where a result equals the
      // source byte, the record is simply read undamaged.
      for (std::uint8_t value :
           {std::uint8_t(source[i] ^ 0xFF), std::uint8_t(source[i] + 1), std::uint8_t{0x7F}}) {
        Bytes damaged = source;
        damaged[i] = value;
        attempt(damaged, i);
      }
    }
  }
}

}  // namespace
