#pragma once
// The state of one sync run, shared by all its tasks, and the jobs of its two pools. What the run
// holds is fixed before its pools start and only read afterwards, except the error list
// (serialised), the statistics and the budget, which are safe for concurrent use.

#include <sys/stat.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/fscopy/file.h"
#include "agents/fscopy/internal/includes.h"
#include "agents/fscopy/parameters.h"
#include "agents/fscopy/pool.h"
#include "agents/fscopy/resource_manager.h"
#include "agents/fscopy/statistics.h"

namespace agent::fscopy::internal {

// The comparison's decision for one name; carried out as remove, then add, then traverse.
struct DirAction {
  std::optional<DirEntry> add;        // source entry to create in the destination
  std::optional<DirEntry> traverse;   // source directory to visit as a child job
  std::optional<DirEntry> remove;     // destination entry to delete with all below it
  const PathNode* include = nullptr;  // include node inside the subdirectory (with traverse)
  // `remove` is a temporary file a killed run left (kTempFilePrefix): removed whatever the run's
  // merge and include rules, unless a live run still holds it.
  bool leftover_copy = false;
};

// The work on one destination directory; may take several passes.
struct CheckJob {
  const PathNode* include = nullptr;
  std::string current_path;  // relative to both roots; "." for the roots
  std::string name;          // last component; "." for the roots
  std::unique_ptr<File> fd;  // the open destination directory, owned
  int depth = 0;
  std::vector<DirAction> actions;  // computed once
  std::size_t current_action = 0;
  bool updated = false;  // the directory was made or had entries added, removed or replaced
  // Made with the first file added and shared by the directory's copies, which rename their
  // files into place after the check is over.
  std::shared_ptr<struct PlacingDir> files_dir;
};
std::string DescribeJob(const CheckJob& job);

// A second descriptor of a destination directory (one budget unit) for the copies that rename
// files into it. A rename changes the directory's times, so the finished check leaves its
// metadata here, set when the last copy lets go.
struct PlacingDir {
  std::unique_ptr<File> dir;
  std::optional<FileStat> finish;
};

// The name of a temporary file in a destination directory, removed from it when this goes unless
// it was placed (renamed onto its file's name): a copy that fails, or one a stopped run drops
// before it starts, leaves nothing behind. The directory's descriptor is borrowed and must
// outlive this. Move-only.
class TempName {
 public:
  TempName() = default;
  TempName(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  TempName(TempName&& other) noexcept;
  TempName& operator=(TempName&& other) noexcept;
  ~TempName() { Remove(); }

  const std::string& Name() const { return name_; }
  void Placed() { name_.clear(); }

 private:
  void Remove();

  int dir_fd_ = -1;
  std::string name_;  // "" once placed or removed
};

// The transfer of one regular file's content. It is written into a file of a temporary name
// beside its place and renamed over the name only once whole, so a failed copy (a full file
// system) leaves what stood there as it was.
struct CopyJob {
  std::string path;                 // relative to the source root
  std::unique_ptr<File> fd;         // the temporary file, open for writing, owned
  std::shared_ptr<PlacingDir> dir;  // the destination directory that holds both names
  std::string name;                 // the file's name in `dir`
  TempName temp;                    // the temporary file's name in `dir` (goes before `dir`)
};
std::string DescribeJob(const CopyJob& job);

// Decides when two entries' modification times count as equal: each rounded to the nearest
// millisecond, exact halves up.
bool SameModTimeMillis(timespec a, timespec b);

// What one run makes equal: fixed for the run.
struct SyncTarget {
  std::string src;                    // the source root, resolved
  std::string dst;                    // the destination root, resolved
  bool merge = false;                 // keep destination entries the source lacks
  std::set<std::string> exclude_set;  // paths relative to the roots
  std::optional<UserGroupMapping> mapping;
  bool copy_devices = true;  // false: character devices are skipped as FIFOs are
  // Paths relative to the roots copied without a sync; when there are any, each other file is
  // flushed on its own instead of the destination file system once at the end.
  std::set<std::string> unsynced = {};
};

// How many workers each pool runs: directory checks and file transfers.
struct PoolSizes {
  int check_workers = 1;
  int copy_workers = 1;
};

// One sync run. Its steps, in order: OpenSource, AddIncludes, StartPools, RunToEnd; the
// destructor stops the pools and closes the source root. Thread-safe from StartPools on.
class SyncRun {
 public:
  SyncRun(base::ContextPtr ctx, SyncTarget target, Statistic& stats, PoolSizes pools,
          std::unique_ptr<ResourceManager> budget);
  ~SyncRun();
  SyncRun(const SyncRun&) = delete;
  SyncRun& operator=(const SyncRun&) = delete;

  // Opens the source root within the budget; it must be a directory.
  base::Error OpenSource();
  // Limits the run to `include` (paths below the source root); none, or one that is the root
  // itself, means the whole tree.
  base::Error AddIncludes(const std::vector<std::string>& include);
  void StartPools();
  // Queues the roots' check, waits until both pools are idle and stops them; the result lists
  // every error the run met.
  base::Error RunToEnd();

  // The pools' job functions.
  base::Error Check(CheckJob& job);
  base::Error Transfer(CopyJob& job);
  void ProcessError(const base::Error& err);

  // Budgeted opens and closes (the counting step is a statistics call).
  base::Error Lock();
  base::Error Open(const std::function<base::Error()>& opening,
                   const std::function<void()>& counting);
  base::Error Close(const std::function<base::Error()>& closing,
                    const std::function<void()>& counting);
  base::Error CloseDir(std::unique_ptr<File>& dir);
  base::Error CloseFile(std::unique_ptr<File>& file);
  base::Result<std::unique_ptr<File>> OpenDirAt(const File& parent, const std::string& name);

  // Comparison (entry selection).
  const PathNode* CanProcess(const CheckJob& job, const std::string& name) const;
  base::Result<std::vector<DirAction>> CompareDirectories(const CheckJob& job);
  static bool Equal(const DirEntry& a, const DirEntry& b);

  // Destination entries.
  base::Result<std::unique_ptr<File>> EnsureDstFd();
  base::Result<std::unique_ptr<File>> EnsureDir(const File& dir, const DirEntry& src);
  // A new file of a temporary name (`temp`) in `dir` for `src`'s content, held (a shared flock)
  // while it is open, so another run tells it from one a killed run left.
  base::Result<std::unique_ptr<File>> EnsureFile(const File& dir, const DirEntry& src,
                                                 std::string& temp);
  // Removes `name` from `dir` when it is a temporary file no live run holds.
  void RemoveLeftoverCopy(const File& dir, const std::string& path, const std::string& name);
  base::Error EnsureSymlink(const CheckJob& job, const DirEntry& src);
  base::Error EnsureDevice(const CheckJob& job, const DirEntry& src);
  base::Error SetMetaByFileInfo(const File& file, const FileStat& src);
  base::Error SetOwnerByFileInfo(const File& file, const FileStat& src);
  // The source's owner and group after the run's mapping.
  std::pair<int, int> MappedOwner(const FileStat& src) const;

  // The error list in recording order.
  std::vector<base::Error> Errors() const;

 private:
  // How a pass of a directory's check ended.
  enum class PassEnd { kDirectoryDone, kActionsLeft };

  // The steps of Check: one pass over `job` (the plan on the first, then actions until one
  // queues a subdirectory, the directory's own metadata after the last), and letting go of a job
  // that is done, failed or not.
  base::Result<PassEnd> CheckPass(CheckJob& job);
  void ReleaseCheck(CheckJob& job);
  // Read on the first pass, before the comparison, and on the last, for the metadata; the passes
  // between only carry on with actions already decided.
  base::Result<FileStat> SourceDir(const CheckJob& job) const;
  // The first pass's plan: notes the directory's file system, compares the two listings into
  // `job.actions`; gives the source directory's metadata.
  base::Result<FileStat> PlanCheck(CheckJob& job);
  base::Result<PassEnd> CarryOutPass(CheckJob& job);
  // Sets the finished directory's metadata from `src_info` (read now when none was).
  base::Error FinishDirectory(CheckJob& job, std::optional<FileStat> src_info);

  // The steps of Transfer: the copy of the source file into the temporary one and its rename
  // over the file's name, then letting go of the job (its temporary file removed unless placed,
  // its descriptor closed unless its write-back is awaited).
  base::Error CopyAndPlace(CopyJob& job);
  base::Error FillCopy(CopyJob& job, const File& src, const FileStat& info);
  base::Error PlaceCopy(CopyJob& job);
  void ReleaseCopy(CopyJob& job);

  // Carries out one action of `job`'s directory; true when it queued a subdirectory, which ends
  // the pass.
  base::Result<bool> CarryOut(CheckJob& job, const DirAction& action);
  // Creates `add` in `job`'s directory; a new directory comes back open for its traversal.
  base::Result<std::unique_ptr<File>> Add(CheckJob& job, const DirEntry& add,
                                          const std::string& entry_path);
  // `job.files_dir`, made when the job has none yet.
  base::Result<std::shared_ptr<PlacingDir>> FilesDir(CheckJob& job);
  void Traverse(CheckJob job);
  void Copy(CopyJob job);
  // Keeps a descriptor of `dir` for FlushDestination when its file system is new to the run:
  // every file system the run writes to is flushed, a mount inside the destination too.
  base::Error NoteFileSystem(const File& dir, const std::string& path);
  // Hands a copied file whose write-back has started to the collection; the oldest waiting is
  // collected once kPendingCopies wait.
  void AwaitWriteback(std::string path, std::unique_ptr<File> file);
  // Waits for the write-back of `file` and records its failure; closes it.
  void CollectWriteback(const std::string& path, std::unique_ptr<File>& file);
  // Collects every copy waiting: frees their budget units.
  void CollectAllWritebacks();
  // Once every job has ended (unless each file was flushed on its own): collects every copy's
  // write-back, whose errors syncfs reports only from Linux 5.8 on, then flushes each file
  // system written to; closes the kept descriptors.
  void FlushDestination();
  void Record(base::Error err);
  // A source entry of the listing of `dir_path`: its metadata is read relative to src_fd_.
  DirEntry SourceEntry(const std::string& dir_path, const DirEntry& listed) const;

  base::ContextPtr ctx_;
  const std::string src_;
  const std::string dst_;
  const bool merge_;
  const bool copy_devices_;
  const std::set<std::string> exclude_set_;
  const std::set<std::string> unsynced_;
  const std::optional<UserGroupMapping> mapping_;
  Statistic& stats_;
  const PoolSizes pool_sizes_;
  const std::unique_ptr<ResourceManager> budget_;
  // Each copy is flushed on its own: the caller keeps some unsynced, which a flush of the whole
  // file system would write too.
  const bool flush_each_file_;

  std::unique_ptr<File> src_fd_;
  // One directory of each file system written to, by device, kept to the end of the run beside
  // the budget (the budget's reserve covers the few mounts a destination may hold).
  std::mutex flush_mu_;
  std::map<dev_t, std::pair<std::string, std::unique_ptr<File>>> written_fs_;
  // Copies whose write-back has started, oldest first, each holding its budget unit.
  std::deque<std::pair<std::string, std::unique_ptr<File>>> pending_;
  Includes includes_;
  ProcessLogger logger_;
  std::unique_ptr<Pool<CheckJob>> check_pool_;
  std::unique_ptr<Pool<CopyJob>> copy_pool_;

  mutable std::mutex err_mu_;
  std::vector<base::Error> err_;
  bool interrupted_ = false;  // the list holds the interruption entry
};

}  // namespace agent::fscopy::internal
