/*
 * Tests the joined file with small fake parts, and also the stub file that serves as one of them.
 * `Source` and `Sink` know different control codes, so the route of a request can be read from the
 * final error and the sink's counter. The stub tests look at the function name in the error record
 * to tell which call produced an error, since the refusals share one code.
 */
#include "plugin/file/wrappers/combined_rio_file.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/wrappers/rio_file_stub.h"

namespace {

constexpr uint64_t kTestSite = 0xC0B1;
constexpr uint32_t kAnswered = MakeRequestCode("ANSW");
constexpr uint32_t kBroken = MakeRequestCode("BRKN");

// A writing part that keeps what it is given, answers "ANSW" and can be told to fail.
class Sink : public o_file {
 public:
  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    *done = 0;
    if (HasError()) return;
    if (fail_writes) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileDiskFull);
      return;
    }
    data.append(static_cast<const char*>(buffer), size);
    *done = size;
  }
  void Flush() override { ++flushes; }
  void IOCTL(void* request) override {
    ++requests;
    // An answered code leaves the slot untouched; the base's `IOCTL` refuses the others as not
    // supported.
    if (GetRequestCode(request) != kAnswered) file_object::IOCTL(request);
  }

  std::string data;
  bool fail_writes = false;
  int flushes = 0;
  int requests = 0;
};

// A reading part that fails "BRKN" with a read error and knows nothing else.
class Source : public buf_ifile<char> {
 public:
  Source() : buf_ifile("0123456789", 10) {}
  void IOCTL(void* request) override {
    if (GetRequestCode(request) == kBroken) {
      // A failure other than not supported, which must keep the request from going on to the
      // writer.
      error_ = MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileReadError);
    } else {
      file_object::IOCTL(request);
    }
  }
};

TEST(CombinedRioFile, ReadsFromOnePartAndWritesToTheOther) {
  auto sink = std::make_shared<Sink>();
  auto file = CreateCombinedRioFile(std::shared_ptr<ri_file>(CreateRioFileStub(true)), sink);
  uint32_t done = 0;
  // The temporary string lives until the end of the full expression, so the pointer stays valid
  // during the call.
  file->Write(std::string(100, 'x').data(), 100, &done);
  EXPECT_EQ(done, 100u);
  EXPECT_EQ(sink->data.size(), 100u);
  // The size comes from the empty reading part, although the sink now holds 100 bytes.
  EXPECT_EQ(file->GetSize(), 0u);
  char buffer[10];
  file->Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(done, 0u);
  file->Flush();
  EXPECT_EQ(sink->flushes, 1);
  EXPECT_FALSE(file->HasError());

  auto reading = CreateCombinedRioFile(std::make_shared<Source>(), sink);
  // 10 - 3 = 7, so the 10-byte read that follows gets the 3 remaining bytes.
  EXPECT_EQ(reading->SeekEnd(-3), 7u);
  reading->Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(std::string(buffer, done), "789");
  EXPECT_EQ(reading->GetSize(), 10u);
}

TEST(CombinedRioFile, ControlRequestsReachTheWriterOnlyWhenTheReaderDoesNotKnowThem) {
  struct Case {
    uint32_t code;
    uint32_t expected;
    int writer_requests;
  };
  // "ANSW" is refused by the reader and answered by the writer, which clears the slot. "BRKN"
  // fails in the reader and does not reach the writer. "ZZZZ" is refused by both.
  const Case cases[] = {{kAnswered, 0, 1},
                        {kBroken, kFileReadError, 0},
                        {MakeRequestCode("ZZZZ"), kFileNotSupported, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto sink = std::make_shared<Sink>();
    auto file = CreateCombinedRioFile(std::make_shared<Source>(), sink);
    uint32_t request = c.code;
    file->IOCTL(&request);
    EXPECT_EQ(file->GetError().GetCode(), c.expected);
    EXPECT_EQ(sink->requests, c.writer_requests);
  }
}

TEST(CombinedRioFile, TruncationIsRefusedAndAPendingErrorStopsEverything) {
  auto sink = std::make_shared<Sink>();
  auto source = std::make_shared<Source>();
  auto file = CreateCombinedRioFile(source, sink);
  file->Truncate(0);
  EXPECT_EQ(file->GetError().GetCode(), kFileNotSupported);
  TakeFileObjectError(*file);
  // The joined file has no `LockExclusive` of its own; the refusal comes from the inherited one.
  file->LockExclusive(0, 1, false);
  EXPECT_EQ(file->GetError().GetCode(), kFileNotSupported);
  TakeFileObjectError(*file);

  sink->fail_writes = true;
  uint32_t done = 5;
  file->Write("ab", 2, &done);
  EXPECT_EQ(file->GetError().GetCode(), kFileDiskFull);
  EXPECT_FALSE(sink->HasError());
  char buffer[4];
  done = 5;
  file->Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->Seek(2), ~uint64_t{0});
  EXPECT_EQ(file->GetSize(), ~uint64_t{0});
  // Moving by 0 reports the position without changing it: it is still 0, so `Seek(2)` did not
  // reach the source.
  EXPECT_EQ(source->SeekRel(0), 0u);
  TakeFileObjectError(*file);
  file->Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(std::string(buffer, done), "0123");
}

TEST(RioFileStub, EmptyStubReadsNothingAndStaysAtZero) {
  auto stub = CreateRioFileStub(true);
  char buffer[100];
  uint32_t done = 7;
  stub->Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(stub->HasError());
  EXPECT_EQ(stub->GetSize(), 0u);
  EXPECT_EQ(stub->Seek(0), 0u);
  EXPECT_EQ(stub->SeekEnd(0), 0u);
  stub->Rewind();
  EXPECT_FALSE(stub->HasError());
  // Position 0 was accepted above; 1 already lies beyond the empty stub and is refused.
  EXPECT_EQ(stub->Seek(1), ~uint64_t{0});
  EXPECT_EQ(stub->GetError().GetCode(), kFileNotSupported);
  EXPECT_STREQ(stub->GetError().GetRecord()->function, "Seek");
}

TEST(RioFileStub, FailingStubRefusesReadsAndPositions) {
  auto stub = CreateRioFileStub(false);
  char buffer[10];
  uint32_t done = 0;
  stub->Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(done, 0xFFFFFFFFu);
  EXPECT_STREQ(stub->GetError().GetRecord()->function, "Read");
  // The slot still holds the error from `Read`. A record that now names `Seek` shows that the stub
  // replaced it and reports size failures under that name.
  EXPECT_EQ(stub->GetSize(), ~uint64_t{0});
  EXPECT_STREQ(stub->GetError().GetRecord()->function, "Seek");
  // Emptied so that the error seen next can only come from `Rewind`.
  TakeFileObjectError(*stub);
  stub->Rewind();
  EXPECT_EQ(stub->GetError().GetCode(), kFileNotSupported);
}

TEST(RioFileStub, EveryStubRefusesChangesReplacingAPendingError) {
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty);
    auto stub = CreateRioFileStub(empty);
    SetFileObjectError(*stub, MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileReadError));
    uint32_t done = 0;
    stub->Write("0123456789", 10, &done);
    EXPECT_EQ(done, 0xFFFFFFFFu);
    EXPECT_EQ(stub->GetError().GetCode(), kFileNotSupported);
    EXPECT_STREQ(stub->GetError().GetRecord()->function, "Write");
    stub->Truncate(0);
    EXPECT_STREQ(stub->GetError().GetRecord()->function, "Truncate");
    stub->Flush();
    EXPECT_STREQ(stub->GetError().GetRecord()->function, "Flush");
    // Emptied because the slot already holds the same code that `IOCTL` is expected to leave.
    TakeFileObjectError(*stub);
    uint32_t request = MakeRequestCode("ZZZZ");
    stub->IOCTL(&request);
    EXPECT_EQ(stub->GetError().GetCode(), kFileNotSupported);
  }
}

}  // namespace
