#pragma once
// A fresh directory under /tmp for one test, removed with everything in it when the object goes
// (mounts left below it are detached, never gone through).
// For tests only; a directory that cannot be made throws, which fails the test that made it.
//
//   base::testing::TempDir tmp;
//   ASSERT_TRUE(tmp.Write("conf/my.cnf", "[client]\n"));
//   Use(tmp.Join("conf/my.cnf"));  // or tmp / "conf/my.cnf"

#include <stdlib.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agents/base/file_system.h"
#include "agents/base/testing/remove_tree.h"

namespace agent::base::testing {

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/agent-test.XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
      throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = templ;
  }
  ~TempDir() { RemoveTestTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  std::string operator/(std::string_view rel) const { return Join(rel); }
  // Writes `text` at `rel`, creating missing parents; false on failure.
  bool Write(std::string_view rel, std::string_view text, mode_t mode = 0644) const {
    OsFileSystem fs;
    const std::string path = Join(rel);
    const std::string dir = path.substr(0, path.rfind('/'));
    if (fs.MkdirAll(dir, 0755)) return false;
    return !WriteFile(fs, path, text, mode);
  }

 private:
  std::string path_;
};

}  // namespace agent::base::testing
