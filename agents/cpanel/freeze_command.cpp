/*
 * Registers the freeze command and supplies the cPanel steps of the shared freeze. NewFreezeCmd
 * ties two stages to one FreezeConfig: pre_run fills it from files and flags, then run hands it to
 * RunFreeze. That wraps it with the deps in a CpanelFreeze and passes control to core::RunFreeze,
 * which comes back through Prepare for the purge and through Collect for the metadata.
 */
#include "agents/cpanel/freeze_command.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/core/config/config.h"
#include "agents/core/config/shared_flags.h"
#include "agents/core/freeze/freeze_run.h"
#include "agents/exec/run.h"
#include "agents/restoreenv/mount_point_files.h"

namespace agent::cpanel {

using base::Error;

Error Purge(base::FileSystem& fs, const std::string& dir,
            const std::function<bool(const std::string& path)>& is_mounted) {
  auto entries = fs.ReadDir(dir);
  if (!entries) {
    // A machine that never mounted a backup has no such directory: nothing to purge.
    if (base::Is(entries.error(), base::kNotExist)) {
      base::LogInfo("purge skipped: {} (no mount points to purge)", entries.error().Message());
    } else {
      base::LogWarn("purge skipped: {}", entries.error().Message());
    }
    return Error();
  }
  // Order matters because a directory that cannot be unmounted ends the purge: with a stuck, b is
  // not touched.
  std::sort(entries->begin(), entries->end(),
            [](const base::FileInfo& a, const base::FileInfo& b) { return a.name < b.name; });
  base::LogInfo("Purging mount points");
  for (const base::FileInfo& entry : *entries) {
    if (!entry.IsDir()) continue;
    base::LogDebug("Processing mount directory {}", entry.name);
    const std::string path = base::JoinPath({dir, entry.name});
    int attempts = 0;
    // Both a failed umount and one that uncovers another mount use up an attempt. Five stacked
    // mounts are cleared by the fifth umount with attempts at 4, so the directory goes; six leave
    // attempts at 5 and the directory stays. A directory not mounted at the start skips the loop
    // and keeps its contents.
    while (attempts < kPurgeUnmountAttempts && is_mounted(path)) {
      auto out = exec::RunCommand("umount", {path});
      if (!out) {
        base::LogWarn("{}", out.error().Message());
        ++attempts;
        continue;
      }
      // Another file system stacked on the same directory would be emptied by the removal:
      // remove only once nothing is mounted there any more.
      if (is_mounted(path)) {
        ++attempts;
        continue;
      }
      base::LogInfo("Removing directory {}", path);
      if (Error err = fs.RemoveAll(path)) return err;
      // Leaves with attempts below the limit, so the check after the loop does not fire.
      break;
    }
    // Giving up still returns success, so Prepare goes on to the mount-point files and a busy
    // mount does not block the freeze.
    if (attempts >= kPurgeUnmountAttempts) {
      base::LogWarn("Max tries exceeded, skipping purging");
      return Error();
    }
  }
  return Error();
}

namespace {

// The cPanel side of the freeze: leftover mounts of earlier runs are purged first, so the run
// starts from a clean mount-point directory.
class CpanelFreeze final : public core::FreezePanel {
 public:
  CpanelFreeze(FreezeConfig& config, const FreezeDeps& deps) : config_(config), deps_(deps) {}

  Error Connect(const base::ContextPtr&) override { return {}; }
  Error Prepare(base::FileSystem& fs) override {
    if (Error err = Purge(fs, config_.MountPoint, deps_.is_mounted)) {
      return base::Wrap(err, "purge failed");
    }
    restoreenv::HandleMountPoints(fs, config_.AppSection.QMDMountPointPath);
    return {};
  }
  Error Collect(base::FileSystem& fs) override { return deps_.collect(fs, config_); }

 private:
  FreezeConfig& config_;
  const FreezeDeps& deps_;
};

}  // namespace

Error RunFreeze(const base::ContextPtr& ctx, base::FileSystem& fs,
                const ovra::LoggerCbk& logger_factory, FreezeConfig& config,
                const FreezeDeps& deps) {
  CpanelFreeze panel(config, deps);
  return core::RunFreeze(ctx, fs, logger_factory, config, deps.server_info, panel, kFreezeEvents);
}

core::Command& NewFreezeCmd(core::AgentCommand& root, base::FileSystem& fs,
                            ovra::LoggerCbk logger_factory, FreezeDeps deps) {
  auto config = std::make_shared<FreezeConfig>();
  core::Command& cmd = root.AddCommand("freeze", "Freeze MySQL");
  cmd.IntFlag("fs-info-in-meta", 0,
              "Specify the depth to which file system data collection will go.");
  cmd.IntFlag("fs-collection-timeout", 10,
              "Specify duration under which fs meta collection must be completed");
  cmd.StringFlag("mount-point", "/mnt/Velmora", "Specify mount point to be purged");
  core::FreezeSharedFlags(cmd);
  cmd.pre_run = [config](core::Command& c) { return core::InitConfig(c, *config, ConfigFiles()); };
  // fs is captured by reference and must outlive the command; config is the object pre_run filled,
  // kept alive by both closures.
  cmd.run = [config, &fs, logger_factory = std::move(logger_factory),
             deps = std::move(deps)](core::Command&) {
    return core::WithStopSignals([&](const base::ContextPtr& ctx) {
      return RunFreeze(ctx, fs, logger_factory, *config, deps);
    });
  };
  return cmd;
}

}  // namespace agent::cpanel
