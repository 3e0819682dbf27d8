/*
 * Confines file operations to one directory by rewriting paths before another file system sees
 * them. Resolve joins a path to the base, cleans the result and checks that it is still inside;
 * the operations here return its error or pass the joined path to the source. RealPath stops after
 * that step. Files opened through this class are wrapped so that they report the caller's path,
 * while their I/O goes straight to the inner file.
 */
#include "agents/base/base_path_file_system.h"

#include "agents/base/path.h"

namespace agent::base {
namespace {

// A file that reports the name it was opened with, not the joined path.
template <typename Interface>
class NamedFile : public Interface {
 public:
  // Takes ownership of the opened file, which lives as long as the wrapper; results and errors of
  // the forwarded calls come back unchanged.
  NamedFile(std::unique_ptr<Interface> inner, std::string name)
      : inner_(std::move(inner)), name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  Result<std::size_t> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  Error Write(std::span<const std::byte> data) override { return inner_->Write(data); }
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    return inner_->Seek(offset, whence);
  }
  Error Sync() override { return inner_->Sync(); }
  Result<FileInfo> Stat() override { return inner_->Stat(); }
  Error Close() override { return inner_->Close(); }
  int Fd() const override { return inner_->Fd(); }

 protected:
  // Protected so that NamedReplacementFile can reach the commit calls, which a plain File wrapper
  // does not forward.
  std::unique_ptr<Interface> inner_;

 private:
  std::string name_;
};

// Adds the two commit calls to the forwarding wrapper, so a replacement is still finished by the
// inner file that knows the real paths.
class NamedReplacementFile final : public NamedFile<ReplacementFile> {
 public:
  using NamedFile::NamedFile;
  Error Commit() override { return inner_->Commit(); }
  Error CommitUnsynced() override { return inner_->CommitUnsynced(); }
};

}  // namespace

// The base is cleaned once here because Resolve compares it as text with cleaned paths; a trailing
// slash left on it would break the prefix test.
BasePathFileSystem::BasePathFileSystem(std::unique_ptr<FileSystem> source, std::string base)
    : source_(std::move(source)), base_(CleanPath(base)) {}

// Maps a caller's path to the source's path, with `op` used only in the error text. For base
// "/srv/a", "/etc/x" becomes "/srv/a//etc/x" and is cleaned to "/srv/a/etc/x", while "../b"
// becomes "/srv/b" and is refused. Cleaning has to come before the check, since "/srv/a/../b" does
// begin with the base.
Result<std::string> BasePathFileSystem::Resolve(std::string_view op,
                                                const std::string& path) const {
  const std::string joined = CleanPath(base_ + "/" + path);
  // A whole-component prefix: base "/srv/a" must not admit "/srv/ab".
  const bool inside = joined == base_ || base_ == "/" ||
                      (joined.size() > base_.size() &&
                       joined.compare(0, base_.size(), base_) == 0 && joined[base_.size()] == '/');
  if (!inside) {
    // Wrapping kNotExist keeps it matchable with Is, and the message shows the caller's path
    // rather than the joined one.
    return WrapWithText(kNotExist, std::string(op) + " " + path + ": " + kNotExist.Message());
  }
  return joined;
}

Result<std::unique_ptr<File>> BasePathFileSystem::OpenFile(const std::string& path, int flags,
                                                           mode_t mode) {
  auto real = Resolve("open", path);
  if (!real) return real.error();
  auto file = source_->OpenFile(*real, flags, mode);
  if (!file) return file.error();
  return std::unique_ptr<File>(std::make_unique<NamedFile<File>>(std::move(*file), path));
}

Result<std::unique_ptr<ReplacementFile>> BasePathFileSystem::CreateReplacement(
    const std::string& path, mode_t mode) {
  // Creating a replacement is reported as "open", the same word OpenFile uses.
  auto real = Resolve("open", path);
  if (!real) return real.error();
  auto file = source_->CreateReplacement(*real, mode);
  if (!file) return file.error();
  return std::unique_ptr<ReplacementFile>(
      std::make_unique<NamedReplacementFile>(std::move(*file), path));
}

Result<std::unique_ptr<File>> BasePathFileSystem::OpenOwnFile(const std::string& path) {
  auto real = Resolve("open", path);
  if (!real) return real.error();
  auto file = source_->OpenOwnFile(*real);
  if (!file) return file.error();
  return std::unique_ptr<File>(std::make_unique<NamedFile<File>>(std::move(*file), path));
}

Result<FileInfo> BasePathFileSystem::Stat(const std::string& path) {
  auto real = Resolve("stat", path);
  if (!real) return real.error();
  return source_->Stat(*real);
}

Result<FileInfo> BasePathFileSystem::Lstat(const std::string& path) {
  auto real = Resolve("lstat", path);
  if (!real) return real.error();
  return source_->Lstat(*real);
}

Error BasePathFileSystem::Mkdir(const std::string& path, mode_t mode) {
  auto real = Resolve("mkdir", path);
  if (!real) return real.error();
  return source_->Mkdir(*real, mode);
}

Error BasePathFileSystem::MkdirAll(const std::string& path, mode_t mode) {
  auto real = Resolve("mkdir", path);
  if (!real) return real.error();
  return source_->MkdirAll(*real, mode);
}

Error BasePathFileSystem::Remove(const std::string& path) {
  auto real = Resolve("remove", path);
  if (!real) return real.error();
  return source_->Remove(*real);
}

Error BasePathFileSystem::RemoveAll(const std::string& path) {
  auto real = Resolve("remove", path);
  if (!real) return real.error();
  return source_->RemoveAll(*real);
}

// Both ends are resolved before the source is called, so a bad destination leaves the origin file
// where it was.
Error BasePathFileSystem::Rename(const std::string& from, const std::string& to) {
  auto real_from = Resolve("rename", from);
  if (!real_from) return real_from.error();
  auto real_to = Resolve("rename", to);
  if (!real_to) return real_to.error();
  return source_->Rename(*real_from, *real_to);
}

Error BasePathFileSystem::Chmod(const std::string& path, mode_t mode) {
  auto real = Resolve("chmod", path);
  if (!real) return real.error();
  return source_->Chmod(*real, mode);
}

Error BasePathFileSystem::Chown(const std::string& path, uid_t uid, gid_t gid) {
  auto real = Resolve("chown", path);
  if (!real) return real.error();
  return source_->Chown(*real, uid, gid);
}

Result<std::vector<FileInfo>> BasePathFileSystem::ReadDir(const std::string& path) {
  auto real = Resolve("open", path);
  if (!real) return real.error();
  return source_->ReadDir(*real);
}

// Only the link's own path is mapped; the target text is returned as the source gives it, without
// removing the base.
Result<std::string> BasePathFileSystem::ReadLink(const std::string& path) {
  auto real = Resolve("readlink", path);
  if (!real) return real.error();
  return source_->ReadLink(*real);
}

// Works on text alone and never asks the source, so the path need not exist and links in it are
// not resolved.
Result<std::string> BasePathFileSystem::RealPath(const std::string& path) {
  return Resolve("realpath", path);
}

}  // namespace agent::base
