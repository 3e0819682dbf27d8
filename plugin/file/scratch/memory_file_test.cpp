/*
 * Exercises a memory file through its interface: where a write lands, what a read delivers, how
 * truncation and the size limit behave, and how the bytes are lent out as a view. `WriteText`
 * returns the accepted count and `Content` copies the bytes out, so a case reads as a write and a
 * comparison. Each test creates its own file, and the position one call leaves is where the next
 * one starts.
 */
#include "plugin/file/scratch/memory_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"

namespace {

// Copies the bytes at once, since the pointer lasts only until the next `Write` or `Truncate`. The
// null of an empty file becomes an empty string.
std::string Content(Common::MemoryFile& file) {
  const uint8_t* data = file.GetData();
  return data == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(data), file.GetSize());
}

uint32_t WriteText(Common::MemoryFile& file, const std::string& text) {
  // A `Write` that left `done` untouched would return this 99 and fail the comparison, even where
  // 0 is expected.
  uint32_t done = 99;
  file.Write(text.data(), static_cast<uint32_t>(text.size()), &done);
  return done;
}

TEST(MemoryFile, StartsEmptyAndReadsNothing) {
  auto file = CreateMemoryFile();
  EXPECT_EQ(file->GetSize(), 0u);
  EXPECT_EQ(file->GetData(), nullptr);
  char buffer[4];
  uint32_t done = 99;
  file->Read(buffer, sizeof buffer, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(file->HasError());
}

TEST(MemoryFile, WritesPlaceBytesAtThePosition) {
  const struct {
    const char* label;
    std::string initial;
    uint64_t position;
    std::string written;
    std::string expected;
  } kCases[] = {
      {"past the end fills with zeros", "", 10, "abc", std::string(10, '\0') + "abc"},
      {"overlapping the end lengthens", "xyz", 2, "abcd", "xyabcd"},
      {"inside overwrites", "012345", 1, "ab", "0ab345"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto file = CreateMemoryFile();
    WriteText(*file, c.initial);
    file->Seek(c.position);
    EXPECT_EQ(WriteText(*file, c.written), c.written.size());
    EXPECT_EQ(Content(*file), c.expected);
    EXPECT_EQ(file->SeekRel(0), c.position + c.written.size());
  }
}

TEST(MemoryFile, ReadsFromThePositionUpToTheEnd) {
  auto file = CreateMemoryFile();
  WriteText(*file, "abcdef");
  // Four back from the end of 6 bytes is position 2, so the request for 10 bytes can deliver only
  // 4.
  EXPECT_EQ(file->SeekEnd(-4), 2u);
  char buffer[10];
  uint32_t done = 0;
  file->Read(buffer, sizeof buffer, &done);
  EXPECT_EQ(std::string(buffer, done), "cdef");
  file->Seek(100);
  file->Read(buffer, sizeof buffer, &done);
  EXPECT_EQ(done, 0u);
  file->Seek(uint64_t{1} << 32);  // a position whose low half lies inside the content
  file->Read(buffer, sizeof buffer, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(file->HasError());
}

TEST(MemoryFile, TruncateKeepsThePosition) {
  auto file = CreateMemoryFile();
  WriteText(*file, "abcdef");
  file->Truncate(2);
  EXPECT_EQ(Content(*file), "ab");
  // The position stays at 6 although only 2 bytes are left. Growing to 4 then appends zeros, not
  // the old "cd".
  EXPECT_EQ(file->SeekRel(0), 6u);
  file->Truncate(4);
  EXPECT_EQ(Content(*file), std::string("ab\0\0", 4));
}

// Both files held in memory lend their bytes from a position on ("MVEW"); other requests stay
// unsupported.
TEST(MemoryFile, LendsItsBytesThroughTheMemoryView) {
  auto file = CreateMemoryFile();
  WriteText(*file, "abcdef");
  const char bytes[] = "0123456789";
  buf_ifile<char> buffer(bytes, 10);
  struct Case {
    ri_file* file;
    uint64_t position;
    std::string seen;
  };
  for (const Case& c :
       {Case{file.get(), 2, "cdef"}, Case{file.get(), 6, ""}, Case{file.get(), 100, ""},
        Case{&buffer, 0, "0123456789"}, Case{&buffer, 7, "789"}, Case{&buffer, 11, ""}}) {
    MemoryViewRequest view;
    view.position = c.position;
    c.file->IOCTL(&view);
    EXPECT_FALSE(c.file->HasError());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data), view.size), c.seen)
        << c.position;
  }
  for (ri_file* f : {static_cast<ri_file*>(file.get()), static_cast<ri_file*>(&buffer)}) {
    CodeOnlyRequest other{kRequestGetDevice};
    f->IOCTL(&other);
    EXPECT_EQ(TakeFileObjectError(*f).GetCode(), kFileNotSupported);
  }
}

// One test for the limit: filling a gibibyte is slow.
TEST(MemoryFile, HoldsAtMostOneGibibyte) {
  auto file = CreateMemoryFile();
  file->Truncate(kMemoryFileMaxBytes);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(file->GetSize(), kMemoryFileMaxBytes);

  file->Seek(kMemoryFileMaxBytes - 6);
  // Six bytes of room remain, so ten are cut to 6. The position is then at the limit and the next
  // write takes 0.
  EXPECT_EQ(WriteText(*file, "0123456789"), 6u);
  EXPECT_EQ(WriteText(*file, "x"), 0u);
  file->Seek(kMemoryFileMaxBytes + 5);
  EXPECT_EQ(WriteText(*file, "x"), 0u);
  EXPECT_EQ(file->GetSize(), kMemoryFileMaxBytes);
  EXPECT_FALSE(file->HasError());

  // Growing past the limit with `Truncate` is an error and leaves the size alone, whereas the
  // writes above stop short without one.
  file->Truncate(kMemoryFileMaxBytes + 1);
  ASSERT_TRUE(file->HasError());
  EXPECT_EQ(file->GetError().GetRecord()->code, kFileWriteError);
  EXPECT_EQ(file->GetError().GetRecord()->line, 110);
  EXPECT_EQ(file->GetSize(), kMemoryFileMaxBytes);

  // A pending error stops writes until it is taken.
  file->Seek(0);
  // Position 0 has room, so a count of 0 can come only from the pending error.
  EXPECT_EQ(WriteText(*file, "x"), 0u);
  TakeFileObjectError(*file);
  EXPECT_EQ(WriteText(*file, "x"), 1u);
}

}  // namespace
