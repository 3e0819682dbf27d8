/*
 * Finds and undoes mounts by running command-line tools and reading their text and exit status;
 * nothing is cached between calls. Both the mounted check and the unmount first ask lsns for the
 * pids, then use these to point findmnt and nsenter at one namespace after another. A listing that
 * fails sends them to plain findmnt and umount, while one that succeeds but is empty means there
 * is nothing to do.
 */
#include "agents/osutils/mount_namespace.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/exec/backend.h"
#include "agents/osutils/command_error.h"

namespace agent::osutils {
namespace {

// Runs the tool with its output combined; on failure the command error carries `context`.
base::Result<std::string> Run(const std::string& program, std::vector<std::string> args,
                              std::string_view context = {}) {
  auto cmd = exec::Command(program, std::move(args));
  std::string output;
  if (base::Error err = cmd->CombinedOutput(output)) {
    // What a failed tool printed survives only inside the error, so a findmnt that prints the path
    // and then exits 1 still counts as not mounted.
    return FormatCommandError(*cmd, err, output, context);
  }
  return output;
}

bool PrintsExactlyThePath(const base::Result<std::string>& output, const std::string& path) {
  if (!output) return false;
  std::string_view text = *output;
  // Only one line feed is dropped: "/mnt/b\n/mnt/b\n" keeps its inner one and so does not match
  // "/mnt/b".
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text == path;
}

}  // namespace

base::Result<std::vector<std::string>> GetMntNsPids() {
  auto output = Run("lsns", {"-nr", "-t", "mnt", "-o", "pid"});
  if (!output) return output.error();
  std::vector<std::string> pids;
  for (const std::string_view pid : base::Fields(*output)) pids.emplace_back(pid);
  return pids;
}

bool IsNsMountedPartition(const std::string& path, const std::string& pid) {
  return PrintsExactlyThePath(Run("findmnt", {"--task", pid, "-o", "target", "--noheadings", path}),
                              path);
}

bool IsSystemMountedPartition(const std::string& path) {
  return PrintsExactlyThePath(Run("findmnt", {"-o", "target", "--noheadings", path}), path);
}

// With -F nsenter turns into umount instead of forking it, so the exit status reported is that of
// umount itself.
base::Error UnmountNsPartition(const std::string& path, const std::string& pid) {
  return Run("nsenter", {"-t", pid, "-m", "-F", "umount", path},
             fmt::format("unmount operation in {} namespace failed", base::Quote(pid)))
      .error();
}

base::Error UnmountSystemPartition(const std::string& path) {
  return Run("umount", {path}, "unmount operation failed").error();
}

bool IsMountedPartition(const std::string& path) {
  auto pids = GetMntNsPids();
  if (!pids) return IsSystemMountedPartition(path);
  return std::any_of(pids->begin(), pids->end(),
                     [&](const std::string& pid) { return IsNsMountedPartition(path, pid); });
}

base::Error UnmountPartition(const std::string& path) {
  auto pids = GetMntNsPids();
  if (!pids) {
    if (IsSystemMountedPartition(path)) return UnmountSystemPartition(path);
    return {};
  }
  for (const std::string& pid : *pids) {
    if (!IsNsMountedPartition(path, pid)) continue;
    if (base::Error err = UnmountNsPartition(path, pid)) {
      // A namespace whose last process left after the listing took its mounts with it.
      if (access(("/proc/" + pid).c_str(), F_OK) != 0 && errno == ENOENT) continue;
      // Namespaces earlier in the list stay unmounted; later ones are not tried.
      return err;
    }
  }
  return {};
}

// "/mnt/b" and "/mnt/b/" both have depth 3, "" and "/" depth 1. Equal depths compare false both
// ways, as the standard sorts require.
bool PathDepthComparator(std::string_view a, std::string_view b) {
  const auto depth = [](std::string_view p) {
    const auto slashes = std::count(p.begin(), p.end(), '/');
    return p.empty() || p.back() != '/' ? slashes + 1 : slashes;
  };
  return depth(a) < depth(b);
}

}  // namespace agent::osutils
