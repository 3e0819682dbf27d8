/*
 * Runs data through CreateCompressingStream into an in-memory ScriptedTarget, then checks the
 * bytes written there or feeds them to CreateDecompressingIFile through a ChunkedSource. Compress,
 * ReadAll and ReadBack carry that path for the tests. A finished deflate unit is raw deflate data
 * followed by a 4-byte little-endian marker, and by a 4-byte CRC-32 of the plain data when the
 * marker is 1; LZ4 output is an LZ4 frame instead. Errors are not thrown by the streams under test
 * but held in a slot, read with HasError and GetError. Flush finishes a unit, so it comes before
 * the target's bytes are judged.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/testing/scripted_files.h"
#include "plugin/file/scratch/memory_file.h"
#include "plugin/streams/compressing_stream.h"
#include "plugin/streams/decompressing_ifile.h"
#include "plugin/streams/stream_errors.h"

namespace {

using Backup::Streams::Compression::CreateCompressingStream;
using Backup::Streams::Compression::CreateDecompressingIFile;
using Backup::Streams::Compression::GetZlibWindowSize;
using Backup::Streams::Compression::kDeflateAlgorithm;
using Backup::Streams::Compression::kLz4Algorithm;
using file_testing::ChunkedSource;
using file_testing::ScriptedTarget;
using Bytes = std::vector<uint8_t>;

// The level and algorithm together select an encoder: zlib and fast zip share the deflate
// algorithm and differ only in level.
struct Kind {
  const char* name;
  uint32_t level;
  uint32_t algorithm;
};
constexpr Kind kZlib{"zlib", 5, kDeflateAlgorithm};
constexpr Kind kFastZip{"fast zip", 12, kDeflateAlgorithm};
constexpr Kind kLz4{"lz4", 0, kLz4Algorithm};

// The generator is seeded with the size, so two calls with the same size return the same bytes and
// a test can rebuild its input.
Bytes Sample(size_t size) {
  // Half text-like, half random: both the matching and the literal paths run.
  std::mt19937 generator(static_cast<uint32_t>(size));
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) {
    // Stretches of 4096 bytes alternate, text first: offsets 0 to 4095 are text, 4096 to 8191
    // random. A sample of 1000 bytes is therefore all text. The literal has 17 characters, so the
    // modulus never picks its terminating zero.
    out[i] = (i / 4096) % 2 == 0 ? static_cast<uint8_t>("backup of a site "[generator() % 17])
                                 : static_cast<uint8_t>(generator());
  }
  return out;
}

// Returns the bytes of one finished unit. Empty data means no Write at all, only the Flush.
Bytes Compress(const Kind& kind, bool checksum, const Bytes& data, size_t write_size = SIZE_MAX) {
  auto target = std::make_shared<ScriptedTarget>();
  {
    // The inner scope destroys the file before the target's bytes are returned, so anything its
    // destructor writes would show in the result.
    auto file = CreateCompressingStream(target, kind.level, checksum, false, kind.algorithm);
    // With 65536 bytes and a write size of 1000 this makes 65 full writes and one of 536. The
    // default SIZE_MAX gives a single write, after which the offset is SIZE_MAX and the loop ends.
    for (size_t at = 0; at < data.size(); at += write_size) {
      const uint32_t size = static_cast<uint32_t>(std::min(write_size, data.size() - at));
      uint32_t done = 0;
      file->Write(data.data() + at, size, &done);
      EXPECT_EQ(done, size);
    }
    file->Flush();
    EXPECT_FALSE(file->HasError());
  }
  return target->bytes;
}

// The data holds whatever was decoded before the end, also when an error ended the reading; a code
// of 0 means no error.
struct ReadResult {
  Bytes data;
  uint32_t code = 0;
};

// Reads until a 0-byte read or an error; a 0-byte read before that fails the test.
ReadResult ReadAll(std::shared_ptr<i_file> source, uint32_t read_size = 4096) {
  auto file = CreateDecompressingIFile(std::move(source));
  ReadResult result;
  Bytes buffer(read_size);
  for (;;) {
    uint32_t got = 0;
    file->Read(buffer.data(), read_size, &got);
    // The bytes are kept before the error is looked at, because one Read may deliver data and set
    // the error. Tests rely on that to see everything decoded before a failure.
    result.data.insert(result.data.end(), buffer.data(), buffer.data() + got);
    if (file->HasError()) {
      result.code = file->GetError().GetCode();
      return result;
    }
    if (got == 0) return result;
  }
}

// The default chunk of 5 is smaller than the 8-byte marker and CRC, so no single chunk can hold
// both.
ReadResult ReadBack(const Bytes& unit, uint32_t chunk = 5) {
  return ReadAll(std::make_shared<ChunkedSource>(unit, chunk));
}

uint32_t Crc(const Bytes& data) {
  return static_cast<uint32_t>(crc32(0, data.data(), data.size()));
}

// Shifts give the low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
Bytes LittleEndian(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// The first argument is taken by value, so the caller's vector stays as it was and can be used
// again in further cases.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CompressionFiles, RoundTripEveryKindSizeAndWriteSize) {
  for (const Kind& kind : {kZlib, kFastZip, kLz4}) {
    for (const bool checksum : {false, true}) {
      // Size 0 gives a unit without any write. 65535 is the largest length a stored deflate block
      // can hold, so 65535 and 65536 lie on either side of that border.
      for (const size_t size :
           {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{3} << 20}) {
        const Bytes data = Sample(size);
        for (const size_t write_size : {size_t{1000}, size_t{65536}, SIZE_MAX}) {
          SCOPED_TRACE(testing::Message() << kind.name << " checksum " << checksum << " size "
                                          << size << " writes " << write_size);
          const Bytes unit = Compress(kind, checksum, data, write_size);
          // The 3 MiB case uses larger chunks to keep the number of source reads down. Neither 5
          // nor 61 divides a power of two, so chunk ends drift against the block borders.
          const ReadResult result = ReadBack(unit, size > 65536 ? 61 : 5);
          EXPECT_EQ(result.code, 0u);
          EXPECT_TRUE(result.data == data);
        }
      }
    }
  }
}

// Compares whole units with fixed bytes, so an encoder change that still round-trips but alters
// the output fails here.
TEST(CompressionFiles, FastZipUnitsAreBitExact) {
  // The last eight bytes are the marker 1 and the CRC, which is 0 for no data.
  EXPECT_EQ(Compress(kFastZip, true, {}),
            (Bytes{0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  const Bytes ten(10, 0x61);
  EXPECT_EQ(Compress(kFastZip, true, ten),
            Concat({0x4B, 0x84, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00}, LittleEndian(Crc(ten))));
  // Without a checksum the marker is 0 and no CRC follows, so this unit is four bytes shorter than
  // the one above.
  EXPECT_EQ(Compress(kFastZip, false, ten),
            (Bytes{0x4B, 0x84, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// Raw deflate from zlib itself with the compressing files' settings.
Bytes ZlibRawDeflate(const Bytes& data, int level) {
  z_stream stream{};
  // Negative window bits ask zlib for raw deflate with a 32 KiB window, without header or trailer.
  // The memory level of 9 shapes the output too, so the comparison holds only while the streams
  // use the same value.
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the initialised stream, so it is asked for after deflateInit2. With that
  // much room a single Z_FINISH call reaches the end.
  Bytes out(deflateBound(&stream, data.size()));
  // The cast is needed because zlib declares next_in without const by default; deflate does not
  // write through it.
  stream.next_in = const_cast<uint8_t*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Fixes the table from level to encoder by comparing output bytes. Levels 2, 3 and 12 share the
// fast zip encoder; the others must match zlib itself.
TEST(CreateCompressingStream, LevelsPickTheirEncoder) {
  const Bytes data = Sample(20000);
  const Bytes trailer = {0x00, 0x00, 0x00, 0x00};
  const Bytes fast = Compress(kFastZip, false, data);
  for (uint32_t level = 0; level <= 12; ++level) {
    SCOPED_TRACE(level);
    const Bytes unit = Compress({"level", level, kDeflateAlgorithm}, false, data);
    if (level == 2 || level == 3 || level == 12) {
      EXPECT_EQ(unit, fast);
    } else {
      // Levels 0 and 1 store, 4 to 10 map to one less, so 5 becomes zlib level 4, and 11 becomes
      // level 1. Levels 2 and 3 never get here, as the branch above takes them.
      const int zlib_level = level <= 1 ? 0 : level <= 10 ? static_cast<int>(level) - 1 : 1;
      EXPECT_EQ(unit, Concat(ZlibRawDeflate(data, zlib_level), trailer));
    }
  }
}

// Covers a file that is destroyed with neither a Write nor a Flush: the destructor must finish the
// unit and flush the target once.
TEST(CompressingStream, UnwrittenZlibStreamIsAnEmptyUnit) {
  auto target = std::make_shared<ScriptedTarget>();
  CreateCompressingStream(target, 5, true, false, kDeflateAlgorithm).reset();
  // Level 5 is zlib level 4, hence the 4 here; the eight bytes are the marker 1 and the CRC of no
  // data.
  EXPECT_EQ(target->bytes, Concat(ZlibRawDeflate({}, 4), {1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(target->flushes, 1u);
}

TEST(CompressingStream, Lz4FrameHeaderIsWrittenAtCreation) {
  auto target = std::make_shared<ScriptedTarget>();
  auto file = CreateCompressingStream(target, 0, true, false, kLz4Algorithm);
  // An LZ4 frame header takes at least 7 bytes: 4 of magic, two descriptor bytes and a header
  // checksum. The assertion also guards the iterator arithmetic below.
  ASSERT_GE(target->bytes.size(), 7u);
  EXPECT_EQ(Bytes(target->bytes.begin(), target->bytes.begin() + 4),
            (Bytes{0x04, 0x22, 0x4D, 0x18}));
  // The header alone is a cut frame; the flush ends it, after which it reads back as empty without
  // an error.
  file->Flush();
  EXPECT_EQ(ReadBack(target->bytes).data, Bytes());
  EXPECT_EQ(ReadBack(target->bytes).code, 0u);
}

// LZ4 files reuse the frame contexts of files gone before: whatever came before, at once or
// aborted, a frame is the same bytes as one made alone.
TEST(LZ4CompressingStream, FramesDoNotDependOnTheFilesBefore) {
  const Bytes data[] = {Sample(200000), Sample(70001)};
  // Indexed by input and then by checksum, where false is 0 and true is 1. These are the reference
  // frames for both scenarios below.
  const Bytes alone[2][2] = {{Compress(kLz4, false, data[0]), Compress(kLz4, true, data[0])},
                             {Compress(kLz4, false, data[1]), Compress(kLz4, true, data[1])}};
  for (const bool checksum : {false, true}) {
    SCOPED_TRACE(testing::Message() << "checksum " << checksum);
    {
      SCOPED_TRACE("after a frame its target broke off");
      auto target = std::make_shared<ScriptedTarget>();
      target->fail_write = 1;  // the first block, after the header
      // The broken file uses the opposite checksum setting from the frame compared afterwards, so
      // a setting left over in a reused context would change the bytes.
      auto broken = CreateCompressingStream(target, 0, !checksum, false, kLz4Algorithm);
      uint32_t done = 0;
      broken->Write(data[0].data(), static_cast<uint32_t>(data[0].size()), &done);
      EXPECT_TRUE(broken->HasError());
      // The broken file must be gone before the next frame starts; until then its context is still
      // in use.
      broken.reset();
      EXPECT_EQ(Compress(kLz4, checksum, data[0]), alone[0][checksum]);
    }
    {
      SCOPED_TRACE("more files open at once than are kept, written in turn");
      std::vector<std::shared_ptr<ScriptedTarget>> targets;
      std::vector<std::unique_ptr<o_file>> files;
      for (int i = 0; i < 7; ++i) {
        targets.push_back(std::make_shared<ScriptedTarget>());
        files.push_back(CreateCompressingStream(targets.back(), 0, checksum, false, kLz4Algorithm));
      }
      // The loop runs for the longer input, seven rounds for 200000 bytes. Files with the
      // 70001-byte input get 30000, 30000 and 10001 bytes and sit out the remaining rounds.
      for (size_t at = 0; at < data[0].size(); at += 30000) {
        for (size_t i = 0; i < files.size(); ++i) {
          const Bytes& mine = data[i % 2];
          if (at >= mine.size()) continue;
          const auto size = static_cast<uint32_t>(std::min<size_t>(30000, mine.size() - at));
          uint32_t done = 0;
          files[i]->Write(mine.data() + at, size, &done);
        }
      }
      // Closes the files in the reverse of their opening order. The index is unsigned, so it is
      // tested before it is decremented: it runs from 6 to 0 and does not wrap.
      for (size_t i = files.size(); i-- > 0;) {
        files[i]->Flush();
        EXPECT_FALSE(files[i]->HasError());
        files[i].reset();
        EXPECT_EQ(targets[i]->bytes, alone[i % 2][checksum]) << "file " << i;
      }
    }
  }
}

// Streams created without the restart option take one unit only. A later call must set
// kStreamFinishedError and leave the target untouched.
TEST(CompressingStream, RefusesWorkAfterTheFinishingFlush) {
  for (const Kind& kind : {kZlib, kFastZip, kLz4}) {
    for (const int second : {0, 1, 2}) {  // Flush, Write, IOCTL
      SCOPED_TRACE(testing::Message() << kind.name << " call " << second);
      auto target = std::make_shared<ScriptedTarget>();
      // The target is set to accept requests, so an error after the IOCTL call has to come from
      // the stream itself.
      target->ioctl_code = 0;
      auto file = CreateCompressingStream(target, kind.level, true, false, kind.algorithm);
      uint32_t done = 0;
      file->Write("abc", 3, &done);
      file->Flush();
      const Bytes written = target->bytes;
      const uint32_t flushes = target->flushes;
      uint32_t request = MakeRequestCode("WPAD");
      if (second == 0) file->Flush();
      if (second == 1) file->Write("abc", 3, &done);
      if (second == 2) file->IOCTL(&request);
      // The fast zip kind has nothing to refuse a request for once its unit is out.
      const bool refused = !(second == 2 && kind.level == 12 && kind.algorithm == 0);
      EXPECT_EQ(file->GetError().GetCode(), refused ? kStreamFinishedError : 0u);
      // The file is destroyed before the comparison, so that a second trailer or flush from the
      // destructor would be caught as well.
      file.reset();
      EXPECT_EQ(target->bytes, written);
      EXPECT_EQ(target->flushes, flushes);
    }
  }
}

TEST(CompressingStream, PassesRequestsToTheTargetAndTakesItsAnswer) {
  for (const Kind& kind : {kZlib, kFastZip, kLz4}) {
    SCOPED_TRACE(kind.name);
    auto target = std::make_shared<ScriptedTarget>();
    auto file = CreateCompressingStream(target, kind.level, true, false, kind.algorithm);
    uint32_t request = MakeRequestCode("HDCH");
    file->IOCTL(&request);
    // The request must arrive exactly once and with its value unchanged.
    EXPECT_EQ(target->requests, std::vector<uint32_t>{request});
    EXPECT_EQ(file->GetError().GetCode(), kFileNotSupported);
    EXPECT_FALSE(target->HasError());
  }
}

TEST(CompressingStream, TargetFailuresStayInTheSlot) {
  const Bytes data = Sample(300000);
  // Each case scripts one way for the target to fail and names the code the stream must report. In
  // the last two the stream itself has to turn missing bytes into kFileDiskFull.
  const struct {
    const char* label;
    std::function<void(ScriptedTarget&)> script;
    uint32_t code;
  } kCases[] = {
      {"failing write", [](ScriptedTarget& t) { t.fail_write = 1; }, kFileWriteError},
      {"short writes", [](ScriptedTarget& t) { t.max_write = 100; }, kFileDiskFull},
      {"full without saying", [](ScriptedTarget& t) { t.capacity = 1000; }, kFileDiskFull},
  };
  for (const Kind& kind : {kZlib, kFastZip, kLz4}) {
    for (const auto& c : kCases) {
      // The fast zip kind goes on after a partial write: short writes are no failure there.
      if (kind.level == 12 && std::string(c.label) == "short writes") continue;
      SCOPED_TRACE(testing::Message() << kind.name << " " << c.label);
      auto target = std::make_shared<ScriptedTarget>();
      c.script(*target);
      auto file = CreateCompressingStream(target, kind.level, true, false, kind.algorithm);
      uint32_t done = 0;
      file->Write(data.data(), static_cast<uint32_t>(data.size()), &done);
      // Encoders may hold output back until the flush, so the code is checked only after both
      // calls.
      file->Flush();
      EXPECT_EQ(file->GetError().GetCode(), c.code);
      EXPECT_FALSE(target->HasError());  // moved, not copied
      // Once a write has failed, later calls must add nothing: bytes appended after a gap would
      // give a damaged unit an ordinary ending. The size is compared again after the destructor
      // has run.
      const size_t written = target->bytes.size();
      file->Write(data.data(), 100, &done);
      EXPECT_EQ(done, 0u);
      file.reset();
      EXPECT_EQ(target->bytes.size(), written);
    }
  }
}

TEST(FastZipCompressingStream, PartialWritesGoOnWithTheRest) {
  const Bytes data = Sample(100000);
  auto target = std::make_shared<ScriptedTarget>();
  target->max_write = 777;
  auto file = CreateCompressingStream(target, 12, true, false, kDeflateAlgorithm);
  uint32_t done = 0;
  file->Write(data.data(), static_cast<uint32_t>(data.size()), &done);
  // The trailer's 4-byte fields fit any write; the unit goes out in pieces.
  target->max_write = UINT32_MAX;
  file->Flush();
  EXPECT_FALSE(file->HasError());
  // Reading back shows whether each remainder was sent once and in order; a lost or repeated piece
  // would break the data or its CRC.
  EXPECT_EQ(ReadBack(target->bytes).data, data);
}

// The unit lives in a memory file; a unit that outgrows it must fail, not lose its tail.
TEST(FastZipCompressingStream, AUnitPastTheMemoryFileLimitFails) {
  // The initialiser lowers the limit and keeps the value it replaces. The destructor puts that
  // back however the test ends, so later tests run with the usual limit.
  struct LimitGuard {
    uint64_t previous = TEST_SetMemoryFileLimit(1000);
    ~LimitGuard() { TEST_SetMemoryFileLimit(previous); }
  } limit;
  const Bytes data = Sample(1000);
  {
    auto target = std::make_shared<ScriptedTarget>();
    auto file = CreateCompressingStream(target, 12, true, false, kDeflateAlgorithm);
    uint32_t done = 0;
    file->Write(data.data(), 1000, &done);  // exactly the limit
    EXPECT_EQ(done, 1000u);
    file->Flush();
    EXPECT_FALSE(file->HasError());
    EXPECT_EQ(ReadBack(target->bytes).data, data);
  }
  auto target = std::make_shared<ScriptedTarget>();
  auto file = CreateCompressingStream(target, 12, true, false, kDeflateAlgorithm);
  uint32_t done = 0;
  file->Write(data.data(), 600, &done);
  EXPECT_EQ(done, 600u);
  EXPECT_FALSE(file->HasError());
  // 600 bytes are already in, so 401 more would make 1001. The stream takes 400, reports that
  // count and sets the error.
  file->Write(data.data() + 600, 401, &done);
  EXPECT_EQ(done, 400u);
  EXPECT_EQ(file->GetError().GetCode(), kFileWriteError);
  // Both ways of finishing a unit, the flush and the destructor, are tried after the failure, and
  // neither may write anything.
  file->Flush();
  file.reset();
  EXPECT_TRUE(target->bytes.empty());  // no unit that looks whole
}

// The fourth argument asks for a stream that starts a new unit after each flush. These two kinds
// still return an object, but with the error already set: writes take nothing, flushes are not
// passed on, and not even the LZ4 header is written.
TEST(CompressingStream, RestartingIsRefusedWhereUnitsCouldNotEnd) {
  for (const Kind& kind : {kFastZip, kLz4}) {
    SCOPED_TRACE(kind.name);
    auto target = std::make_shared<ScriptedTarget>();
    auto file = CreateCompressingStream(target, kind.level, true, true, kind.algorithm);
    EXPECT_EQ(file->GetError().GetCode(), kFileInvalidUsage);
    uint32_t done = 0;
    file->Write("abc", 3, &done);
    file->Flush();
    file.reset();
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(target->bytes.empty());
    EXPECT_EQ(target->flushes, 0u);
  }
}

TEST(CompressingStream, RestartableZlibStreamWritesOneUnitPerFlush) {
  auto target = std::make_shared<ScriptedTarget>();
  auto file = CreateCompressingStream(target, 5, true, true, kDeflateAlgorithm);
  uint32_t done = 0;
  file->Write("first", 5, &done);
  file->Flush();
  const size_t first_end = target->bytes.size();
  file->Flush();  // nothing new: only the target is flushed
  EXPECT_EQ(target->bytes.size(), first_end);
  file->Write("second", 6, &done);
  file->Flush();
  EXPECT_FALSE(file->HasError());
  // All three flushes reach the target, including the one that had no new data to finish.
  EXPECT_EQ(target->flushes, 3u);
  // Reading stops at the end of the first unit, so the second does not show up here.
  EXPECT_EQ(ReadBack(target->bytes).data, Bytes({'f', 'i', 'r', 's', 't'}));
  // The second unit is decoded from its own first byte, which works only if it refers to nothing
  // in the unit before.
  const Bytes second(target->bytes.begin() + static_cast<long>(first_end), target->bytes.end());
  EXPECT_EQ(ReadBack(second).data, Bytes({'s', 'e', 'c', 'o', 'n', 'd'}));
}

TEST(DecompressingIFile, ChecksTheTrailer) {
  const Bytes data = Sample(70000);
  const Bytes unit = Compress(kZlib, true, data);
  Bytes flipped = unit;
  // The CRC fills the last four bytes, so the second from the end lies inside it and the
  // compressed data stays whole.
  flipped[flipped.size() - 2] ^= 0x10;
  Bytes unchecked = Compress(kZlib, false, data);
  // Cutting 2 bytes leaves half of the CRC, cutting 6 leaves half of the marker, and cutting 8
  // removes both. The deflate data is complete in each case, so only the code differs.
  const struct {
    const char* label;
    Bytes unit;
    uint32_t code;
  } kCases[] = {
      {"intact", unit, 0},
      {"crc byte flipped", flipped, kStreamFormatError},
      {"cut two bytes into the crc", Bytes(unit.begin(), unit.end() - 2), kFileEndReached},
      {"cut inside the marker", Bytes(unit.begin(), unit.end() - 6), kFileEndReached},
      {"no marker, no crc", Bytes(unit.begin(), unit.end() - 8), kFileEndReached},
      {"marker 0: no crc to check", unchecked, 0},
      {"bytes after the unit are not read", Concat(unit, {1, 2, 3}), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const ReadResult result = ReadBack(c.unit);
    EXPECT_EQ(result.code, c.code);
    // Everything decodable arrives before the error.
    EXPECT_TRUE(result.data == data);
  }
}

TEST(DecompressingIFile, SourceCutInsideTheDataIsTheEndOfTheFile) {
  const Bytes data = Sample(200000);
  for (const Kind& kind : {kZlib, kFastZip, kLz4}) {
    // The source can end in two ways, with or without an error of its own, and the reader must
    // report both as kFileEndReached.
    for (const bool end_error : {false, true}) {
      SCOPED_TRACE(testing::Message() << kind.name << " end error " << end_error);
      const Bytes unit = Compress(kind, true, data);
      // About half of the 200000 bytes are random and do not shrink, so 3000 bytes are certain to
      // end within the compressed data.
      auto source = std::make_shared<ChunkedSource>(Bytes(unit.begin(), unit.begin() + 3000), 64);
      source->end_error = end_error;
      const ReadResult result = ReadAll(source);
      EXPECT_EQ(result.code, kFileEndReached);
      EXPECT_LT(result.data.size(), data.size());
      // The reader may return any prefix of the input, but no byte that differs from it.
      EXPECT_TRUE(std::equal(result.data.begin(), result.data.end(), data.begin()));
    }
  }
}

TEST(DecompressingIFile, EmptySourceIsEmptyAndBareMagicIsCut) {
  auto empty = std::make_shared<ChunkedSource>(Bytes());
  empty->end_error = true;
  EXPECT_EQ(ReadAll(empty).code, 0u);
  EXPECT_EQ(ReadAll(std::make_shared<ChunkedSource>(Bytes())).code, 0u);
  // One byte per chunk makes the reader gather the magic over several reads. Once it has begun,
  // the end of the source is no longer an empty file but a cut one.
  const ReadResult magic = ReadBack({0x04, 0x22, 0x4D, 0x18}, 1);
  EXPECT_EQ(magic.code, kFileEndReached);
  EXPECT_TRUE(magic.data.empty());
}

TEST(DecompressingIFile, RefusesCorruptData) {
  const Bytes data = Sample(100000);
  for (const Kind& kind : {kZlib, kLz4}) {
    SCOPED_TRACE(kind.name);
    Bytes unit = Compress(kind, true, data);
    // The damage starts at 20, past the longest LZ4 frame header of 19 bytes, and leaves the last
    // 20 bytes alone. Header and trailer stay intact, so the decoder has to find the fault. XOR
    // with a nonzero value changes every byte it touches.
    for (size_t i = 20; i < unit.size() - 20; i += 97) unit[i] ^= 0x5A;
    EXPECT_EQ(ReadBack(unit, 4096).code, kStreamDecompressError);
  }
}

TEST(DecompressingIFile, SourceErrorsAreMovedIntoTheSlot) {
  const Bytes unit = Compress(kLz4, true, Sample(100000));
  for (const Kind& kind : {kZlib, kLz4}) {
    SCOPED_TRACE(kind.name);
    auto source = std::make_shared<ChunkedSource>(Compress(kind, true, Sample(100000)), 100);
    source->fail_at = 1000;
    EXPECT_EQ(ReadAll(source).code, kFileReadError);
    // The error is moved: the reader's slot now holds it and the source's slot is empty again.
    EXPECT_FALSE(source->HasError());
  }
}

// These are zlib window bits: -15 is raw deflate, 15 has the zlib wrapper and 31 the gzip wrapper.
TEST(GetZlibWindowSize, MapsTheThreeModes) {
  EXPECT_EQ(GetZlibWindowSize(0), -15);
  EXPECT_EQ(GetZlibWindowSize(1), 15);
  EXPECT_EQ(GetZlibWindowSize(2), 31);
  // The exception is caught by hand because its code is checked as well as its type.
  try {
    GetZlibWindowSize(3);
    FAIL() << "mode 3 accepted";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kStreamFormatError);
  }
}

}  // namespace
