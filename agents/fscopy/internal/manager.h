#pragma once
// The state of one sync run, shared by all its tasks, and the jobs of its two pools. Fields are
// set before the pools start and only read afterwards, except the error list (serialised), the
// statistics and the budget, which are safe for concurrent use.

#include <sys/stat.h>

#include <functional>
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
};
std::string DescribeJob(const CheckJob& job);

// The transfer of one regular file's content.
struct CopyJob {
  std::string path;          // relative to the source root
  std::unique_ptr<File> fd;  // the new destination file, open for writing, owned
};
std::string DescribeJob(const CopyJob& job);

// Decides when two entries' modification times count as equal: each rounded to the nearest
// millisecond, exact halves up.
bool SameModTimeMillis(timespec a, timespec b);

class Manager {
 public:
  Manager(base::ContextPtr ctx, std::string src, std::string dst, bool merge,
          std::set<std::string> exclude_set, std::optional<UserGroupMapping> mapping,
          Statistic& stats)
      : ctx_(std::move(ctx)),
        src_(std::move(src)),
        dst_(std::move(dst)),
        merge_(merge),
        exclude_set_(std::move(exclude_set)),
        mapping_(mapping),
        stats_(stats) {}

  // Run wiring, set up by Sync before `Run`.
  std::unique_ptr<File> src_fd;
  Includes includes;
  std::unique_ptr<ResourceManager> rm;
  std::unique_ptr<Pool<CheckJob>> check_pool;
  std::unique_ptr<Pool<CopyJob>> copy_pool;

  base::Error Run();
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
  base::Result<std::unique_ptr<File>> EnsureFile(const File& dir, const DirEntry& src);
  base::Error EnsureSymlink(const CheckJob& job, const DirEntry& src);
  base::Error EnsureDevice(const CheckJob& job, const DirEntry& src);
  base::Error SetMetaByFileInfo(const File& file, const FileStat& src);
  base::Error SetOwnerByFileInfo(const File& file, const FileStat& src);
  // The source's owner and group after the run's mapping.
  std::pair<int, int> MappedOwner(const FileStat& src) const;

  // The error list in recording order.
  std::vector<base::Error> Errors() const;

 private:
  void Traverse(CheckJob job);
  void Copy(CopyJob job);
  void Record(base::Error err);
  // A source entry of the listing of `dir_path`: its metadata is read relative to src_fd.
  DirEntry SourceEntry(const std::string& dir_path, const DirEntry& listed) const;

  base::ContextPtr ctx_;
  const std::string src_;
  const std::string dst_;
  const bool merge_;
  const std::set<std::string> exclude_set_;
  const std::optional<UserGroupMapping> mapping_;
  Statistic& stats_;

  mutable std::mutex err_mu_;
  std::vector<base::Error> err_;
  bool interrupted_ = false;  // the list holds the interruption entry
};

}  // namespace agent::fscopy::internal
