/*
 * Checks that the end record's position is found both through an ELF section and by the backward
 * scan, and that failed searches give 0 with the expected error. The archives come from Python's
 * zipfile and are wrapped in synthetic ELF images or added to a real executable. Expected
 * positions follow from the end record being the archive's last 22 bytes when there is no archive
 * comment. The line kept in the error record, 460 or 472, tells a failed read from a scan without
 * a match.
 */
#include "plugin/file/zip/zip_location.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/zip/testing/zip_fixtures.h"
#include "plugin/file/zip/zip_directory.h"

namespace {

using file_testing::ElfImageOptions;
using file_testing::FakeFile;
using file_testing::MakeElfImage;

// `comment` is pasted into a Python bytes literal, so it must be ASCII without quotes, backslashes
// or line breaks.
std::string SmallZip(const std::string& comment = "") {
  return file_testing::MakeZipWithPython(
      "with zipfile.ZipFile(out, 'w') as z:\n"
      "    z.comment = b'" +
      comment +
      "'\n"
      "    z.writestr('catalog.txt', b'hello')\n");
}

// Also checks after each search that the source's own error slot is empty, so the tests need to
// look only at `error`.
uint64_t Search(const std::string& bytes, Common::Error& error) {
  FakeFile source(bytes);
  const uint64_t found = SearchCentralDirInElf(source, error);
  EXPECT_FALSE(source.HasError());
  return found;
}

TEST(SearchCentralDirInElf, ScansPlainArchivesWithoutTrace) {
  const std::string archive = SmallZip("and a comment");
  // Starts with an error set, so that the check below proves that success empties it.
  Common::Error error = MakeFileError(Common::LineTag{}, kFileReadError);
  // 13 is the length of "and a comment", which follows the 22-byte end record.
  EXPECT_EQ(Search(archive, error), archive.size() - kZipEndRecordBytes - 13);
  EXPECT_FALSE(error.HasError());
}

TEST(SearchCentralDirInElf, FindsTheSectionOutOfTheScansReach) {
  const std::string archive = SmallZip();
  Common::Error error;
  EXPECT_EQ(Search(MakeElfImage(archive), error),
            file_testing::kElfImageArchiveOffset + archive.size() - kZipEndRecordBytes);
  EXPECT_FALSE(error.HasError());
  auto directory = OpenZipDirectory(std::make_unique<FakeFile>(MakeElfImage(archive)));
  ASSERT_NE(directory, nullptr);
  std::unique_ptr<si_file> entry(directory->OpenI(u"catalog.txt", false));
  ASSERT_NE(entry, nullptr);
  char buffer[16];
  uint32_t done = 0;
  entry->Read(buffer, sizeof buffer, &done);
  EXPECT_EQ(std::string(buffer, done), "hello");
}

// Each broken image ends the section attempt; the trailing zeros keep the scan from finding the
// archive, so the scan's own error is what remains.
TEST(SearchCentralDirInElf, RefusesMalformedSectionTables) {
  const std::string archive = SmallZip();
  const struct {
    const char* label;
    ElfImageOptions options;
    // Differs only in the last case, where a 7-byte comment moves the end record away from the
    // section's last 22 bytes.
    std::string archive;
  } kCases[] = {
      {"name table index at the count", {.names_index = 3}, archive},
      {"name table index beyond the count", {.names_index = 0xFFFF}, archive},
      {"entries shorter than the standard", {.entry_bytes = 40}, archive},
      {"entries of one byte", {.entry_bytes = 1}, archive},
      {"no entries", {.entry_count = 0}, archive},
      {"huge table", {.entry_bytes = 0xFFFF, .entry_count = 0xFFFF}, archive},
      {"table beyond the file", {.table_offset = 1ull << 40}, archive},
      {"name beyond the name table", {.zip_name = 1000}, archive},
      {"no section named .zip", {.zip_name = 1}, archive},
      {"a comment inside the section", {}, SmallZip("comment")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Common::Error error;
    EXPECT_EQ(Search(MakeElfImage(c.archive, c.options), error), 0u);
    ASSERT_TRUE(error.HasError());
    EXPECT_EQ(error.GetRecord()->code, kFileCorrupted);
    EXPECT_EQ(error.GetRecord()->line, 472);
  }
}

TEST(SearchCentralDirInElf, FindsTheSectionOfARealElfFile) {
  const std::string archive = SmallZip();
  const std::string image = file_testing::RunInScratch(
      {{"resources.zip", archive}},
      "cp /bin/true plugin && objcopy --add-section .zip=resources.zip plugin", "plugin");
  ASSERT_FALSE(image.empty());
  Common::Error error;
  const uint64_t found = Search(image, error);
  ASSERT_NE(found, 0u);
  // The end record starts 22 bytes before the archive's end, so going back by the archive's other
  // bytes must land on its first byte.
  EXPECT_EQ(image.substr(found - (archive.size() - kZipEndRecordBytes), archive.size()), archive);
}

TEST(SearchCentralDirInElf, TinySourcesHoldNothing) {
  // All sizes are below the 22 bytes of an end record; 'P' is the first byte of its signature.
  for (size_t size : {0u, 4u, 18u}) {
    SCOPED_TRACE(size);
    Common::Error error;
    EXPECT_EQ(Search(std::string(size, 'P'), error), 0u);
    ASSERT_TRUE(error.HasError());
    EXPECT_EQ(error.GetRecord()->line, 472);
  }
}

TEST(SearchCentralDirInElf, ReadErrorsCarryTheSourcesError) {
  // `Search` builds its own source, so this test makes one itself to plant the failure.
  FakeFile source(SmallZip());
  source.FailRead(2, kFileAccessDenied);  // the first scan window; the header read came first
  Common::Error error;
  EXPECT_EQ(SearchCentralDirInElf(source, error), 0u);
  EXPECT_EQ(file_testing::ChainCodes(error),
            (std::vector<uint32_t>{kFileReadError, kFileAccessDenied}));
  EXPECT_EQ(error.GetRecord()->line, 460);
}

}  // namespace
