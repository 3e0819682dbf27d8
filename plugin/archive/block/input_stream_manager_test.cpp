#include "plugin/archive/block/input_stream_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/block_format.h"
#include "plugin/archive/block/testing/memory_input_stream.h"
#include "plugin/archive/block/testing/unit_blocks.h"
#include "plugin/file/local/posix_file.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

using archive_testing::MakeUnitBlock;
using archive_testing::PutWord;
using archive_testing::UnitBlock;

struct Reader {
  explicit Reader(std::string bytes, bool metadata = false, uint64_t limit = kDataUnitCacheBytes,
                  uint16_t format = 517)
      : file(std::move(bytes)), manager(file, metadata, limit, nullptr) {
    manager.UpdateFormatVersion(format);
  }

  std::string ReadAll(uint64_t offset) {
    std::string out(manager.GetUnpackedSize(offset), '\0');
    out.resize(manager.ReadAt(offset, 0, out.data(), static_cast<uint32_t>(out.size())));
    return out;
  }

  file_testing::FakeFile file;
  InputStreamManager manager;
};

// Bytes zlib cannot shrink, so packed and unpacked positions stay apart.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  uint32_t state = 12345;
  for (char& c : out) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// The block with its trailer word replaced.
std::string WithTrailer(std::string block, uint32_t word) {
  const std::size_t trailer_at = block.size() - 4;  // before the move: arguments have no order
  return PutWord(std::move(block), trailer_at, word);
}

TEST(InputStreamManager, ReadsStoredAndPackedUnitsAtAnyPosition) {
  const std::string content = Pattern(300000);  // several unpacked portions
  const std::string first = MakeUnitBlock({.type = 0x90, .content = content});
  const std::string second = MakeUnitBlock({.type = 0x90, .content = content, .nibble = 8});
  Reader reader(first + second);
  for (const uint64_t offset : {uint64_t{0}, uint64_t{first.size()}}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(reader.manager.GetUnpackedSize(offset), content.size());
    EXPECT_EQ(reader.ReadAll(offset), content);
    char piece[5000];
    EXPECT_EQ(reader.manager.ReadAt(offset, 123456, piece, sizeof piece), sizeof piece);
    EXPECT_EQ(std::string(piece, sizeof piece), content.substr(123456, sizeof piece));
    EXPECT_EQ(reader.manager.ReadAt(offset, 299990, piece, sizeof piece), 10u);
    EXPECT_EQ(reader.manager.ReadAt(offset, 300000, piece, sizeof piece), 0u);
    try {
      reader.manager.ReadAt(offset, 300001, piece, 1);
      ADD_FAILURE() << "a position past the content was read";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kStreamCorruptedError);
    }
  }
  EXPECT_EQ(reader.manager.GetUnitBlockType(0), 0x90);
  uint64_t position = 0;
  uint32_t total = 0;
  ASSERT_TRUE(reader.manager.GetUnitExtent(first.size(), &position, &total));
  EXPECT_EQ(position, first.size());
  EXPECT_EQ(total, second.size());
  EXPECT_EQ(reader.manager.GetDataStartPosition(), 0u);  // the file does not know "GDSP"
}

// A stored unit longer than its first read keeps the rest of its payload in the file: every range,
// whether read whole into the caller's buffer or through the pieces the unit keeps, is the content.
TEST(InputStreamManager, LargeStoredUnitReadsEveryRangeFromTheFile) {
  const std::string content = Pattern(300000);
  struct Range {
    uint32_t position;
    uint32_t count;
  };
  const Range ranges[] = {
      {0, 300000},      // head, then the file
      {2000, 100},      // across the end of the first read
      {65000, 1000},    // across two kept pieces
      {65530, 65536},   // one piece's length, straight from the file
      {200000, 99000},  // inside the file only
      {299999, 5},      // the last byte
  };
  for (const bool metadata : {false, true}) {
    SCOPED_TRACE(metadata ? "check header" : "plain header");
    const std::string block = MakeUnitBlock(
        {.type = uint8_t(metadata ? 0x80 : 0x90), .content = content, .check_header = metadata});
    Reader reader(block, metadata);
    reader.file.LimitReads(40000);  // the file hands out less than asked
    ASSERT_EQ(reader.manager.ProbeUnit(0, UnitCheck::kFull), UnitState::kValid);
    for (const Range& r : ranges) {
      SCOPED_TRACE(r.position);
      std::string out(r.count, '\0');
      const uint32_t expected = std::min<uint32_t>(r.count, 300000 - r.position);
      ASSERT_EQ(reader.manager.ReadAt(0, r.position, out.data(), r.count), expected);
      EXPECT_EQ(out.substr(0, expected), content.substr(r.position, expected));
    }
  }
}

TEST(InputStreamManager, LargeStoredUnitCachesOnlyWhatSmallReadsTouch) {
  const std::string content = Pattern(1000000);
  Reader reader(MakeUnitBlock({.type = 0x90, .content = content}));
  std::string out(content.size(), '\0');
  ASSERT_EQ(reader.ReadAll(0), content);
  const uint64_t opened = reader.manager.GetCacheSize();
  EXPECT_LT(opened, 65536u) << "a whole read passed through the cache";
  ASSERT_EQ(reader.manager.ReadAt(0, 500000, out.data(), 100), 100u);
  EXPECT_GT(reader.manager.GetCacheSize(), opened);
  const uint32_t reads = reader.file.reads();
  ASSERT_EQ(reader.manager.ReadAt(0, 500050, out.data(), 100), 100u);
  EXPECT_EQ(reader.file.reads(), reads) << "a kept piece was read again";
  EXPECT_EQ(out.substr(0, 100), content.substr(500050, 100));
}

// The cache is charged what a packed unit's unpacked content takes, so a metadata cache holds as
// many units of a megabyte as it has megabytes; charged a 2 MiB block each, it held half as many,
// and a walk over more units than it held unpacked each of them again.
TEST(InputStreamManager, PackedUnitChargesAboutItsContent) {
  for (const size_t size : {size_t{300000}, size_t{1000000}, size_t{2000000}}) {
    SCOPED_TRACE(size);
    // Packs about tenfold, as item records do.
    std::string content = Pattern(size / 10);
    while (content.size() < size) content += content.substr(0, size - content.size());
    Reader reader(MakeUnitBlock({.type = 0x90, .content = content, .nibble = 8}));
    ASSERT_EQ(reader.ReadAll(0), content);
    EXPECT_GE(reader.manager.GetCacheSize(), size);
    EXPECT_LE(reader.manager.GetCacheSize(), size + size / 8 + 4096);
  }
}

// A unit's memory goes to the next unit of its size, in this archive or the next one: that unit
// reads its own bytes, none of the one before.
TEST(InputStreamManager, KeptUnitMemoryHoldsOnlyTheNextUnitsBytes) {
  std::string content = Pattern(60000);
  while (content.size() < 600000) content += content.substr(0, 600000 - content.size());
  for (const char flip : {'\0', '\x5a'}) {
    SCOPED_TRACE(static_cast<int>(flip));
    std::string unit = content;
    for (char& c : unit) c ^= flip;
    Reader reader(MakeUnitBlock({.type = 0x90, .content = unit, .nibble = 8}));
    EXPECT_EQ(reader.ReadAll(0), unit);
    EXPECT_EQ(reader.ReadAll(0), unit);
  }
}

// Small reads in order go through one refilled piece: what was read already is not kept, and going
// back reads the file again, with the same bytes.
TEST(InputStreamManager, SmallReadsOfAStoredUnitKeepOnePiece) {
  const std::string content = Pattern(1000000);
  Reader reader(MakeUnitBlock({.type = 0x90, .content = content}));
  char piece[4096];
  ASSERT_EQ(reader.manager.ReadAt(0, 0, piece, sizeof piece), sizeof piece);
  const uint64_t one_piece = reader.manager.GetCacheSize();
  std::string out;
  for (uint32_t at = 0; at < content.size(); at += sizeof piece) {
    const uint32_t got = reader.manager.ReadAt(0, at, piece, sizeof piece);
    ASSERT_GT(got, 0u);
    out.append(piece, got);
  }
  EXPECT_EQ(out, content);
  EXPECT_EQ(reader.manager.GetCacheSize(), one_piece);
  const uint32_t reads = reader.file.reads();
  ASSERT_EQ(reader.manager.ReadAt(0, 10, piece, 100), 100u);
  EXPECT_EQ(std::string(piece, 100), content.substr(10, 100));
  ASSERT_EQ(reader.manager.ReadAt(0, 300000, piece, 100), 100u);
  EXPECT_EQ(std::string(piece, 100), content.substr(300000, 100));
  EXPECT_GT(reader.file.reads(), reads);
}

// The data stream of a local file reads at offsets: its position is never moved, so reads need no
// seek and other users of the descriptor are not disturbed.
TEST(InputStreamManager, DataStreamOfALocalFileReadsPositionally) {
  const std::string content = Pattern(1000000);
  const std::string block = MakeUnitBlock({.type = 0x90, .content = content});
  file_testing::TempDir temp;
  file_testing::WriteFileBytes(temp / "data", std::string(100, 'x') + block);
  Common::Error error;
  std::unique_ptr<posix_file> file(OpenPosixFile(temp / "data", O_RDONLY, true, 0, error));
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Seek(7), 7u);
  InputStreamManager manager(*file, false, kDataUnitCacheBytes, nullptr);
  std::string out;
  char piece[4096];
  while (const uint32_t got =
             manager.ReadAt(100, static_cast<uint32_t>(out.size()), piece, sizeof piece)) {
    out.append(piece, got);
  }
  EXPECT_EQ(out, content);
  std::string whole(200000, '\0');
  ASSERT_EQ(manager.ReadAt(100, 800000, whole.data(), 200000), 200000u);
  EXPECT_EQ(whole, content.substr(800000));
  EXPECT_EQ(file->SeekRel(0), 7u);
  EXPECT_FALSE(file->HasError());
}

// The trailer vouched for the payload when the unit opened: a file cut or failing later is an
// error, never a short or stale read.
TEST(InputStreamManager, LargeStoredUnitWhoseFileFailsLaterIsAnError) {
  const std::string content = Pattern(300000);
  const std::string block = MakeUnitBlock({.type = 0x90, .content = content});
  struct Case {
    const char* name;
    uint32_t count;
    bool cut;
    uint32_t expected_code;
  };
  const Case cases[] = {
      {"cut, whole read", 200000, true, kStreamCorruptedError},
      {"cut, small read", 100, true, kStreamCorruptedError},
      {"failing read", 200000, false, kFileReadError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(block);
    ASSERT_EQ(reader.manager.ProbeUnit(0, UnitCheck::kTrailer), UnitState::kValid);
    if (c.cut) {
      reader.file.Truncate(100000);
    } else {
      reader.file.FailRead(reader.file.reads() + 1, kFileReadError);
    }
    std::string out(c.count, '\0');
    try {
      reader.manager.ReadAt(0, 150000, out.data(), c.count);
      ADD_FAILURE() << "read past a changed file";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), c.expected_code);
    }
  }
}

TEST(InputStreamManager, DataEndFollowsThePaddingUnit) {
  const std::string block = MakeUnitBlock({.type = 0x90, .content = "abc", .padding_unit = 128});
  ASSERT_EQ(block.size(), 128u);
  {
    Reader data(block + std::string(10, '\0'));  // data stream: no padding unit of its own
    EXPECT_EQ(data.manager.GetDataEnd(), 138u);
  }
  file_testing::FakeFile file(block + std::string(10, '\0'));
  file.AnswerPaddingUnit(64);
  InputStreamManager manager(file, false, kDataUnitCacheBytes, nullptr);
  EXPECT_EQ(manager.GetPaddingSize(), 64u);
  EXPECT_EQ(manager.GetDataEnd(), 192u);
  Reader metadata(block.substr(0, 100), true);
  EXPECT_EQ(metadata.manager.GetPaddingSize(), 128u);
  EXPECT_EQ(metadata.manager.GetDataEnd(), 128u);
}

TEST(InputStreamManager, ProbeAnswersByFormatCheckKindAndDamage) {
  const std::string data_unit = MakeUnitBlock({.type = 0x90, .content = "data"});
  const std::string bad_trailer = WithTrailer(data_unit, MakeBlockHeaderWord(0x70, 0, 4));
  // Longer than the first read: only its head and trailer are read when it opens.
  const std::string large_unit = MakeUnitBlock({.type = 0x90, .content = Pattern(5000)});
  const std::string zipped_meta = MakeUnitBlock({.type = 0x80, .content = "meta", .nibble = 8});
  const std::string checked_meta =
      MakeUnitBlock({.type = 0x80, .content = "meta", .check_header = true});
  std::string bad_crc = checked_meta;
  bad_crc[9] ^= 1;
  // Claims more content than the zlib stream holds: only the full check sees it.
  const std::string short_content = MakeUnitBlock(
      {.type = 0x80, .content = "meta", .nibble = 8, .check_header = true, .size_word = 40});
  struct Case {
    const char* name;
    std::string bytes;
    bool metadata;
    uint16_t format;
    UnitCheck check;
    UnitState expected;
  };
  const Case cases[] = {
      {"513 trusts a quick check", bad_trailer, false, 513, UnitCheck::kTrailer, UnitState::kValid},
      {"514 checks the trailer", bad_trailer, false, 514, UnitCheck::kTrailer, UnitState::kDamaged},
      {"514 quick check", bad_trailer, false, 514, UnitCheck::kQuick, UnitState::kValid},
      {"514 good trailer", data_unit, false, 514, UnitCheck::kTrailer, UnitState::kValid},
      {"515 judges a bare metadata unit", zipped_meta, true, 515, UnitCheck::kFull,
       UnitState::kValid},
      {"516 refuses a bare metadata unit", zipped_meta, true, 516, UnitCheck::kQuick,
       UnitState::kAbsent},
      {"stored bare metadata unit", MakeUnitBlock({.type = 0x80, .content = "meta"}), true, 513,
       UnitCheck::kQuick, UnitState::kAbsent},
      {"check header", checked_meta, true, 517, UnitCheck::kFull, UnitState::kValid},
      {"check header CRC", bad_crc, true, 517, UnitCheck::kQuick, UnitState::kAbsent},
      {"content shorter than its word", short_content, true, 517, UnitCheck::kFull,
       UnitState::kDamaged},
      {"content shorter, trailer check", short_content, true, 517, UnitCheck::kTrailer,
       UnitState::kValid},
      {"metadata type in the data stream", zipped_meta, false, 515, UnitCheck::kQuick,
       UnitState::kAbsent},
      {"padding type in the metadata stream", MakeUnitBlock({.type = 0x40, .content = "x"}), true,
       513, UnitCheck::kQuick, UnitState::kAbsent},
      {"nibble 3", PutWord(data_unit, 0, GetLittleEndian<uint32_t>(data_unit.data()) | 3), false,
       517, UnitCheck::kQuick, UnitState::kAbsent},
      {"three bytes", "\x90\x10\x00", false, 517, UnitCheck::kQuick, UnitState::kAbsent},
      {"unit past the end by a byte", data_unit.substr(0, data_unit.size() - 1), false, 517,
       UnitCheck::kQuick, UnitState::kBeyondEnd},
      {"checked unit past the end", checked_meta.substr(0, 40), false, 517, UnitCheck::kQuick,
       UnitState::kAbsent},
      {"size word beyond any unit", MakeUnitBlock({.type = 0x90, .size_word = 0x1000000}), false,
       517, UnitCheck::kQuick, UnitState::kAbsent},
      {"large unit", large_unit, false, 517, UnitCheck::kFull, UnitState::kValid},
      {"large unit, bad trailer", WithTrailer(large_unit, MakeBlockHeaderWord(0x70, 0, 4)), false,
       517, UnitCheck::kTrailer, UnitState::kDamaged},
      {"large unit past the end by a byte", large_unit.substr(0, large_unit.size() - 1), false, 517,
       UnitCheck::kTrailer, UnitState::kBeyondEnd},
      {"large unit shorter than its word",
       MakeUnitBlock({.type = 0x90, .content = Pattern(5000), .size_word = 6000}), false, 517,
       UnitCheck::kFull, UnitState::kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(c.bytes, c.metadata, kDataUnitCacheBytes, c.format);
    uint32_t word = 0;
    EXPECT_EQ(reader.manager.ProbeUnit(0, c.check, &word), c.expected);
    if (c.expected == UnitState::kValid) {
      EXPECT_EQ(GetBlockPackedSize(word) + 4, c.bytes.size());
    }
  }
}

TEST(InputStreamManager, ProbeAtOrPastTheDataEndIsBeyondIt) {
  const std::string block = MakeUnitBlock({.type = 0x90, .content = "abc"});
  Reader reader(block);
  uint32_t word = 0;
  EXPECT_EQ(reader.manager.ProbeUnit(block.size(), UnitCheck::kQuick, &word),
            UnitState::kBeyondEnd);
  EXPECT_EQ(word, kUnknownWord);
  EXPECT_EQ(reader.manager.ProbeUnit(0, UnitCheck::kFull), UnitState::kValid);
  EXPECT_EQ(reader.manager.ReadAt(block.size(), 0, &word, 4), 0u);
  EXPECT_FALSE(reader.manager.CheckUnit(block.size(), UnitCheck::kQuick));
}

TEST(InputStreamManager, DamagedUnitStaysReadable) {
  const std::string block = WithTrailer(MakeUnitBlock({.type = 0x90, .content = "still here"}), 0);
  Reader reader(block);
  EXPECT_EQ(reader.manager.ProbeUnit(0, UnitCheck::kTrailer), UnitState::kDamaged);
  EXPECT_EQ(reader.manager.GetLoadedUnitCount(), 0u);  // only valid units are cached by a probe
  EXPECT_EQ(reader.ReadAll(0), "still here");
  EXPECT_FALSE(reader.manager.CheckUnit(0, UnitCheck::kFull));
  EXPECT_TRUE(reader.manager.CheckUnit(0, UnitCheck::kQuick));
}

TEST(InputStreamManager, PackedContentThatFailsToUnpackIsAnError) {
  std::string block = MakeUnitBlock({.type = 0x90, .content = Pattern(100000), .nibble = 8});
  for (size_t i = 3000; i < 3100; ++i) block[i] = static_cast<char>(0xFF);
  Reader reader(block);
  std::string out(100000, '\0');
  try {
    reader.manager.ReadAt(0, 0, out.data(), 100000);
    ADD_FAILURE() << "damaged zlib data was read";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kDecompressionError);
  }
  EXPECT_FALSE(reader.manager.CheckUnit(0, UnitCheck::kFull));
}

TEST(InputStreamManager, CacheEvictsTheLeastRecentlyUsedAndReloads) {
  const std::string content = Pattern(1000);
  std::string bytes;
  std::vector<uint64_t> offsets;
  for (int i = 0; i < 3; ++i) {
    offsets.push_back(bytes.size());
    bytes += MakeUnitBlock({.type = 0x90, .content = content});
  }
  uint64_t one_unit = 0;
  {
    Reader probe(bytes);
    probe.ReadAll(0);
    one_unit = probe.manager.GetCacheSize();
  }
  ASSERT_GT(one_unit, 0u);
  Reader reader(bytes, false, 2 * one_unit);
  EXPECT_EQ(reader.ReadAll(offsets[0]), content);
  EXPECT_EQ(reader.ReadAll(offsets[1]), content);
  EXPECT_EQ(reader.manager.GetLoadedUnitCount(), 2u);
  EXPECT_EQ(reader.ReadAll(offsets[0]), content);  // 0 is now the most recent
  const uint32_t reads = reader.file.reads();
  EXPECT_EQ(reader.ReadAll(offsets[2]), content);  // evicts 1
  EXPECT_GT(reader.file.reads(), reads);
  EXPECT_EQ(reader.manager.GetLoadedUnitCount(), 2u);
  EXPECT_LE(reader.manager.GetCacheSize(), 2 * one_unit);
  const uint32_t cached_reads = reader.file.reads();
  EXPECT_EQ(reader.ReadAll(offsets[0]), content);
  EXPECT_EQ(reader.file.reads(), cached_reads);
  EXPECT_EQ(reader.ReadAll(offsets[1]), content);  // loaded again
  EXPECT_GT(reader.file.reads(), cached_reads);
}

// Three stored units of 300,000 bytes each, and what the cache is charged for one of them.
struct ThreeStoredUnits {
  ThreeStoredUnits() {
    for (int i = 0; i < 3; ++i) {
      offsets.push_back(bytes.size());
      bytes += MakeUnitBlock({.type = 0x90, .content = all.substr(i * 300000, 300000)});
    }
    Reader probe(bytes);
    char piece[4096];
    if (probe.manager.ReadAt(0, 5000, piece, sizeof piece) != sizeof piece) {
      throw std::runtime_error("the first unit did not read");
    }
    one_unit = probe.manager.GetCacheSize();
  }
  const std::string all = Pattern(3 * 300000);
  std::string bytes;
  std::vector<uint64_t> offsets;
  uint64_t one_unit = 0;
};

// Stored units read in small pieces one after another, each evicting the one before, hand the
// memory of their piece on: each unit fills it with its own bytes.
TEST(InputStreamManager, EvictedStoredUnitsHandTheirPieceOn) {
  const ThreeStoredUnits units;
  const std::string& all = units.all;
  const std::vector<uint64_t>& offsets = units.offsets;
  char piece[4096];
  Reader reader(units.bytes, false, units.one_unit);
  for (const int unit : {0, 1, 2, 0, 2}) {
    SCOPED_TRACE(unit);
    for (const uint32_t position : {5000u, 9096u, 200000u}) {
      ASSERT_EQ(reader.manager.ReadAt(offsets[unit], position, piece, sizeof piece), sizeof piece);
      EXPECT_EQ(std::string(piece, sizeof piece),
                all.substr(unit * 300000 + position, sizeof piece));
    }
    EXPECT_EQ(reader.manager.GetLoadedUnitCount(), 1u);
  }
}

// Two readers that each hold their unit, over a cache of one unit: each one's unit is evicted by
// the other's, yet each goes on reading its own unit's bytes, and a hold moved to another unit
// reads that.
TEST(InputStreamManager, HeldUnitsReadTheirOwnBytesPastEviction) {
  const ThreeStoredUnits units;
  const std::string& all = units.all;
  const std::vector<uint64_t>& offsets = units.offsets;
  char piece[4096];
  Reader reader(units.bytes, false, units.one_unit);
  HeldUnit first;
  HeldUnit second;
  const struct {
    HeldUnit* held;
    int unit;
    uint32_t position;
  } reads[] = {{&first, 0, 5000},   {&second, 1, 5000}, {&first, 0, 9096},    {&second, 1, 200000},
               {&first, 0, 200000}, {&first, 2, 100},   {&second, 1, 250000}, {&first, 0, 260000}};
  for (const auto& read : reads) {
    SCOPED_TRACE(testing::Message() << read.unit << " at " << read.position);
    ASSERT_EQ(
        reader.manager.ReadAt(*read.held, offsets[read.unit], read.position, piece, sizeof piece),
        sizeof piece);
    EXPECT_EQ(std::string(piece, sizeof piece),
              all.substr(read.unit * 300000 + read.position, sizeof piece));
  }
  EXPECT_EQ(reader.manager.GetLoadedUnitCount(), 1u);
  // A hold at an offset where no unit loads reads nothing and keeps nothing.
  EXPECT_EQ(reader.manager.ReadAt(first, units.bytes.size(), 0, piece, sizeof piece), 0u);
  EXPECT_EQ(first.unit, nullptr);
}

std::string UnitInfoEntry(uint64_t offset, uint32_t word, uint32_t unpacked) {
  std::string entry(16, '\0');
  PutLittleEndian(entry.data(), offset, 8);
  PutLittleEndian(entry.data() + 8, word, 4);
  PutLittleEndian(entry.data() + 12, unpacked, 4);
  return entry;
}

TEST(InputStreamManager, UnitInformationDescribesUnitsBeforeTheyAreRead) {
  const std::string first = WithTrailer(MakeUnitBlock({.type = 0xA0, .content = "abcd"}), 0);
  const std::string second = MakeUnitBlock({.type = 0xC0, .content = "efgh"});
  Reader reader(first + second);
  const uint32_t first_word = GetLittleEndian<uint32_t>(first.data());
  const uint32_t second_word = GetLittleEndian<uint32_t>(second.data());
  UnitInfoMap map;
  // The second range's entry is cut short: the stream ends there.
  AddUnitInfoRange(map, first.size(), first.size(),
                   std::make_unique<archive_testing::MemoryInputStream>(
                       UnitInfoEntry(first.size(), second_word, 4) + std::string(7, '\0')));
  AddUnitInfoRange(
      map, 0, 0,
      std::make_unique<archive_testing::MemoryInputStream>(UnitInfoEntry(0, first_word, 4)));
  reader.manager.AddUnitInfo(map);
  const uint32_t reads = reader.file.reads();
  EXPECT_EQ(reader.manager.ProbeUnit(0, UnitCheck::kTrailer), UnitState::kDescribed);
  EXPECT_EQ(reader.manager.GetUnitBlockType(first.size()), 0xC0);
  EXPECT_EQ(reader.manager.GetUnpackedSize(first.size()), 4u);
  EXPECT_EQ(reader.file.reads(), reads);  // all from the unit information
  EXPECT_EQ(reader.manager.ProbeUnit(0, UnitCheck::kFull), UnitState::kDamaged);
  EXPECT_EQ(reader.ReadAll(first.size()), "efgh");

  std::vector<uint64_t> walked;
  for (auto it = reader.manager.CreateRawUnitInfoIterator(); it->IsValid(); it->Next()) {
    walked.push_back(it->Current().unit_offset);
  }
  EXPECT_EQ(walked, (std::vector<uint64_t>{0, first.size()}));
}

// The unit information names the unit at an offset: another one there (moved, swapped or
// reframed) loads as no unit, so that its content is never read as the described one's.
TEST(InputStreamManager, AUnitOtherThanTheDescribedOneIsNotRead) {
  const std::string unit = MakeUnitBlock({.type = 0x90, .content = "wxyz!"});
  const uint32_t word = GetLittleEndian<uint32_t>(unit.data());
  struct Case {
    const char* name;
    uint32_t word;
    uint32_t unpacked;
    std::string read;
  };
  const Case cases[] = {
      {"as described", word, 5, "wxyz!"},
      {"another header word", word ^ 0x100, 5, ""},
      {"another content size", word, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(unit);
    UnitInfoMap map;
    AddUnitInfoRange(
        map, 0, 0,
        std::make_unique<archive_testing::MemoryInputStream>(UnitInfoEntry(0, c.word, c.unpacked)));
    reader.manager.AddUnitInfo(map);
    EXPECT_EQ(reader.ReadAll(0), c.read);
  }
}

// Every cut and every single-byte flip of a few units: only engine or file errors come out.
TEST(InputStreamManager, DamagedBytesNeverCrash) {
  const std::string blocks[] = {
      MakeUnitBlock({.type = 0x80, .content = Pattern(300), .nibble = 8, .check_header = true}) +
          MakeUnitBlock({.type = 0x10, .check_header = true, .padding_unit = 128}),
      MakeUnitBlock({.type = 0x90, .content = Pattern(200), .nibble = 8, .padding_unit = 128}) +
          MakeUnitBlock({.type = 0xA0, .content = Pattern(50)}),
  };
  auto exercise = [](const std::string& bytes, bool metadata) {
    Reader reader(bytes, metadata, 4096);
    for (uint64_t offset = 0; offset < bytes.size(); offset += 4) {
      for (const UnitCheck check : {UnitCheck::kQuick, UnitCheck::kTrailer, UnitCheck::kFull}) {
        try {
          reader.manager.ProbeUnit(offset, check);
          char buffer[512];
          reader.manager.ReadAt(offset, 0, buffer, sizeof buffer);
          reader.manager.ReadAt(offset, 100, buffer, sizeof buffer);
        } catch (const Common::Error& error) {
          EXPECT_EQ(error.GetCode() >> 16, 0x17u) << std::hex << error.GetCode();
        }
      }
    }
  };
  for (const std::string& bytes : blocks) {
    const bool metadata = bytes[0] == 0x77;
    for (size_t cut = 0; cut < bytes.size(); ++cut) exercise(bytes.substr(0, cut), metadata);
    for (size_t at = 0; at < bytes.size(); ++at) {
      std::string flipped = bytes;
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << (at % 8)));
      exercise(flipped, metadata);
    }
  }
}

}  // namespace
}  // namespace ArchiveApi
