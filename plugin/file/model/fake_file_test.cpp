/*
 * Checks the scripted file used by tests: capped transfers, injected failures and canned answers
 * to requests. Each test drives one object from start to end, so a step depends on the position,
 * counters and request log left by the steps before it.
 */
#include "plugin/file/model/testing/fake_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(FakeFile, FollowsItsScript) {
  file_testing::FakeFile file("abcdefgh");
  file.LimitReads(3);
  // Counts read calls from 1, not bytes: reads one and two deliver "abc" and "def", and the third
  // fails.
  file.FailRead(3, kFileReadError);
  char buffer[8];
  uint32_t done = 0;
  file.Read(buffer, sizeof buffer, &done);
  EXPECT_EQ(std::string(buffer, done), "abc");
  file.Read(buffer, sizeof buffer, &done);
  EXPECT_EQ(std::string(buffer, done), "def");
  file.Read(buffer, sizeof buffer, &done);
  EXPECT_EQ(done, 0u);
  ASSERT_TRUE(file.HasError());
  EXPECT_EQ(TakeFileObjectError(file).GetRecord()->code, kFileReadError);
  // The failed read did not move the position, so this one continues at offset 6. It still counted
  // as a call, hence four reads for 3 + 3 + 2 bytes.
  file.Read(buffer, sizeof buffer, &done);
  EXPECT_EQ(std::string(buffer, done), "gh");
  EXPECT_EQ(file.reads(), 4u);
  EXPECT_EQ(file.bytes_read(), 8u);

  file.LimitWrites(1);
  file.Seek(0);
  file.Write("XY", 2, &done);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(file.content(), "Xbcdefgh");

  file.FailGetSize(kFileSeekError);
  EXPECT_EQ(file.GetSize(), 0u);
  EXPECT_EQ(TakeFileObjectError(file).GetRecord()->code, kFileSeekError);
}

TEST(FakeFile, AnswersScriptedRequestsAndWriteFaults) {
  file_testing::FakeFile file;
  uint32_t agpi[2] = {MakeRequestCode("AGPI"), 0};
  file.IOCTL(agpi);
  EXPECT_EQ(TakeFileObjectError(file).GetCode(), kFileNotSupported);
  file.AnswerPaddingUnit(512);
  file.IOCTL(agpi);
  EXPECT_FALSE(file.HasError());
  EXPECT_EQ(agpi[1], 512u);
  // A scripted failure takes precedence over the answer of 512 set earlier.
  file.FailRequest(MakeRequestCode("AGPI"), kFileReadError);
  file.IOCTL(agpi);
  EXPECT_EQ(TakeFileObjectError(file).GetCode(), kFileReadError);

  uint32_t tag[2] = {MakeRequestCode("HDCH"), 2};
  file.IOCTL(tag);
  EXPECT_EQ(TakeFileObjectError(file).GetCode(), kFileNotSupported);
  file.AnswerPad(3);
  uint8_t pad[28] = {};
  const uint32_t pad_code = MakeRequestCode("WPAD");
  std::memcpy(pad, &pad_code, 4);
  pad[4] = 7;  // position
  file.IOCTL(pad);
  EXPECT_EQ(pad[12], 3);  // bytes it added
  EXPECT_EQ(file.content(), std::string(3, '\0'));
  // Refused and failed requests are logged too: three AGPI, then HDCH at index 3 and WPAD at index
  // 4.
  ASSERT_EQ(file.requests().size(), 5u);
  EXPECT_EQ(file.requests()[3].value, 2);
  EXPECT_EQ(file.requests()[4].value, 7);

  uint32_t done = 0;
  // The padding left three bytes, so a fault at byte 5 lets 5 - 3 = 2 of the four bytes through.
  file.FailAtByte(5, kFileWriteError);
  file.Write("abcd", 4, &done);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(TakeFileObjectError(file).GetCode(), kFileWriteError);
  // The very next write accepts nothing yet reports no error, a case callers must detect from the
  // count.
  file.WriteNothingFrom(file.writes() + 1);
  file.Write("x", 1, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(file.HasError());
}

}  // namespace
