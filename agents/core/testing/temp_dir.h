#pragma once
// A fresh directory under /tmp for one test, removed with everything in it when the object goes.

#include <stdlib.h>

#include <string>
#include <string_view>

#include "agents/base/file_system.h"

namespace agent::core::testing {

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/agent-test.XXXXXX";
    if (::mkdtemp(templ) != nullptr) path_ = templ;
  }
  ~TempDir() {
    base::OsFileSystem fs;
    if (!path_.empty()) (void)fs.RemoveAll(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  // Writes `text` at `rel`, creating missing parents; false on failure.
  bool Write(std::string_view rel, std::string_view text, mode_t mode = 0644) const {
    base::OsFileSystem fs;
    const std::string path = Join(rel);
    const std::string dir = path.substr(0, path.rfind('/'));
    if (fs.MkdirAll(dir, 0755)) return false;
    return !base::WriteFile(fs, path, text, mode);
  }

 private:
  std::string path_;
};

}  // namespace agent::core::testing
