#pragma once
// A FileSystem rooted at a base directory: every path it is given, absolute or relative, names
// the path below the base ("/etc/x" is <base>/etc/x). A path that climbs out of the base with
// ".." is refused with "<op> <path>: file does not exist" (matching kNotExist) before anything is
// touched. The check is on the text of the path; links inside the base are followed as the
// operating system follows them. Thread-safe, like the file system it wraps.

#include <memory>
#include <string>

#include "agents/base/file_system.h"

namespace agent::base {

class BasePathFileSystem final : public FileSystem {
 public:
  // `base` is cleaned; `source` does the work on the joined paths.
  BasePathFileSystem(std::unique_ptr<FileSystem> source, std::string base);
  explicit BasePathFileSystem(std::string base)
      : BasePathFileSystem(std::make_unique<OsFileSystem>(), std::move(base)) {}

  std::string Name() const override { return "BasePathFs"; }
  // Files keep the name they were opened with (without the base).
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode) override;
  Result<std::unique_ptr<ReplacementFile>> CreateReplacement(const std::string& path,
                                                             mode_t mode) override;
  Result<std::unique_ptr<File>> OpenOwnFile(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Error Mkdir(const std::string& path, mode_t mode) override;
  Error MkdirAll(const std::string& path, mode_t mode) override;
  Error Remove(const std::string& path) override;
  Error RemoveAll(const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error Chmod(const std::string& path, mode_t mode) override;
  Error Chown(const std::string& path, uid_t uid, gid_t gid) override;
  Result<std::vector<FileInfo>> ReadDir(const std::string& path) override;
  Result<std::string> ReadLink(const std::string& path) override;
  // The base joined with the cleaned path; the refusal above for a path outside the base.
  Result<std::string> RealPath(const std::string& path) override;

  const std::string& Base() const { return base_; }

 private:
  Result<std::string> Resolve(std::string_view op, const std::string& path) const;

  std::unique_ptr<FileSystem> source_;
  std::string base_;
};

}  // namespace agent::base
