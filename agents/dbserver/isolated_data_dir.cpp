#include "agents/dbserver/isolated_data_dir.h"

#include <fmt/format.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "agents/base/log.h"
#include "agents/base/one_file_system.h"
#include "agents/base/path.h"
#include "agents/base/text_format.h"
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

class Builder {
 public:
  Builder(base::FileSystem& fs, std::string data_dir, std::string mounted_data_dir,
          std::string mounted_isolated_dir, std::pair<uid_t, gid_t> owner, AttachDirFn attach,
          DetachDirFn detach, DetachTreeFn detach_tree)
      : fs_(fs),
        data_dir_(std::move(data_dir)),
        mounted_data_dir_(std::move(mounted_data_dir)),
        mounted_isolated_dir_(std::move(mounted_isolated_dir)),
        owner_(owner),
        attach_(std::move(attach)),
        detach_(std::move(detach)),
        detach_tree_(std::move(detach_tree)) {}

  // The directory bound on itself, the mount that the one-call teardown detaches.
  Error BindOnItself() {
    if (!detach_tree_) return {};
    if (Error err = attach_(mounted_isolated_dir_, mounted_isolated_dir_)) {
      return base::Wrap(err, fmt::format("bind {} on itself", mounted_isolated_dir_));
    }
    self_bound_ = true;
    return {};
  }

  Error LinkRootFile(const std::string& name) {
    const std::string link = base::JoinPath({mounted_isolated_dir_, name});
    const std::string target = base::JoinPath({"/", data_dir_, name});
    auto real_dir = fs_.RealPath(mounted_isolated_dir_);
    if (!real_dir)
      return base::Wrap(real_dir.error(), fmt::format("symlink {} -> {}", link, target));
    const std::string real_link = base::JoinPath({*real_dir, name});
    if (::symlink(target.c_str(), real_link.c_str()) != 0) {
      const Error cause = base::SystemError("symlink", real_link, errno);
      return base::Wrap(cause, fmt::format("symlink {} -> {}", link, target));
    }
    return {};
  }

  Error BindSchemaDir(const std::string& name) {
    const std::string target = base::JoinPath({mounted_isolated_dir_, name});
    if (Error err = core::CreateIfMissingWithPermsAndOwner(fs_, target, kDirMode, owner_)) {
      return base::Wrap(err, fmt::format("create bind target {}", target));
    }
    const std::string source = base::JoinPath({mounted_data_dir_, name});
    if (Error err = attach_(source, target)) {
      return base::Wrap(err, fmt::format("bind {} -> {}", target, source));
    }
    bound_.push_back(target);
    return {};
  }

  Error Teardown() {
    if (self_bound_) {
      if (Error err = detach_tree_(mounted_isolated_dir_)) {
        base::LogWarn("dbstartmode: detach {} failed: {}; detaching its binds one by one",
                      mounted_isolated_dir_, err.Message());
        bound_.insert(bound_.begin(), mounted_isolated_dir_);
      } else {
        bound_.clear();
      }
      self_bound_ = false;
    }
    std::vector<std::string> live;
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
  base::FileSystem& fs_;
  const std::string data_dir_;
  const std::string mounted_data_dir_;
  const std::string mounted_isolated_dir_;
  const std::pair<uid_t, gid_t> owner_;
  const AttachDirFn attach_;
  const DetachDirFn detach_;
  const DetachTreeFn detach_tree_;
  bool self_bound_ = false;
  std::vector<std::string> bound_;
};

}  // namespace

Error BindDir(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return base::Wrap(base::SystemError("mount --bind " + source, target, errno),
                      "bind-mount dir failed");
  }
  return {};
}

Error UnbindDir(const std::string& path) {
  // EINVAL: not a mount point. The target is never followed: only what was bound there goes.
  if (::umount2(path.c_str(), UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT) {
    return base::Wrap(base::SystemError("umount", path, errno), "unmount operation failed");
  }
  return {};
}

Error DetachTree(const std::string& path) {
  if (::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
    return base::Wrap(base::SystemError("umount --lazy", path, errno), "unmount operation failed");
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
  std::stable_sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) {
    return a.MountPoint.size() > b.MountPoint.size();
  });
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
                                       const DetachDirFn& detach, const DetachTreeFn& detach_tree) {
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
  if (Error err = RequireSystemSchema(dirs, mounted_data_dir)) return err;
  // Database names are compared as the server names their directories ("a-b" is "a@002db").
  const auto dir_name = [](const std::string& db) { return core::TableFileName(db).value_or(db); };
  std::set<std::string> customer_set;
  for (const std::string& db : customers) customer_set.insert(dir_name(db));
  std::set<std::string> kept;
  for (const std::string& db : required) kept.insert(dir_name(db));
  for (const std::string& d : dirs) {
    if (!customer_set.contains(d)) kept.insert(d);
  }
  if (fs.Name() != "OsFs" && fs.Name() != "BasePathFs") {
    return base::NewError("filesystem does not support symbolic links");
  }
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

  auto builder = std::make_shared<Builder>(fs, data_dir, mounted_data_dir, mounted_isolated_dir,
                                           owner, attach, detach, detach_tree);
  CleanupFn cleanup = [builder] { return builder->Teardown(); };
  if (Error err = builder->BindOnItself()) return base::Join({err, cleanup()});
  std::size_t excluded = 0;
  for (const base::FileInfo& e : *entries) {
    Error err;
    if (!e.IsDir() && e.name != kTcLog) {
      err = builder->LinkRootFile(e.name);
    } else if (e.name.starts_with(kInnodbPrefix) || kept.contains(e.name)) {
      err = e.IsDir() ? builder->BindSchemaDir(e.name) : builder->LinkRootFile(e.name);
    } else {
      ++excluded;
    }
    if (err) return base::Join({err, cleanup()});
  }
  base::LogInfo("dbstartmode: isolated datadir built; {} schemas linked, {} excluded",
                builder->BoundCount(), excluded);
  return cleanup;
}

Error PrepareIsolatedDataDir(core::DbConfig& db, restoreenv::RestoreConfigBase& config) {
  if (config.StartingMode != restoreenv::kUseRequiredDbs) return {};
  if (config.RequiredDBs.empty()) {
    base::LogWarn(
        "dbstartmode: use_required_dbs requested but RequiredDBs is empty; falling back to "
        "all_databases for this start");
    return {};
  }
  auto owner = LookupMysqlUserInBackup(db.Fs(), config.MountPoint);
  if (!owner) return base::Wrap(owner.error(), "lookupMysqlUserInBackup for isolated datadir");
  if (Error err = core::CreateIfMissingWithPermsAndOwner(
          db.Fs(), base::JoinPath({config.MountPoint, config.MysqlTmpDir}), kDirMode, *owner)) {
    return err;
  }
  const std::string isolated = base::JoinPath({config.MysqlTmpDir, kIsolatedDirName});
  auto cleanup =
      BuildIsolatedDataDir(db.Fs(), config.MountPoint, db.Config().GetDataDir(), isolated,
                           config.RequiredDBs, config.AllCustomerDBs, *owner, BindDir, UnbindDir);
  if (!cleanup) return cleanup.error();
  config.IsolatedDataDir = isolated;
  db.IsolatedCleanup() = std::move(*cleanup);
  return {};
}

int EffectiveInnodbForceRecoveryLevel(int level, const std::string& isolated_dir) {
  if (!isolated_dir.empty() && level < kIsolatedMinRecoveryLevel) {
    base::LogInfo("dbstartmode: raising innodb_force_recovery {} -> {} for the isolated datadir",
                  level, kIsolatedMinRecoveryLevel);
    return kIsolatedMinRecoveryLevel;
  }
  return level;
}

}  // namespace agent::dbserver
