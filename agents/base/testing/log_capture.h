#pragma once
// Captures the process-wide log into a temporary file while alive, then puts back the previous
// output and level. For tests only: the log is process-wide, so captures must not overlap.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "agents/base/log.h"

namespace agent::base::testing {

class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::kDebug)
      : file_(std::tmpfile()), old_fd_(GetLogOutput()), old_level_(GetLogLevel()) {
    // Not handed to programs the test starts: their output is theirs, not the log's.
    ::fcntl(fileno(file_), F_SETFD, FD_CLOEXEC);
    SetLogOutput(fileno(file_));
    SetLogLevel(level);
  }
  ~LogCapture() {
    SetLogOutput(old_fd_);
    SetLogLevel(old_level_);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Drops what was captured so far; later lines are written from the start again.
  void Clear() {
    (void)::ftruncate(fileno(file_), 0);
    std::rewind(file_);
  }

  std::string Text() const {
    std::string text;
    std::rewind(file_);
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  std::FILE* file_;
  int old_fd_;
  LogLevel old_level_;
};

}  // namespace agent::base::testing
