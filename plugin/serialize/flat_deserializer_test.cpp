/*
 * Feeds records to `FlatDeserializer` and compares the value read, or the error thrown, with an
 * expected string. Records are spelled as hex, and `Outcome` folds result and error into one
 * string ("5" or "err:15D0838", a cause following after "<"), so one table can mix successes and
 * refusals. The table tests go through `CheckBothSources`, which reads the same bytes once from
 * memory and once from a file, with a new reader for each. The remaining tests look at the error
 * wording, a file already in error and the bound on reservations.
 */
#include "plugin/serialize/flat_deserializer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/file/model/file_object.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/serialize/flat_serializer.h"
#include "plugin/serialize/internal/flat_testing.h"

namespace {

using flat_testing::Bytes;
using flat_testing::Outcome;

// The magic 0xA8FE76A5 in little-endian order, format version 3, content version 1. The trailing
// space lets a case append its field bytes directly.
const char kHeader3[] = "A5 76 FE A8 03 01 ";

struct ReadCase {
  const char* label;
  std::string hex;
  std::uint32_t mode;
  std::function<std::string(FlatDeserializer&)> read;
  // The outcome for the memory source; `CheckBothSources` derives the file's from it.
  const char* expected;
};

// Demands tag 1 and exactly code 2, so a small number stored under code 3 is refused rather than
// widened.
std::string ReadU32(FlatDeserializer& r) {
  std::uint32_t v = 0;
  r.ReadPod(1, kFlatUInt32, v);
  return std::to_string(v);
}
// Narrows each UTF-16 unit to a char, which keeps the text intact for ASCII content only.
std::string ReadU16Text(FlatDeserializer& r) {
  std::u16string v;
  r.ReadString(1, v);
  return std::string(v.begin(), v.end());
}
std::string ReadText(FlatDeserializer& r) {
  std::string v;
  r.ReadString(1, v);
  return v;
}
// Reports the size alone, so a case using it says nothing about the block's content.
std::string ReadBlock(FlatDeserializer& r) {
  std::vector<std::uint8_t> v;
  r.ReadBlob(1, kFlatBlock, v);
  return std::to_string(v.size());
}
std::string ReadCount(FlatDeserializer& r) { return std::to_string(r.ReadSize(1)); }

// Runs `read` over the bytes, and over the same bytes as a file placed behind three other bytes.
void CheckBothSources(const ReadCase& c) {
  SCOPED_TRACE(c.label);
  const std::vector<std::uint8_t> bytes = Bytes(c.hex);
  EXPECT_EQ(Outcome([&] {
              FlatDeserializer reader(bytes.data(), bytes.size(), c.mode);
              return c.read(reader);
            }),
            c.expected);
  // The record starts at position 3 of the file. When probing repeats a read, the reader has to
  // return to where the record began; going back to position 0 would hit 'x' instead.
  std::vector<char> placed = {'x', 'y', 'z'};
  placed.insert(placed.end(), bytes.begin(), bytes.end());
  buf_ifile<char> file(placed.data(), static_cast<std::uint32_t>(placed.size()));
  file.Seek(3);
  std::string expected = c.expected;
  // A file reports a short read through the checked read's error.
  if (expected == "err:40002") expected = "err:15D0012<40002";
  EXPECT_EQ(Outcome([&] {
              FlatDeserializer reader(file, c.mode);
              return c.read(reader);
            }),
            expected);
}

TEST(FlatDeserializer, ReadsAndRefusesFields) {
  const std::string h = kHeader3;
  // Type bytes combine 0x80, the size class and the code: E3 is 0x80 + 0x60 + 3, a 4-byte number,
  // and 70 11 01 00 is 0x00011170 = 70000. The same class on a block (E7) is an error, since
  // lengths have no such class. A type byte without bit 7, as in "02 00", is taken as the low half
  // of a 16-bit type, which is why version 0 and untagged records can mix both forms. Mode 1 is
  // untagged and 2 converts text.
  const ReadCase cases[] = {
      {"u32", h + "01 82 05 00 00 00", 0, ReadU32, "5"},
      {"u32 from a code 3 field", h + "01 A3 05", 0, ReadU32, "err:15D0838"},
      {"wrong tag", h + "02 82 05 00 00 00", 0, ReadU32, "err:15D0837"},
      {"count of each class", h + "01 E3 70 11 01 00", 0, ReadCount, "70000"},
      {"count of 8 bytes", h + "01 83 09 00 00 00 00 00 00 00", 0, ReadCount, "9"},
      {"code 8 reads as 7", h + "01 A8 02 01 02", 0, ReadBlock, "2"},
      {"length of class 0x60", h + "01 E7 02 00 00 00 01 02", 0, ReadBlock, "err:15D083B"},
      {"odd utf16 length", h + "01 A5 03 61 00 62", 0, ReadU16Text, "err:15D083A"},
      {"utf8 into utf16 unconverted", h + "01 AA 02 61 62", 0, ReadU16Text, "err:15D0838"},
      {"utf8 into utf16 converted", h + "01 AA 02 61 62", 2, ReadU16Text, "ab"},
      {"invalid utf8 into utf16", h + "01 AA 01 FF", 2, ReadU16Text, "err:15D0010"},
      {"utf16 into text unconverted", h + "01 A5 04 61 00 62 00", 0, ReadText, "err:15D0838"},
      {"utf16 into text converted", h + "01 A5 04 61 00 62 00", 2, ReadText, "ab"},
      {"bad signature", "A5 76 FE A9 03 01", 0, ReadU32, "err:15D0835"},
      {"version 4", "A5 76 FE A8 04 01", 0, ReadU32, "err:15D0836"},
      {"version 0: 32-bit tags, guessed types", "A5 76 FE A8 00 01 01 00 00 00 82 05 00 00 00", 0,
       ReadU32, "5"},
      {"version 1: two-byte types", "A5 76 FE A8 01 01 00 00 00 02 00 05 00 00 00", 0, ReadU32,
       "5"},
      {"version 1: type word above 255", "A5 76 FE A8 01 01 00 00 00 02 01 05 00 00 00", 0, ReadU32,
       "err:15D0034"},
      {"truncated value", h + "01 82 05 00", 0, ReadU32, "err:40002"},
      {"truncated header", "A5 76 FE", 0, ReadU32, "err:40002"},
      {"length beyond the data", h + "01 87 FF FF FF FF 01 02", 0, ReadBlock, "err:40002"},
      {"untagged guessed two-byte type", "02 00 05 00 00 00", 1, ReadU32, "5"},
      {"untagged two-byte type with a high byte", "02 01 05 00 00 00", 1, ReadU32, "err:15D083B"},
  };
  for (const auto& c : cases) CheckBothSources(c);
}

TEST(FlatDeserializer, ErrorTextsCarryTheValues) {
  // The fourth byte is A9 where the magic has A8, so the number read is 0xA9FE76A5, or 2852026021
  // in the decimal form the message uses.
  const std::vector<std::uint8_t> bad = Bytes("A5 76 FE A9 03 01");
  try {
    FlatDeserializer reader(bad.data(), bad.size(), 0);
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetText(),
              u"Cannot parse data due to incorrect signature '2852026021' instead of "
              u"'2835248805'.");
  }
  // AA is 0x80 + 0x20 + 10, an 8-bit text. Mode 0 does not convert, so a UTF-16 target insists on
  // code 5 and the message names both codes.
  const std::vector<std::uint8_t> record = Bytes(std::string(kHeader3) + "01 AA 02 61 62");
  FlatDeserializer reader(record.data(), record.size(), 0);
  std::u16string text;
  try {
    reader.ReadString(1, text);
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetText(),
              u"Cannot parse data due to incorrect type marker '10' instead of '5'.");
  }
}

TEST(FlatDeserializer, ProbingTakesEitherForm) {
  // Both writers store the same two fields. The tagged record is the header and "01 A5 04 68 00 69
  // 00 02 82 07 00 00 00"; the untagged one lacks the header and the 01 and 02 tags.
  FlatSerializer tagged(3, 1, 0);
  tagged.Reset();
  tagged.Write(1, u"hi");
  tagged.WritePod(2, kFlatUInt32, std::uint32_t{7});
  FlatSerializer untagged(3, 1, kFlatUntagged);
  untagged.Reset();
  untagged.Write(1, u"hi");
  untagged.WritePod(2, kFlatUInt32, std::uint32_t{7});
  // Passes tags for both forms; a headerless record has none to compare them with.
  auto read_both = [](FlatDeserializer& r) {
    std::u16string text;
    r.ReadString(1, text);
    std::uint32_t number = 0;
    r.ReadPod(2, kFlatUInt32, number);
    return std::string(text.begin(), text.end()) + "," + std::to_string(number);
  };
  // Mode 3 is untagged reading plus text conversion. In the third case the text read succeeds and
  // ends probing, so A3 (code 3) where code 2 is expected stays a type error. In the fourth the
  // first read already meets the wrong type and is repeated with a header, but "A3 07 A5 04" is
  // not the magic, hence the signature error.
  const ReadCase cases[] = {
      // The header's first byte would read as a UTF-16 text type: the magic decides.
      {"headered, text first", flat_testing::Hex(tagged.TakeResult()), 3, read_both, "hi,7"},
      {"headerless", flat_testing::Hex(untagged.TakeResult()), 3, read_both, "hi,7"},
      {"headerless, later mismatch is final", "A5 04 68 00 69 00 A3 07", 3, read_both,
       "err:15D0838"},
      {"headerless, first field mismatched", "A3 07 A5 04 68 00 69 00", 3, read_both,
       "err:15D0835"},
      {"headered, number first", std::string(kHeader3) + "02 82 07 00 00 00", 3,
       [](FlatDeserializer& r) {
         std::uint32_t number = 0;
         r.ReadPod(2, kFlatUInt32, number);
         return std::to_string(number);
       },
       "7"},
  };
  for (const auto& c : cases) CheckBothSources(c);
}

TEST(FlatDeserializer, FileHoldingAnErrorIsRefused) {
  const char data[] = "abc";
  buf_ifile<char> file(data, 3);
  // The error is placed before the reader exists, so the refusal comes from the constructor, with
  // 0x40001 kept as the cause.
  SetFileObjectError(file, InitError(Common::LineTag{1, "f", "g", 1}, 0x40001));
  EXPECT_EQ(Outcome([&] {
              FlatDeserializer reader(file, 0);
              return std::string("ok");
            }),
            "err:15D0130<40001");
}

TEST(FlatDeserializer, ImpossibleCountsAllocateOnlyWhatArrives) {
  // A count of 2^32 - 1 over ten bytes.
  const std::vector<std::uint8_t> bytes = Bytes("E3 FF FF FF FF AA 01 61 AA 01");
  // E3 and four FF bytes make up the count, which leaves five bytes of data. No element can take
  // less than one byte, so a reservation above 5 would rest on the stored count alone.
  FlatDeserializer reader(bytes.data(), bytes.size(), kFlatReadUntagged);
  const std::uint64_t count = reader.ReadSize(1);
  EXPECT_EQ(count, 0xFFFFFFFFu);
  EXPECT_LE(reader.ReservableCount(count), 5u);
}

}  // namespace
