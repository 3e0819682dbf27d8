/*
 * Tests the writer lock's life against a test host: taking it, renewing its token, losing it and
 * releasing it, along with the marks readers compare to notice a change. A second writer is played
 * within the same process, either by another WriterHold or by the HoldWriterLock helper.
 */
#include "plugin/places/internal/writer_hold.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/testing/writer_lock.h"

namespace {

using AppBackup::Detail::HoldsWriterLock;
using AppBackup::Detail::kWriterLockEntry;
using AppBackup::Detail::ReadMark;
using AppBackup::Detail::WriterHold;
using error_testing::ChainCodes;
using error_testing::ExpectThrown;
using file_testing::ReadFileBytes;
using file_testing::WriteFileBytes;

constexpr std::uint64_t kSiteConstant = 0x71C3E05A9D28B4F6;

class WriterHoldTest : public session_testing::PlaceTest {
 protected:
  // The host belongs to the base fixture, so it is built before the hold that points at it and
  // destroyed after it.
  WriterHoldTest() { hold_.archive = &host_; }
  std::string LockPath() const { return host_.PathOf(kWriterLockEntry); }

  WriterHold hold_;
};

TEST_F(WriterHoldTest, TakingWritesATokenOfOneLengthAndExcludesAnother) {
  AppBackup::Detail::TakeWriterLock(hold_);
  ASSERT_TRUE(hold_.locked);
  EXPECT_EQ(ReadFileBytes(LockPath()), hold_.token);
  EXPECT_EQ(hold_.token.size(), AppBackup::Detail::MakeWriterToken().size());
  EXPECT_TRUE(HoldsWriterLock(hold_));
  // Open file description locks conflict between separate opens even within one process, so the
  // helper is refused here just as another process would be.
  EXPECT_EQ(session_testing::HoldWriterLock(host_.directory()), -1) << "held by the first";

  WriterHold second;
  second.archive = &host_;
  const Common::Error refused = ExpectThrown([&] { AppBackup::Detail::TakeWriterLock(second); });
  EXPECT_EQ(ChainCodes(refused),
            (std::vector<std::uint32_t>{AppBackup::kArchiveInUseErrorCode, kFileLockFailed}));

  // A renewed token tells readers the archive changed, and the hold still holds.
  const std::string mark = ReadMark(host_, kWriterLockEntry);
  // Copied first, because renewing replaces the token inside the hold itself.
  const std::string token = hold_.token;
  AppBackup::Detail::RenewWriterToken(hold_);
  EXPECT_NE(hold_.token, token);
  EXPECT_NE(ReadMark(host_, kWriterLockEntry), mark);
  EXPECT_TRUE(HoldsWriterLock(hold_));

  AppBackup::Detail::ReleaseWriterLock(hold_);
  EXPECT_FALSE(hold_.locked);
  const int fd = session_testing::HoldWriterLock(host_.directory());
  EXPECT_NE(fd, -1) << "free once released";
  // Closing the helper's only descriptor gives its lock up again.
  if (fd != -1) close(fd);
}

TEST_F(WriterHoldTest, TheHoldEndsWithTheEntryTheArchiveNames) {
  const struct {
    const char* change;
    bool removed;
    // Here the entry starts with the right token and has "x" after it, so a check of the leading
    // bytes alone would wrongly pass.
    bool longer;  // the holder's token and more
    std::string content;
  } cases[] = {
      {"removed", true, false, ""},
      {"replaced by another's token", false, false,
       "tarvo writer 00000000000000000000000000000000\n"},
      {"given a longer content", false, true, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    AppBackup::Detail::TakeWriterLock(hold_);
    ASSERT_TRUE(HoldsWriterLock(hold_));
    if (c.removed) {
      ASSERT_EQ(std::remove(LockPath().c_str()), 0);
    } else {
      const std::string content = c.longer ? hold_.token + c.content : c.content;
      // Removing the entry first makes the write create a new file; the holder's open descriptor
      // still refers to the old one, so its lock says nothing about the file now under that name.
      ASSERT_EQ(std::remove(LockPath().c_str()), 0);
      WriteFileBytes(LockPath(), content);
    }
    EXPECT_FALSE(HoldsWriterLock(hold_));
    const Common::Error lost = ExpectThrown(
        [&] { AppBackup::Detail::RequireWriterLock(hold_, TARVO_ERROR_SITE(kSiteConstant)); });
    EXPECT_EQ(lost.GetCode(), AppBackup::kWriterLockLostErrorCode);
    AppBackup::Detail::ReleaseWriterLock(hold_);
    // Clears what the case left, so that the next one starts without an entry; the result is
    // ignored because the "removed" case may leave nothing to delete.
    std::remove(LockPath().c_str());
  }
}

// Only a range another open holds tells of another writer: the host's own failure to lock names the
// entry, and no hold is left.
TEST_F(WriterHoldTest, AHostsFailureToLockIsNotAnotherWriter) {
  // ENOLCK means that the system could not provide a lock, unlike EAGAIN or EACCES, which report a
  // conflicting one.
  host_.FailLocks(ENOLCK);
  const Common::Error failed = ExpectThrown([&] { AppBackup::Detail::TakeWriterLock(hold_); });
  EXPECT_EQ(failed.GetCode(), kInvalidFileError);
  EXPECT_NE(failed.GetText().find(u"'tarvo-writer.lock'"), std::u16string::npos);
  EXPECT_FALSE(hold_.locked);
  EXPECT_EQ(hold_.lock, nullptr);
}

TEST_F(WriterHoldTest, AMarkIsTheSizeAndContentOrMissing) {
  EXPECT_EQ(ReadMark(host_, kWriterLockEntry), "missing");
  WriteFileBytes(LockPath(), "abc");
  // The number before the colon is the content's length in bytes, 3 for "abc".
  EXPECT_EQ(ReadMark(host_, kWriterLockEntry), "3:abc");
}

}  // namespace
