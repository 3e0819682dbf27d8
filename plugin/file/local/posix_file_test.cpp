/*
 * Checks the local file through files opened by posix_dir in a temporary directory, looking at
 * byte counts, the file's error slot and the content left on disk. Lock conflicts and the
 * file-size limit are tried in a child process, whose exit value tells which step failed, with 0
 * for success. Counts are often preset to an odd value, so that a call that forgets to write them
 * is noticed.
 */
#include "plugin/file/local/posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "platform/kernix/kernix.h"
#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/wrappers/delegating_ri_file.h"
#include "plugin/foundation/errors/error.h"

namespace {

using file_testing::ChainCodes;
using file_testing::ReadFileBytes;
using file_testing::RunInChild;
using file_testing::TempDir;
using file_testing::WriteFileBytes;

class PosixFileTest : public ::testing::Test {
 protected:
  // A failed open gives a null pointer, and its error stays in `directory_`. The mode counts only
  // when the flags create the file.
  std::unique_ptr<rio_file> Open(const char16_t* name, int flags, bool shared) {
    return std::unique_ptr<rio_file>(directory_.Open(temp_ / Narrow(name), flags, shared, 0644));
  }
  static std::string Narrow(const char16_t* name) {
    std::string narrow;
    // Keeps only the low byte of each character, so test names have to be ASCII.
    for (; *name != 0; ++name) narrow.push_back(static_cast<char>(*name));
    return narrow;
  }

  TempDir temp_;
  // Must be declared after `temp_`: members are initialised in order of declaration, and this one
  // needs the path.
  posix_dir directory_{temp_.path()};
};

TEST_F(PosixFileTest, ShortReadIsTheEndNotAnError) {
  WriteFileBytes(temp_ / "f", std::string(30, 'x'));
  auto file = Open(u"f", O_RDONLY, false);
  ASSERT_NE(file, nullptr);
  char buffer[100];
  uint32_t done = 0;
  file->Read(buffer, 100, &done);
  EXPECT_EQ(done, 30u);
  EXPECT_FALSE(file->HasError());
  // The position now stands at the end, so a further read gives 0 bytes, again without an error.
  file->Read(buffer, 100, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(file->GetSize(), 30u);
}

TEST_F(PosixFileTest, PendingErrorStopsDataCallsButNotSeeks) {
  WriteFileBytes(temp_ / "f", "abcdef");
  auto file = Open(u"f", O_RDONLY, true);
  ASSERT_NE(file, nullptr);
  // The error is planted by hand, since the descriptor itself works; only the slot can stop the
  // read.
  SetFileObjectError(*file, MakeFileError(Common::LineTag{}, kFileReadError));
  char buffer[4];
  uint32_t done = 7;
  file->Read(buffer, 4, &done);
  EXPECT_EQ(done, 0u);
  // The seek runs despite the pending error, and the next check shows that success does not clear
  // it.
  EXPECT_EQ(file->Seek(2), 2u);
  EXPECT_EQ(TakeFileObjectError(*file).GetCode(), kFileReadError);
  file->Read(buffer, 4, &done);
  // Taking the error emptied the slot, so the read works again, from position 2 where the seek
  // left it.
  EXPECT_EQ(std::string(buffer, done), "cdef");
}

// A local file is its own positional reader: it reads at any offset, short only at the end, while
// the position, a pending error and a write-only descriptor's refusal stay its own. Decorators are
// not local files, even over one.
TEST_F(PosixFileTest, PositionalReadsLeaveThePositionAndTheSlotAlone) {
  WriteFileBytes(temp_ / "f", "abcdefghij");
  auto file = Open(u"f", O_RDONLY, true);
  ASSERT_NE(file, nullptr);
  pread_file* reader = LocalPositionalReader(*file);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(file->Seek(3), 3u);
  SetFileObjectError(*file, MakeFileError(Common::LineTag{}, kFileReadError));
  struct Case {
    uint64_t offset;
    uint32_t size;
    std::string expected;
  };
  // The cases cover a read from the start, one ending exactly at the end, one running over it (2
  // of 100 bytes), one at the end, one far past it and one of size 0. None of them is an error.
  for (const Case& c : {Case{0, 4, "abcd"}, Case{6, 4, "ghij"}, Case{8, 100, "ij"}, Case{10, 5, ""},
                        Case{1u << 30, 5, ""}, Case{2, 0, ""}}) {
    SCOPED_TRACE(c.offset);
    char buffer[100];
    uint32_t done = 77;
    EXPECT_FALSE(reader->Pread(buffer, c.offset, c.size, &done).HasError());
    EXPECT_EQ(std::string(buffer, done), c.expected);
  }
  EXPECT_EQ(TakeFileObjectError(*file).GetCode(), kFileReadError);
  // A relative seek of 0 reports the position, which is still the 3 set before the positional
  // reads.
  EXPECT_EQ(file->SeekRel(0), 3u);
  AppBackup::RIFileDelegate decorator(AppBackup::PointerVariant<ri_file>::Borrowed(file.get()));
  EXPECT_EQ(LocalPositionalReader(decorator), nullptr);

  auto writer = Open(u"f", O_WRONLY, true);
  ASSERT_NE(writer, nullptr);
  char buffer[4];
  uint32_t done = 7;
  // The kernel refuses to read from a write-only descriptor. The error comes back as the result,
  // and the file's slot stays empty.
  EXPECT_EQ(LocalPositionalReader(*writer)->Pread(buffer, 0, 4, &done).GetCode(), kFileReadError);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(writer->HasError());
}

TEST_F(PosixFileTest, FailedSeekRecordsAndReturnsZero) {
  WriteFileBytes(temp_ / "f", "abc");
  auto file = Open(u"f", O_RDONLY, true);
  // Ten bytes before the start would be a negative position, which lseek refuses. The returned 0
  // looks like a position, so the slot has to be checked.
  EXPECT_EQ(file->SeekRel(-10), 0u);
  EXPECT_EQ(file->GetError().GetCode(), kFileSeekError);
}

TEST_F(PosixFileTest, WriteToAFullDeviceGivesAShortCountAndNoError) {
  posix_dir dev("/dev");
  // /dev/full fails writes with ENOSPC, which stands in for a full disk. It is opened shared, so
  // no lock is attempted on the device.
  std::unique_ptr<rio_file> full(dev.OpenO(u"full", true));
  ASSERT_NE(full, nullptr) << dev.GetError().GetCode();
  const char bytes[16] = {};
  uint32_t done = 99;
  full->Write(bytes, sizeof(bytes), &done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(full->HasError());
}

TEST_F(PosixFileTest, WritePastTheFileSizeLimitIsShort) {
  const std::string path = temp_ / "limited";
  // The limit applies to the whole process and its hard part cannot be raised again without
  // privilege, so a child process bears it.
  EXPECT_EQ(RunInChild([&] {
              const rlimit limit = {1000, 1000};
              setrlimit(RLIMIT_FSIZE, &limit);
              posix_dir directory(temp_.path());
              std::unique_ptr<rio_file> file(directory.Create(u"limited", false, nullptr));
              if (file == nullptr) return 1;
              const std::string bytes(4096, 'x');
              uint32_t done = 0;
              file->Write(bytes.data(), 4096, &done);
              // The write stores 1000 bytes, then meets EFBIG. Were SIGXFSZ not ignored, the
              // signal would end the child before this line.
              return done == 1000 && !file->HasError() ? 0 : 2;
            }),
            0);
  EXPECT_EQ(ReadFileBytes(path).size(), 1000u);
}

TEST_F(PosixFileTest, LockedFileRefusesAWriterAtOnceAndStaysIntact) {
  WriteFileBytes(temp_ / "locked", "keep me");
  auto reader = Open(u"locked", O_RDONLY, false);  // holds a shared lock on the whole file
  ASSERT_NE(reader, nullptr);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      RunInChild([&] {
        posix_dir directory(temp_.path());
        // Create asks for the file to be emptied, which must not happen before the lock is
        // granted.
        std::unique_ptr<rio_file> created(directory.Create(u"locked", false, nullptr));
        if (created != nullptr) return 1;
        const auto codes = ChainCodes(directory.GetError());
        // From the outside in: access denied, the failed lock, and the errno value of the lock
        // call.
        if (codes != std::vector<uint32_t>{kFileAccessDenied, kFileLockFailed, kPosixErrorCode}) {
          return 2;
        }
        // An open for writing is refused as well, so the refusal does not depend on the
        // truncation.
        std::unique_ptr<rio_file> opened(directory.OpenO(u"locked", false));
        return opened == nullptr && directory.GetError().GetCode() == kFileAccessDenied ? 0 : 3;
      }),
      0);
  // The reader keeps its lock all this time, so a writer that waited for it would not come back
  // within the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Reading the file back closes another descriptor of it in this process, which by the fcntl
  // rules drops the process's record locks. The check therefore has to follow the child's
  // attempts.
  EXPECT_EQ(ReadFileBytes(temp_ / "locked"), "keep me");
  // Readers share.
  auto second_reader = Open(u"locked", O_RDONLY, false);
  EXPECT_NE(second_reader, nullptr);
}

TEST_F(PosixFileTest, ByteRangeLocksOnlyInSharedMode) {
  WriteFileBytes(temp_ / "ranges", std::string(100, 'x'));
  auto whole = Open(u"ranges", O_RDONLY, false);
  whole->LockShared(0, 10, false);  // not shared: nothing happens, nothing is recorded
  EXPECT_FALSE(whole->HasError());
  // Closed before the next open, because closing a descriptor drops all record locks this process
  // has on the file, including the range taken below.
  whole.reset();

  auto shared = Open(u"ranges", O_RDWR, true);
  // Locks bytes 0 to 9.
  shared->LockExclusive(0, 10, false);
  ASSERT_FALSE(shared->HasError());
  EXPECT_EQ(RunInChild([&] {
              posix_dir directory(temp_.path());
              std::unique_ptr<rio_file> other(directory.OpenIO(u"ranges", true));
              // Bytes 5 to 14 overlap the parent's range in 5 to 9, so the lock is refused.
              other->LockExclusive(5, 10, false);
              if (other->GetError().GetCode() != kFileLockFailed) return 1;
              // While the error is pending, a lock call returns without trying, so it has to be
              // taken first.
              TakeFileObjectError(*other);
              // Bytes 10 to 19 begin just behind the locked range, which shows that the end of a
              // range is exclusive.
              other->LockShared(10, 10, false);
              return other->HasError() ? 2 : 0;
            }),
            0);
  shared->Unlock(0, 10);
  EXPECT_FALSE(shared->HasError());
  // The same range that was held before is now free for another process, so the unlock reached the
  // kernel.
  EXPECT_EQ(RunInChild([&] {
              posix_dir directory(temp_.path());
              std::unique_ptr<rio_file> other(directory.OpenIO(u"ranges", true));
              other->LockExclusive(0, 10, false);
              return other->HasError() ? 1 : 0;
            }),
            0);
}

TEST_F(PosixFileTest, OpenFailuresGoToTheDirectory) {
  // Makes the next open fail with EMFILE without using up real descriptors. It is reset straight
  // after the call, so later opens are not affected.
  kernix::SetFailure(EMFILE);
  auto file = Open(u"any", O_RDONLY | O_CREAT, true);
  kernix::SetFailure(0);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(ChainCodes(directory_.GetError()),
            (std::vector<uint32_t>{kFileOpenError, kPosixErrorCode}));
  auto created = Open(u"any", O_RDONLY | O_CREAT, true);
  EXPECT_NE(created, nullptr);
  // The successful open also cleared the error of the failed one.
  EXPECT_FALSE(directory_.HasError());
}

TEST_F(PosixFileTest, UnixIoctlReportsThroughTheRecordOnly) {
  WriteFileBytes(temp_ / "f", "x");
  auto file = Open(u"f", O_RDONLY, true);
  UnixIoctlRequest request{kRequestUnixIoctl, 0x7FFF, nullptr, 0, 0};
  file->IOCTL(&request);
  EXPECT_NE(request.result, 0);
  // ENOTTY is the kernel's answer to a command the file does not know.
  EXPECT_EQ(request.error_number, ENOTTY);
  EXPECT_FALSE(file->HasError());
}

TEST_F(PosixFileTest, AppendModeAndHolePunching) {
  WriteFileBytes(temp_ / "f", std::string(65536, 'x'));
  auto file = Open(u"f", O_RDWR, true);
  // Covers bytes 4096 to 12287. Start and length are multiples of 4096, so whole pages are punched
  // out.
  DeallocateRequest punch{kRequestDeallocate, 4096, 8192};
  file->IOCTL(&punch);
  ASSERT_FALSE(file->HasError());
  CodeOnlyRequest append{kRequestSetAppend};
  file->IOCTL(&append);
  // The seek to the start is deliberate: in append mode the write must still go to the end.
  file->Seek(0);
  uint32_t done = 0;
  file->Write("end", 3, &done);
  ASSERT_FALSE(file->HasError());
  const std::string content = ReadFileBytes(temp_ / "f");
  // 65536 bytes plus the 3 appended; punching the hole did not shorten the file.
  ASSERT_EQ(content.size(), 65539u);
  EXPECT_EQ(content.substr(4096, 8192), std::string(8192, '\0'));
  EXPECT_EQ(content.substr(65536), "end");
  EXPECT_EQ(content[0], 'x');
}

TEST_F(PosixFileTest, FileTimesBefore1970AndAfter2038) {
  WriteFileBytes(temp_ / "f", "x");
  auto file = Open(u"f", O_RDWR, true);
  // The values include a time with a part of a second before 1970, one about a year earlier, the
  // epoch itself and two beyond a signed 32-bit count of seconds.
  const int64_t kTimes[] = {-1500, -86400000LL * 365 - 1, 0, 2500000000000LL, 4102444800123LL};
  for (int64_t milliseconds : kTimes) {
    SCOPED_TRACE(milliseconds);
    // The access time lies one second before the modification time, so swapped fields would be
    // noticed.
    FileTimesRequest times{kRequestSetFileTimes, milliseconds, 0, milliseconds - 1000};
    file->IOCTL(&times);
    ASSERT_FALSE(file->HasError());
    struct stat64 status;
    ASSERT_EQ(stat64((temp_ / "f").c_str(), &status), 0);
    // -1500 ms is stored as -2 s plus 500000000 ns, and -2000 + 500 gives -1500 back.
    EXPECT_EQ(status.st_mtim.tv_sec * 1000 + status.st_mtim.tv_nsec / 1000000, milliseconds);
    EXPECT_EQ(status.st_atim.tv_sec * 1000 + status.st_atim.tv_nsec / 1000000, milliseconds - 1000);
  }
}

TEST(MillisecondsToTimeval, RoundsTowardThePast) {
  const struct {
    int64_t milliseconds;
    time_t seconds;
    suseconds_t microseconds;
  } kCases[] = {{1500, 1, 500000}, {-1500, -2, 500000}, {-1000, -1, 0}, {-1, -1, 999000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.milliseconds);
    const timeval value = MillisecondsToTimeval(c.milliseconds);
    EXPECT_EQ(value.tv_sec, c.seconds);
    EXPECT_EQ(value.tv_usec, c.microseconds);
  }
}

}  // namespace
