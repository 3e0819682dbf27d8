/*
 * Takes over the global log descriptor and level in the constructor and puts the saved ones back
 * in the destructor, so nested captures must end latest first.
 */
#pragma once
// Captures the process-wide log (at debug level) into a temporary file while alive.

#include <cstdio>
#include <string>

#include "agents/base/log.h"

namespace agent::core::testing {

class LogCapture {
 public:
  LogCapture()
      : file_(std::tmpfile()), old_fd_(base::GetLogOutput()), old_level_(base::GetLogLevel()) {
    base::SetLogOutput(fileno(file_));
    base::SetLogLevel(base::LogLevel::kDebug);
  }
  ~LogCapture() {
    // The old descriptor goes back before the file closes, so the logger is not left holding a
    // closed one.
    base::SetLogOutput(old_fd_);
    base::SetLogLevel(old_level_);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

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
  base::LogLevel old_level_;
};

}  // namespace agent::core::testing
