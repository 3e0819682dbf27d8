#include "agents/base/write_all.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace agent::base {
namespace {

// More than a pipe buffer holds, so the writes stop short while the reader drains.
TEST(WriteAll, WritesEverythingThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  const Error err = WriteAll(fds[1], data, "pipe");
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got, data);
}

TEST(WriteAll, FailureNamesTheTarget) {
  const Error err = WriteAll(-1, "x", "/dev/stdout");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write /dev/stdout: bad file descriptor");
}

}  // namespace
}  // namespace agent::base
