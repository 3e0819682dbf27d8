#pragma once
// Cmd: one outside process, prepared by a Backend (backend.h) and run once, in the manner of Go's
// os/exec. Standard streams left unset get the null device; a Writer or Reader with a descriptor
// is handed to the child directly, any other is fed by a copying thread that Wait joins. The child
// gets only descriptors 0-2: every other descriptor of the agent is closed at exec, whatever its
// flags. Signals blocked or ignored by the agent are reset to their defaults in the child.
// A Cmd without a context of its own takes the bound of the command scope (command_scope.h).
// A Cmd is used by one thread at a time; a started Cmd should be waited for (its destructor waits
// when copying threads still run, and otherwise leaves the process running unreaped).
//
//   auto cmd = exec::Command("findmnt", {"-o", "target", path});
//   std::string out;
//   if (auto err = cmd->CombinedOutput(out)) return err;

#include <sys/types.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/exec/stream.h"

namespace agent::exec {

// Payload of the error of a process that ended badly: As<ExitError>(err) finds it.
struct ExitError {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;      // 0 when it exited
};

// User and groups the child switches to before exec.
struct Credential {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups; empty clears them
};

struct SysProcAttr {
  bool setsid = false;  // start the child in a new session
  std::string chroot;   // the child's root directory; empty keeps the agent's
  // The child sees every file system read-only, in a mount namespace of its own (root only);
  // the agent's mounts stay as they are.
  bool read_only_mounts = false;
  std::optional<Credential> credential;
  // Sent to the child when the thread that started it ends, the agent's own end (a SIGKILL
  // included) with it; 0 for none. A child whose agent is already gone does not start.
  int parent_death_signal = 0;
};

// How a waited-for process ended.
class ProcessState {
 public:
  ProcessState(pid_t pid, int wait_status) : pid_(pid), status_(wait_status) {}
  pid_t Pid() const { return pid_; }
  // The exit status, or -1 when a signal ended the process.
  int ExitCode() const;
  // The signal that ended the process, or 0.
  int Signal() const;
  bool Success() const { return ExitCode() == 0; }
  // "exit status 3", "signal: killed", "signal: aborted (core dumped)".
  std::string String() const;

 private:
  pid_t pid_;
  int status_;
};

// The agent's end of a pipe to a child's standard stream. Close is idempotent; Wait closes it.
class PipeReader final : public Reader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  ~PipeReader() override { (void)Close(); }
  base::Result<std::size_t> Read(std::span<char> buf) override;
  int Fd() const override { return fd_; }
  base::Error Close();

 private:
  int fd_;
};

class PipeWriter final : public Writer {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  ~PipeWriter() override { (void)Close(); }
  // A reader that went away gives EPIPE as an error, never a SIGPIPE.
  base::Result<std::size_t> Write(std::string_view data) override;
  int Fd() const override { return fd_; }
  base::Error Close();

 private:
  int fd_;
};

class Cmd {
 public:
  // Prepares `name` with `args` (argv[1...]); a name without "/" is looked up in PATH now and a
  // failed lookup is reported by the first run operation. With a context, the process is killed
  // (SIGKILL) when the context ends before the process does.
  Cmd(std::string name, std::vector<std::string> args, base::ContextPtr ctx = nullptr);
  ~Cmd();
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  std::string path;                             // the program to execute
  std::vector<std::string> args;                // argv, the name as given first
  std::optional<std::vector<std::string>> env;  // unset: the agent's environment
  std::string dir;                              // working directory; empty keeps the agent's
  Reader* stdin_from = nullptr;                 // not owned; null: the null device
  Writer* stdout_to = nullptr;                  // not owned; null: the null device
  Writer* stderr_to = nullptr;                  // the same object as stdout_to: one pipe
  SysProcAttr sys_proc_attr;
  // Sent when the context ends before the process does; a server that must shut down cleanly
  // (flush its tables) gets SIGTERM instead.
  int cancel_signal = SIGKILL;
  // Run's draining of the outputs: after reads that found less than a full buffer it waits this
  // long for more (the process's end cuts the wait short), so that a program writing small pieces
  // is read in large ones; their pipes are made deeper (1 MiB) to hold what comes meanwhile, and a
  // writer that fills one waits for the end of the wait. Zero reads each piece as it comes.
  base::Clock::duration gather_output{};

  base::Error Run();
  base::Error Start();
  base::Error Wait();
  // Run with standard output captured; `output` holds what was written even on failure.
  base::Error Output(std::string& output);
  // Run with standard output and error captured together, in the order written.
  base::Error CombinedOutput(std::string& output);

  // The agent's ends of pipes to the child's streams; call before Start.
  base::Result<std::shared_ptr<PipeWriter>> StdinPipe();
  base::Result<std::shared_ptr<PipeReader>> StdoutPipe();
  base::Result<std::shared_ptr<PipeReader>> StderrPipe();

  // The environment the process will get.
  std::vector<std::string> Environ() const;
  // The program path (or the name as given when the lookup failed) and the arguments, separated
  // by single blanks.
  std::string String() const;

  // The running process's id, or -1 before Start.
  pid_t Pid() const { return pid_; }
  // Sends `signal` to the started, not yet waited-for process.
  base::Error Signal(int signal);
  // Set once Wait has seen the process end.
  const std::optional<ProcessState>& State() const { return state_; }

 private:
  struct KillSwitch;
  // One copy between a pipe and a sink or source: `fd` is the agent's end of the pipe, fed from
  // `from` (standard input) or drained into `to` (standard output or error).
  struct CopyJob {
    int fd;
    Reader* from;
    Writer* to;
  };

  base::Error SetUpStreams(int child_fds[3]);
  base::Error OpenNullDevice(int& null_fd);
  base::Error SetUpInput(int& child_fd, int& null_fd);
  base::Error SetUpOutput(int stream, int child_fds[3], int& null_fd);
  base::Error MoveAboveStandardStreams(int child_fds[3]);
  void StartCopiers();
  void DrainOutputsHere();
  void CloseAfterStart();
  void CloseAfterWait();

  base::ContextPtr ctx_;
  // Set when the context came from the command scope (command_scope.h).
  base::CancelFunc release_bound_;
  std::optional<base::Clock::duration> time_limit_;
  base::Error lookup_err_;
  pid_t pid_ = -1;
  bool started_ = false;
  bool waited_ = false;
  // Set by Run: its caller waits for the end anyway, so the output is drained on its thread.
  bool drain_here_ = false;
  std::optional<ProcessState> state_;
  std::shared_ptr<KillSwitch> kill_switch_;
  std::uint64_t ctx_callback_ = 0;
  int stdin_pipe_fd_ = -1;  // the child's ends of the *Pipe() pipes
  int stdout_pipe_fd_ = -1;
  int stderr_pipe_fd_ = -1;
  std::vector<int> close_after_start_;
  std::vector<CopyJob> copy_jobs_;
  std::vector<std::shared_ptr<PipeReader>> read_pipes_;   // closed after Wait
  std::vector<std::shared_ptr<PipeWriter>> write_pipes_;  // closed after Wait
  std::vector<std::thread> copiers_;
  std::vector<base::Error> copier_errors_;
};

}  // namespace agent::exec
