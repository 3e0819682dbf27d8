#include "agents/fscopy/sync.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/fscopy/internal/manager.h"
#include "agents/fscopy/internal/path.h"

namespace agent::fscopy {

using base::Error;
using base::JoinPath;
using base::Result;
using internal::CheckJob;
using internal::CopyJob;
using internal::Manager;

namespace {

constexpr std::chrono::seconds kStatisticsPeriod{60};
constexpr std::chrono::seconds kDescriptorWait{5};
constexpr std::size_t kCopyBufferBytes = 128 * 1024;
constexpr std::size_t kKernelCopyChunkBytes = 64 * 1024 * 1024;
// File transfers spend most of their time waiting for each file's flush to stable storage, not
// on a processor; more of them in flight let the file system commit many flushes at once.
constexpr int kFileWorkersPerProcessor = 4;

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

// Runs `fn` when the scope ends.
template <typename Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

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

// Copies the whole content from the start of `src` to the start of `dst`; `copied` counts the
// bytes written, also when the copy fails part-way.
Error CopyContent(int src, int dst, std::uint64_t& copied) {
  copied = 0;
  bool kernel_copy = true;
  while (kernel_copy) {
    const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, kKernelCopyChunkBytes, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0 && copied > 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && copied > 0) return ErrnoError(errno);
    // Nothing copied yet: the kernel cannot copy between these two files, or the source reports
    // no content this way (as pseudo files do); read and write instead.
    kernel_copy = false;
  }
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

Result<std::string> ResolveRoot(base::FileSystem& fs, const std::string& path, bool base_path) {
  if (!base_path) return path;
  return fs.RealPath(path);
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

Error Manager::Lock() {
  Error err = rm->Lock();
  while (err && base::Is(err, base::kDeadlineExceeded) && !ctx_->Done() &&
         stats_.GetEnqueuedFiles() > 0) {
    // Each queued file job holds a destination file that frees a unit when it ends.
    err = rm->Lock();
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

Error Manager::Open(const std::function<Error()>& opening, const std::function<void()>& counting) {
  if (Error err = Lock()) return err;
  if (Error err = opening()) {
    rm->Unlock();
    return err;
  }
  counting();
  return {};
}

Error Manager::Close(const std::function<Error()>& closing, const std::function<void()>& counting) {
  if (Error err = closing()) return err;  // the unit stays taken
  counting();
  rm->Unlock();
  return {};
}

Error Manager::CloseDir(std::unique_ptr<File>& dir) {
  return Close([&] { return dir->Close(); }, [&] { stats_.CloseDir(); });
}

Error Manager::CloseFile(std::unique_ptr<File>& file) {
  return Close([&] { return file->Close(); }, [&] { stats_.CloseFile(); });
}

Result<std::unique_ptr<File>> Manager::OpenDirAt(const File& parent, const std::string& name) {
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

void Manager::Traverse(CheckJob job) {
  stats_.EnqueueDir();
  stats_.SetDepth(job.depth);
  const int depth = job.depth;
  check_pool->EnqueueAt(depth, std::move(job));
}

void Manager::Copy(CopyJob job) {
  stats_.EnqueueFile();
  copy_pool->Enqueue(std::move(job));
}

Error Manager::Run() {
  if (Error err = ctx_->Err()) {
    Record(base::Wrap(err, "stoped FS sync scheduling"));
  } else if (auto root = EnsureDstFd(); !root) {
    Record(base::Wrap(root.error(), "failed to open destination"));
  } else {
    CheckJob job;
    job.include = includes.GetInclude(nullptr, ".");
    job.current_path = ".";
    job.name = ".";
    job.fd = std::move(*root);
    job.depth = 0;
    Traverse(std::move(job));
  }
  // Children are enqueued before their parent's pass ends, so this wait covers the whole tree,
  // and no file job can be enqueued once it is over.
  check_pool->WaitAndStop();
  copy_pool->WaitAndStop();

  // Jobs dropped because the run ended early leave the trees unfinished even when no running
  // job met the cancellation: that is still an interrupted run, never a success.
  if (Error err = ctx_->Err(); err && check_pool->Discarded() + copy_pool->Discarded() > 0) {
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

Error Manager::Check(CheckJob& job) {
  const bool trace = base::LogEnabled(base::LogLevel::kTrace);
  if (trace) base::LogTrace("Started CHECK {}", DescribeJob(job));
  bool requeue = false;
  Error result = [&]() -> Error {
    if (!job.fd)
      return base::NewError("while checking " + job.current_path + ": destination FD is nil");
    auto src_info = src_fd->StatAt(job.current_path);
    if (!src_info) return src_info.error();
    if (!src_info->IsDir())
      return base::NewError("source " + job.current_path + " is not a directory");
    if (job.actions.empty()) {
      auto actions = CompareDirectories(job);
      if (!actions) return actions.error();
      job.actions = std::move(*actions);
    }
    for (; job.current_action < job.actions.size(); ++job.current_action) {
      const internal::DirAction& action = job.actions[job.current_action];
      const DirEntry& entry = action.add        ? *action.add
                              : action.traverse ? *action.traverse
                                                : *action.remove;
      const std::string entry_path = JoinPath({job.current_path, entry.Name()});
      if (action.remove) {
        base::LogDebug("DELETE {}", entry_path);
        if (Error err = job.fd->RemoveAllAt(action.remove->Name())) return err;
        job.updated = true;
      }
      std::unique_ptr<File> made_dir;
      if (action.add) {
        const DirEntry& add = *action.add;
        switch (add.Kind()) {
          case EntryKind::kCharDevice:
            base::LogDebug("ADD device {}", entry_path);
            if (Error err = EnsureDevice(job, add)) return err;
            break;
          case EntryKind::kSymlink:
            base::LogDebug("ADD symlink {}", entry_path);
            if (Error err = EnsureSymlink(job, add)) return err;
            break;
          case EntryKind::kDirectory: {
            base::LogDebug("ADD directory {}", entry_path);
            auto dir = EnsureDir(*job.fd, add);
            if (!dir) return dir.error();
            made_dir = std::move(*dir);
            break;
          }
          default: {
            base::LogDebug("ADD file {}", entry_path);
            auto file = EnsureFile(*job.fd, add);
            if (!file) return file.error();
            Copy(CopyJob{entry_path, std::move(*file)});
          }
        }
        job.updated = true;
      }
      if (action.traverse) {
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
        break;
      }
    }
    // A traverse ended the pass: the next pass starts after it.
    if (job.current_action < job.actions.size()) ++job.current_action;
    if (job.current_action < job.actions.size()) {
      requeue = true;
      return {};
    }
    // The directory is finished: its entries no longer change it, so its own times stick.
    if (job.updated) return SetMetaByFileInfo(*job.fd, *src_info);
    return SetOwnerByFileInfo(*job.fd, *src_info);
  }();
  if (!requeue && job.fd) {
    if (Error err = CloseDir(job.fd)) {
      base::LogDebug("failed to close destination directory {}: {}", job.current_path,
                     err.Message());
    }
  }
  if (trace) base::LogTrace("Completed CHECK {}", DescribeJob(job));
  if (requeue) Traverse(std::move(job));
  return result;
}

Error Manager::Transfer(CopyJob& job) {
  const bool trace = base::LogEnabled(base::LogLevel::kTrace);
  if (trace) base::LogTrace("Started TRANSFER {}", DescribeJob(job));
  Error result = [&]() -> Error {
    if (!job.fd) {
      return base::NewError("while copying " + job.path + ": destination file descriptor is nil");
    }
    ScopeExit close_dst([&] {
      if (Error err = CloseFile(job.fd)) {
        base::LogError("Failed to close destination file {}: {}", job.path, err.Message());
      }
    });
    auto src = src_fd->OpenAt(job.path, O_RDONLY | O_NOFOLLOW, 0);
    if (!src) return base::Wrap(src.error(), "failed to open source file");
    ScopeExit close_src([&] {
      if (Error err = (*src)->Close()) {
        base::LogError("Failed to close source file {}: {}", job.path, err.Message());
      }
    });
    auto info = (*src)->Stat();
    if (!info) return base::Wrap(info.error(), "failed to get source file info");
    std::uint64_t copied = 0;
    Error copy_err = CopyContent((*src)->Fd(), job.fd->Fd(), copied);
    stats_.CopiedBytes(copied);
    if (copy_err) {
      return base::Wrap(
          copy_err, "failed to copy file " + job.path + ", transfered" + std::to_string(copied));
    }
    stats_.CopiedFile();
    if (Error err = job.fd->Sync()) {
      return base::Wrap(err, "failed to sync file " + job.path);
    }
    return SetMetaByFileInfo(*job.fd, *info);
  }();
  if (trace) base::LogTrace("Completed TRANSFER {}", DescribeJob(job));
  return result;
}

void Manager::Record(Error err) {
  std::lock_guard lock(err_mu_);
  err_.push_back(std::move(err));
}

void Manager::ProcessError(const Error& err) {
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

std::vector<Error> Manager::Errors() const {
  std::lock_guard lock(err_mu_);
  return err_;
}

}  // namespace internal

Error Sync(const base::ContextPtr& ctx, base::FileSystem& fs, const Parameters& params) {
  // 1. The roots.
  const std::string kind = fs.Name();
  if (kind != "OsFs" && kind != "BasePathFs") {
    return base::NewError("unsupported file system kind: " + kind);
  }
  const bool base_path = kind == "BasePathFs";
  auto src = ResolveRoot(fs, params.Source, base_path);
  if (!src) return base::Wrap(src.error(), "failed to resolve source path");
  auto dst = ResolveRoot(fs, params.Destination, base_path);
  if (!dst) return base::Wrap(dst.error(), "failed to resolve destination path");

  // 2-4. Exclusions, statistics (stopped last, so their final line precedes the return).
  std::set<std::string> exclude_set(params.Exclude.begin(), params.Exclude.end());
  std::unique_ptr<Statistic> stats = NewStatistic(ctx, kStatisticsPeriod);
  ScopeExit stop_stats([&] { stats->Stop(); });
  Manager m(ctx, *src, *dst, params.Merge, std::move(exclude_set), params.Mapping, *stats);

  // 5. The descriptor budget.
  const int workers = ProcessorCount();
  const int file_workers = kFileWorkersPerProcessor * workers;
  auto rm =
      NewResourceManager(ctx, kDescriptorWait, static_cast<std::int64_t>(workers) + file_workers);
  if (!rm) return base::Wrap(rm.error(), "failed to create resource manager");
  m.rm = std::move(*rm);

  // 6. The source root, closed before the statistics stop.
  Error open_err;
  Error budget_err = m.Open(
      [&]() -> Error {
        auto opened = File::Open(*src, O_RDONLY | O_NONBLOCK, 0);
        if (!opened) {
          open_err = opened.error();
          return open_err;
        }
        m.src_fd = std::move(*opened);
        return {};
      },
      [&] { stats->OpenDir(); });
  if (budget_err) {
    if (!open_err) return budget_err;
    if (HasErrno(open_err, ENOENT)) return base::NewError("source directory doesn't exist");
    return base::Wrap(open_err, "failed to open source directory");
  }
  ScopeExit close_src([&] {
    if (Error err = m.CloseDir(m.src_fd)) {
      base::LogError("Failed to close source directory: {}", err.Message());
    }
  });

  // 7. It must be a directory.
  auto src_info = m.src_fd->Stat();
  if (!src_info) return base::Wrap(src_info.error(), "failed to stat source directory");
  if (!src_info->IsDir()) return base::NewError("source is not a directory");

  // 8. The include tree; paths that clean to the source root itself mean the whole tree.
  for (const std::string& inc : params.Include) {
    const std::string joined = JoinPath({*src, inc});
    if (!joined.starts_with(*src)) {
      return base::NewError("path " + inc + " is outside of the source directory");
    }
    auto rel = internal::RelPath(*src, joined);
    if (!rel) return base::Wrap(rel.error(), "failed to get relative path");
    if (*rel != ".") m.includes.Add(*rel);
  }

  // 9. The pools: directory jobs use a processor each, file jobs mostly wait on flushes.
  ProcessLogger logger;
  m.check_pool = NewPoolWithOptions<CheckJob>(ctx, workers, &logger, [&](CheckJob& job) {
    stats->DequeueDir();
    m.ProcessError(m.Check(job));
  });
  m.copy_pool = NewPoolWithOptions<CopyJob>(ctx, file_workers, &logger, [&](CopyJob& job) {
    stats->DequeueFile();
    m.ProcessError(m.Transfer(job));
  });

  // 10.
  Error result = m.Run();
  m.check_pool.reset();
  m.copy_pool.reset();
  return result;
}

}  // namespace agent::fscopy
