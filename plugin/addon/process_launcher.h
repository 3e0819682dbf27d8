// Starting a shell command from inside the host's process: chosen child descriptors go to pipes,
// the other standard descriptors to /dev/null, every other descriptor is closed, and chosen
// variables leave the inherited environment.
//
// The child shares the host's memory until it executes the shell (as posix_spawn's does): a host
// of several GiB is not copied page table by page table for every command. The calling thread waits
// meanwhile; the child only reads what the launcher prepared and writes on its own stack.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum ForkStatus : int32_t {
  FORK_STATUS_BEFORE = 0,
  FORK_STATUS_PARENT = 1,
  FORK_STATUS_CHILD = 2,
};

struct Redirection {
  int32_t Fd = -1;             // the child's descriptor
  int32_t* NewFd = nullptr;    // receives the parent's end
  bool ChildWrites = true;     // an output of the child; else an input
  int32_t Pipe[2] = {-1, -1};  // read end, write end
  ForkStatus Status = FORK_STATUS_BEFORE;

  int32_t ParentEnd() const { return ChildWrites ? Pipe[0] : Pipe[1]; }
  int32_t ChildEnd() const { return ChildWrites ? Pipe[1] : Pipe[0]; }
  // Closes what this side still holds: both ends before the start, else the other side's end.
  void CloseEnds();
};

// One start; made, started and dropped by the function that starts the process.
class ProcessLauncher {
 public:
  ProcessLauncher() = default;
  ProcessLauncher(const ProcessLauncher&) = delete;
  ProcessLauncher& operator=(const ProcessLauncher&) = delete;
  ~ProcessLauncher();

  void SetCommandLine(std::string command_line) { command_line_ = std::move(command_line); }
  // "name=value" sets a variable in the child, a bare "name" removes the inherited one; a later
  // request for a name replaces the earlier one.
  void SetEnvironment(const std::string& request);
  // A second redirection of one child descriptor is dropped.
  void AddRedirection(int32_t fd, int32_t* new_fd, bool child_writes);
  void SetMustWait(bool must_wait) { must_wait_ = must_wait; }

  // The child's process id, or -1.
  pid_t Start();

 private:
  std::vector<std::string> ChildEnvironment() const;
  void CloseAllEnds();

  std::string command_line_;
  std::vector<std::string> environment_requests_;
  std::map<int32_t, Redirection> redirections_;
  pid_t process_id_ = -1;
  bool must_wait_ = true;
};

// The exit status (0 to 255) of `process_id`, or -1 when the wait failed or the child did not end
// by exiting.
int32_t Wait(pid_t process_id);

// Runs "/bin/bash -c <command>"; a non-null `stdin_fd` or `stdout_fd` names the child's descriptor
// and receives the parent's end of its pipe. `extra_environment` is a null-terminated list of
// requests (may be null). Returns the child's process id or -1; the caller waits.
pid_t CreateProcessWithPipes(const std::string& command, bool remove_loader_variables,
                             int32_t* stdin_fd, int32_t* stdout_fd,
                             const char* const* extra_environment);

// Runs the command with its standard output captured in `output`; returns the exit status or -1.
int32_t CreateProcessWaitCollectOut(std::string& output, const std::string& command,
                                    bool remove_loader_variables,
                                    const char* const* extra_environment);
