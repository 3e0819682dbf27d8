#include "agents/fscopy/sync.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/fscopy/internal/path.h"
#include "agents/fscopy/internal/roots.h"
#include "agents/fscopy/internal/sync_run.h"

namespace agent::fscopy {

using base::Error;
using base::JoinPath;
using base::Result;
using internal::CheckJob;
using internal::CopyJob;
using internal::PlacingDir;
using internal::PoolSizes;
using internal::SyncRun;
using internal::SyncTarget;

namespace {

constexpr std::chrono::seconds kStatisticsPeriod{60};
constexpr std::chrono::seconds kDescriptorWait{5};
constexpr std::size_t kCopyBufferBytes = 128 * 1024;
constexpr std::size_t kKernelCopyChunkBytes = 64 * 1024 * 1024;
constexpr std::int64_t kStatBlockBytes = 512;  // the unit of st_blocks
constexpr off_t kWritebackBytes = 16 * 1024 * 1024;
// File transfers wait on the disk as much as on a processor (and, in a run that flushes each
// file, on that flush); more of them in flight keep the device busy.
constexpr int kFileWorkersPerProcessor = 4;
// The destination root kept open to flush its file system at the end, beside the budget's units.
constexpr std::int64_t kKeptRootDescriptors = 1;
// Copies whose write-back runs while later ones are made, before the oldest is waited for: enough
// to keep the device busy, few against the descriptor budget.
constexpr std::size_t kPendingCopies = 64;

std::atomic<int (*)(int)> file_system_flush{nullptr};

int FlushFileSystem(int fd) {
  if (auto* flush = file_system_flush.load()) return flush(fd);
  return ::syncfs(fd);
}

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Entries that Add makes by copying content into a new file.
bool AddedAsFile(const DirEntry& entry) {
  switch (entry.Kind()) {
    case EntryKind::kCharDevice:
    case EntryKind::kSymlink:
    case EntryKind::kDirectory:
      return false;
    default:
      return true;
  }
}

Error ErrorListOf(std::vector<Error> errors) {
  std::string text = std::to_string(errors.size()) + " error(s) occurred during FS sync:\n\t";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += "\n\t";
    text += "* " + errors[i].Message();
  }
  text += "\n\n";
  std::vector<Error> causes = errors;
  return base::WithPayload(std::move(text), SyncErrors{std::move(errors)}, std::move(causes));
}

// Starts writing `dst`'s pages below `out` to disk once kWritebackBytes have gathered since
// `from`, without waiting: the flush at the end then finds most of a large file written.
void StartWriteback(int dst, off_t& from, off_t out) {
  if (out - from < kWritebackBytes) return;
  (void)::sync_file_range(dst, from, out - from, SYNC_FILE_RANGE_WRITE);  // only a head start
  from = out;
}

// Copies `len` bytes at `offset` of `src` to the same place in `dst`, in the kernel when it
// can; ends early when the source ends early. `copied` grows by the bytes written. With
// `flushed`, the copy will be flushed, and writing it to disk starts while it is made.
Error CopyRange(int src, int dst, off_t offset, off_t len, bool flushed, std::uint64_t& copied) {
  off_t in = offset;
  off_t out = offset;
  off_t unwritten = offset;
  const off_t end = offset + len;
  bool kernel_copy = true;
  while (in < end) {
    if (flushed) StartWriteback(dst, unwritten, out);
    const std::size_t want = static_cast<std::size_t>(
        std::min<off_t>(end - in, static_cast<off_t>(kKernelCopyChunkBytes)));
    ssize_t n;
    if (kernel_copy) {
      n = ::copy_file_range(src, &in, dst, &out, want, 0);
      if (n < 0 && errno != EINTR && in == offset) {
        // The kernel cannot copy between these two files: read and write instead.
        kernel_copy = false;
        continue;
      }
    } else {
      thread_local std::vector<char> buf(kCopyBufferBytes);
      n = ::pread(src, buf.data(), std::min(want, buf.size()), in);
      for (ssize_t off = 0; n > 0 && off < n;) {
        const ssize_t w = ::pwrite(dst, buf.data() + off, static_cast<std::size_t>(n - off), out);
        if (w < 0) {
          if (errno == EINTR) continue;
          return ErrnoError(errno);
        }
        off += w;
        out += w;
      }
      if (n > 0) in += n;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (n == 0) return {};
    copied += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Copies a file whose content only reading shows (pseudo files report no size and no data
// segments) from its start to its end.
Error CopyStream(int src, int dst, std::uint64_t& copied) {
  thread_local std::vector<char> buf(kCopyBufferBytes);
  while (true) {
    const ssize_t r = ::read(src, buf.data(), buf.size());
    if (r == 0) return {};
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    for (ssize_t off = 0; off < r;) {
      const ssize_t w = ::write(dst, buf.data() + off, static_cast<std::size_t>(r - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno);
      }
      off += w;
      copied += static_cast<std::uint64_t>(w);
    }
  }
}

// Copies the data segments of `src` to the same places in `dst`. A file that shows no segments
// is read from its start to its end instead, and `streamed` is set: its length is then final.
Error CopySegments(int src, int dst, bool flushed, std::uint64_t& copied, bool& streamed) {
  off_t pos = 0;
  for (;;) {
    const off_t data = ::lseek(src, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return {};  // nothing but a hole from `pos` on
      if (pos == 0 && errno == EINVAL) {
        streamed = true;
        return CopyStream(src, dst, copied);
      }
      return ErrnoError(errno);
    }
    const off_t hole = ::lseek(src, data, SEEK_HOLE);
    if (hole < 0) return ErrnoError(errno);
    if (Error err = CopyRange(src, dst, data, hole - data, flushed, copied)) return err;
    pos = hole;
  }
}

// Copies the content of `src` (`st` as it was when opened) into the empty file `dst`. Only the
// data segments are written and the length is set last, so the holes of a sparse file stay
// holes and a restore never needs more space than the original. `copied` counts the bytes
// written, also when the copy fails part-way. `flushed`: the copy will be flushed to disk.
Error CopyContent(int src, int dst, const struct stat& st, bool flushed, std::uint64_t& copied) {
  copied = 0;
  if (st.st_size == 0) return CopyStream(src, dst, copied);
  // As many blocks as bytes: no hole to keep (blocks reserved past the end may hide one, which is
  // then written as zeros), so no segments to look for and no length to set, unless the source
  // shrank meanwhile.
  if (static_cast<std::int64_t>(st.st_blocks) * kStatBlockBytes >= st.st_size) {
    if (Error err = CopyRange(src, dst, 0, st.st_size, flushed, copied)) return err;
    if (copied == static_cast<std::uint64_t>(st.st_size)) return {};
  } else {
    bool streamed = false;
    if (Error err = CopySegments(src, dst, flushed, copied, streamed)) return err;
    if (streamed) return {};
  }
  struct stat now {};
  if (::fstat(src, &now) != 0) return ErrnoError(errno);
  if (::ftruncate(dst, now.st_size) != 0) return ErrnoError(errno);
  return {};
}

Result<std::string> ResolveRoot(base::FileSystem& fs, const std::string& path, bool base_path) {
  if (!base_path) return path;
  return fs.RealPath(path);
}

// `fs` tells how the roots are read: as given, or each resolved to its real path first.
Result<SyncTarget> TargetOf(base::FileSystem& fs, const Parameters& params) {
  const std::string kind = fs.Name();
  if (kind != "OsFs" && kind != "BasePathFs") {
    return base::NewError("unsupported file system kind: " + kind);
  }
  const bool base_path = kind == "BasePathFs";
  auto src = ResolveRoot(fs, params.Source, base_path);
  if (!src) return base::Wrap(src.error(), "failed to resolve source path");
  auto dst = ResolveRoot(fs, params.Destination, base_path);
  if (!dst) return base::Wrap(dst.error(), "failed to resolve destination path");
  return SyncTarget{std::move(*src),
                    std::move(*dst),
                    params.Merge,
                    std::set<std::string>(params.Exclude.begin(), params.Exclude.end()),
                    params.Mapping,
                    params.CopyDevices,
                    std::set<std::string>(params.Unsynced.begin(), params.Unsynced.end())};
}

// Directory checks use a processor each; file transfers mostly wait on flushes.
PoolSizes PoolSizesForThisProcess() {
  const int processors = ProcessorCount();
  return PoolSizes{processors, kFileWorkersPerProcessor * processors};
}

}  // namespace

namespace internal {

std::string DescribeJob(const CheckJob& job) {
  return "{currentPath:" + job.current_path + " name:" + job.name +
         " fd:" + std::to_string(job.fd ? job.fd->Fd() : -1) +
         " depth:" + std::to_string(job.depth) + " actions:" + std::to_string(job.actions.size()) +
         " currentAction:" + std::to_string(job.current_action) +
         " updated:" + (job.updated ? "true" : "false") + "}";
}

std::string DescribeJob(const CopyJob& job) {
  return "{path:" + job.path + " fd:" + std::to_string(job.fd ? job.fd->Fd() : -1) + "}";
}

SyncRun::SyncRun(base::ContextPtr ctx, SyncTarget target, Statistic& stats, PoolSizes pools,
                 std::unique_ptr<ResourceManager> budget)
    : ctx_(std::move(ctx)),
      src_(std::move(target.src)),
      dst_(std::move(target.dst)),
      merge_(target.merge),
      copy_devices_(target.copy_devices),
      exclude_set_(std::move(target.exclude_set)),
      unsynced_(std::move(target.unsynced)),
      mapping_(std::move(target.mapping)),
      stats_(stats),
      pool_sizes_(pools),
      budget_(std::move(budget)),
      flush_each_file_(!unsynced_.empty()) {}

SyncRun::~SyncRun() {
  // The pools' jobs use the source root: they end first.
  check_pool_.reset();
  copy_pool_.reset();
  if (!src_fd_) return;
  if (Error err = CloseDir(src_fd_)) {
    base::LogError("Failed to close source directory: {}", err.Message());
  }
}

Error SyncRun::OpenSource() {
  Error open_err;
  Error budget_err = Open(
      [&]() -> Error {
        auto opened = File::Open(src_, O_RDONLY | O_NONBLOCK, 0);
        if (!opened) {
          open_err = opened.error();
          return open_err;
        }
        src_fd_ = std::move(*opened);
        return {};
      },
      [&] { stats_.OpenDir(); });
  if (budget_err) {
    if (!open_err) return budget_err;
    if (HasErrno(open_err, ENOENT)) return base::NewError("source directory doesn't exist");
    return base::Wrap(open_err, "failed to open source directory");
  }
  auto src_info = src_fd_->Stat();
  if (!src_info) return base::Wrap(src_info.error(), "failed to stat source directory");
  if (!src_info->IsDir()) return base::NewError("source is not a directory");
  return {};
}

Error SyncRun::AddIncludes(const std::vector<std::string>& include) {
  for (const std::string& inc : include) {
    const std::string joined = JoinPath({src_, inc});
    if (!joined.starts_with(src_)) {
      return base::NewError("path " + inc + " is outside of the source directory");
    }
    auto rel = internal::RelPath(src_, joined);
    if (!rel) return base::Wrap(rel.error(), "failed to get relative path");
    if (*rel != ".") includes_.Add(*rel);
  }
  return {};
}

void SyncRun::StartPools() {
  check_pool_ = NewPoolWithOptions<CheckJob>(ctx_, pool_sizes_.check_workers, &logger_,
                                             [this](CheckJob& job) {
                                               stats_.DequeueDir();
                                               ProcessError(Check(job));
                                             });
  copy_pool_ =
      NewPoolWithOptions<CopyJob>(ctx_, pool_sizes_.copy_workers, &logger_, [this](CopyJob& job) {
        stats_.DequeueFile();
        ProcessError(Transfer(job));
      });
}

Error SyncRun::Lock() {
  Error err = budget_->Lock();
  while (err && base::Is(err, base::kDeadlineExceeded) && !ctx_->Done()) {
    bool waiting = false;
    {
      std::lock_guard lock(flush_mu_);
      waiting = !pending_.empty();
    }
    // Each queued file job holds a destination file that frees a unit when it ends; each copy
    // whose write-back is waited for frees one once collected.
    if (waiting) {
      CollectAllWritebacks();
    } else if (stats_.GetEnqueuedFiles() == 0) {
      break;
    }
    err = budget_->Lock();
  }
  if (err && base::Is(err, base::kDeadlineExceeded) && !ctx_->Done()) {
    return base::NewError(
        "run out of available number of file desriptors to open. The number of open "
        "directories is " +
        std::to_string(stats_.GetCurrentDirs()) + ", number of open files is " +
        std::to_string(stats_.GetEnqueuedFiles()) + ". Please consider raising the NOFILE ulimit");
  }
  return err;
}

Error SyncRun::Open(const std::function<Error()>& opening, const std::function<void()>& counting) {
  if (Error err = Lock()) return err;
  if (Error err = opening()) {
    budget_->Unlock();
    return err;
  }
  counting();
  return {};
}

Error SyncRun::Close(const std::function<Error()>& closing, const std::function<void()>& counting) {
  if (Error err = closing()) return err;  // the unit stays taken
  counting();
  budget_->Unlock();
  return {};
}

Error SyncRun::CloseDir(std::unique_ptr<File>& dir) {
  return Close([&] { return dir->Close(); }, [&] { stats_.CloseDir(); });
}

Error SyncRun::CloseFile(std::unique_ptr<File>& file) {
  return Close([&] { return file->Close(); }, [&] { stats_.CloseFile(); });
}

Result<std::unique_ptr<File>> SyncRun::OpenDirAt(const File& parent, const std::string& name) {
  std::unique_ptr<File> opened;
  Error err = Open(
      [&]() -> Error {
        // Directory-only and not following a final link: a pipe or a device under the name
        // fails at once instead of blocking or being opened.
        auto got = parent.OpenAt(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
        if (!got) return got.error();
        opened = std::move(*got);
        return {};
      },
      [&] { stats_.OpenDir(); });
  if (err) return err;
  return opened;
}

void SyncRun::Traverse(CheckJob job) {
  stats_.EnqueueDir();
  stats_.SetDepth(job.depth);
  const int depth = job.depth;
  check_pool_->EnqueueAt(depth, std::move(job));
}

void SyncRun::Copy(CopyJob job) {
  stats_.EnqueueFile();
  copy_pool_->Enqueue(std::move(job));
}

Error SyncRun::RunToEnd() {
  if (Error err = ctx_->Err()) {
    Record(base::Wrap(err, "stoped FS sync scheduling"));
  } else if (auto root = EnsureDstFd(); !root) {
    Record(base::Wrap(root.error(), "failed to open destination"));
  } else if (Error kept = NoteFileSystem(**root, dst_)) {
    Record(base::Wrap(kept, "failed to open destination"));
    if (Error err = CloseDir(*root)) {
      base::LogError("Failed to close destination directory {}: {}", dst_, err.Message());
    }
  } else {
    CheckJob job;
    job.include = includes_.GetInclude(nullptr, ".");
    job.current_path = ".";
    job.name = ".";
    job.fd = std::move(*root);
    job.depth = 0;
    Traverse(std::move(job));
  }
  // Children are enqueued before their parent's pass ends, so this wait covers the whole tree,
  // and no file job can be enqueued once it is over.
  check_pool_->WaitAndStop();
  copy_pool_->WaitAndStop();
  FlushDestination();

  // Jobs dropped because the run ended early leave the trees unfinished even when no running
  // job met the cancellation: that is still an interrupted run, never a success.
  if (Error err = ctx_->Err(); err && check_pool_->Discarded() + copy_pool_->Discarded() > 0) {
    std::lock_guard lock(err_mu_);
    if (!interrupted_) {
      interrupted_ = true;
      err_.push_back(base::Wrap(err, "file system synchronisation was interrupted"));
    }
  }
  std::lock_guard lock(err_mu_);
  if (err_.empty()) return {};
  return ErrorListOf(err_);
}

Error SyncRun::Check(CheckJob& job) {
  const bool trace = base::LogEnabled(base::LogLevel::kTrace);
  if (trace) base::LogTrace("Started CHECK {}", DescribeJob(job));
  auto pass = CheckPass(job);
  const bool requeue = pass && *pass == PassEnd::kActionsLeft;
  if (!requeue) ReleaseCheck(job);
  if (trace) base::LogTrace("Completed CHECK {}", DescribeJob(job));
  if (requeue) Traverse(std::move(job));
  return pass ? Error() : pass.error();
}

Result<SyncRun::PassEnd> SyncRun::CheckPass(CheckJob& job) {
  if (!job.fd) {
    return base::NewError("while checking " + job.current_path + ": destination FD is nil");
  }
  std::optional<FileStat> src_info;
  if (job.actions.empty()) {
    auto info = PlanCheck(job);
    if (!info) return info.error();
    src_info = std::move(*info);
  }
  auto end = CarryOutPass(job);
  if (!end || *end == PassEnd::kActionsLeft) return end;
  if (Error err = FinishDirectory(job, std::move(src_info))) return err;
  return PassEnd::kDirectoryDone;
}

Result<SyncRun::PassEnd> SyncRun::CarryOutPass(CheckJob& job) {
  for (; job.current_action < job.actions.size(); ++job.current_action) {
    auto traversed = CarryOut(job, job.actions[job.current_action]);
    if (!traversed) return traversed.error();
    if (*traversed) break;
  }
  // A traverse ended the pass: the next pass starts after it.
  if (job.current_action < job.actions.size()) ++job.current_action;
  return job.current_action < job.actions.size() ? PassEnd::kActionsLeft : PassEnd::kDirectoryDone;
}

Error SyncRun::FinishDirectory(CheckJob& job, std::optional<FileStat> src_info) {
  if (!src_info) {
    auto info = SourceDir(job);
    if (!info) return info.error();
    src_info = std::move(*info);
  }
  // The directory is finished: its entries no longer change it, so its own times stick; with
  // copies still to be renamed in, once the last of them is.
  if (job.files_dir) {
    job.files_dir->finish = std::move(*src_info);
    return {};
  }
  if (job.updated) return SetMetaByFileInfo(*job.fd, *src_info);
  return SetOwnerByFileInfo(*job.fd, *src_info);
}

Result<FileStat> SyncRun::SourceDir(const CheckJob& job) const {
  auto info = src_fd_->StatAt(job.current_path);
  if (!info) return info.error();
  if (!info->IsDir()) return base::NewError("source " + job.current_path + " is not a directory");
  return info;
}

Result<FileStat> SyncRun::PlanCheck(CheckJob& job) {
  if (!flush_each_file_) {
    if (Error err = NoteFileSystem(*job.fd, JoinPath({dst_, job.current_path}))) return err;
  }
  auto info = SourceDir(job);
  if (!info) return info.error();
  auto actions = CompareDirectories(job);
  if (!actions) return actions.error();
  job.actions = std::move(*actions);
  return info;
}

void SyncRun::ReleaseCheck(CheckJob& job) {
  // Let go here, not when the pool drops the job, which may be after the run has waited for it.
  job.files_dir.reset();
  if (!job.fd) return;
  if (Error err = CloseDir(job.fd)) {
    base::LogDebug("failed to close destination directory {}: {}", job.current_path, err.Message());
  }
}

Result<bool> SyncRun::CarryOut(CheckJob& job, const internal::DirAction& action) {
  const DirEntry& entry = action.add        ? *action.add
                          : action.traverse ? *action.traverse
                                            : *action.remove;
  const std::string entry_path = JoinPath({job.current_path, entry.Name()});
  // A file that replaces a file (or a link, a device) is renamed over it once copied whole; only a
  // directory must go first.
  const bool replaced_by_rename =
      action.add && AddedAsFile(*action.add) && action.remove && !action.remove->IsDir();
  if (action.leftover_copy) {
    RemoveLeftoverCopy(*job.fd, entry_path, action.remove->Name());
    job.updated = true;
  } else if (action.remove && !replaced_by_rename) {
    base::LogDebug("DELETE {}", entry_path);
    if (Error err = job.fd->RemoveAllAt(action.remove->Name())) return err;
    job.updated = true;
  }
  std::unique_ptr<File> made_dir;
  if (action.add) {
    auto made = Add(job, *action.add, entry_path);
    if (!made) return made.error();
    made_dir = std::move(*made);
    job.updated = true;
  }
  if (!action.traverse) return false;
  base::LogDebug("TRAVERSE {}", entry_path);
  const bool made = made_dir != nullptr;
  if (!made_dir) {
    auto dir = OpenDirAt(*job.fd, action.traverse->Name());
    if (!dir) return dir.error();
    made_dir = std::move(*dir);
  }
  CheckJob child;
  child.include = action.include;
  child.current_path = entry_path;
  child.name = action.traverse->Name();
  child.fd = std::move(made_dir);
  child.depth = job.depth + 1;
  child.updated = made;
  Traverse(std::move(child));
  return true;
}

Result<std::shared_ptr<PlacingDir>> SyncRun::FilesDir(CheckJob& job) {
  if (job.files_dir) return job.files_dir;
  if (Error err = Lock()) return err;
  const int fd = ::fcntl(job.fd->Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    budget_->Unlock();
    return PathError("dup", job.current_path, ErrnoError(errno));
  }
  auto* placing = new PlacingDir{std::make_unique<File>(fd, job.fd->Name()), std::nullopt};
  job.files_dir = std::shared_ptr<PlacingDir>(placing, [this](PlacingDir* p) {
    if (p->finish) {
      if (Error err = SetMetaByFileInfo(*p->dir, *p->finish)) Record(err);
    }
    if (Error err = p->dir->Close()) {
      base::LogError("Failed to close destination directory {}: {}", p->dir->Name(), err.Message());
    }
    delete p;
    budget_->Unlock();
  });
  return job.files_dir;
}

Result<std::unique_ptr<File>> SyncRun::Add(CheckJob& job, const DirEntry& add,
                                           const std::string& entry_path) {
  switch (add.Kind()) {
    case EntryKind::kCharDevice:
      base::LogDebug("ADD device {}", entry_path);
      if (Error err = EnsureDevice(job, add)) return err;
      return std::unique_ptr<File>();
    case EntryKind::kSymlink:
      base::LogDebug("ADD symlink {}", entry_path);
      if (Error err = EnsureSymlink(job, add)) return err;
      return std::unique_ptr<File>();
    case EntryKind::kDirectory:
      base::LogDebug("ADD directory {}", entry_path);
      return EnsureDir(*job.fd, add);
    default: {
      base::LogDebug("ADD file {}", entry_path);
      auto dir = FilesDir(job);
      if (!dir) return dir.error();
      std::string temp;
      auto file = EnsureFile(*(*dir)->dir, add, temp);
      if (!file) return file.error();
      TempName made((*dir)->dir->Fd(), std::move(temp));
      Copy(CopyJob{entry_path, std::move(*file), std::move(*dir), add.Name(), std::move(made)});
      return std::unique_ptr<File>();
    }
  }
}

Error SyncRun::Transfer(CopyJob& job) {
  const bool trace = base::LogEnabled(base::LogLevel::kTrace);
  if (trace) base::LogTrace("Started TRANSFER {}", DescribeJob(job));
  Error result = CopyAndPlace(job);
  ReleaseCopy(job);
  if (trace) base::LogTrace("Completed TRANSFER {}", DescribeJob(job));
  return result;
}

Error SyncRun::CopyAndPlace(CopyJob& job) {
  if (!job.fd || !job.dir) {
    return base::NewError("while copying " + job.path + ": destination file descriptor is nil");
  }
  // Non-blocking, and checked once open: a FIFO put in the file's place since the listing
  // must not stop the copy waiting for a writer.
  auto src = src_fd_->OpenAt(job.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!src) return base::Wrap(src.error(), "failed to open source file");
  base::ScopeExit close_src([&] {
    if (Error err = (*src)->Close()) {
      base::LogError("Failed to close source file {}: {}", job.path, err.Message());
    }
  });
  auto info = (*src)->Stat();
  if (!info) return base::Wrap(info.error(), "failed to get source file info");
  if (info->Kind() != EntryKind::kRegular) {
    base::LogWarn("Skipping {}: no longer a regular file in the source", job.path);
    stats_.SkippedEntry();
    return {};
  }
  if (Error err = FillCopy(job, **src, *info)) return err;
  return PlaceCopy(job);
}

Error SyncRun::FillCopy(CopyJob& job, const File& src, const FileStat& info) {
  std::uint64_t copied = 0;
  // A copy left unsynced for the caller is not written ahead: the caller rewrites it first.
  const bool unsynced = unsynced_.contains(job.path);
  Error copy_err = CopyContent(src.Fd(), job.fd->Fd(), info.Sys(), !unsynced, copied);
  stats_.CopiedBytes(copied);
  if (copy_err) {
    return base::Wrap(copy_err,
                      "failed to copy file " + job.path + ", transfered" + std::to_string(copied));
  }
  stats_.CopiedFile();
  if (flush_each_file_ && !unsynced) {
    if (Error err = job.fd->Sync()) return base::Wrap(err, "failed to sync file " + job.path);
  }
  return SetMetaByFileInfo(*job.fd, info);
}

Error SyncRun::PlaceCopy(CopyJob& job) {
  const int dir = job.dir->dir->Fd();
  if (::renameat(dir, job.temp.Name().c_str(), dir, job.name.c_str()) != 0) {
    return base::Wrap(PathError("rename", job.path, ErrnoError(errno)),
                      "failed to put file " + job.path + " in place");
  }
  job.temp.Placed();
  if (!flush_each_file_ && !unsynced_.contains(job.path)) {
    (void)::sync_file_range(job.fd->Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);  // only a head start
    AwaitWriteback(job.path, std::move(job.fd));
  }
  return {};
}

void SyncRun::ReleaseCopy(CopyJob& job) {
  job.temp = TempName();  // removed unless placed, while its directory is still held
  job.dir.reset();
  if (!job.fd) return;  // waiting for its write-back
  if (Error err = CloseFile(job.fd)) {
    base::LogError("Failed to close destination file {}: {}", job.path, err.Message());
  }
}

Error SyncRun::NoteFileSystem(const File& dir, const std::string& path) {
  struct stat st {};
  if (::fstat(dir.Fd(), &st) != 0) return PathError("stat", path, ErrnoError(errno));
  std::lock_guard lock(flush_mu_);
  if (written_fs_.contains(st.st_dev)) return {};
  const int fd = ::fcntl(dir.Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return PathError("dup", path, ErrnoError(errno));
  written_fs_.emplace(st.st_dev, std::make_pair(path, std::make_unique<File>(fd, dir.Name())));
  return {};
}

void SyncRun::AwaitWriteback(std::string path, std::unique_ptr<File> file) {
  std::pair<std::string, std::unique_ptr<File>> oldest;
  {
    std::lock_guard lock(flush_mu_);
    pending_.emplace_back(std::move(path), std::move(file));
    if (pending_.size() <= kPendingCopies) return;
    oldest = std::move(pending_.front());
    pending_.pop_front();
  }
  CollectWriteback(oldest.first, oldest.second);
}

void SyncRun::CollectWriteback(const std::string& path, std::unique_ptr<File>& file) {
  // Waits on the pages written so far and reports a failed write-back of them (to this open
  // file), which fdatasync would too, without a flush of the device's cache per file.
  constexpr unsigned kWriteAndWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  int rc;
  do {
    rc = ::sync_file_range(file->Fd(), 0, 0, kWriteAndWait);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Record(base::Wrap(PathError("sync_file_range", JoinPath({dst_, path}), ErrnoError(errno)),
                      "failed to sync file " + path));
  }
  if (Error err = CloseFile(file)) {
    base::LogError("Failed to close destination file {}: {}", path, err.Message());
  }
}

void SyncRun::CollectAllWritebacks() {
  for (;;) {
    std::pair<std::string, std::unique_ptr<File>> next;
    {
      std::lock_guard lock(flush_mu_);
      if (pending_.empty()) return;
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    CollectWriteback(next.first, next.second);
  }
}

void SyncRun::FlushDestination() {
  // A stopped run is reported as interrupted anyway; its caller should not wait for a flush.
  const bool flush = !flush_each_file_ && !ctx_->Err();
  if (flush) {
    CollectAllWritebacks();
  } else {
    std::deque<std::pair<std::string, std::unique_ptr<File>>> pending;
    {
      std::lock_guard lock(flush_mu_);
      pending.swap(pending_);
    }
    for (auto& [path, file] : pending) {
      if (Error err = CloseFile(file)) {
        base::LogError("Failed to close destination file {}: {}", path, err.Message());
      }
    }
  }
  std::map<dev_t, std::pair<std::string, std::unique_ptr<File>>> written;
  {
    std::lock_guard lock(flush_mu_);
    written.swap(written_fs_);
  }
  for (auto& [dev, kept] : written) {
    auto& [path, dir] = kept;
    if (flush && FlushFileSystem(dir->Fd()) != 0) {
      Record(base::Wrap(PathError("syncfs", path, ErrnoError(errno)),
                        "failed to sync destination file system"));
    }
    if (Error err = dir->Close()) {
      base::LogError("Failed to close destination directory {}: {}", path, err.Message());
    }
  }
}

void SyncRun::Record(Error err) {
  std::lock_guard lock(err_mu_);
  err_.push_back(std::move(err));
}

void SyncRun::ProcessError(const Error& err) {
  if (!err) return;
  // The run's own cancellation is one entry however many jobs meet it; a deadline is not folded.
  Error cancel;
  if (base::Is(err, base::kCanceled)) {
    cancel = base::kCanceled;
  } else if (Error ctx_err = ctx_->Err();
             ctx_err && !base::Is(ctx_err, base::kDeadlineExceeded) && base::Is(err, ctx_err)) {
    cancel = ctx_err;
  }
  std::lock_guard lock(err_mu_);
  if (!cancel) {
    err_.push_back(err);
    return;
  }
  if (interrupted_) return;
  interrupted_ = true;
  err_.push_back(base::Wrap(cancel, "file system synchronisation was interrupted"));
}

std::vector<Error> SyncRun::Errors() const {
  std::lock_guard lock(err_mu_);
  return err_;
}

}  // namespace internal

void TEST_SetFileSystemFlush(int (*flush)(int fd)) { file_system_flush.store(flush); }

Error Sync(const base::ContextPtr& ctx, base::FileSystem& fs, const Parameters& params) {
  if (Error err = internal::CheckNoNul(params)) return err;
  auto target = TargetOf(fs, params);
  if (!target) return target.error();
  if (Error err = internal::CheckRootsApart(target->src, target->dst)) return err;
  // Stopped last, so its final line precedes the return.
  std::unique_ptr<Statistic> stats = NewStatistic(ctx, kStatisticsPeriod);
  base::ScopeExit stop_stats([&] { stats->Stop(); });
  const PoolSizes pools = PoolSizesForThisProcess();
  auto budget = NewResourceManager(
      ctx, kDescriptorWait,
      static_cast<std::int64_t>(pools.check_workers) + pools.copy_workers + kKeptRootDescriptors);
  if (!budget) return base::Wrap(budget.error(), "failed to create resource manager");

  SyncRun run(ctx, std::move(*target), *stats, pools, std::move(*budget));
  if (Error err = run.OpenSource()) return err;
  if (Error err = run.AddIncludes(params.Include)) return err;
  run.StartPools();
  return run.RunToEnd();
}

}  // namespace agent::fscopy
