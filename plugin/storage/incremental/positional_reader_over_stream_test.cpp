/*
 * Checks the positional reader by handing it a fake in-memory file and comparing the bytes it
 * returns, or the errors it throws, with expected ones. The reader takes ownership of the file, so
 * a test keeps a reference for later inspection, or arms a fault, before the move. Errors are
 * examined through their chain of records, by code and by reporting site.
 */
#include "plugin/storage/incremental/internal/positional_reader_over_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/text/buffer.h"

namespace {

using error_testing::ChainCodes;
using error_testing::ExpectThrown;

// Armed in the fake file and expected as the last code of the chain, which shows that the file's
// own code survives any wrapping.
constexpr std::uint32_t kFileFault = 0x40004;

// Whether a record of the chain names `function` at `line`: the sites logs know these errors by.
bool ChainHasSite(const Common::Error& error, const char* function, std::int32_t line) {
  for (const ErrorRecord* record = error.GetRecord(); record != nullptr; record = record->cause) {
    // The null check comes first because building a std::string from a null pointer is undefined.
    if (record->function != nullptr && std::string(record->function) == function &&
        record->line == line) {
      return true;
    }
  }
  return false;
}

std::string TextOf(const AppBackup::Buffer& buffer) {
  return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetDataSize());
}

TEST(PositionalReaderOverStream, ReadsRangesAndStopsAtTheEndOfTheFile) {
  auto file = std::make_unique<file_testing::FakeFile>("0123456789");
  // Stays valid after the move below: only the pointer changes hands, the file object stays where
  // it is.
  file_testing::FakeFile& fake = *file;
  auto reader = AppBackup::Incremental::CreatePositionalReaderOverStream(std::move(file));

  // Range {7, 10} asks for ten bytes of which three remain, giving "789"; {12, 5} starts past the
  // end and gives an empty block, not an error.
  const struct {
    AppBackup::ByteRange range;
    std::string bytes;
  } cases[] = {{{2, 3}, "234"}, {{0, 1}, "0"}, {{7, 10}, "789"}, {{4, 0}, ""}, {{12, 5}, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.position);
    EXPECT_EQ(TextOf(*reader->ReadBlock(u"ignored", c.range)), c.bytes);
  }
  EXPECT_EQ(fake.reads(), 5u) << "one read call per block";

  fake.Seek(3);
  EXPECT_EQ(reader->GetSize(u""), 10u);
  EXPECT_EQ(fake.position(), 3u) << "the size query leaves the position";
}

TEST(PositionalReaderOverStream, FileFaultsBecomeErrors) {
  auto sizing = std::make_unique<file_testing::FakeFile>("abc");
  sizing->FailGetSize(kFileFault);
  auto reader = AppBackup::Incremental::CreatePositionalReaderOverStream(std::move(sizing));
  const Common::Error size_error = ExpectThrown([&] { reader->GetSize(u""); });
  EXPECT_EQ(ChainCodes(size_error), (std::vector<std::uint32_t>{0x15D0130, kFileFault}));
  EXPECT_EQ(size_error.GetText(), u"An invalid file has been detected.");
  EXPECT_STREQ(size_error.GetRecord()->function, "GetSize");
  EXPECT_EQ(size_error.GetRecord()->line, 60);

  auto seeking = std::make_unique<file_testing::FakeFile>("abc");
  seeking->FailSeek(kFileFault);
  reader = AppBackup::Incremental::CreatePositionalReaderOverStream(std::move(seeking));
  const Common::Error seek_error = ExpectThrown([&] { reader->ReadBlock(u"", {1, 1}); });
  EXPECT_EQ(ChainCodes(seek_error).back(), kFileFault);
  // The seek and the read are both reported from "ReadBlock", so only the line, 50 or 53, tells
  // them apart.
  EXPECT_TRUE(ChainHasSite(seek_error, "ReadBlock", 50));

  auto reading = std::make_unique<file_testing::FakeFile>("abc");
  reading->FailRead(1, kFileFault);
  reader = AppBackup::Incremental::CreatePositionalReaderOverStream(std::move(reading));
  const Common::Error read_error = ExpectThrown([&] { reader->ReadBlock(u"", {1, 1}); });
  EXPECT_EQ(ChainCodes(read_error).back(), kFileFault);
  EXPECT_TRUE(ChainHasSite(read_error, "ReadBlock", 53));
}

}  // namespace
