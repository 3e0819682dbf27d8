/*
 * Gives a private MySQL server a reduced view of a mounted backup's data directory and later takes
 * that view down. PrepareIsolatedDataDir decides whether one is wanted; BuildIsolatedDataDir reads
 * the real directory, picks the schemas to show, sweeps what an earlier run left and fills a fresh
 * directory through a Builder. The teardown it returns holds that same Builder, whose record of
 * live mounts says what must be detached. Mounts are detached before anything is removed, because
 * removal through a live bind would reach the backup's own files.
 */
#include "agents/dbserver/isolated_data_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "agents/base/log.h"
#include "agents/base/one_file_system.h"
#include "agents/base/path.h"
#include "agents/base/text_format.h"
#include "agents/base/unique_fd.h"
#include "agents/core/db/db.h"
#include "agents/core/db/table_file_name.h"
#include "agents/core/files/file_helpers.h"
#include "agents/dbserver/server_files.h"

namespace agent::dbserver {

using base::Error;
using base::Result;

namespace {

constexpr mode_t kDirMode = 0750;
constexpr char kTcLog[] = "tc.log";
constexpr char kInnodbPrefix[] = "#innodb_";
constexpr int kIsolatedMinRecoveryLevel = 2;

// Removes `path` on its own file system only; a missing path counts as removed.
Error RemoveTree(base::FileSystem& fs, const std::string& path) {
  auto real = fs.RealPath(path);
  if (!real) return base::Is(real.error(), base::kNotExist) ? Error() : real.error();
  return base::RemoveAllOneFileSystem(*real);
}

// Makes the mounts and links of one isolated directory and remembers the mounts for Teardown.
// MountOnItself must run before Fill, or the new mount would hide the entries Fill has made.
class Builder {
 public:
  Builder(base::FileSystem& fs, std::string data_dir, std::string mounted_data_dir,
          std::string mounted_isolated_dir, std::pair<uid_t, gid_t> owner, AttachDirFn attach,
          DetachDirFn detach, DetachTreeFn detach_tree, MountScratchFn mount_scratch)
      : fs_(fs),
        data_dir_(std::move(data_dir)),
        mounted_data_dir_(std::move(mounted_data_dir)),
        mounted_isolated_dir_(std::move(mounted_isolated_dir)),
        owner_(owner),
        attach_(std::move(attach)),
        detach_(std::move(detach)),
        detach_tree_(std::move(detach_tree)),
        mount_scratch_(std::move(mount_scratch)) {}

  // The mount on the directory itself, which the one-call teardown detaches with every bind.
  Error MountOnItself() {
    // The scratch file system wins when both functions are given, and with neither the directory
    // stays unmounted. The flag below is set only after a mount succeeded, so Teardown never tries
    // to detach one that was not made.
    if (mount_scratch_) {
      if (Error err = mount_scratch_(mounted_isolated_dir_, owner_)) {
        return base::Wrap(err,
                          fmt::format("mount scratch file system on {}", mounted_isolated_dir_));
      }
    } else if (detach_tree_) {
      if (Error err = attach_(mounted_isolated_dir_, mounted_isolated_dir_)) {
        return base::Wrap(err, fmt::format("bind {} on itself", mounted_isolated_dir_));
      }
    } else {
      return {};
    }
    self_mounted_ = true;
    return {};
  }

  // Links the files of the data directory and binds its `kept` schema directories; the others are
  // counted in `excluded`. The entries are made through one descriptor of the directory, opened
  // after the mount on it: a thousand schemas take a thousand short lookups, not whole paths.
  Error Fill(const std::vector<base::FileInfo>& entries, const std::set<std::string>& kept,
             std::size_t& excluded) {
    // A descriptor opened before the mount would still refer to the directory underneath it, and
    // entries made through it would not show in the mounted one.
    auto real_dir = fs_.RealPath(mounted_isolated_dir_);
    if (!real_dir) return base::Wrap(real_dir.error(), "open " + mounted_isolated_dir_);
    const base::UniqueFd dir(
        ::open(real_dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid()) {
      return base::Wrap(base::SystemError("open", *real_dir, errno),
                        "open " + mounted_isolated_dir_);
    }
    for (const base::FileInfo& e : entries) {
      Error err;
      // The backup's tc.log is not linked, so a log the server writes under that name is a file of
      // the isolated directory and goes with it.
      if (!e.IsDir() && e.name != kTcLog) {
        err = LinkRootFile(dir.Get(), *real_dir, e.name);
      } else if (e.name.starts_with(kInnodbPrefix) || kept.contains(e.name)) {
        err = e.IsDir() ? BindSchemaDir(dir.Get(), e.name)
                        : LinkRootFile(dir.Get(), *real_dir, e.name);
      } else {
        // Counts customer schemas that are not required, and also the backup's tc.log when there
        // is one.
        ++excluded;
      }
      if (err) return err;
    }
    return {};
  }

  Error Teardown() {
    // After a successful tree detach no bind is left to undo. Otherwise the directory's own mount
    // goes to the front of the list, so that the backward walk below reaches it last, after the
    // binds inside it that would keep it busy.
    if (self_mounted_) {
      if (DetachedInOne()) {
        bound_.clear();
      } else {
        bound_.insert(bound_.begin(), mounted_isolated_dir_);
      }
      self_mounted_ = false;
    }
    std::vector<std::string> live;
    // One failure does not end the loop: the other binds are still detached, and the error names
    // just those that remain.
    for (auto it = bound_.rbegin(); it != bound_.rend(); ++it) {
      if (Error err = detach_(*it)) {
        base::LogWarn("dbstartmode: detach {} failed: {}", *it, err.Message());
        live.push_back(*it);
      }
    }
    bound_.clear();
    if (!live.empty()) {
      // Removing now could delete backup files through a schema directory still mounted.
      bound_ = live;
      return base::NewError(fmt::format(
          "isolated datadir teardown left {} live bind(s) under {}, skipping removal: {}",
          live.size(), mounted_isolated_dir_, base::FormatList(live)));
    }
    if (Error err = RemoveTree(fs_, mounted_isolated_dir_)) {
      return base::Wrap(err, fmt::format("remove isolated datadir {}", mounted_isolated_dir_));
    }
    return {};
  }

  std::size_t BoundCount() const { return bound_.size(); }

 private:
  Error LinkRootFile(int dir, const std::string& real_dir, const std::string& name) {
    const std::string link = base::JoinPath({mounted_isolated_dir_, name});
    // The link target leaves out the mount root because the server resolves it with the backup as
    // its root. With root /mnt/b and data directory /var/lib/mysql, the link for ibdata1 points to
    // /var/lib/mysql/ibdata1; followed from outside that root it would lead to the host's own
    // path.
    const std::string target = base::JoinPath({"/", data_dir_, name});
    if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) {
      const Error cause = base::SystemError("symlink", base::JoinPath({real_dir, name}), errno);
      return base::Wrap(cause, fmt::format("symlink {} -> {}", link, target));
    }
    return {};
  }

  Error BindSchemaDir(int dir, const std::string& name) {
    const std::string target = base::JoinPath({mounted_isolated_dir_, name});
    // The target must be prepared before the bind: afterwards the same name leads to the backup's
    // schema directory, and the mode and owner would be changed there.
    if (Error err = MakeBindTarget(dir, name, target)) {
      return base::Wrap(err, fmt::format("create bind target {}", target));
    }
    const std::string source = base::JoinPath({mounted_data_dir_, name});
    if (Error err = attach_(source, target)) {
      return base::Wrap(err, fmt::format("bind {} -> {}", target, source));
    }
    // Recorded only once the bind exists. When it fails, the directory made for it is left to
    // Teardown's removal of the whole tree.
    bound_.push_back(target);
    return {};
  }

  // The directory `name` in `dir` with the mode and owner of the data directory's; one that is
  // there already is left as it is. The errors read as those of the path-based helpers.
  Error MakeBindTarget(int dir, const std::string& name, const std::string& shown) const {
    if (::mkdirat(dir, name.c_str(), kDirMode) != 0) {
      if (errno == EEXIST) return {};
      const Error err = base::SystemError("mkdir", shown, errno);
      return base::WrapWithText(
          err, fmt::format("mkdirAll({}, {:o}) failed: {}", shown, kDirMode, err.Message()));
    }
    // The mode again, as the process's umask may have taken bits from it.
    if (::fchmodat(dir, name.c_str(), kDirMode, 0) != 0) {
      const Error err = base::SystemError("chmod", shown, errno);
      return base::WrapWithText(
          err, fmt::format("call to Chmod({}, {:o}) failed: {}", shown, kDirMode, err.Message()));
    }
    if (::fchownat(dir, name.c_str(), owner_.first, owner_.second, AT_SYMLINK_NOFOLLOW) != 0) {
      const Error err = base::SystemError("chown", shown, errno);
      return base::WrapWithText(err, fmt::format("call to Chown({}, {}, {}) failed: {}", shown,
                                                 owner_.first, owner_.second, err.Message()));
    }
    return {};
  }

  // The mount on the directory with every bind below it, when the caller can detach a tree.
  bool DetachedInOne() {
    if (!detach_tree_) return false;
    if (Error err = detach_tree_(mounted_isolated_dir_)) {
      base::LogWarn("dbstartmode: detach {} failed: {}; detaching its binds one by one",
                    mounted_isolated_dir_, err.Message());
      return false;
    }
    return true;
  }

  // Held by reference and used again by Teardown, so the file system must outlive the returned
  // cleanup function.
  base::FileSystem& fs_;
  // The path as the server sees it, used for link targets; the two mounted paths below include the
  // root and are the ones the agent itself mounts and opens.
  const std::string data_dir_;
  const std::string mounted_data_dir_;
  const std::string mounted_isolated_dir_;
  const std::pair<uid_t, gid_t> owner_;
  const AttachDirFn attach_;
  const DetachDirFn detach_;
  const DetachTreeFn detach_tree_;
  const MountScratchFn mount_scratch_;
  bool self_mounted_ = false;
  // Bind targets in the order they were attached; Teardown walks them backwards.
  std::vector<std::string> bound_;
};

}  // namespace

Error BindDir(const std::string& source, const std::string& target) {
  // MS_BIND without MS_REC binds this one directory only; file systems mounted further down in the
  // source do not come along.
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return base::Wrap(base::SystemError("mount --bind " + source, target, errno),
                      "bind-mount dir failed");
  }
  return {};
}

// Not lazy, unlike DetachTree: a mount still in use fails with EBUSY, and that error is what makes
// Teardown keep the directory.
Error UnbindDir(const std::string& path) {
  // EINVAL: not a mount point. The target is never followed: only what was bound there goes.
  if (::umount2(path.c_str(), UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT) {
    return base::Wrap(base::SystemError("umount", path, errno), "unmount operation failed");
  }
  return {};
}

// EINVAL is an error here, though UnbindDir accepts it: Teardown forgets its list of binds on
// success, so a call that detached nothing must not report one.
Error DetachTree(const std::string& path) {
  if (::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
    return base::Wrap(base::SystemError("umount --lazy", path, errno), "unmount operation failed");
  }
  return {};
}

Error MountScratchFs(const std::string& path, std::pair<uid_t, gid_t> owner) {
  // The mode is written in octal, as tmpfs reads it: owner 27:27 gives "mode=750,uid=27,gid=27".
  // Without the option the root of a tmpfs would be open to all users.
  const std::string options =
      fmt::format("mode={:o},uid={},gid={}", kDirMode, owner.first, owner.second);
  if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return base::Wrap(base::SystemError("mount tmpfs", path, errno), "mount operation failed");
  }
  return {};
}

Error RequireSystemSchema(const std::set<std::string>& dirs, const std::string& data_dir) {
  if (dirs.contains("mysql")) return {};
  return base::NewError(fmt::format(
      "backup datadir {} is missing the {} system schema; mysqld cannot start without privilege "
      "tables",
      data_dir, base::Quote("mysql")));
}

Error SweepIsolatedDir(base::FileSystem& fs, const std::string& path,
                       std::vector<restoreenv::ProcMount> mounts, const DetachDirFn& detach) {
  // A mount inside another has the longer path, so sorting by length puts .../isolated_datadir/db1
  // before .../isolated_datadir.
  std::stable_sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) {
    return a.MountPoint.size() > b.MountPoint.size();
  });
  // The first failure returns before the removal below, which could otherwise delete backup files
  // through the bind that is still there.
  for (const restoreenv::ProcMount& m : mounts) {
    if (Error err = detach(m.MountPoint)) {
      return base::Wrap(err, fmt::format("detach stale bind {}", m.MountPoint));
    }
  }
  if (Error err = RemoveTree(fs, path)) {
    return base::Wrap(err, fmt::format("remove stale isolated dir {}", path));
  }
  return {};
}

Result<CleanupFn> BuildIsolatedDataDir(base::FileSystem& fs, const std::string& root,
                                       const std::string& data_dir, const std::string& isolated_dir,
                                       const std::vector<std::string>& required,
                                       const std::vector<std::string>& customers,
                                       std::pair<uid_t, gid_t> owner, const AttachDirFn& attach,
                                       const DetachDirFn& detach, const DetachTreeFn& detach_tree,
                                       const MountScratchFn& mount_scratch) {
  const std::string mounted_data_dir = base::JoinPath({root, data_dir});
  const std::string mounted_isolated_dir = base::JoinPath({root, isolated_dir});
  auto entries = fs.ReadDir(mounted_data_dir);
  if (!entries) {
    return base::Wrap(entries.error(), fmt::format("read backup datadir {}", mounted_data_dir));
  }
  std::set<std::string> dirs;
  for (const base::FileInfo& e : *entries) {
    if (e.IsDir()) dirs.insert(e.name);
  }
  // Checked before anything is swept or created, so a backup without the system schema is refused
  // with the disk unchanged.
  if (Error err = RequireSystemSchema(dirs, mounted_data_dir)) return err;
  // Database names are compared as the server names their directories ("a-b" is "a@002db").
  const auto dir_name = [](const std::string& db) { return core::TableFileName(db).value_or(db); };
  // Kept is the required databases plus every directory that is no customer's. With directories
  // mysql, sys, a and b, customers a and b, and a required, the kept ones are a, mysql and sys,
  // and b is left out. A database in both lists is kept, and an unknown schema is shown rather
  // than hidden.
  std::set<std::string> customer_set;
  for (const std::string& db : customers) customer_set.insert(dir_name(db));
  std::set<std::string> kept;
  for (const std::string& db : required) kept.insert(dir_name(db));
  for (const std::string& d : dirs) {
    if (!customer_set.contains(d)) kept.insert(d);
  }
  // The links and directories are made with direct system calls on real paths, so other file
  // systems are turned away before the sweep.
  if (fs.Name() != "OsFs" && fs.Name() != "BasePathFs") {
    return base::NewError("filesystem does not support symbolic links");
  }
  // A not-exist error counts as no mounts. Any other error stops the build, as sweeping without
  // the full list could remove files through a mount nobody detached.
  auto mounts = restoreenv::FindMountsByPrefix(fs, mounted_isolated_dir);
  if (!mounts && !base::Is(mounts.error(), base::kNotExist)) {
    return base::Wrap(mounts.error(),
                      fmt::format("enumerate mounts under {}", mounted_isolated_dir));
  }
  if (Error err =
          SweepIsolatedDir(fs, mounted_isolated_dir,
                           mounts ? *mounts : std::vector<restoreenv::ProcMount>(), detach)) {
    return err;
  }
  if (Error err =
          core::CreateIfMissingWithPermsAndOwner(fs, mounted_isolated_dir, kDirMode, owner)) {
    return base::Wrap(err, fmt::format("create isolated datadir {}", mounted_isolated_dir));
  }

  // Shared because the cleanup function can be copied: each copy works on the same list of mounts,
  // and the Builder lives as long as the last one.
  auto builder = std::make_shared<Builder>(fs, data_dir, mounted_data_dir, mounted_isolated_dir,
                                           owner, attach, detach, detach_tree, mount_scratch);
  CleanupFn cleanup = [builder] { return builder->Teardown(); };
  // A failure here or in Fill runs the same teardown at once, and the error of that teardown is
  // joined to the first so that neither is lost.
  if (Error err = builder->MountOnItself()) return base::Join({err, cleanup()});
  std::size_t excluded = 0;
  if (Error err = builder->Fill(*entries, kept, excluded)) return base::Join({err, cleanup()});
  base::LogInfo("dbstartmode: isolated datadir built; {} schemas linked, {} excluded",
                builder->BoundCount(), excluded);
  return cleanup;
}

Result<std::string> PrepareIsolatedDataDir(core::DbConfig& db,
                                           const restoreenv::RestoreConfigBase& config,
                                           const RequiredDatabases& needed) {
  if (config.StartingMode != restoreenv::kUseRequiredDbs) return std::string();
  // With nothing required, every customer database would be left out, so the server is started on
  // the full data directory instead.
  if (needed.required.empty()) {
    base::LogWarn(
        "dbstartmode: use_required_dbs requested but RequiredDBs is empty; falling back to "
        "all_databases for this start");
    return std::string();
  }
  auto owner = LookupMysqlUserInBackup(db.Fs(), config.MountPoint);
  if (!owner) return base::Wrap(owner.error(), "lookupMysqlUserInBackup for isolated datadir");
  if (Error err = core::CreateIfMissingWithPermsAndOwner(
          db.Fs(), base::JoinPath({config.MountPoint, config.MysqlTmpDir}), kDirMode, *owner)) {
    return err;
  }
  // Without the mount point, because this is also the returned path, which the server uses;
  // BuildIsolatedDataDir puts the root in front for its own work.
  const std::string isolated = base::JoinPath({config.MysqlTmpDir, kIsolatedDirName});
  auto cleanup = BuildIsolatedDataDir(db.Fs(), config.MountPoint, db.Config().GetDataDir(),
                                      isolated, needed.required, needed.customers, *owner, BindDir,
                                      UnbindDir, DetachTree, MountScratchFs);
  if (!cleanup) return cleanup.error();
  // Only a finished build hands over a teardown; a failed one has already run its own.
  db.IsolatedCleanup() = std::move(*cleanup);
  return isolated;
}

// Raises the level but never lowers it: with an isolated directory 0 and 1 become 2 while 3 stays
// 3, and without one each level is returned as given.
int EffectiveInnodbForceRecoveryLevel(int level, const std::string& isolated_dir) {
  if (!isolated_dir.empty() && level < kIsolatedMinRecoveryLevel) {
    base::LogInfo("dbstartmode: raising innodb_force_recovery {} -> {} for the isolated datadir",
                  level, kIsolatedMinRecoveryLevel);
    return kIsolatedMinRecoveryLevel;
  }
  return level;
}

}  // namespace agent::dbserver
