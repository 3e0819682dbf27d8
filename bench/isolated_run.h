#pragma once
// Runs a benchmark that starts servers and mounts as root so that nothing outlives it: the
// measuring runs as the first process of its own pid and mount namespaces, with its own /proc
// (the mount-namespace walk sees the benchmark's namespaces only, whatever else runs on the
// machine) and a directory of its own bound over /tmp. On SIGINT, SIGTERM or SIGHUP the
// supervising process kills it: the kernel then ends every server and helper inside, their
// mounts go with the namespace, and the supervisor removes the directory. A supervisor killed
// with SIGKILL takes the measuring process with it but leaves the directory (/tmp/<name>.*).

#include <errno.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace bench {

inline int RunIsolated(const std::string& name, const std::function<int()>& measure) {
  ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  ::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::geteuid() != 0) {
    fmt::print(stderr, "run as root\n");
    return 1;
  }
  std::string tmpl = "/tmp/" + name + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr || ::chmod(tmpl.c_str(), 01777) != 0) {
    fmt::print(stderr, "{}: {}\n", tmpl, std::strerror(errno));
    return 1;
  }
  const std::string work_dir = tmpl;
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stops, sig);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  // Like fork, but the child is pid 1 of a new pid namespace: when it ends, the kernel kills
  // everything left inside.
  const pid_t worker = static_cast<pid_t>(
      ::syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, nullptr, nullptr, nullptr, 0));
  if (worker < 0) {
    fmt::print(stderr, "clone: {}\n", std::strerror(errno));
    ::rmdir(work_dir.c_str());
    return 1;
  }
  if (worker == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    ::setsid();  // a terminal's SIGINT goes to the supervisor only
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
        ::mount(work_dir.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
      fmt::print(stderr, "setting up the namespaces: {}\n", std::strerror(errno));
      ::_exit(1);
    }
    const int code = measure();
    std::fflush(stdout);
    ::_exit(code);
  }
  int status = 0;
  int code = 1;
  for (;;) {
    siginfo_t info{};
    if (::sigwaitinfo(&stops, &info) < 0) continue;
    if (info.si_signo == SIGCHLD) {
      if (::waitpid(worker, &status, WNOHANG) != worker) continue;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      break;
    }
    fmt::print(stderr, "{}: stopping the measuring process and removing {}\n",
               ::strsignal(info.si_signo), work_dir);
    ::kill(worker, SIGKILL);
    // Returns once every process of the namespace has been reaped.
    ::waitpid(worker, &status, 0);
    code = 128 + info.si_signo;
    break;
  }
  std::error_code ec;
  std::filesystem::remove_all(work_dir, ec);
  if (ec) fmt::print(stderr, "removing {}: {}\n", work_dir, ec.message());
  return code;
}

}  // namespace bench
