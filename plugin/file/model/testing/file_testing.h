// Helpers of the file layer's tests: a temporary directory tree, whole-file reads and writes, and
// running a check in a forked child (record locks and resource limits are per process).
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace file_testing {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tarvo_file_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    nftw(
        path_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFileBytes(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `check` in a forked child; its result (0 for success) is the child's exit status.
inline int RunInChild(const std::function<int()>& check) {
  const pid_t child = fork();
  if (child == 0) _exit(check());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An ASCII text as UTF-16.
inline std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

using error_testing::ChainCodes;
using error_testing::Thrown;

// A narrow parameter of the error's first record (null when it has none).
inline const char* AnsiParameter(const Common::Error& error, const char* name) {
  const ErrorRecord* record = error.GetRecord();
  return record->operations->GetAnsiParameter(record, name);
}

}  // namespace file_testing
