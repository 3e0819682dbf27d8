/*
 * Scripts a `FakeFile` with a read limit, one failing read, a write limit and a failing size
 * query, and checks what each call then yields.
 */
#include "plugin/file/testing/fake_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FakeFile, FollowsItsScript) {
  file_testing::FakeFile file("abcdefgh");
  file.LimitReads(3);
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
  // The failed third call moved nothing, so this one goes on at "gh". It still counts as a read: 4
  // calls, 3 + 3 + 0 + 2 = 8 bytes.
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

}  // namespace
