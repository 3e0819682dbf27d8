/*
 * Keeps one map from path to errno for each kind of fault; Set fills the maps and Get consults
 * them under one mutex. Lstat, ReadLink, Rename and ReadDir look up their fault first, so a call
 * chosen to fail never reaches the inner file system. Sync faults take another route: the file is
 * really opened, then wrapped in an object that forwards everything but Sync. ReadDir also counts
 * the listings in progress and records their peak in atomics.
 */
#pragma once
// Test helper: a FileSystem that forwards to another one and fails chosen calls on chosen paths
// with a chosen errno, and can slow directory listings down while counting how many run at once.
// Thread-safe for use by the listings of the file-tree snapshot.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "agents/base/file_system.h"

namespace agent::base::testing {

class FaultFs final : public base::FileSystem {
 public:
  // Only a reference is kept, so `inner` must outlive this object.
  explicit FaultFs(base::FileSystem& inner) : inner_(inner) {}

  // Paths are matched as exact strings: a fault on "/a" does not hit "/a/". Setting a path again
  // replaces its errno, and 0 takes the fault away, as Get uses 0 for none.
  void FailReadDir(const std::string& path, int err) { Set(read_dir_, path, err); }
  void FailLstat(const std::string& path, int err) { Set(lstat_, path, err); }
  void FailReadLink(const std::string& path, int err) { Set(read_link_, path, err); }
  // Renames from `path` fail.
  void FailRename(const std::string& path, int err) { Set(rename_, path, err); }
  // Files opened at `path` fail their Sync.
  void FailSync(const std::string& path, int err) { Set(sync_, path, err); }
  // Every listing takes at least `d`.
  void SlowReadDir(std::chrono::milliseconds d) { slow_read_dir_ = d; }
  // The largest number of listings seen running at the same time.
  int MaxConcurrentReadDirs() const { return max_read_dirs_; }

  std::string Name() const override { return inner_.Name(); }
  base::Result<std::unique_ptr<base::File>> OpenFile(const std::string& path, int flags,
                                                     mode_t mode) override {
    auto file = inner_.OpenFile(path, flags, mode);
    if (!file) return file;
    // The errno is fixed when the file is opened; a later FailSync for the same path does not
    // change files already open.
    if (int e = Get(sync_, path))
      return std::unique_ptr<base::File>(new SyncFailingFile<base::File>(std::move(*file), e));
    return file;
  }
  base::Result<std::unique_ptr<base::ReplacementFile>> CreateReplacement(const std::string& path,
                                                                         mode_t mode) override {
    auto file = inner_.CreateReplacement(path, mode);
    if (!file) return file;
    // The lookup uses the path passed in by the caller, not the name the replacement file reports.
    if (int e = Get(sync_, path)) {
      return std::unique_ptr<base::ReplacementFile>(
          new SyncFailingReplacement(std::move(*file), e));
    }
    return file;
  }
  base::Result<std::unique_ptr<base::File>> OpenOwnFile(const std::string& path) override {
    return inner_.OpenOwnFile(path);
  }
  base::Result<base::FileInfo> Stat(const std::string& path) override { return inner_.Stat(path); }
  base::Result<base::FileInfo> Lstat(const std::string& path) override {
    if (int e = Get(lstat_, path)) return base::SystemError("lstat", path, e);
    return inner_.Lstat(path);
  }
  base::Error Mkdir(const std::string& path, mode_t mode) override {
    return inner_.Mkdir(path, mode);
  }
  base::Error MkdirAll(const std::string& path, mode_t mode) override {
    return inner_.MkdirAll(path, mode);
  }
  base::Error Remove(const std::string& path) override { return inner_.Remove(path); }
  base::Error RemoveAll(const std::string& path) override { return inner_.RemoveAll(path); }
  base::Error Rename(const std::string& from, const std::string& to) override {
    // Only the source path is looked up; a fault set on the target has no effect here.
    if (int e = Get(rename_, from)) return base::SystemError("rename", from, e);
    return inner_.Rename(from, to);
  }
  base::Error Chmod(const std::string& path, mode_t mode) override {
    return inner_.Chmod(path, mode);
  }
  base::Error Chown(const std::string& path, uid_t uid, gid_t gid) override {
    return inner_.Chown(path, uid, gid);
  }
  base::Result<std::vector<base::FileInfo>> ReadDir(const std::string& path) override {
    // The increment returns the count including this call, so each listing knows how many were
    // running as it began.
    const int now = ++read_dirs_;
    int seen = max_read_dirs_.load();
    // Raises the peak without a lock. A failed exchange reloads `seen`: with now 3 and seen 1,
    // another thread storing 2 causes a retry that stores 3, while one storing 4 ends the loop.
    while (now > seen && !max_read_dirs_.compare_exchange_weak(seen, now)) {
    }
    // Sleeps while still counted, so that listings started together overlap and show up in the
    // peak.
    if (slow_read_dir_.count() > 0) std::this_thread::sleep_for(slow_read_dir_);
    --read_dirs_;
    // Checked after the delay, so failing listings are slowed and counted too.
    if (int e = Get(read_dir_, path)) return base::SystemError("open", path, e);
    return inner_.ReadDir(path);
  }
  base::Result<std::string> ReadLink(const std::string& path) override {
    if (int e = Get(read_link_, path)) return base::SystemError("readlink", path, e);
    return inner_.ReadLink(path);
  }
  base::Result<std::string> RealPath(const std::string& path) override {
    return inner_.RealPath(path);
  }

 private:
  // A template over the interface, so that plain and replacement files share one set of forwarding
  // methods. The wrapper owns the real file.
  template <typename Interface>
  class SyncFailingFile : public Interface {
   public:
    SyncFailingFile(std::unique_ptr<Interface> inner, int err)
        : inner_(std::move(inner)), err_(err) {}
    const std::string& Name() const override { return inner_->Name(); }
    base::Result<std::size_t> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
    base::Error Write(std::span<const std::byte> data) override { return inner_->Write(data); }
    base::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
      return inner_->Seek(offset, whence);
    }
    // The real file is not synced; every call reports the chosen errno under the file's own name.
    base::Error Sync() override { return base::SystemError("fsync", inner_->Name(), err_); }
    base::Result<base::FileInfo> Stat() override { return inner_->Stat(); }
    base::Error Close() override { return inner_->Close(); }
    int Fd() const override { return inner_->Fd(); }

   protected:
    std::unique_ptr<Interface> inner_;

   private:
    int err_;
  };
  class SyncFailingReplacement final : public SyncFailingFile<base::ReplacementFile> {
   public:
    using SyncFailingFile::SyncFailingFile;
    // Runs entirely on the wrapped file, so the failing Sync is met only by callers that call Sync
    // on this object themselves.
    base::Error Commit() override { return inner_->Commit(); }
  };

  void Set(std::map<std::string, int>& m, const std::string& path, int err) {
    std::lock_guard lock(mu_);
    m[path] = err;
  }
  // Returns 0 when no fault is set, which lets callers test and keep the errno in one `if`.
  int Get(const std::map<std::string, int>& m, const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = m.find(path);
    return it == m.end() ? 0 : it->second;
  }

  base::FileSystem& inner_;
  // Guards the maps only. The delay is a plain field, so set it before other threads start
  // listing.
  mutable std::mutex mu_;
  std::map<std::string, int> read_dir_, lstat_, read_link_, sync_, rename_;
  std::chrono::milliseconds slow_read_dir_{0};
  std::atomic<int> read_dirs_{0};
  std::atomic<int> max_read_dirs_{0};
};

}  // namespace agent::base::testing
