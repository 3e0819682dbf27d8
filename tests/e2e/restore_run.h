#pragma once
// What the end-to-end restore tests of both agents share: small file helpers, the metadata
// archive as `freeze` writes it, a private host (empty or overlaid system directories inside the
// test's own mount namespace), a restore run as the plug-in starts it ("/bin/bash -c '... 2>&1'")
// and what a run leaves behind (mounts, files of the shared work area).

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/base/base64.h"
#include "agents/base/file_system.h"
#include "agents/core/db/db.h"
#include "agents/core/metadata/metadata_archive.h"

namespace e2e {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// The last line of `text`, trailing line ends dropped.
inline std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

// Writes the metadata archive at `path` (parents made) holding `json`; "" or what failed.
inline std::string WriteMetadataArchive(const std::string& path, const std::string& json) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  agent::base::OsFileSystem fs;
  auto writer = agent::core::OpenAndWriteMetadata(
      fs, path, [&]() -> agent::base::Result<std::string> { return json; });
  if (!writer) return writer.error().Message();
  if (auto err = (*writer)->Close()) return err.Message();
  return "";
}

// Inside the test's private mount namespace: an empty tmpfs over each directory of `empty` and a
// writable overlay over each of `overlaid`, whose changes stay in a tmpfs of its own, so the
// machine's own directories never change. Unmounted when the object goes.
class PrivateHost {
 public:
  PrivateHost() = default;
  PrivateHost(const PrivateHost&) = delete;
  PrivateHost& operator=(const PrivateHost&) = delete;
  ~PrivateHost() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
      ::umount2(it->c_str(), MNT_DETACH);
    }
  }

  // `scratch` is a directory of the test for the overlays' layers; "" on success.
  std::string Mount(const std::string& scratch, const std::vector<std::string>& empty,
                    const std::vector<std::string>& overlaid) {
    namespace stdfs = std::filesystem;
    for (const std::string& dir : empty) {
      stdfs::create_directories(dir);
      if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) != 0) return "tmpfs on " + dir;
      mounted_.push_back(dir);
    }
    for (std::size_t i = 0; i < overlaid.size(); ++i) {
      const std::string layers = scratch + "/layers-" + std::to_string(i);
      stdfs::create_directories(layers);
      if (::mount("tmpfs", layers.c_str(), "tmpfs", 0, nullptr) != 0) return "tmpfs on " + layers;
      mounted_.push_back(layers);
      stdfs::create_directories(layers + "/upper");
      stdfs::create_directories(layers + "/work");
      const std::string options =
          "lowerdir=" + overlaid[i] + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
      if (::mount("overlay", overlaid[i].c_str(), "overlay", 0, options.c_str()) != 0) {
        return "overlay on " + overlaid[i];
      }
      mounted_.push_back(overlaid[i]);
    }
    return "";
  }

 private:
  std::vector<std::string> mounted_;
};

// One agent's restore as the plug-in runs it, with its log and event log in the test's files.
struct RestoreRun {
  std::string agent;        // the agent program
  std::string mount_point;  // the mounted backup
  std::string tmp_path;     // --tmp-path: the host's work area root
  std::string events;       // --event-log-path
  std::string log;          // --log-output

  // The exit status of the agent run on `request` (base64-encoded) with `extra` flags.
  int operator()(const std::string& request, const std::string& extra = "") const {
    return Plain(agent::base::EncodeStdBase64(request), extra);
  }

  // The same with `arguments` given as they are.
  int Plain(const std::string& arguments, const std::string& extra = "") const {
    std::filesystem::create_directories(tmp_path);
    const std::string cmd = agent + " restore --mount-point '" + mount_point + "' --arguments '" +
                            arguments + "' --tmp-path '" + tmp_path + "' --event-log-path '" +
                            events + "' --log-output '" + log + "' " + extra + " 2>&1";
    const int status = std::system(("/bin/bash -c \"" + cmd + "\"").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The agent started on `request` as a terminal starts a foreground job: in a process group of
  // its own, whose id is the returned process id (-1 when it could not start).
  pid_t Start(const std::string& request, const std::vector<std::string>& extra = {}) const {
    std::filesystem::create_directories(tmp_path);
    std::vector<std::string> args = {
        agent,        "restore",      "--mount-point",
        mount_point,  "--arguments",  agent::base::EncodeStdBase64(request),
        "--tmp-path", tmp_path,       "--event-log-path",
        events,       "--log-output", log};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid > 0) ::setpgid(pid, pid);
    return pid;
  }

  // What is left of the shared work area on the host (its files and directories).
  std::vector<std::string> SharedLeft() const {
    std::vector<std::string> left;
    const std::string shared = tmp_path + "/Velmora/Shared";
    std::error_code ec;
    if (!std::filesystem::exists(shared, ec)) return left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(shared, ec)) {
      left.push_back(e.path());
    }
    return left;
  }
};

// The exit status of `pid` if it ends within `bound`, else -1 (it is then killed).
inline int WaitExit(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The processes whose command name is `name` (any when empty) and, unless `parent` is 0, whose
// parent is `parent`; with `root` not empty, only those whose root directory is `root`.
inline std::vector<pid_t> Processes(const std::string& name, pid_t parent = 0,
                                    const std::string& root = "") {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string dir = entry.path().filename();
    if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadText(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == "Z" || (!name.empty() && comm != name) || (parent != 0 && ppid != parent)) {
      continue;
    }
    if (!root.empty() && std::filesystem::read_symlink(entry.path() / "root", ec) != root) continue;
    found.push_back(std::stoi(dir));
  }
  return found;
}

// Makes `dir` (made when missing) a mount point, as a mounted backup is, by binding it on itself
// with what is mounted below it; inside the test's private mount namespace only. "" on success.
inline std::string MountOnItself(const std::string& dir) {
  std::filesystem::create_directories(dir);
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return "bind on itself: " + dir;
  }
  return "";
}

// The mount points of this namespace below `prefix` (the backup's own mount is not counted), but
// for those in `except`.
inline std::vector<std::string> MountsBelow(const std::string& prefix,
                                            const std::vector<std::string>& except = {}) {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mounts");
  std::string device, target;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    fields >> device >> target;
    if (!target.starts_with(prefix + "/")) continue;
    bool excepted = false;
    for (const std::string& e : except) excepted = excepted || target == e;
    if (!excepted) found.push_back(target);
  }
  return found;
}

// Rows of `sql` as `user` over `socket`, the columns joined by "|"; empty when the login fails.
inline std::vector<std::string> RowsAs(const std::string& socket, const std::string& user,
                                       const std::string& password, const std::string& sql) {
  std::vector<std::string> out;
  auto pool = agent::core::NewDBConnection(user, password, "", "", socket);
  if (!pool) return out;
  auto rows = (*pool)->Query(nullptr, sql);
  if (rows) {
    std::vector<std::string> row;
    while ((*rows)->Next() && !(*rows)->Scan(row)) {
      std::string line;
      for (const std::string& v : row) line += (line.empty() ? "" : "|") + v;
      out.push_back(line);
    }
  }
  (void)(*pool)->Close();
  return out;
}

}  // namespace e2e
