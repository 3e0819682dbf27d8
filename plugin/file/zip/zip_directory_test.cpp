/*
 * Checks OpenZipDirectory by opening archives held in memory and comparing names, sizes, contents
 * and error codes. The bytes come from Python's zipfile or the zip tool; OpenBytes wraps them in a
 * FakeFile, which the directory then owns, and ReadEntry drains an entry through ReadAll. Some
 * malformed archives are made by patching bytes of the one that kTwoEntries describes, so its
 * names and sizes are part of the tests. Errors are looked up in the object that was called: the
 * directory, the iterator or the entry.
 */
#include "plugin/file/zip/zip_directory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/zip/testing/zip_fixtures.h"
#include "plugin/file/zip/zip_location.h"

namespace {

using file_testing::FakeFile;
using file_testing::MakeZipWithPython;

// A text long enough to be deflated for real.
std::string Catalog() {
  // The script in kTwoEntries builds the same text in Python, so the two must change together.
  // Each line has 16 fixed characters and one to four digits: 32000 + 6890 = 38890 bytes.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "message " + std::to_string(i) + " = text\n";
  return text;
}

// The order, stored entry first, matters to ListsEntriesWithTheirSizes; the name lengths of 15 and
// 14 and the 21 stored bytes matter to DamagedDataFailsTheEntry, which computes an offset from
// them.
const char kTwoEntries[] = R"(
catalog = ''.join('message %d = text\n' % i for i in range(2000)).encode()
with zipfile.ZipFile(out, 'w') as z:
    z.writestr(zipfile.ZipInfo('bg/resource.xml'), b'<resource lang="bg"/>')
    z.writestr('bg/catalog.txt', catalog, compress_type=zipfile.ZIP_DEFLATED)
)";

std::unique_ptr<si_dir> OpenBytes(const std::string& bytes) {
  return OpenZipDirectory(std::make_unique<FakeFile>(bytes));
}

// Everything an entry delivers, in pieces of `piece` bytes; the entry's slot is left as it is.
std::string ReadAll(i_file& entry, uint32_t piece) {
  std::string content;
  std::vector<char> buffer(piece);
  // A short read does not end the loop, only a read of nothing does. That last call is needed, as
  // it is the one that checks the CRC-32. A failed read that delivers nothing ends the loop too,
  // so callers look at the entry's error afterwards.
  for (;;) {
    uint32_t done = 0;
    entry.Read(buffer.data(), piece, &done);
    if (done == 0) return content;
    content.append(buffer.data(), done);
  }
}

std::string ReadEntry(si_dir& directory, const char16_t* name, uint32_t piece = 4096) {
  std::unique_ptr<si_file> entry(directory.OpenI(name, false));
  EXPECT_NE(entry, nullptr);
  if (entry == nullptr) return {};
  std::string content = ReadAll(*entry, piece);
  EXPECT_FALSE(entry->HasError());
  return content;
}

uint32_t Code(const Common::Error& error) {
  return error.GetRecord() == nullptr ? 0 : error.GetRecord()->code;
}

TEST(ZipDirectory, ReadsStoredAndDeflatedEntriesInAnyPieces) {
  auto directory = OpenBytes(MakeZipWithPython(kTwoEntries));
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(ReadEntry(*directory, u"bg/resource.xml"), "<resource lang=\"bg\"/>");
  // Of the 38890 bytes, pieces of 7 leave a last one of 5 and pieces of 4096 one of 2026; 100000
  // asks for more than the whole entry in one call.
  for (uint32_t piece : {1u, 7u, 4096u, 100000u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(ReadEntry(*directory, u"bg/catalog.txt", piece), Catalog());
  }
}

TEST(ZipDirectory, ListsEntriesWithTheirSizes) {
  auto directory = OpenBytes(MakeZipWithPython(kTwoEntries));
  ASSERT_NE(directory, nullptr);
  std::unique_ptr<i_dir::iterator> it(directory->GetIterator());
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(std::u16string(it->GetName()), u"bg/resource.xml");
  EXPECT_EQ(it->GetSize(), 21u);
  EXPECT_EQ(it->GetType(), kEntryRegular);
  it->Next();
  EXPECT_EQ(std::u16string(it->GetName()), u"bg/catalog.txt");
  EXPECT_EQ(it->GetSize(), Catalog().size());
  EXPECT_LT(it->GetAllocatedSize(), it->GetSize());
  it->Next();
  EXPECT_EQ(Code(it->GetError()), kFileEndReached);

  // An identifier finds its entry again.
  std::unique_ptr<i_dir::iterator> first(directory->GetIterator());
  first->Next();
  std::unique_ptr<file_identifier> id(first->GetIdentifier());
  std::unique_ptr<si_file> entry(directory->OpenI(id.get(), false));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(ReadAll(*entry, 512), Catalog());
}

TEST(ZipDirectory, LooksNamesUpWithoutAsciiCaseAndWithEitherSeparator) {
  auto directory = OpenBytes(MakeZipWithPython(R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('bg/Resource.xml', b'x')
    z.writestr('odd\\name', b'y')
)"));
  ASSERT_NE(directory, nullptr);
  // Only the requested name has its separators turned. The entry stored with a real backslash is
  // therefore out of reach: both spellings are looked up as "odd/name", which differs from the
  // stored name. The names ending in .xm and .xmlx rule out prefix matches in either direction.
  const struct {
    const char16_t* name;
    bool found;
  } kCases[] = {
      {u"bg/Resource.xml", true},   {u"BG\\RESOURCE.XML", true}, {u"bg/resource.xm", false},
      {u"bg/resource.xmlx", false}, {u"odd\\name", false},       {u"odd/name", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    std::unique_ptr<si_file> entry(directory->OpenI(c.name, false));
    EXPECT_EQ(entry != nullptr, c.found);
    if (!c.found) {
      EXPECT_EQ(Code(directory->GetError()), kFileEndReached);
    }
    std::unique_ptr<i_dir::iterator> it(directory->GetIterator(c.name));
    EXPECT_EQ(it != nullptr, c.found);
  }
}

TEST(ZipDirectory, IsFlat) {
  auto directory = OpenBytes(MakeZipWithPython(kTwoEntries));
  ASSERT_NE(directory, nullptr);
  std::unique_ptr<si_dir> copy(directory->OpenDir(u"."));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ReadEntry(*copy, u"bg/resource.xml"), "<resource lang=\"bg\"/>");
  EXPECT_EQ(directory->OpenDir(u"bg"), nullptr);
  EXPECT_EQ(Code(directory->GetError()), kFileNotSupported);
  EXPECT_EQ(directory->GetSelfIterator(), nullptr);
  EXPECT_EQ(Code(directory->GetError()), kFileNotSupported);

  // The copy keeps the archive alive.
  directory.reset();
  EXPECT_EQ(ReadEntry(*copy, u"bg/catalog.txt"), Catalog());
}

TEST(ZipDirectory, EntriesReadAlternatelyShareTheSource) {
  auto directory = OpenBytes(MakeZipWithPython(kTwoEntries));
  ASSERT_NE(directory, nullptr);
  std::unique_ptr<si_file> small(directory->OpenI(u"bg/resource.xml", false));
  std::unique_ptr<si_file> large(directory->OpenI(u"bg/catalog.txt", false));
  ASSERT_TRUE(small && large);
  std::string small_content;
  std::string large_content;
  char buffer[3];
  // With full reads of 3 bytes the small entry is finished after 7 rounds while the large one
  // takes 12964, so the small one is also read many times past its end, which must give 0 bytes
  // and no error.
  for (bool more = true; more;) {
    uint32_t a = 0;
    uint32_t b = 0;
    small->Read(buffer, sizeof buffer, &a);
    small_content.append(buffer, a);
    large->Read(buffer, sizeof buffer, &b);
    large_content.append(buffer, b);
    more = a != 0 || b != 0;
  }
  EXPECT_EQ(small_content, "<resource lang=\"bg\"/>");
  EXPECT_EQ(large_content, Catalog());
  EXPECT_FALSE(small->HasError() || large->HasError());
}

TEST(ZipDirectory, DamagedDataFailsTheEntry) {
  std::string archive = MakeZipWithPython(kTwoEntries);
  // The deflated data begins after the stored entry's local header (30 + 15 + 21 bytes) and the
  // deflated entry's own header (30 + 14): flip a byte well inside it.
  archive[66 + 44 + 200] ^= 0x5A;
  auto directory = OpenBytes(archive);
  ASSERT_NE(directory, nullptr);
  std::unique_ptr<si_file> entry(directory->OpenI(u"bg/catalog.txt", false));
  ASSERT_NE(entry, nullptr);
  ASSERT_FALSE(entry->HasError());
  // The text is dropped because some of it may be delivered before the damage is noticed; what
  // counts is the error left at the end.
  ReadAll(*entry, 1000);
  EXPECT_EQ(Code(entry->GetError()), kFileCorrupted);
}

TEST(ZipDirectory, UnsupportedMethodOpensWithAnErrorAndReadsNothing) {
  auto directory = OpenBytes(MakeZipWithPython(R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('packed.bin', b'abc' * 100, compress_type=zipfile.ZIP_BZIP2)
)"));
  ASSERT_NE(directory, nullptr);
  std::unique_ptr<si_file> entry(directory->OpenI(u"packed.bin", false));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Code(entry->GetError()), kFileNotSupported);
  char buffer[16];
  // Preset to something other than 0, so the check proves that Read stored the count.
  uint32_t done = 99;
  entry->Read(buffer, sizeof buffer, &done);
  EXPECT_EQ(done, 0u);
}

TEST(ZipDirectory, EntriesCannotBeRewound) {
  auto directory = OpenBytes(MakeZipWithPython(kTwoEntries));
  ASSERT_NE(directory, nullptr);
  std::unique_ptr<si_file> entry(directory->OpenI(u"bg/resource.xml", false));
  ASSERT_NE(entry, nullptr);
  entry->Rewind();
  EXPECT_EQ(Code(entry->GetError()), kFileNotSupported);
}

TEST(ZipDirectory, FindsArchivesBehindOtherBytesAndTakesTheLastOne) {
  const std::string first = MakeZipWithPython(R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('first.txt', b'one')
)");
  const std::string second = MakeZipWithPython(R"(
with zipfile.ZipFile(out, 'w') as z:
    z.comment = b'a trailing comment'
    z.writestr('second.txt', b'two')
)");
  // Offsets inside the second archive count from its own start, which here lies behind 5000 bytes
  // and the whole first archive, so the directory must work out that shift. The 18-byte comment
  // puts the end record 40 bytes before the end instead of 22.
  auto directory = OpenBytes(std::string(5000, 'x') + first + second);
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(ReadEntry(*directory, u"second.txt"), "two");
  EXPECT_EQ(directory->OpenI(u"first.txt", false), nullptr);
}

TEST(ZipDirectory, ReadsEntriesWrittenByInfoZipIntoAPipe) {
  // Written to a pipe, zip cannot go back: the sizes follow the data in a descriptor.
  const std::string archive = file_testing::RunInScratch(
      {{"in.txt", Catalog()}}, "zip -q -fz- - - < in.txt > out.zip", "out.zip");
  ASSERT_FALSE(archive.empty());
  auto directory = OpenBytes(archive);
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(ReadEntry(*directory, u"-"), Catalog());
}

TEST(ZipDirectory, RefusesMalformedArchives) {
  std::string empty = MakeZipWithPython("zipfile.ZipFile(out, 'w').close()\n");
  std::string good = MakeZipWithPython(kTwoEntries);
  // Without an archive comment the end record is the last thing in the file. Its byte 12 starts
  // the size of the central directory, here 46 + 15 + 46 + 14 = 121, so two bytes suffice and the
  // first record begins 121 bytes before `end`.
  const size_t end = good.size() - kZipEndRecordBytes;
  const size_t central =
      good.size() - kZipEndRecordBytes -
      (static_cast<uint8_t>(good[end + 12]) | static_cast<uint8_t>(good[end + 13]) << 8);

  std::string other_disk = good;
  other_disk[end + 4] = 1;
  std::string overlong_directory = good;
  overlong_directory[end + 12] = static_cast<char>(0xFF);
  overlong_directory[end + 13] = static_cast<char>(0x7F);
  std::string long_name = good;  // the first record's name runs past the central directory
  long_name[central + 28] = static_cast<char>(0xFF);
  long_name[central + 29] = static_cast<char>(0xFF);
  std::string more_records = good;  // the end record promises a third record that is not there
  // The count for this disk and the total are raised together, so the refusal cannot come from the
  // two differing.
  more_records[end + 8] = 3;
  more_records[end + 10] = 3;

  // The 100000 bytes are more than the scan for an end record covers; the last case is a bare
  // signature with no record behind it.
  const struct {
    const char* label;
    std::string bytes;
  } kCases[] = {
      {"no records", empty},
      {"another disk", other_disk},
      {"directory beyond the end record", overlong_directory},
      {"record beyond the directory", long_name},
      {"count beyond the directory", more_records},
      {"no end record", std::string(100000, 'z')},
      {"tiny", "PK\x05\x06"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(OpenBytes(c.bytes), nullptr);
  }
}

TEST(ZipDirectory, ShortReadsOfTheSourceDoNotMatter) {
  auto source = std::make_unique<FakeFile>(MakeZipWithPython(kTwoEntries));
  // A 22-byte end record then takes at least five reads, so a short count has to be continued, not
  // taken for the end.
  source->LimitReads(5);
  auto directory = OpenZipDirectory(std::move(source));
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(ReadEntry(*directory, u"bg/catalog.txt", 333), Catalog());
}

TEST(ZipDirectory, ReadErrorsOfTheSourceCarryTheirCause) {
  auto source = std::make_unique<FakeFile>(MakeZipWithPython(kTwoEntries));
  FakeFile& fake = *source;
  auto directory = OpenZipDirectory(std::move(source));
  ASSERT_NE(directory, nullptr);
  std::unique_ptr<si_file> entry(directory->OpenI(u"bg/catalog.txt", false));
  ASSERT_NE(entry, nullptr);
  // Counted from the reads already made, so opening is unaffected and the next read of the source,
  // the entry's first, fails.
  fake.FailRead(fake.reads() + 1, kFileAccessDenied);
  char buffer[64];
  uint32_t done = 0;
  entry->Read(buffer, sizeof buffer, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file_testing::ChainCodes(entry->GetError()),
            (std::vector<uint32_t>{kFileReadError, kFileAccessDenied}));
  // The cause was moved into the entry's error; left in the source, it would reach other entries
  // sharing it.
  EXPECT_FALSE(fake.HasError());
}

}  // namespace
