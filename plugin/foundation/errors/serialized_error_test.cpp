/*
 * Checks the flat error form from both sides: known errors must give fixed bytes, and good, cut or
 * altered bytes must parse to the expected records. The helpers build a sample error and, by hand,
 * its expected bytes, so a slip shared by writer and reader still shows. SampleError and
 * SampleBytes describe the same error and must be changed together. Some tests also index into the
 * sample by byte position, so its layout matters to them.
 */
#include "plugin/foundation/errors/serialized_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "plugin/foundation/errors/error.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Serialize(const Common::Error& error) {
  size_t size = 0;
  const auto data = SerializeError(error, size);
  return Bytes(data.get(), data.get() + size);
}

void Put(Bytes& bytes, const std::string& text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
}

void PutText(Bytes& bytes, const std::string& text) {
  Put(bytes, text);
  bytes.push_back(0);
}

Common::Error SampleError() {
  return InitErrorWithMessage(Common::LineTag{5, "f", "g", 7}, 0x15d0014, u"ab");
}

// A message record's entries after its text: "$module", its site, the end mark.
void PutModuleAndSite(Bytes& b, const std::string& file, const std::string& function,
                      unsigned char line) {
  PutText(b, "$module");
  b.push_back('A');
  PutText(b, "tarvo_sorn_lx_43267");
  PutText(b, "$file");
  b.push_back('A');
  PutText(b, file);
  PutText(b, "$func");
  b.push_back('A');
  PutText(b, function);
  PutText(b, "$line");
  b.push_back('N');
  // The low byte comes first, so the line is followed by seven zeros. The helper therefore serves
  // lines up to 255.
  const Bytes line_bytes = {line, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), line_bytes.begin(), line_bytes.end());
  b.push_back(0);
}

// Byte 0 is the version, 1 to 4 the code 0x015d0014 with its low byte first, 5 to 12 the site
// identifier 5. The message starts at 13 and "$module" at 16.
Bytes SampleBytes() {
  Bytes b = {0x01, 0x14, 0x00, 0x5d, 0x01, 5, 0, 0, 0, 0, 0, 0, 0};
  PutText(b, "ab");
  PutModuleAndSite(b, "f", "g", 7);
  return b;
}

TEST(SerializeError, MessageRecordMatchesTheGoldenBytes) {
  EXPECT_EQ(Serialize(SampleError()), SampleBytes());
}

TEST(SerializeError, EmptyErrorIsTheVersionByte) {
  EXPECT_EQ(Serialize(Common::Error()), (Bytes{0x01}));
}

// Searches for a fragment instead of comparing the whole form, as the site of the added record is
// not set by this test. The fragment also fixes the order: "code" comes before "$module".
TEST(SerializeError, PosixRecordWritesItsCode) {
  Common::Error error = InitError(Common::LineTag{1, nullptr, nullptr, 0}, 3);
  AddPosixError(error, ENOENT);
  const Bytes bytes = Serialize(error);
  Bytes posix_parameters;
  PutText(posix_parameters, "code");
  posix_parameters.push_back('N');
  posix_parameters.insert(posix_parameters.end(), {ENOENT, 0, 0, 0, 0, 0, 0, 0});
  PutText(posix_parameters, "$module");
  posix_parameters.push_back('A');
  EXPECT_NE(
      std::search(bytes.begin(), bytes.end(), posix_parameters.begin(), posix_parameters.end()),
      bytes.end());
}

// Uses a chain of two records of different origin, to check the link through `cause` as well as
// the fields of each record.
TEST(ParseSerializedError, RoundTripKeepsEverything) {
  Common::Error error = SampleError();
  AddPosixError(error, ENOENT);
  const Bytes bytes = Serialize(error);
  const Common::Error parsed = DeserializeError(bytes.data(), bytes.size());

  const ErrorRecord* first = parsed.GetRecord();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->code, 0x15d0014u);
  EXPECT_EQ(first->site_id, 5u);
  EXPECT_STREQ(first->file, "f");
  EXPECT_STREQ(first->function, "g");
  EXPECT_EQ(first->line, 7);
  EXPECT_EQ(parsed.GetText(), u"ab");
  EXPECT_STREQ(first->operations->GetAnsiParameter(first, "$module"), "tarvo_sorn_lx_43267");
  EXPECT_STREQ(first->operations->GetParameterNames(first), "$module");

  const ErrorRecord* second = first->cause;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->code, kPosixErrorCode);
  // The test passes no line for this record, so 346 comes from AddPosixError itself.
  EXPECT_EQ(second->line, 346);
  EXPECT_EQ(second->operations->GetNumberParameter(second, "code"), uint64_t{ENOENT});
  EXPECT_EQ(second->operations->GetAnsiParameter(second, "code"), nullptr);  // tag is 'N'
  EXPECT_STREQ(second->operations->GetParameterNames(second), "code,$module");
  std::u16string text;
  second->operations->GetRecordText(text, second);
  EXPECT_EQ(text, u"No such file or directory");
  EXPECT_EQ(second->cause, nullptr);

  // A parsed chain serializes to the same bytes.
  EXPECT_EQ(Serialize(parsed), bytes);
}

// The form is written by hand with one 'W' and one 'A' value and no site entries. C3 A9 is the
// UTF-8 form of U+00E9, so the path must come back as UTF-16 with that one character.
TEST(ParseSerializedError, WideParametersAndClonesSurvive) {
  Bytes b = {0x01, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  PutText(b, "m");
  PutText(b, "path");
  b.push_back('W');
  PutText(b, "/tmp/caf\xC3\xA9");
  PutText(b, "n");
  b.push_back('A');
  PutText(b, "x");
  b.push_back(0);
  const Common::Error parsed = ParseSerializedError(b.data(), b.size());
  const ErrorRecord* record = parsed.GetRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::u16string(record->operations->GetWideParameter(record, "path")),
            u"/tmp/caf\u00E9");
  // Asking with the wrong type gives null; SerializeError relies on this to choose the tag.
  EXPECT_EQ(record->operations->GetWideParameter(record, "n"), nullptr);
  EXPECT_STREQ(record->operations->GetAnsiParameter(record, "n"), "x");
  EXPECT_STREQ(record->operations->GetParameterNames(record), "path,n");
  // The clone is not owned by `parsed`, so it has to be released by hand.
  ErrorRecord* clone = record->operations->CloneRecord(record);
  EXPECT_STREQ(clone->operations->GetAnsiParameter(clone, "n"), "x");
  ReleaseErrorRecords(clone);
}

TEST(ParseSerializedError, CutInTheSecondRecordKeepsTheFirst) {
  Common::Error error = SampleError();
  SetErrorCause(error, SampleError());
  const Bytes bytes = Serialize(error);
  // Includes the version byte, so it is also the position right behind the first record's end
  // mark. The cuts run from no byte of the second record to all but its last.
  const size_t first_length = SampleBytes().size();
  for (size_t cut = first_length; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Common::Error parsed = DeserializeError(bytes.data(), cut);
    ASSERT_NE(parsed.GetRecord(), nullptr);
    EXPECT_EQ(parsed.GetRecord()->cause, nullptr);
  }
}

// Covers each length from 0 to one short of the whole. Length 1 is left out because the version
// byte alone is the valid empty form.
TEST(ParseSerializedError, EveryTruncationIsReadSafely) {
  const Bytes bytes = SampleBytes();
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Common::Error parsed = DeserializeError(bytes.data(), cut);
    // Nothing of the first record is complete before its end mark.
    if (cut == 1) continue;
    EXPECT_EQ(parsed.GetCode(), kDeserializeErrorCode);
  }
}

TEST(DeserializeError, EmptyAndUnreadableForms) {
  const Bytes empty = {0x01};
  EXPECT_EQ(DeserializeError(empty.data(), empty.size()).GetRecord(), nullptr);
  EXPECT_EQ(ParseSerializedError(empty.data(), empty.size()).GetRecord(), nullptr);

  const Bytes two = {0x01, 0x00};
  const Common::Error error = DeserializeError(two.data(), two.size());
  EXPECT_EQ(error.GetCode(), kDeserializeErrorCode);
  EXPECT_EQ(error.GetText(), u"Failed to deserialize information about the error.");
  EXPECT_EQ(error.GetRecord()->site_id, 0x2D1C8DD2F4CEBA9Eull + 23);
  EXPECT_EQ(error.GetRecord()->line, 23);

  Bytes bad_version = SampleBytes();
  bad_version[0] = 2;
  EXPECT_EQ(DeserializeError(bad_version.data(), bad_version.size()).GetCode(),
            kDeserializeErrorCode);
  Bytes bad_utf8 = SampleBytes();
  bad_utf8[13] = 0xFF;  // first byte of the message
  EXPECT_EQ(DeserializeError(bad_utf8.data(), bad_utf8.size()).GetCode(), kDeserializeErrorCode);
  Bytes bad_tag = SampleBytes();
  // "$module" starts at 16 and takes 8 bytes with its NUL, which puts its tag at 24.
  bad_tag[16 + 8] = 'Q';  // the tag of "$module"
  EXPECT_EQ(DeserializeError(bad_tag.data(), bad_tag.size()).GetCode(), kDeserializeErrorCode);
}

// The error for an unreadable form names its own source as "deserialize_error", whatever path it
// is compiled from, so a reader on the far side sees the site it knows.
TEST(DeserializeError, UnreadableFormErrorHasItsKnownSite) {
  const Bytes two = {0x01, 0x00};
  const Common::Error error = DeserializeError(two.data(), two.size());
  EXPECT_STREQ(error.GetRecord()->file, "deserialize_error");
  EXPECT_STREQ(error.GetRecord()->function, "DeserializeError");

  // The eight bytes behind the code are 0x2D1C8DD2F4CEBA9E + 23 = 0x2D1C8DD2F4CEBAB5, low byte
  // first.
  Bytes expected = {0x01, 0x14, 0x00, 0x5d, 0x01, 0xB5, 0xBA, 0xCE, 0xF4, 0xD2, 0x8D, 0x1C, 0x2D};
  PutText(expected, "Failed to deserialize information about the error.");
  PutModuleAndSite(expected, "deserialize_error", "DeserializeError", 23);
  EXPECT_EQ(Serialize(error), expected);
}

TEST(ParseSerializedError, FlippedBytesNeverReadOutside) {
  Common::Error error = SampleError();
  AddPosixError(error, EACCES);
  const Bytes original = Serialize(error);
  for (size_t at = 0; at < original.size(); ++at) {
    // 0x41, 0x4E and 0x57 are the tags 'A', 'N' and 'W'. 0x00 ends a text early, and 0x80 and 0xFF
    // are not valid UTF-8 in place of an ASCII letter.
    for (const unsigned char value : {0x00, 0x01, 0x41, 0x4E, 0x57, 0x80, 0xFF}) {
      Bytes flipped = original;
      flipped[at] = value;
      // A heap copy of exactly the form's size, so a read past its end is caught by ASan.
      const auto copy = std::make_unique<unsigned char[]>(flipped.size());
      std::copy(flipped.begin(), flipped.end(), copy.get());
      const Common::Error parsed = DeserializeError(copy.get(), flipped.size());
      size_t size = 0;
      SerializeError(parsed, size);  // whatever was read is a well-formed chain
    }
  }
}

TEST(ParseSerializedError, SiteTextsAreInterned) {
  const Bytes bytes = SampleBytes();
  const Common::Error a = ParseSerializedError(bytes.data(), bytes.size());
  const Common::Error b = ParseSerializedError(bytes.data(), bytes.size());
  // Compares the pointers, not the characters: both parses must give the same interned copy.
  EXPECT_EQ(a.GetRecord()->file, b.GetRecord()->file);
  EXPECT_EQ(a.GetRecord()->function, b.GetRecord()->function);
}

}  // namespace
