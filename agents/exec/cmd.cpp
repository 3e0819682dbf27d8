#include "agents/exec/cmd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "agents/base/duration.h"
#include "agents/base/scope_exit.h"
#include "agents/exec/command_scope.h"
#include "agents/exec/internal/look_path.h"
#include "agents/exec/internal/spawn.h"

extern char** environ;

namespace agent::exec {
namespace {

using base::Error;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends are both close-on-exec.
Error MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::SystemError("pipe2", "", errno);
  return {};
}

// Writes without raising SIGPIPE: the signal is blocked for this thread and a pending one taken
// back, so a reader that went away shows as EPIPE.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !sigismember(&old_set, SIGPIPE)) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

// The depth of an output pipe that is read in gathered pieces.
constexpr int kGatherPipeBytes = 1 << 20;

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Shared with the context's done callback, which may run on another thread: it kills the
// process only while it has not been reaped, so a recycled pid is never signalled.
struct Cmd::KillSwitch {
  std::mutex mu;
  pid_t pid = -1;
  int signal = SIGKILL;
  bool finished = false;
  bool killed = false;
  void Kill() {
    std::lock_guard lock(mu);
    if (!finished && pid > 0) killed = ::kill(pid, signal) == 0;
  }
};

int ProcessState::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

int ProcessState::Signal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

std::string ProcessState::String() const {
  std::string text;
  if (WIFEXITED(status_)) {
    text = fmt::format("exit status {}", WEXITSTATUS(status_));
  } else if (WIFSIGNALED(status_)) {
    std::string name = strsignal(WTERMSIG(status_));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    text = "signal: " + name;
    if (WCOREDUMP(status_)) text += " (core dumped)";
  } else {
    text = fmt::format("wait status {}", status_);
  }
  return text;
}

base::Result<std::size_t> PipeReader::Read(std::span<char> buf) {
  if (fd_ < 0) return base::NewError("read from closed pipe");
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::SystemError("read", "|0", errno);
  }
}

Error PipeReader::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::SystemError("close", "|0", errno);
  return {};
}

base::Result<std::size_t> PipeWriter::Write(std::string_view data) {
  if (fd_ < 0) return base::NewError("write to closed pipe");
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = WriteNoSigpipe(fd_, data.data() + done, data.size() - done);
    if (n < 0) return base::SystemError("write", "|1", errno);
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Error PipeWriter::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::SystemError("close", "|1", errno);
  return {};
}

Cmd::Cmd(std::string name, std::vector<std::string> arguments, base::ContextPtr ctx)
    : path(name), ctx_(std::move(ctx)) {
  args.reserve(arguments.size() + 1);
  args.push_back(name);
  for (std::string& a : arguments) args.push_back(std::move(a));
  if (name.find('/') == std::string::npos) {
    auto found = internal::LookPathOs(name);
    if (found) {
      path = *found;
    } else {
      lookup_err_ = found.error();
    }
  }
}

Cmd::~Cmd() {
  if (started_ && !waited_ && !copiers_.empty()) {
    // The copying threads write into the caller's sinks; they must end before the Cmd does.
    (void)Wait();
  }
  // The kill goes before the bound's release: a process left running on purpose (the freeze
  // child) outlives its Cmd, and releasing the bound ends its context.
  if (ctx_ && ctx_callback_ != 0) ctx_->RemoveCallback(ctx_callback_);
  if (release_bound_) release_bound_();
  for (int& fd : close_after_start_) CloseFd(fd);
  for (CopyJob& job : copy_jobs_) CloseFd(job.fd);
}

std::string Cmd::String() const {
  std::string text = path;
  for (std::size_t i = 1; i < args.size(); ++i) {
    text += ' ';
    text += args[i];
  }
  return text;
}

std::vector<std::string> Cmd::Environ() const {
  if (env) return *env;
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

base::Result<std::shared_ptr<PipeWriter>> Cmd::StdinPipe() {
  if (stdin_from != nullptr) return base::NewError("exec: Stdin already set");
  if (started_) return base::NewError("exec: StdinPipe after process started");
  int fds[2];
  if (Error err = MakePipe(fds)) return err;
  auto writer = std::make_shared<PipeWriter>(fds[1]);
  write_pipes_.push_back(writer);
  close_after_start_.push_back(fds[0]);
  stdin_from = nullptr;
  stdin_pipe_fd_ = fds[0];
  return writer;
}

base::Result<std::shared_ptr<PipeReader>> Cmd::StdoutPipe() {
  if (stdout_to != nullptr) return base::NewError("exec: Stdout already set");
  if (started_) return base::NewError("exec: StdoutPipe after process started");
  int fds[2];
  if (Error err = MakePipe(fds)) return err;
  auto reader = std::make_shared<PipeReader>(fds[0]);
  read_pipes_.push_back(reader);
  close_after_start_.push_back(fds[1]);
  stdout_pipe_fd_ = fds[1];
  return reader;
}

base::Result<std::shared_ptr<PipeReader>> Cmd::StderrPipe() {
  if (stderr_to != nullptr) return base::NewError("exec: Stderr already set");
  if (started_) return base::NewError("exec: StderrPipe after process started");
  int fds[2];
  if (Error err = MakePipe(fds)) return err;
  auto reader = std::make_shared<PipeReader>(fds[0]);
  read_pipes_.push_back(reader);
  close_after_start_.push_back(fds[1]);
  stderr_pipe_fd_ = fds[1];
  return reader;
}

// The null device, opened once per start for every stream that goes nowhere.
Error Cmd::OpenNullDevice(int& null_fd) {
  if (null_fd >= 0) return {};
  null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return base::SystemError("open", "/dev/null", errno);
  close_after_start_.push_back(null_fd);
  return {};
}

// Standard input: the StdinPipe end, the null device, the source's own descriptor, or a pipe that
// a copier feeds from the source.
Error Cmd::SetUpInput(int& child_fd, int& null_fd) {
  if (stdin_pipe_fd_ >= 0) {
    child_fd = stdin_pipe_fd_;
    return {};
  }
  if (stdin_from == nullptr) {
    if (Error err = OpenNullDevice(null_fd)) return err;
    child_fd = null_fd;
    return {};
  }
  if (stdin_from->Fd() >= 0) {
    child_fd = stdin_from->Fd();
    return {};
  }
  int fds[2];
  if (Error err = MakePipe(fds)) return err;
  close_after_start_.push_back(fds[0]);
  child_fd = fds[0];
  copy_jobs_.push_back({fds[1], stdin_from, nullptr});
  return {};
}

// Standard output (1) or error (2) likewise, a copier draining the pipe into the sink; error
// shares output's descriptor when both go to the same sink.
Error Cmd::SetUpOutput(int stream, int child_fds[3], int& null_fd) {
  const int pipe_fd = stream == 1 ? stdout_pipe_fd_ : stderr_pipe_fd_;
  Writer* sink = stream == 1 ? stdout_to : stderr_to;
  int& child_fd = child_fds[stream];
  if (pipe_fd >= 0) {
    child_fd = pipe_fd;
    return {};
  }
  if (sink == nullptr) {
    if (Error err = OpenNullDevice(null_fd)) return err;
    child_fd = null_fd;
    return {};
  }
  if (stream == 2 && sink == stdout_to) {
    child_fd = child_fds[1];
    return {};
  }
  if (sink->Fd() >= 0) {
    child_fd = sink->Fd();
    return {};
  }
  int fds[2];
  if (Error err = MakePipe(fds)) return err;
  // Only deeper: a pipe of the default depth serves as well, with shorter waits.
  if (gather_output > base::Clock::duration::zero()) {
    (void)::fcntl(fds[0], F_SETPIPE_SZ, kGatherPipeBytes);
  }
  close_after_start_.push_back(fds[1]);
  child_fd = fds[1];
  copy_jobs_.push_back({fds[0], nullptr, sink});
  return {};
}

// Every descriptor handed to the child is made 3 or above, so the child's dup2 onto 0-2 never
// overwrites a source.
Error Cmd::MoveAboveStandardStreams(int child_fds[3]) {
  for (int i = 0; i < 3; ++i) {
    if (child_fds[i] >= 3) continue;
    const int moved = ::fcntl(child_fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return base::SystemError("fcntl", "", errno);
    close_after_start_.push_back(moved);
    child_fds[i] = moved;
  }
  return {};
}

// Works out the descriptor the child gets for each standard stream, creating pipes and copying
// threads' ends where a sink or source has no descriptor of its own.
Error Cmd::SetUpStreams(int child_fds[3]) {
  int null_fd = -1;
  if (Error err = SetUpInput(child_fds[0], null_fd)) return err;
  for (int stream : {1, 2}) {
    if (Error err = SetUpOutput(stream, child_fds, null_fd)) return err;
  }
  return MoveAboveStandardStreams(child_fds);
}

Error Cmd::Start() {
  if (started_) return base::NewError("exec: already started");
  // The child's ends of its streams are closed on every path out, and the parent's ends of the
  // copy pipes too unless the copiers take them over.
  base::ScopeExit close_child_ends([this] { CloseAfterStart(); });
  base::ScopeExit close_copy_pipes([this] {
    for (CopyJob& job : copy_jobs_) CloseFd(job.fd);
    copy_jobs_.clear();
  });
  if (lookup_err_) return lookup_err_;
  if (!ctx_) {
    if (auto bound = CurrentCommandBound()) {
      const bool limited = bound->per_call > base::Clock::duration::zero();
      auto [ctx, release] =
          limited ? base::WithTimeout(bound->ctx, bound->per_call) : base::WithCancel(bound->ctx);
      ctx_ = std::move(ctx);
      release_bound_ = std::move(release);
      if (limited) time_limit_ = bound->per_call;
    }
  }
  if (ctx_ && ctx_->Done()) return ctx_->Err();
  int child_fds[3] = {-1, -1, -1};
  if (Error err = SetUpStreams(child_fds)) return err;

  // Everything the child needs is prepared here: the child itself may not allocate.
  std::vector<std::string> env_strings = Environ();
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(env_strings);
  internal::SpawnRequest request;
  request.path = path.c_str();
  request.argv = argv.data();
  request.envp = envp.data();
  for (int i = 0; i < 3; ++i) request.stdio[i] = child_fds[i];
  request.setsid = sys_proc_attr.setsid;
  request.read_only_mounts = sys_proc_attr.read_only_mounts;
  request.chroot = sys_proc_attr.chroot.empty() ? nullptr : sys_proc_attr.chroot.c_str();
  request.dir = dir.empty() ? nullptr : dir.c_str();
  request.credential = sys_proc_attr.credential ? &*sys_proc_attr.credential : nullptr;
  request.parent_death_signal = sys_proc_attr.parent_death_signal;
  request.parent = ::getpid();

  auto spawned = internal::Spawn(request);
  close_child_ends.Run();
  if (!spawned) return spawned.error();
  const pid_t pid = *spawned;

  started_ = true;
  pid_ = pid;
  kill_switch_ = std::make_shared<KillSwitch>();
  kill_switch_->pid = pid;
  kill_switch_->signal = cancel_signal;
  if (ctx_) {
    ctx_callback_ = ctx_->OnDone([ks = kill_switch_] { ks->Kill(); });
  }

  copier_errors_.assign(copy_jobs_.size(), Error());
  close_copy_pipes.Release();  // the copiers or the drain own them now
  const bool outputs_only = std::all_of(copy_jobs_.begin(), copy_jobs_.end(),
                                        [](const CopyJob& job) { return job.to != nullptr; });
  // An input has to be fed while the output drains: that takes a thread per stream.
  if (!drain_here_ || !outputs_only) StartCopiers();
  return {};
}

void Cmd::StartCopiers() {
  for (std::size_t i = 0; i < copy_jobs_.size(); ++i) {
    CopyJob job = copy_jobs_[i];
    copiers_.emplace_back([this, job, i] {
      if (job.from != nullptr) {
        PipeWriter to(job.fd);
        Error err = Copy(*job.from, to);
        // A child that stops reading its input is no failure of the run.
        if (const auto* e = base::As<base::Errno>(err); e != nullptr && e->code == EPIPE) {
          err = Error();
        }
        copier_errors_[i] = err;
      } else {
        PipeReader from(job.fd);
        copier_errors_[i] = Copy(from, *job.to);
        if (copier_errors_[i]) {
          // Keep draining so the child never blocks on a full pipe.
          std::array<char, 8192> sink;
          for (auto n = from.Read(sink); n && *n > 0; n = from.Read(sink)) {
          }
        }
      }
    });
  }
  copy_jobs_.clear();
}

// Reads every output pipe to its end on this thread, in the order the child writes. Thread
// starts cost more than the tool's own start on a machine with slow page-table work, and most
// tools are run for their output.
void Cmd::DrainOutputsHere() {
  std::vector<pollfd> open;
  for (const CopyJob& job : copy_jobs_) open.push_back({job.fd, POLLIN, 0});
  const bool gather = gather_output > base::Clock::duration::zero();
  std::vector<char> buf(gather ? kGatherPipeBytes : 32 * 1024);
  const int gather_ms = static_cast<int>(std::max<std::int64_t>(
      1, std::chrono::ceil<std::chrono::milliseconds>(gather_output).count()));
  std::vector<pollfd> gather_wait;  // refilled for each wait, its room kept
  for (std::size_t left = open.size(); left > 0;) {
    if (::poll(open.data(), open.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // Without poll nothing can be drained fairly; closing our ends ends the child's writes.
      const Error err = base::SystemError("poll", "", errno);
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (open[i].fd < 0) continue;
        if (!copier_errors_[i]) copier_errors_[i] = err;
        ::close(open[i].fd);
      }
      break;
    }
    bool short_reads = gather;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (open[i].fd < 0 || open[i].revents == 0) continue;
      const ssize_t n = ::read(open[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        if (static_cast<std::size_t>(n) == buf.size()) short_reads = false;
        // A failed sink keeps being drained, so the child never blocks on a full pipe.
        if (copier_errors_[i]) continue;
        auto written = copy_jobs_[i].to->Write(std::string_view(buf.data(), n));
        if (!written) copier_errors_[i] = written.error();
        continue;
      }
      if (n < 0 && !copier_errors_[i]) copier_errors_[i] = base::SystemError("read", "|0", errno);
      ::close(open[i].fd);
      open[i].fd = -1;
      --left;
      short_reads = false;
    }
    if (short_reads && left > 0) {
      // Asking for no event, the wait ends only at a writer's end (POLLHUP) or the time-out.
      gather_wait.assign(open.begin(), open.end());
      for (pollfd& p : gather_wait) p.events = 0;
      (void)::poll(gather_wait.data(), gather_wait.size(), gather_ms);
    }
  }
  copy_jobs_.clear();
}

Error Cmd::Wait() {
  if (!started_) return base::NewError("exec: not started");
  if (waited_) return base::NewError("exec: Wait was already called");
  waited_ = true;

  // Wait without reaping first, so the context's kill cannot hit a recycled pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(kill_switch_->mu);
    kill_switch_->finished = true;
  }
  if (ctx_ && ctx_callback_ != 0) {
    ctx_->RemoveCallback(ctx_callback_);
    ctx_callback_ = 0;
  }
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  const int wait_errno = errno;

  for (std::thread& t : copiers_) t.join();
  copiers_.clear();
  CloseAfterWait();

  if (release_bound_) release_bound_();
  if (reaped < 0) return base::SystemError("wait", "", wait_errno);
  state_.emplace(pid_, status);
  if (!state_->Success()) {
    std::string text = state_->String();
    if (release_bound_ && kill_switch_->killed) {
      // Killed by the command scope: say why, so the error names a hang, not a crash.
      const bool timed_out = time_limit_ && base::Is(ctx_->Err(), base::kDeadlineExceeded);
      text = fmt::format("{} ({})",
                         timed_out ? "time-out after " + base::FormatDuration(*time_limit_)
                                   : std::string("interrupted"),
                         text);
    }
    return base::WithPayload(std::move(text), ExitError{state_->ExitCode(), state_->Signal()});
  }
  for (const Error& err : copier_errors_) {
    if (err) return err;
  }
  return {};
}

Error Cmd::Run() {
  drain_here_ = true;
  if (Error err = Start()) return err;
  DrainOutputsHere();
  return Wait();
}

Error Cmd::Output(std::string& output) {
  if (stdout_to != nullptr) return base::NewError("exec: Stdout already set");
  StringWriter sink;
  stdout_to = &sink;
  Error err = Run();
  stdout_to = nullptr;
  output = sink.str();
  return err;
}

Error Cmd::CombinedOutput(std::string& output) {
  if (stdout_to != nullptr) return base::NewError("exec: Stdout already set");
  if (stderr_to != nullptr) return base::NewError("exec: Stderr already set");
  StringWriter sink;
  stdout_to = &sink;
  stderr_to = &sink;
  Error err = Run();
  stdout_to = nullptr;
  stderr_to = nullptr;
  output = sink.str();
  return err;
}

Error Cmd::Signal(int signal) {
  if (!started_) return base::NewError("exec: not started");
  std::lock_guard lock(kill_switch_->mu);
  if (kill_switch_->finished) return base::NewError("os: process already finished");
  if (::kill(pid_, signal) != 0) return base::SystemError("kill", "", errno);
  return {};
}

void Cmd::CloseAfterStart() {
  for (int& fd : close_after_start_) CloseFd(fd);
  close_after_start_.clear();
  stdin_pipe_fd_ = stdout_pipe_fd_ = stderr_pipe_fd_ = -1;
}

void Cmd::CloseAfterWait() {
  for (auto& p : read_pipes_) (void)p->Close();
  for (auto& p : write_pipes_) (void)p->Close();
  read_pipes_.clear();
  write_pipes_.clear();
}

}  // namespace agent::exec
