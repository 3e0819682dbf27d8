#include "agents/base/open_file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace agent::base {
namespace {

// Runs in a child so the test program's own limit stays as it was.
TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < 64) ::_exit(2);
    lim.rlim_cur = 32;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    if (RaiseOpenFileSoftLimit()) ::_exit(4);
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    ::_exit(after.rlim_cur == lim.rlim_max ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace agent::base
