/*
 * Runs a private MariaDB server as a child process for tests, with its socket, pid file, log and
 * temporary files in a fresh directory under /tmp. Start lays out the paths and hands over to
 * Launch, which fills an empty data directory from a cached template, starts mariadbd and polls
 * its socket until it greets or the deadline passes. Stop, Kill, Pause and Resume then act on that
 * process through signals, and do so only while it has a pid and no recorded end state. The
 * destructor stops the server before it deletes the directory.
 */
#include "agents/core/db/testing/mariadb_test_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agents/base/file_system.h"
#include "agents/exec/backend.h"
#include "agents/exec/run.h"

namespace agent::core::testing {
namespace {

using base::Error;

constexpr auto kStopTimeout = std::chrono::seconds(30);
constexpr auto kTermRepeat = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// Bounds the wait for a greeting after a successful connect. With the kPollInterval sleep, one
// round against a server that accepts but stays silent takes about 550 ms, so Launch can overrun
// its deadline by roughly that much.
constexpr int kGreetingWaitMs = 500;
// Small redo log and buffer pool: a test server holds a few tables.
const std::vector<std::string> kSmallServerArgs = {"--innodb-log-file-size=8M",
                                                   "--innodb-buffer-pool-size=16M"};

// A listening socket accepts connections into its backlog long before the server serves them;
// only the server's greeting packet shows that start-up is over.
bool ServerGreets(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most size - 1 bytes are copied, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool greeted = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd pfd{fd, POLLIN, 0};
    char header[4];
    // poll also reports a connection the peer has closed; recv then returns 0, which must not
    // count as a greeting. One received byte is enough, as the content is not examined.
    greeted = ::poll(&pfd, 1, kGreetingWaitMs) == 1 && ::recv(fd, header, sizeof header, 0) > 0;
  }
  ::close(fd);
  return greeted;
}

// Port 0 in the zeroed address lets the kernel choose a free loopback port, and getsockname reads
// the choice back into the same struct.
base::Result<int> FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::SystemError("socket", "", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int saved = errno;
    ::close(fd);
    return base::SystemError("bind", "127.0.0.1:0", saved);
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// The process is gone or a zombie.
bool ProcessEnded(pid_t pid) {
  base::OsFileSystem fs;
  auto stat = base::ReadFile(fs, fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  // The line reads like "41 (mariadbd) S 1 ...". The name may itself hold parentheses, so the
  // search is for the last one; the state letter sits two characters after it. A child that ended
  // but was not waited for still has this file, with state Z.
  const std::size_t paren = stat->rfind(')');
  return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] == 'Z';
}

// An unreadable log gives an empty string, so the caller can still report its own error.
std::string LogTail(const std::string& path) {
  base::OsFileSystem fs;
  auto text = base::ReadFile(fs, path);
  if (!text) return "";
  constexpr std::size_t kTailBytes = 2000;
  return text->size() > kTailBytes ? text->substr(text->size() - kTailBytes) : *text;
}

// Runs mariadb-install-db into `data_dir`, its temporary files kept in `tmp_dir`.
Error InstallDataDir(const std::string& data_dir, const std::string& tmp_dir, bool as_root) {
  std::vector<std::string> args = {"--no-defaults", "--datadir=" + data_dir, "--skip-test-db",
                                   "--auth-root-authentication-method=socket",
                                   // Bootstraps running in parallel would otherwise clear each
                                   // other's temporary tables in /tmp.
                                   "--tmpdir=" + tmp_dir};
  // mariadbd refuses to run as root unless told to by name.
  if (as_root) args.push_back("--user=root");
  args.insert(args.end(), kSmallServerArgs.begin(), kSmallServerArgs.end());
  auto installed = exec::RunCommand("mariadb-install-db", args);
  if (!installed) return Wrap(installed.error(), "mariadb-install-db failed");
  return {};
}

// A fresh data directory at `data_dir`. mariadb-install-db takes seconds, so its result is kept
// as a template beside the test program (in its build directory, not in a shared /tmp) and
// copied; a lock keeps test programs running in parallel from building it twice.
Error MakeDataDir(const std::string& data_dir, bool as_root) {
  base::OsFileSystem fs;
  auto self = fs.ReadLink("/proc/self/exe");
  if (!self) return self.error();
  const std::string template_dir = self->substr(0, self->rfind('/')) + "/.mariadb-test-template";
  const std::string template_data = template_dir + "/data";
  const std::string ready = template_dir + "/ready";
  if (Error err = fs.MkdirAll(template_dir, 0700)) return err;
  // A flock belongs to the open file description, which a child would share if it inherited the
  // descriptor. Close-on-exec keeps the commands run below from holding the lock after this
  // process closes it.
  const int lock_fd = ::open((template_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return base::SystemError("open", template_dir + "/lock", errno);
  while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // From here on failures are carried in err instead of returned, so that every path reaches the
  // close that releases the lock.
  Error err;
  // The marker is written only after a successful install. A run that was interrupted leaves data
  // without it, and the next one removes that data and installs again.
  if (!fs.Stat(ready).ok()) {
    (void)fs.RemoveAll(template_data);
    err = InstallDataDir(template_data, template_dir, as_root);
    if (!err) err = base::WriteFile(fs, ready, "", 0600);
  }
  if (!err) {
    err = fs.MkdirAll(data_dir, 0700);
    if (!err) {
      // The trailing "/." copies the contents of the template into the existing directory instead
      // of creating a "data" directory inside it.
      auto copied = exec::RunCommand("cp", {"-a", template_data + "/.", data_dir});
      if (!copied) err = copied.error();
    }
  }
  ::close(lock_fd);
  return err;
}

}  // namespace

base::Result<std::unique_ptr<MariadbTestServer>> MariadbTestServer::Start(
    MariadbTestServerOptions options) {
  std::unique_ptr<MariadbTestServer> server(new MariadbTestServer());
  char templ[] = "/tmp/mariadb-test.XXXXXX";
  // mkdtemp replaces the X's in place, hence the writable array. The socket path built from it has
  // 36 characters, well within the 108 bytes Linux allows in sun_path.
  if (::mkdtemp(templ) == nullptr) return base::SystemError("mkdtemp", templ, errno);
  server->base_dir_ = templ;
  // A directory given by the caller is not removed with base_dir_ unless it lies inside it, so its
  // data can serve a later server.
  server->data_dir_ = options.data_dir.empty() ? server->base_dir_ + "/data" : options.data_dir;
  server->socket_path_ = server->base_dir_ + "/mysqld.sock";
  server->pid_file_ = server->base_dir_ + "/mysqld.pid";
  server->error_log_ = server->base_dir_ + "/mysqld.log";
  if (Error err = server->Launch(options)) return err;
  return server;
}

Error MariadbTestServer::Launch(const MariadbTestServerOptions& options) {
  const bool as_root = ::geteuid() == 0;
  base::OsFileSystem fs;
  auto entries = fs.ReadDir(data_dir_);
  // A directory that already has entries is used as it is, which lets a server start on data left
  // by an earlier one.
  if (!entries || entries->empty()) {
    if (Error err = MakeDataDir(data_dir_, as_root)) return err;
  }

  std::vector<std::string> args = {
      "--no-defaults",           "--datadir=" + data_dir_,    "--socket=" + socket_path_,
      "--pid-file=" + pid_file_, "--log-error=" + error_log_, "--tmpdir=" + base_dir_};
  if (as_root) args.push_back("--user=root");
  args.insert(args.end(), kSmallServerArgs.begin(), kSmallServerArgs.end());
  if (options.tcp) {
    auto port = FreeTcpPort();
    if (!port) return port.error();
    tcp_port_ = *port;
    args.push_back("--bind-address=127.0.0.1");
    args.push_back(fmt::format("--port={}", tcp_port_));
  } else {
    args.push_back("--skip-networking");
  }
  // The server runs the init file before it serves connections, so its effects are in place once
  // the greeting arrives.
  if (!options.init_sql.empty()) {
    const std::string init_file = base_dir_ + "/init.sql";
    if (Error err = base::WriteFile(fs, init_file, options.init_sql, 0600)) return err;
    args.push_back("--init-file=" + init_file);
  }
  // Added last because the server lets a later occurrence of an option override an earlier one.
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  server_ = exec::Command("mariadbd", args);
  if (Error err = server_->Start()) return Wrap(err, "start mariadbd failed");
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  while (!ServerGreets(socket_path_)) {
    // Checked on each round so that a server that fails at start-up is reported at once, with its
    // log, instead of after the full timeout.
    if (ProcessEnded(server_->Pid())) {
      Error exit = server_->Wait();
      return base::NewError(fmt::format("mariadbd ended before accepting connections ({}): {}",
                                        exit.Message(), LogTail(error_log_)));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      (void)Stop();
      return base::NewError(fmt::format("mariadbd did not accept connections within {}s: {}",
                                        options.start_timeout.count(), LogTail(error_log_)));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return {};
}

// Does nothing and succeeds when no server was started or its end is already recorded, so the
// destructor can call it after an explicit Stop or a failed Launch.
Error MariadbTestServer::Stop() {
  if (!server_ || server_->State().has_value() || server_->Pid() < 0) return {};
  (void)server_->Signal(SIGTERM);
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // A SIGTERM that lands while the server is still setting up its signal thread can be lost,
  // so it is repeated until the server goes or the bound passes.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    // Returns false after each second without an end, which sends another SIGTERM; the first such
    // wake-up at or past 30 s sends SIGKILL instead, so the Wait below is not left hanging on a
    // server that ignores SIGTERM.
    while (!cv.wait_for(lock, kTermRepeat, [&] { return ended; })) {
      if (std::chrono::steady_clock::now() >= deadline) {
        (void)server_->Signal(SIGKILL);
        return;
      }
      (void)server_->Signal(SIGTERM);
    }
  });
  Error err = server_->Wait();
  {
    // Setting the flag under the mutex keeps the watchdog from testing it just before the change
    // and then missing the notification.
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  // The watchdog uses mu, cv and ended by reference, so it must finish before they go out of
  // scope.
  watchdog.join();
  return err;
}

// Ends the server without any shutdown work, leaving the data directory as a crash would. Wait's
// error is passed on only if no end state was recorded.
Error MariadbTestServer::Kill() {
  if (!server_ || server_->State().has_value() || server_->Pid() < 0) return {};
  (void)server_->Signal(SIGKILL);
  Error err = server_->Wait();
  // Killed is the expected outcome here.
  return server_->State().has_value() ? Error() : err;
}

base::Error MariadbTestServer::Pause() {
  if (!server_ || server_->State().has_value() || server_->Pid() < 0) {
    return base::NewError("the server is not running");
  }
  if (Error err = server_->Signal(SIGSTOP)) return err;
  // SIGSTOP takes effect asynchronously, so success is reported only once Paused sees it: 500
  // tries 10 ms apart, about 5 s. On giving up, SIGCONT lets the server run again.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (Paused()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)server_->Signal(SIGCONT);
  return base::NewError("the server did not stop within 5 s");
}

base::Error MariadbTestServer::Resume() {
  if (!server_ || server_->State().has_value() || server_->Pid() < 0) return {};
  return server_->Signal(SIGCONT);
}

// True only if at least one thread was read and each one read is stopped; a single thread still
// running makes it false.
bool MariadbTestServer::Paused() const {
  if (!server_ || server_->Pid() < 0) return false;
  const std::string tasks = "/proc/" + std::to_string(server_->Pid()) + "/task";
  std::error_code ec;
  bool any = false;
  // With an error code the iterator does not throw: if the process is gone the loop has no rounds
  // and the result is false.
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) continue;  // gone since
    const char state = line[name_end + 2];
    // T is a thread stopped by a signal, t one stopped by a tracer.
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any;
}

MariadbTestServer::~MariadbTestServer() {
  (void)Stop();
  // Empty when mkdtemp failed and there is nothing to remove.
  if (!base_dir_.empty()) {
    base::OsFileSystem fs;
    (void)fs.RemoveAll(base_dir_);
  }
}

}  // namespace agent::core::testing
