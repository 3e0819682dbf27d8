/*
 * Checks that writes past the limit succeed in full while only the first bytes are kept and the
 * total goes on counting.
 */
#include "agents/exec/limited_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::exec {
namespace {

TEST(LimitedBuffer, KeepsFirst64MiBAndCountsAll) {
  LimitedBuffer buffer;
  const std::string chunk(1024 * 1024, 'x');
  for (int i = 0; i < 70; ++i) {
    auto n = buffer.Write(chunk);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, chunk.size());  // a full buffer never stops the writer
  }
  EXPECT_EQ(buffer.Len(), kLimitedBufferMaxBytes);
  EXPECT_EQ(buffer.Received(), 70ULL * 1024 * 1024);
}

TEST(LimitedBuffer, WriteAcrossTheLimitKeepsWhatFits) {
  LimitedBuffer buffer;
  // Two bytes of room are left, so "bc" of "bcde" is kept and the content ends in "abc", while the
  // count runs two past the limit.
  ASSERT_TRUE(buffer.Write(std::string(kLimitedBufferMaxBytes - 2, 'a')).ok());
  ASSERT_TRUE(buffer.Write("bcde").ok());
  EXPECT_EQ(buffer.Len(), kLimitedBufferMaxBytes);
  EXPECT_EQ(buffer.String().substr(kLimitedBufferMaxBytes - 3), "abc");
  EXPECT_EQ(buffer.Received(), kLimitedBufferMaxBytes + 2);
}

}  // namespace
}  // namespace agent::exec
