/*
 * Checks the rewinding wrapper against in-memory fake files, comparing returned bytes, final
 * content, seek counts and error slots. One table-driven test covers the normal switches between
 * reading and appending. Others make single steps of the switch fail, using fakes that override
 * the size query or the end seek, and confirm that nothing is written over existing data. The rest
 * cover error hand-over, two threads sharing one wrapper, and a null file.
 */
#include "plugin/archive/crypt/auto_rewinding_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/streams/crypt/crypt_requests.h"

namespace ArchiveApi {
namespace {

using file_testing::FakeFile;

// Cuts the result to the count reported, so a failed read shows up as an empty string.
std::string ReadSome(rio_file& file, uint32_t size) {
  std::string bytes(size, '\0');
  uint32_t done = 0;
  file.Read(bytes.data(), size, &done);
  return bytes.substr(0, done);
}

// Returns the count reported by the file, which is 0 when the wrapper refused the write.
uint32_t WriteText(rio_file& file, const std::string& text) {
  uint32_t done = 0;
  file.Write(text.data(), static_cast<uint32_t>(text.size()), &done);
  return done;
}

// A file whose end seeks fail after the first `good_end_seeks` of them.
class FailingEndSeek : public FakeFile {
 public:
  FailingEndSeek(std::string content, uint32_t good_end_seeks)
      : FakeFile(std::move(content)), good_(good_end_seeks) {}
  uint64_t SeekEnd(int64_t distance) override {
    if (good_ > 0) {
      --good_;
      return FakeFile::SeekEnd(distance);
    }
    // The error goes into the fake's own slot, since that is where `HandOver` looks for it.
    SetFileObjectError(*this,
                       MakeFileError(Common::LineTag{1, "test", "SeekEnd", 1}, kFileSeekError));
    return ~uint64_t{0};
  }

 private:
  uint32_t good_;
};

// The seek counts pin down when the wrapper moves the file. Asking for the position with
// `SeekRel(0)` counts as a seek, so a switch to writing costs two: the query and the end seek. It
// costs one when the file is already at its end. Going back to reading costs one more.
TEST(AutoRewindingRioFileWrapper, ReadsContinueWhileWritesGoToTheEnd) {
  struct Step {
    char op;  // r: read 3, w: write "ab", s: seek to `value`, p: "WPAD"
    uint64_t value;
    std::string read;  // expected by r
    uint32_t seeks;    // the wrapped file's seeks after the step
  };
  struct Case {
    const char* name;
    uint64_t start;  // the wrapped file's position when wrapped
    std::vector<Step> steps;
    std::string content;  // the file at the end
  };
  // In the second case the read leaves the position at 3, the write queries it and seeks to the
  // end (2 seeks), and the next read seeks back to 3 (3 seeks) and gets "345". In the last case
  // each of the two pad requests adds two zero bytes, which gives the four in front of "ab".
  const Case cases[] = {
      {"read, read: no seek in between", 0, {{'r', 0, "012", 0}, {'r', 0, "345", 0}}, "0123456789"},
      {"read at p, write, read continues at p",
       0,
       {{'r', 0, "012", 0}, {'w', 0, "", 2}, {'r', 0, "345", 3}},
       "0123456789ab"},
      {"write already at the end: no end seek, the end is the read position",
       10,
       {{'w', 0, "", 1}, {'r', 0, "ab", 2}},
       "0123456789ab"},
      {"seek q, write, read at q",
       0,
       {{'s', 6, "", 1}, {'w', 0, "", 3}, {'w', 0, "", 3}, {'r', 0, "678", 4}},
       "0123456789abab"},
      {"WPAD while reading moves to the end, while writing it does not",
       4,
       {{'p', 0, "", 2}, {'p', 0, "", 2}, {'w', 0, "", 2}, {'r', 0, "456", 3}},
       std::string("0123456789") + '\0' + '\0' + '\0' + '\0' + "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFile file("0123456789");
    file.AnswerPad(2);
    file.Seek(c.start);
    // Taken after the seek to the start position, so that this seek is not charged to the wrapper.
    const uint32_t seeks_before = file.seeks();
    AutoRewindingRioFileWrapper wrapper(&file);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.op);
      switch (step.op) {
        case 'r':
          EXPECT_EQ(ReadSome(wrapper, 3), step.read);
          break;
        case 'w':
          EXPECT_EQ(WriteText(wrapper, "ab"), 2u);
          break;
        case 's':
          wrapper.Seek(step.value);
          break;
        case 'p': {
          PadRequest pad;
          wrapper.IOCTL(&pad);
          break;
        }
      }
      // Checked after every step, so a failure is reported at the step that caused it.
      EXPECT_FALSE(wrapper.HasError()) << wrapper.GetError().GetCode();
      EXPECT_EQ(file.seeks() - seeks_before, step.seeks);
    }
    EXPECT_EQ(file.content(), c.content);
  }
}

TEST(AutoRewindingRioFileWrapper, FirstErrorStaysAndRequestsReplaceIt) {
  FakeFile file("0123456789");
  AutoRewindingRioFileWrapper wrapper(&file);
  file.FailRead(1, kFileReadError);
  EXPECT_EQ(ReadSome(wrapper, 3), "");
  EXPECT_EQ(wrapper.GetError().GetCode(), kFileReadError);
  // The error is moved, not copied: the wrapped file's slot is empty again afterwards.
  EXPECT_FALSE(file.HasError());

  // A second failure stays in the wrapped file; the wrapper never looks at its own slot first.
  file.FailRead(2, kFileEndReached);
  ReadSome(wrapper, 3);
  EXPECT_EQ(wrapper.GetError().GetCode(), kFileReadError);
  EXPECT_EQ(file.GetError().GetCode(), kFileEndReached);

  // A request's outcome always replaces the wrapper's state.
  (void)TakeFileObjectError(file);
  uint32_t unknown[2] = {MakeRequestCode("XXXX"), 0};
  wrapper.IOCTL(unknown);
  EXPECT_EQ(wrapper.GetError().GetCode(), kFileNotSupported);
  EXPECT_FALSE(file.HasError());
  file.AnswerPaddingUnit(16);
  uint32_t padding[2] = {MakeRequestCode("AGPI"), 0};
  wrapper.IOCTL(padding);
  // A request that succeeds clears the wrapper's earlier error as well, because the empty state is
  // taken over too.
  EXPECT_FALSE(wrapper.HasError());
  EXPECT_EQ(padding[1], 16u);
}

TEST(AutoRewindingRioFileWrapper, FailedSwitchToWritingWritesNothing) {
  // Both ways into `SwitchToWriting` are tried, the plain write and the pad request.
  for (const bool pad : {false, true}) {
    SCOPED_TRACE(pad ? "WPAD" : "Write");
    // The end seek fails: bytes forwarded now would land at the read position, inside data
    // already in the archive.
    FailingEndSeek file("0123456789", 0);
    file.AnswerPad(2);
    AutoRewindingRioFileWrapper wrapper(&file);
    // Moves the read position to 3, so that a misplaced write would change the content and a lost
    // position would change the next read.
    EXPECT_EQ(ReadSome(wrapper, 3), "012");
    if (pad) {
      PadRequest request;
      wrapper.IOCTL(&request);
    } else {
      EXPECT_EQ(WriteText(wrapper, "ab"), 0u);
    }
    EXPECT_EQ(wrapper.GetError().GetCode(), kFileSeekError);
    EXPECT_EQ(file.content(), "0123456789");
    EXPECT_EQ(file.writes(), 0u);
    // The next read goes back to where reading stopped.
    (void)TakeFileObjectError(wrapper);
    // The position 3 was saved before the end seek was tried, so the failure does not lose it.
    EXPECT_EQ(ReadSome(wrapper, 3), "345");
  }

  // The position query fails: nothing moves and nothing is written.
  FakeFile file("0123456789");
  AutoRewindingRioFileWrapper wrapper(&file);
  // The query is the first step of the switch. When it fails the wrapper stays in its reading
  // state and has saved nothing.
  file.FailSeek(kFileSeekError);
  EXPECT_EQ(WriteText(wrapper, "ab"), 0u);
  EXPECT_EQ(wrapper.GetError().GetCode(), kFileSeekError);
  EXPECT_EQ(file.content(), "0123456789");
}

// A file whose size query or end seek fails once, at its first call.
class FailingOnce : public FakeFile {
 public:
  enum class Step { kSize, kEndSeek };
  FailingOnce(std::string content, Step step) : FakeFile(std::move(content)), step_(step) {}
  uint64_t GetSize() override {
    if (Fail(Step::kSize, "GetSize")) return 0;
    return FakeFile::GetSize();
  }
  uint64_t SeekEnd(int64_t distance) override {
    if (Fail(Step::kEndSeek, "SeekEnd")) return ~uint64_t{0};
    return FakeFile::SeekEnd(distance);
  }

 private:
  // True exactly once, at the first call of the chosen step, with the error already set; the other
  // step and later calls go on to the real fake.
  bool Fail(Step step, const char* function) {
    if (step != step_ || failed_) return false;
    failed_ = true;
    SetFileObjectError(*this,
                       MakeFileError(Common::LineTag{1, "test", function, 1}, kFileSeekError));
    return true;
  }
  Step step_;
  bool failed_ = false;
};

// A switch to writing that failed is made again by the next write: neither of the writes after it
// lands at the read position, inside data already in the archive, and reading goes on where it
// stopped.
TEST(AutoRewindingRioFileWrapper, WritesAfterAFailedSwitchGoToTheEnd) {
  // Both failures come after the read position 3 was saved, so the wrapper is neither reading nor
  // at the end. The "cd" write therefore goes straight to the end seek, and "ef" follows without
  // another one.
  for (const FailingOnce::Step step : {FailingOnce::Step::kSize, FailingOnce::Step::kEndSeek}) {
    SCOPED_TRACE(step == FailingOnce::Step::kSize ? "size query" : "end seek");
    FailingOnce file("0123456789", step);
    AutoRewindingRioFileWrapper wrapper(&file);
    EXPECT_EQ(ReadSome(wrapper, 3), "012");
    EXPECT_EQ(WriteText(wrapper, "ab"), 0u);
    // Taking the error here empties the slot, so the later `HasError` check speaks for the two
    // following writes alone.
    EXPECT_EQ(TakeFileObjectError(wrapper).GetCode(), kFileSeekError);
    EXPECT_EQ(WriteText(wrapper, "cd"), 2u);
    EXPECT_EQ(WriteText(wrapper, "ef"), 2u);
    EXPECT_FALSE(wrapper.HasError());
    // The refused "ab" is absent: it is neither kept nor retried, and the caller would have to
    // write it again.
    EXPECT_EQ(file.content(), "0123456789cdef");
    EXPECT_EQ(ReadSome(wrapper, 3), "345");
  }
}

// The reader takes 1048576 bytes in pieces of up to 4096 while the main thread appends 200 pieces
// of 1000. A piece that landed at the read position would show in both final comparisons.
TEST(AutoRewindingRioFileWrapper, AReaderAndAnAppenderOnTwoThreadsKeepTheirPlaces) {
  const std::string original(1 << 20, 'o');
  FakeFile file(original);
  AutoRewindingRioFileWrapper wrapper(&file);
  std::string read;
  std::thread reader([&] {
    std::string buffer(4096, '\0');
    while (read.size() < original.size()) {
      // Limits the last read to the original length, so appended bytes never get into `read`.
      const uint32_t size =
          static_cast<uint32_t>(std::min<size_t>(buffer.size(), original.size() - read.size()));
      uint32_t done = 0;
      wrapper.Read(buffer.data(), size, &done);
      // Ends the loop when a read delivers nothing, as it would otherwise spin forever; the
      // comparison below then reports the missing bytes.
      if (done == 0) break;
      read.append(buffer, 0, done);
    }
  });
  const std::string chunk(1000, 'w');
  for (int i = 0; i < 200; ++i) EXPECT_EQ(WriteText(wrapper, chunk), chunk.size());
  // `read` and the file's content are looked at without a lock, so the reader has to be finished
  // first.
  reader.join();
  EXPECT_FALSE(wrapper.HasError());
  // Comparing inside `EXPECT_TRUE` keeps a failure from printing strings of a megabyte.
  EXPECT_TRUE(read == original);
  EXPECT_TRUE(file.content() == original + std::string(200 * chunk.size(), 'w'));
}

// Global because the hook is a plain function and cannot carry a pointer to a test's own vector.
std::vector<std::string> g_assertions;

void RecordAssertion(int32_t, uint16_t, uint16_t, const char* text) {
  g_assertions.push_back(text);
}

TEST(AutoRewindingRioFileWrapper, NoFileIsAnAssertionAndEveryCallFails) {
  SetSafeAssertTraceHook(RecordAssertion);
  g_assertions.clear();
  AutoRewindingRioFileWrapper wrapper(nullptr);
  // The recording hook is in place only while the wrapper is constructed, and is replaced before
  // any check can leave the test.
  SetSafeAssertTraceHook(TraceAnsiText);
  // A fatal check, because the next line reads the first element.
  ASSERT_FALSE(g_assertions.empty());
  EXPECT_NE(g_assertions[0].find("Assertion failed: File,"), std::string::npos) << g_assertions[0];
  EXPECT_EQ(ReadSome(wrapper, 3), "");
  EXPECT_EQ(WriteText(wrapper, "ab"), 0u);
  // The failed read set this error, and the failed write after it left it in place.
  EXPECT_EQ(wrapper.GetError().GetCode(), kStreamCorruptedError);
}

}  // namespace
}  // namespace ArchiveApi
