#include "agents/restoreenv/mount_namespace.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>

#include "agents/base/file_system.h"
#include "agents/base/mount_info.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/exec/backend.h"
#include "agents/exec/run.h"

namespace agent::restoreenv {
namespace {

// Runs the tool with its output combined; on failure the command error carries `context`.
base::Result<std::string> Run(const std::string& program, std::vector<std::string> args,
                              std::string_view context = {}) {
  auto cmd = exec::Command(program, std::move(args));
  std::string output;
  if (base::Error err = cmd->CombinedOutput(output)) {
    return exec::FormatCommandError(*cmd, err, output, context);
  }
  return output;
}

std::string& ProcRoot() {
  static std::string root = "/proc";
  return root;
}

bool IsTargetIn(const std::string& mountinfo_path, const std::string& path) {
  base::OsFileSystem fs;
  auto text = base::ReadFile(fs, mountinfo_path);
  if (!text) return false;
  const auto targets = base::ParseMountInfoTargets(*text);
  return std::find(targets.begin(), targets.end(), path) != targets.end();
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The inode of a namespace link text "mnt:[4026531841]"; 0 when it has none.
std::uint64_t NamespaceInode(std::string_view link) {
  const auto open = link.find('[');
  if (open == std::string_view::npos) return 0;
  std::uint64_t inode = 0;
  for (std::size_t i = open + 1; i < link.size() && link[i] >= '0' && link[i] <= '9'; ++i) {
    inode = inode * 10 + static_cast<std::uint64_t>(link[i] - '0');
  }
  return inode;
}

}  // namespace

void TEST_SetProcRoot(std::string root) { ProcRoot() = std::move(root); }

base::Result<std::vector<std::string>> GetMntNsPids() {
  const std::string& proc = ProcRoot();
  std::error_code ec;
  std::filesystem::directory_iterator it(proc, ec);
  if (ec) return base::SystemError("list", proc, ec.value());
  // The agent's own namespace is read through "self": its lowest process (a kernel thread, say)
  // may have another root, as in a chroot, and list the same mounts under other paths.
  char own_link[64];
  const ssize_t own_n = ::readlink((proc + "/self/ns/mnt").c_str(), own_link, sizeof own_link);
  const std::uint64_t own =
      own_n > 0 && static_cast<std::size_t>(own_n) < sizeof own_link
          ? NamespaceInode(std::string_view(own_link, static_cast<std::size_t>(own_n)))
          : 0;
  // Namespace inode -> its lowest process id.
  std::map<std::uint64_t, unsigned long> lowest;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (!AllDigits(name)) continue;
    char link[64];
    const std::string ns = proc + "/" + name + "/ns/mnt";
    const ssize_t n = ::readlink(ns.c_str(), link, sizeof link);
    // Gone since the listing, or not ours to see.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
    const std::uint64_t inode = NamespaceInode(std::string_view(link, static_cast<std::size_t>(n)));
    const unsigned long pid = std::stoul(name);
    auto [at, added] = lowest.emplace(inode, pid);
    if (!added) at->second = std::min(at->second, pid);
  }
  if (ec) return base::SystemError("list", proc, ec.value());
  if (lowest.empty()) return base::NewError("no mount namespace found in " + proc);
  std::vector<std::string> pids;
  pids.reserve(lowest.size());
  for (const auto& entry : lowest) {
    pids.push_back(entry.first == own ? kOwnNamespace : std::to_string(entry.second));
  }
  return pids;
}

bool IsNsMountedPartition(const std::string& path, const std::string& pid) {
  return IsTargetIn(ProcRoot() + "/" + pid + "/mountinfo", path);
}

bool IsSystemMountedPartition(const std::string& path) {
  return IsTargetIn(ProcRoot() + "/self/mountinfo", path);
}

base::Error UnmountNsPartition(const std::string& path, const std::string& pid) {
  const std::string context =
      fmt::format("unmount operation in {} namespace failed", base::Quote(pid));
  // Entering a mount namespace, even one's own, resets the root to the namespace's: in a chroot
  // the path would then name another place. In another namespace the path is the one its process
  // `pid` lists (its mountinfo is seen from its root), so the umount runs from that root too.
  if (pid == kOwnNamespace) return Run("umount", {path}, context).error();
  return Run("nsenter", {"-t", pid, "-m", "-r", "-F", "umount", path}, context).error();
}

base::Error UnmountSystemPartition(const std::string& path) {
  return Run("umount", {path}, "unmount operation failed").error();
}

base::Error EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return base::SystemError("unshare", "mount namespace", errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return base::SystemError("make mounts slave", "/", errno);
  }
  return {};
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
      if (access((ProcRoot() + "/" + pid).c_str(), F_OK) != 0 && errno == ENOENT) continue;
      return err;
    }
  }
  return {};
}

bool PathDepthComparator(std::string_view a, std::string_view b) {
  const auto depth = [](std::string_view p) {
    const auto slashes = std::count(p.begin(), p.end(), '/');
    return p.empty() || p.back() != '/' ? slashes + 1 : slashes;
  };
  return depth(a) < depth(b);
}

}  // namespace agent::restoreenv
