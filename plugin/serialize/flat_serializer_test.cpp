/*
 * Pins the exact bytes `FlatSerializer` produces and the errors it raises on misuse. Expected
 * records are hex strings; `Fields` runs a write callback on a fresh writer and strips the header,
 * so the field table can compare fields alone across format versions and options. Block lengths
 * are checked at the edges of their size classes and read back through `FlatDeserializer`, which
 * ties the two sides of the format together.
 */
#include "plugin/serialize/flat_serializer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/serialize/flat_deserializer.h"
#include "plugin/serialize/internal/flat_testing.h"

namespace {

using flat_testing::Bytes;
using flat_testing::Hex;
using flat_testing::Outcome;

// The bytes a writer appends after its header.
std::string Fields(std::uint8_t format_version, std::uint32_t options,
                   const std::function<void(FlatSerializer&)>& write) {
  // Content version 1 is the one value that format version 1 accepts, so it suits all the cases.
  FlatSerializer writer(format_version, 1, options);
  // Untagged records have no header. Otherwise it is four magic bytes and the format version, plus
  // a content version from version 2 on.
  const std::size_t header = (options & kFlatUntagged) != 0 ? 0 : (format_version == 1 ? 5 : 6);
  writer.Reset();
  write(writer);
  std::vector<std::uint8_t> bytes = writer.TakeResult();
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header));
  return Hex(bytes);
}

TEST(FlatSerializer, HeaderByFormatVersion) {
  // The version 1 record ends after its format version: the content version is implied there and
  // not stored.
  const struct {
    std::uint8_t format_version;
    std::uint8_t content_version;
    const char* expected;
  } cases[] = {{3, 1, "A5 76 FE A8 03 01"}, {2, 7, "A5 76 FE A8 02 07"}, {1, 1, "A5 76 FE A8 01"}};
  for (const auto& c : cases) {
    FlatSerializer writer(c.format_version, c.content_version, 0);
    writer.Reset();
    EXPECT_EQ(Hex(writer.TakeResult()), c.expected);
  }
}

TEST(FlatSerializer, FieldsByVersionAndOptions) {
  // Captured by reference in the callbacks below, so it must stay alive until the loop has run
  // them.
  const std::u16string ab = u"ab";
  // In version 3, 300 needs two bytes: C3 is 0x80 + 0x40 + 3, and 2C 01 is 300 in little-endian
  // order. Version 2 spends 4 bytes on the tag, 2 on the type and 8 on the number whatever its
  // value. Text lengths are in bytes, so "ab" has length 4 as UTF-16 and 2 as UTF-8. An empty text
  // still writes its tag, type and a zero length.
  const struct {
    const char* label;
    std::uint8_t format_version;
    std::uint32_t options;
    std::function<void(FlatSerializer&)> write;
    const char* expected;
  } cases[] = {
      {"u32 5", 3, 0, [](auto& w) { w.WriteUInt32(1, 5); }, "01 A3 05"},
      {"u32 300", 3, 0, [](auto& w) { w.WriteUInt32(1, 300); }, "01 C3 2C 01"},
      {"u32 70000", 3, 0, [](auto& w) { w.WriteUInt32(1, 70000); }, "01 E3 70 11 01 00"},
      {"u32 5 v2", 2, 0, [](auto& w) { w.WriteUInt32(1, 5); },
       "01 00 00 00 03 00 05 00 00 00 00 00 00 00"},
      {"u32 untagged", 3, kFlatUntagged, [](auto& w) { w.WriteUInt32(1, 5); }, "A3 05"},
      {"u32 untagged v2", 2, kFlatUntagged, [](auto& w) { w.WriteUInt32(1, 5); },
       "03 00 05 00 00 00 00 00 00 00"},
      {"text", 3, 0, [&](auto& w) { w.Write(1, ab); }, "01 A5 04 61 00 62 00"},
      {"text utf8", 3, kFlatUtf8Strings, [&](auto& w) { w.Write(1, ab); }, "01 AA 02 61 62"},
      {"text v1", 1, 0, [&](auto& w) { w.Write(1, ab); },
       "01 00 00 00 05 00 04 00 00 00 61 00 62 00"},
      {"text v1 utf8", 1, kFlatUtf8Strings, [&](auto& w) { w.Write(1, ab); },
       "01 00 00 00 0A 00 02 00 00 00 61 62"},
      {"empty text", 3, 0, [](auto& w) { w.Write(1, u""); }, "01 A5 00"},
      {"text untagged", 3, kFlatUntagged, [&](auto& w) { w.Write(1, ab); }, "A5 04 61 00 62 00"},
      {"marker", 3, 0, [](auto& w) { w.WriteByteField(2); }, "00 81 02"},
      {"marker v1", 1, 0, [](auto& w) { w.WriteByteField(2); }, "00 00 00 00 02 00 02 00 00 00"},
      {"tagged byte", 2, 0, [](auto& w) { WriteTaggedByte(w, 1, 1, 6); }, "01 00 00 00 01 00 06"},
      {"u64 pod", 3, 0, [](auto& w) { w.WritePod(3, kFlatUInt64, std::uint64_t{2}); },
       "03 84 02 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Fields(c.format_version, c.options, c.write), c.expected);
  }
}

TEST(FlatSerializer, BufferLengthClassesAndTheirReading) {
  // 255 is the largest length that fits one byte, 256 the first that takes two (00 01), and 65536
  // the first that needs the 32-bit form, whose class bits are zero: 87 is 0x80 + 7.
  const struct {
    std::size_t length;
    const char* head;
  } cases[] = {{255, "01 A7 FF"}, {256, "01 C7 00 01"}, {65536, "01 87 00 00 01 00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::vector<std::uint8_t> data(c.length, 0x5A);
    FlatSerializer writer(3, 1, 0);
    writer.Reset();
    writer.WriteBuffer(1, kFlatBlock, data.data(), static_cast<std::uint32_t>(data.size()));
    const std::vector<std::uint8_t> record = writer.TakeResult();
    // Skips the 6-byte header and takes as many bytes as the expected head has, leaving the 0x5A
    // payload out of the comparison.
    const std::vector<std::uint8_t> head(
        record.begin() + 6, record.begin() + 6 + static_cast<std::ptrdiff_t>(Bytes(c.head).size()));
    EXPECT_EQ(Hex(head), c.head);
    // Reading the block back shows that the reader picks the same length width from the type byte
    // as the writer did.
    FlatDeserializer reader(record.data(), record.size(), 0);
    std::vector<std::uint8_t> back;
    reader.ReadBlob(1, kFlatBlock, back);
    EXPECT_EQ(back, data);
  }
}

TEST(FlatSerializer, MisuseRaises) {
  const std::vector<std::uint8_t> byte{1};
  // Code 32 is refused before anything is appended, so that case needs no `Reset`. The content
  // version is checked by the constructor, whereas format version 4 gets through it and fails in
  // `Reset`.
  const struct {
    const char* label;
    std::function<void()> run;
    const char* expected;
  } cases[] = {
      {"code 32", [&] { FlatSerializer(3, 1, 0).WriteBuffer(1, 32, byte.data(), 1); },
       "err:15D083B"},
      {"v1 with content 2", [] { FlatSerializer(1, 2, 0); }, "err:15D001F"},
      {"version 4", [] { FlatSerializer(4, 1, 0).Reset(); }, "err:15D0836"},
      {"take twice",
       [] {
         // The first `TakeResult` succeeds because the header alone makes the record non-empty; it
         // also empties the buffer, so the second one throws.
         FlatSerializer writer(3, 1, 0);
         writer.Reset();
         writer.TakeResult();
         writer.TakeResult();
       },
       "err:15D0839"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Outcome([&] {
                c.run();
                return std::string("ok");
              }),
              c.expected);
  }
  // The table already requires this call to throw; here the wording is checked, with the refused
  // version first and the latest supported one second.
  try {
    FlatSerializer(4, 1, 0).Reset();
  } catch (const Common::Error& error) {
    EXPECT_EQ(
        error.GetText(),
        u"Data format of version 4 is not supported. The most recent supported version is 3.");
  }
}

}  // namespace
