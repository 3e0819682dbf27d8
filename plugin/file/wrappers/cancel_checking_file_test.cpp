/*
 * Checks the cancelling decorator against an in-memory file that counts the calls reaching it. The
 * counter separates an operation the decorator refused from one that was forwarded and happened to
 * return the same value. The tests go through cancellation, the precedence of pending errors, the
 * hand-over from the wrapped file and the case without a file. Errors are taken out between steps
 * because a full slot would block the next forwarded call.
 */
#include "plugin/file/wrappers/cancel_checking_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "plugin/file/model/file_errors.h"

namespace {

constexpr uint64_t kTestSite = 0xCA9C;

// A read-write file over a string that counts the calls reaching it and can fail its reads.
class CountingFile : public rio_file {
 public:
  explicit CountingFile(std::string data) : data_(std::move(data)) {}

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    ++calls;
    *done = 0;
    if (fail_reads) {
      error_ = MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileReadError);
      return;
    }
    // Reading at or past the end gives 0 bytes without an error, and this check keeps the
    // subtraction below from wrapping.
    if (position_ >= data_.size()) return;
    *done = static_cast<uint32_t>(std::min<uint64_t>(size, data_.size() - position_));
    data_.copy(static_cast<char*>(buffer), *done, position_);
    position_ += *done;
  }
  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    ++calls;
    // Overwrites up to `size` existing bytes and extends the string when fewer remain.
    // `std::string::replace` throws if the position lies beyond the end.
    data_.replace(position_, size, static_cast<const char*>(buffer), size);
    position_ += size;
    *done = size;
  }
  void Flush() override { ++calls; }
  void Truncate(uint64_t size) override {
    ++calls;
    data_.resize(size);
  }
  uint64_t Seek(uint64_t position) override {
    ++calls;
    return position_ = position;
  }
  uint64_t SeekRel(int64_t distance) override {
    ++calls;
    return position_ += distance;
  }
  uint64_t SeekEnd(int64_t distance) override {
    ++calls;
    return position_ = data_.size() + distance;
  }

  const std::string& data() const { return data_; }
  int calls = 0;
  bool fail_reads = false;

 private:
  std::string data_;
  uint64_t position_ = 0;
};

std::shared_ptr<AppBackup::Canceller> NewCanceller() {
  return AppBackup::CreateStandardCanceller();
}

TEST(CancelCheckingFile, OnlyReadsStopOnceCancelled) {
  auto inner = std::make_shared<CountingFile>("0123456789");
  auto canceller = NewCanceller();
  auto file = CreateCancelCheckingRioFile(inner, canceller);
  char buffer[4];
  uint32_t done = 0;
  file->Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(std::string(buffer, done), "0123");

  canceller->Cancel();
  EXPECT_EQ(file->Seek(8), 8u);
  // `CountingFile` has no `GetSize` of its own, so the inherited one has to answer, and it must
  // leave the position at 8 for the write that follows.
  EXPECT_EQ(file->GetSize(), 10u);
  file->Write("xy", 2, &done);
  file->Flush();
  file->Truncate(9);
  // Writing "xy" at 8 gives "01234567xy", and truncating to 9 drops the "y".
  EXPECT_EQ(inner->data(), "01234567x");
  EXPECT_FALSE(file->HasError());

  const int calls = inner->calls;
  done = 77;
  file->Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(done, 77u);  // the caller's count is left alone
  EXPECT_EQ(file->GetError().GetCode(), kFileCanceled);
  EXPECT_EQ(file->GetError().GetText(), u"Canceled.");
  EXPECT_STREQ(file->GetError().GetRecord()->function, "Read");
  // Both results are the neutral 0. The size would be 9 if forwarded, and the unchanged call count
  // confirms that nothing got through.
  EXPECT_EQ(file->Seek(0), 0u);
  EXPECT_EQ(file->GetSize(), 0u);
  EXPECT_EQ(inner->calls, calls);

  // Forwarding resumes once the error is taken out; reads still meet the canceller.
  TakeFileObjectError(*file);
  EXPECT_EQ(file->GetSize(), 9u);
  file->Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(file->GetError().GetCode(), kFileCanceled);
}

TEST(CancelCheckingFile, APendingErrorStaysUnlessCancellationReplacesIt) {
  auto inner = std::make_shared<CountingFile>("abc");
  auto canceller = NewCanceller();
  std::unique_ptr<ri_file> file = CreateCancelCheckingRiFile(inner, canceller);
  SetFileObjectError(*file, MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileSeekError));
  char buffer[3];
  uint32_t done = 9;
  file->Read(buffer, sizeof(buffer), &done);
  // Nothing is cancelled yet, so the count is zeroed before `Forward` refuses the read.
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->GetError().GetCode(), kFileSeekError);
  EXPECT_EQ(inner->calls, 0);
  canceller->Cancel();
  file->Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(file->GetError().GetCode(), kFileCanceled);
}

TEST(CancelCheckingFile, WrappedErrorsMoveIntoTheDecorator) {
  auto inner = std::make_shared<CountingFile>("abc");
  // Set before the decorator exists, so it is the constructor that must collect it.
  SetFileObjectError(*inner, MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileSeekError));
  auto file = CreateCancelCheckingRiFile(inner, NewCanceller());
  EXPECT_EQ(file->GetError().GetCode(), kFileSeekError);
  EXPECT_FALSE(inner->HasError());
  TakeFileObjectError(*file);

  inner->fail_reads = true;
  char buffer[3];
  uint32_t done = 0;
  file->Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(file->GetError().GetCode(), kFileReadError);
  EXPECT_FALSE(inner->HasError());
  TakeFileObjectError(*file);
  uint32_t request = MakeRequestCode("ZZZZ");
  // `CountingFile` leaves `IOCTL` to its base, whose refusal has to move over just as the read
  // error did.
  file->IOCTL(&request);
  EXPECT_EQ(file->GetError().GetCode(), kFileNotSupported);
  EXPECT_FALSE(inner->HasError());
}

TEST(CancelCheckingFile, WithoutAFileEveryCallIsNotSupported) {
  auto file = CreateCancelCheckingRioFile(nullptr, NewCanceller());
  // Creation itself reports nothing; the first forwarded call fills the slot and returns the
  // neutral 0, not 5.
  EXPECT_EQ(file->Seek(5), 0u);
  EXPECT_EQ(file->GetError().GetCode(), kFileNotSupported);
  EXPECT_STREQ(file->GetError().GetRecord()->function, "~ErrorHelper");
  TakeFileObjectError(*file);
  char buffer[1];
  uint32_t done = 3;
  file->Read(buffer, 1, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->GetError().GetCode(), kFileNotSupported);

  EXPECT_THROW(CreateCancelCheckingRiFile(std::make_shared<CountingFile>(""), nullptr),
               Common::Error);
}

}  // namespace
