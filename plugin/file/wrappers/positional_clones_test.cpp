/*
 * Tests the clones against an in-memory file that counts absolute seeks and can report a short
 * read as an error. The cases cover the number of seeks, the separation of errors and positions,
 * the lifetime of the file, and reading from eight threads at once. `NewClone` and `ReadSome` turn
 * the interface's out-parameters into return values, which keeps each expectation on one line.
 */
#include "plugin/file/wrappers/positional_clones.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plugin/file/model/file_errors.h"

namespace {

constexpr uint64_t kTestSite = 0xC10E;

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // The letters repeat every 26 bytes: byte 0 is 'a' and byte 36 is 'k'.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// Memory that counts its seeks, reports a short read as the end of the data (0x40002) and tells
// when it is deleted.
class CountingBufFile : public buf_ifile<char> {
 public:
  CountingBufFile(const std::string& bytes, bool* deleted)
      : buf_ifile(bytes.data(), static_cast<uint32_t>(bytes.size())), deleted_(deleted) {}
  ~CountingBufFile() override {
    if (deleted_ != nullptr) *deleted_ = true;
  }
  uint64_t Seek(uint64_t position) override {
    ++seeks;
    return buf_ifile::Seek(position);
  }
  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    buf_ifile::Read(buffer, size, done);
    // A read that gets all it asked for sets no error here, even when it ends exactly at the last
    // byte.
    if (report_end && *done < size) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileEndReached);
    }
  }

  std::atomic<int> seeks = 0;
  bool report_end = false;

 private:
  bool* deleted_;
};

std::string ReadSome(ri_file& file, uint32_t size) {
  std::string buffer(size, '\0');
  uint32_t done = 0;
  file.Read(buffer.data(), size, &done);
  // Cuts the string to what arrived, so an empty result means that no bytes were delivered.
  buffer.resize(done);
  return buffer;
}

std::unique_ptr<ri_file> NewClone(RiFileCloneGenerator& generator) {
  std::unique_ptr<ri_file> clone;
  generator.GetValue(clone);
  return clone;
}

TEST(PositionalClones, ClonesReadInTurnSeekOnEverySwitchOnly) {
  const std::string bytes = Pattern(40);
  auto owned = std::make_unique<CountingBufFile>(bytes, nullptr);
  // Gives access to `seeks` after ownership has moved; valid as long as the generator or a clone
  // holds the file.
  CountingBufFile& file = *owned;
  auto generator = CreateRiFileCloneGenerator(std::move(owned));
  auto first = NewClone(*generator);
  auto second = NewClone(*generator);

  // The file goes from 0 to 10 (seek 1), back to 0 and on to 10 (seek 2), on to 20 without a seek,
  // then back to 10 and on to 20 (seek 3).
  EXPECT_EQ(ReadSome(*first, 10), bytes.substr(0, 10));
  EXPECT_EQ(ReadSome(*second, 10), bytes.substr(0, 10));
  EXPECT_EQ(ReadSome(*first, 10), bytes.substr(10, 10));
  EXPECT_EQ(ReadSome(*second, 10), bytes.substr(10, 10));
  // The first read and every switch, except where the other clone happened to leave the file
  // at this clone's position (the second clone's first read ended at 10).
  EXPECT_EQ(file.seeks, 3);
  EXPECT_EQ(ReadSome(*second, 10), bytes.substr(20, 10));
  EXPECT_EQ(ReadSome(*second, 10), bytes.substr(30, 10));
  EXPECT_EQ(file.seeks, 3);  // one clone's run needs none

  auto late = NewClone(*generator);
  EXPECT_EQ(ReadSome(*late, 5), bytes.substr(0, 5));
  EXPECT_EQ(late->GetSize(), 40u);
  EXPECT_EQ(late->SeekRel(0), 5u);
}

TEST(PositionalClones, AnErrorStaysInItsClone) {
  const std::string bytes = Pattern(40);
  auto owned = std::make_unique<CountingBufFile>(bytes, nullptr);
  owned->report_end = true;
  auto generator = CreateRiFileCloneGenerator(std::move(owned));
  auto first = NewClone(*generator);
  auto second = NewClone(*generator);

  EXPECT_EQ(first->SeekEnd(-4), 36u);
  // Only 4 bytes exist after 36, so this read delivers them and sets the end error as well.
  EXPECT_EQ(ReadSome(*first, 10), bytes.substr(36));
  EXPECT_EQ(first->GetError().GetCode(), kFileEndReached);
  EXPECT_FALSE(second->HasError());
  // This works because the first clone's error was taken out of the shared file.
  EXPECT_EQ(ReadSome(*second, 3), bytes.substr(0, 3));

  // While the error is pending the clone refuses to move and to read.
  EXPECT_EQ(first->Seek(5), ~uint64_t{0});
  EXPECT_EQ(ReadSome(*first, 3), "");
  TakeFileObjectError(*first);
  EXPECT_EQ(first->SeekRel(0), 40u);  // the position was kept
  EXPECT_EQ(first->Seek(5), 5u);
  EXPECT_EQ(ReadSome(*first, 3), bytes.substr(5, 3));

  uint32_t request = MakeRequestCode("ZZZZ");
  second->IOCTL(&request);
  EXPECT_EQ(second->GetError().GetCode(), kFileNotSupported);
  EXPECT_FALSE(first->HasError());
}

TEST(PositionalClones, TheFileLivesUntilTheLastHolderIsGone) {
  const std::string bytes = Pattern(40);
  bool deleted = false;
  auto generator = CreateRiFileCloneGenerator(std::make_unique<CountingBufFile>(bytes, &deleted));
  auto clone = NewClone(*generator);
  auto other = NewClone(*generator);
  // From here on the two clones alone hold the file.
  generator.reset();
  EXPECT_EQ(ReadSome(*clone, 4), bytes.substr(0, 4));
  clone.reset();
  EXPECT_FALSE(deleted);
  other.reset();
  EXPECT_TRUE(deleted);
}

TEST(PositionalClones, ClonesOnManyThreadsGetTheirOwnBytes) {
  const std::string bytes = Pattern(1 << 20);
  auto generator = CreateRiFileCloneGenerator(std::make_unique<CountingBufFile>(bytes, nullptr));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto clone = NewClone(*generator);
      // From 1000 bytes for the first thread to 7839 for the last.
      const uint32_t piece = 1000 + 977 * t;  // pieces of different sizes cross each other
      std::string read;
      // `report_end` is off, so the end shows as an empty read without an error, and that ends the
      // loop.
      for (std::string next; !(next = ReadSome(*clone, piece)).empty();) read += next;
      if (read != bytes || clone->HasError()) ++mismatches;
    });
  }
  // The threads use `generator`, `bytes` and `mismatches` by reference, so they must finish before
  // the result is read and these locals go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
