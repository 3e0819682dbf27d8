#pragma once
// Whether the tests run at the machine's real root, for the few that need it: in a chroot (sbuild
// and pbuilder build in one) another process's /proc/<pid>/root and its mountinfo name paths from
// outside the chroot, and entering a mount namespace (setns, nsenter -m) leaves the chroot for
// that namespace's root. For tests only.
//
//   if (auto why = base::testing::NoRealRoot(); !why.empty()) GTEST_SKIP() << why;

#include <sys/stat.h>

#include <string>

namespace agent::base::testing {

// Empty at the real root, else why a test that needs it cannot run. The chroot is seen as init's
// root (/proc/1/root) being another directory than this process's; a machine that does not let
// init's root be looked at counts as a real root, so those tests run and speak for themselves.
inline std::string NoRealRoot() {
  struct stat own {};
  struct stat init {};
  if (::stat("/", &own) != 0 || ::stat("/proc/1/root/", &init) != 0) return {};
  if (own.st_dev == init.st_dev && own.st_ino == init.st_ino) return {};
  return "needs the machine's real root and runs in a chroot: other processes' /proc/<pid>/root "
         "and mount namespaces lead outside it";
}

}  // namespace agent::base::testing
