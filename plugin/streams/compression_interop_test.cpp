// Our units against real peers: the lz4 tool and python's zlib.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/model/testing/scripted_files.h"
#include "plugin/streams/compressing_stream.h"
#include "plugin/streams/decompressing_ifile.h"

namespace {

using Backup::Streams::Compression::CreateCompressingStream;
using Backup::Streams::Compression::CreateDecompressingIFile;
using Backup::Streams::Compression::kDeflateAlgorithm;
using Backup::Streams::Compression::kLz4Algorithm;
using file_testing::ChunkedSource;
using file_testing::ReadFileBytes;
using file_testing::ScriptedTarget;
using file_testing::TempDir;
using file_testing::WriteFileBytes;

// The fixed seed gives the same data on each run. Every 8192 bytes hold 6000 of text and 2192
// random ones, so encoders meet both kinds.
std::string TextSample(size_t size) {
  std::mt19937 generator(42);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[i] =
        i % 8192 < 6000 ? "mail site database "[generator() % 19] : static_cast<char>(generator());
  }
  return out;
}

// The bytes are copied while the file is still open, which is enough because the flush has already
// finished the unit.
std::string Compress(const std::string& data, uint32_t level, uint32_t algorithm) {
  auto target = std::make_shared<ScriptedTarget>();
  auto file = CreateCompressingStream(target, level, true, false, algorithm);
  uint32_t done = 0;
  file->Write(data.data(), static_cast<uint32_t>(data.size()), &done);
  file->Flush();
  EXPECT_FALSE(file->HasError());
  return std::string(target->bytes.begin(), target->bytes.end());
}

std::string Decompress(const std::string& unit) {
  auto file = CreateDecompressingIFile(
      std::make_shared<ChunkedSource>(std::vector<uint8_t>(unit.begin(), unit.end()), 100000));
  std::string out;
  std::vector<char> buffer(1 << 16);
  // The count starts at 1 only to enter the loop; a read of 0 bytes ends it.
  for (uint32_t got = 1; got > 0;) {
    file->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), &got);
    out.append(buffer.data(), got);
  }
  EXPECT_FALSE(file->HasError());
  return out;
}

// The command goes through the shell, and 0 means that it ran and succeeded.
int RunCommand(const std::string& command) { return std::system(command.c_str()); }

TEST(CompressionInterop, Lz4ToolDecodesOurFrames) {
  TempDir dir;
  for (const size_t size : {size_t{0}, size_t{10}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string data = TextSample(size);
    WriteFileBytes(dir / "ours.lz4", Compress(data, 0, kLz4Algorithm));
    // The lz4 tool must be on the path. The -f option lets it overwrite the output left by the
    // previous size. The / operator binds tighter than +, so each path is built before the strings
    // are joined.
    ASSERT_EQ(RunCommand("lz4 -q -d -f " + dir / "ours.lz4" + " " + dir / "plain"), 0);
    // Comparing inside EXPECT_TRUE keeps up to a megabyte of data out of a failure message.
    EXPECT_TRUE(ReadFileBytes(dir / "plain") == data);
  }
}

TEST(CompressionInterop, FramesOfTheLz4ToolReadBack) {
  TempDir dir;
  const std::string data = TextSample(3 << 20);
  WriteFileBytes(dir / "plain", data);
  // The options vary what a frame header can declare: linked blocks, 64 KiB blocks without a
  // content checksum, and 256 KiB blocks with the content size stored.
  for (const char* options : {"", "-1 -BD", "-9 -B4 --no-frame-crc", "-B5 --content-size"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(
        RunCommand(std::string("lz4 -q -f ") + options + " " + dir / "plain" + " " + dir / "t.lz4"),
        0);
    EXPECT_TRUE(Decompress(ReadFileBytes(dir / "t.lz4")) == data);
  }
}

TEST(CompressionInterop, PythonZlibDecodesOurUnits) {
  TempDir dir;
  const std::string data = TextSample(1 << 20);
  WriteFileBytes(dir / "plain", data);
  // These levels cover stored data, two zlib levels and the fast zip encoder.
  for (const uint32_t level : {0u, 5u, 11u, 12u}) {
    SCOPED_TRACE(level);
    WriteFileBytes(dir / "unit", Compress(data, level, kDeflateAlgorithm));
    // Raw deflate, then the marker and the CRC as what is left over.
    const std::string script =
        "import sys, zlib\n"
        "unit = open(sys.argv[1], 'rb').read()\n"
        "d = zlib.decompressobj(-15)\n"
        "out = d.decompress(unit)\n"
        "assert d.eof\n"
        "assert out == open(sys.argv[2], 'rb').read()\n"
        "assert d.unused_data == (1).to_bytes(4, 'little') + "
        "zlib.crc32(out).to_bytes(4, 'little')\n";
    // The script goes into a file, so its quotes need no escaping for the shell.
    WriteFileBytes(dir / "check.py", script);
    // The unit is passed first and the plain data second, as the script expects; a failed assert
    // makes Python exit with a nonzero status.
    EXPECT_EQ(RunCommand("/usr/bin/python3 " + dir / "check.py" + " " + dir / "unit" + " " +
                         dir / "plain"),
              0);
  }
}

}  // namespace
