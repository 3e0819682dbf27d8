#pragma once
// Whether the tests run at the machine's real root, for the few that need it: in a chroot (sbuild
// and pbuilder build in one) another process's /proc/<pid>/root and its mountinfo name paths from
// outside the chroot, and entering a mount namespace (setns, nsenter -m) leaves the chroot for
// that namespace's root. For tests only.
//
//   if (auto why = base::testing::NoRealRoot(); !why.empty()) GTEST_SKIP() << why;

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace agent::base::testing {

namespace internal {

inline bool SameRoot(const struct statx& a, const struct statx& b) {
  return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor &&
         a.stx_ino == b.stx_ino &&
         (!(a.stx_mask & b.stx_mask & STATX_MNT_ID) || a.stx_mnt_id == b.stx_mnt_id);
}

// Whether entering this process's own mount namespace, as nsenter -m does, lands at another root:
// the test itself, in a child. A bind-mounted copy of / shows init's root's inode, so only the
// mount tells it apart. False when it cannot be asked (no right to enter a namespace).
inline bool EnteringTheNamespaceLeavesTheRoot() {
  struct statx own {};
  if (::statx(AT_FDCWD, "/", 0, STATX_INO | STATX_MNT_ID, &own) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // System calls only: the parent may have threads.
    const int ns = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0) ::_exit(2);
    struct statx entered {};
    if (::statx(AT_FDCWD, "/", 0, STATX_INO | STATX_MNT_ID, &entered) != 0) ::_exit(2);
    ::_exit(SameRoot(own, entered) ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

}  // namespace internal

// Empty at the real root, else why a test that needs it cannot run. The chroot is seen as init's
// root (/proc/1/root) being another directory than this process's, or as the root that entering
// the own mount namespace leads to being another mount; a machine that lets neither be asked
// counts as a real root, so those tests run and speak for themselves.
inline std::string NoRealRoot() {
  const std::string why =
      "needs the machine's real root and runs in a chroot: other processes' /proc/<pid>/root "
      "and mount namespaces lead outside it";
  struct stat own {};
  struct stat init {};
  if (::stat("/", &own) == 0 && ::stat("/proc/1/root/", &init) == 0 &&
      (own.st_dev != init.st_dev || own.st_ino != init.st_ino)) {
    return why;
  }
  return internal::EnteringTheNamespaceLeavesTheRoot() ? why : std::string();
}

}  // namespace agent::base::testing
