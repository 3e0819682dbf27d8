#pragma once
// Test fixture helper: puts the calling test process into a private mount namespace (for the rest
// of its life; with a root of its own, showing the machine's, when the machine has no /scripts)
// and places the panel stand-ins there with sandbox.sh, so that code under test that runs
// "whmapi1", "uapi", "doveadm" or cPanel's scripts reaches scripted answers. Needs root.
// The test program must be built with TARVO_PANEL_STANDIN and TARVO_PANEL_DIR defined (see
// tests/panel/CMakeLists.txt). Not thread-safe: enter before the test starts threads.
//
//   PanelSandbox sandbox;
//   ASSERT_EQ(sandbox.Enter({{"replies", {{"whmapi1 listaccts --output=json", ...}}}}), "");
//   ... run the code under test ...
//   EXPECT_EQ(sandbox.Journal()[0][1], "listaccts");

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace panel_testing {

// A whmapi1 answer with a successful envelope around `data`.
inline nlohmann::json WhmOk(nlohmann::json data) {
  return {{"metadata", {{"reason", "OK"}, {"result", 1}, {"version", 1}}},
          {"data", std::move(data)}};
}

// A reply entry of the state file that prints `json` with exit status 0.
inline nlohmann::json JsonReply(nlohmann::json json) { return {{"json", std::move(json)}}; }

// The panel's answers on its version and on the database profile of the local server.
inline nlohmann::json LocalServerReplies() {
  return {
      {"whmapi1 version --output=json", JsonReply(WhmOk({{"version", "11.118.0.5"}}))},
      {"whmapi1 remote_mysql_read_profiles --output=json",
       JsonReply(WhmOk({{"localhost",
                         {{"active", 1},
                          {"mysql_host", "localhost"},
                          {"mysql_port", "3306"},
                          {"mysql_user", "root"}}}}))},
  };
}

class PanelSandbox {
 public:
  struct Options {
    std::string tools = "whmapi1 uapi doveadm";
    std::string passwd;  // content for /etc/passwd; empty keeps the host's
    std::string group;   // content for /etc/group; empty keeps the host's
    std::string shadow;  // content for /etc/shadow; empty keeps the host's
  };

  PanelSandbox() = default;
  PanelSandbox(const PanelSandbox&) = delete;
  PanelSandbox& operator=(const PanelSandbox&) = delete;

  ~PanelSandbox() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
      ::umount2(it->c_str(), MNT_DETACH);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    ::unsetenv("PANEL_STANDIN_STATE");
  }

  // Empty on success, else what went wrong.
  std::string Enter(const nlohmann::json& state) { return Enter(state, Options()); }
  std::string Enter(const nlohmann::json& state, const Options& options) {
    // A second entry would leave the first one's directory behind; change answers with SetState.
    if (!dir_.empty()) return "the sandbox is already entered";
    char tmpl[] = "/tmp/panel-test.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
    dir_ = tmpl;
    SetState(state);
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("make mounts private: ") + std::strerror(errno);
    }
    std::string cmd = std::string("'") + TARVO_PANEL_DIR + "/sandbox.sh' --place --standin '" +
                      TARVO_PANEL_STANDIN + "' --state '" + StatePath() + "' --dir '" + dir_ +
                      "/root' --tools '" + options.tools + "'";
    mounted_ = {"/usr/sbin", "/usr/local", "/scripts"};
    if (!options.passwd.empty()) {
      WriteText(dir_ + "/passwd", options.passwd);
      cmd += " --passwd '" + dir_ + "/passwd'";
      mounted_.push_back("/etc/passwd");
    }
    if (!options.group.empty()) {
      WriteText(dir_ + "/group", options.group);
      cmd += " --group '" + dir_ + "/group'";
      mounted_.push_back("/etc/group");
    }
    if (!options.shadow.empty()) {
      WriteText(dir_ + "/shadow", options.shadow);
      cmd += " --shadow '" + dir_ + "/shadow'";
      mounted_.push_back("/etc/shadow");
    }
    const std::filesystem::path cwd = std::filesystem::current_path();
    if (std::system(cmd.c_str()) != 0) {
      mounted_.clear();
      return "sandbox.sh failed: " + cmd;
    }
    // When the namespace got a root of its own, the working directory is the old root's: the same
    // path in the new root, so that programs started from here can name it (getcwd).
    if (::chdir(cwd.c_str()) != 0) return "chdir " + cwd.string() + ": " + std::strerror(errno);
    ::setenv("PANEL_STANDIN_STATE", StatePath().c_str(), 1);
    return "";
  }

  // After Enter: the panel tools also inside `root` (the cPanel scripts, `plesk` in /usr/sbin and
  // Plesk's mail_auth_view), a backup that pkgacct or pleskbackup runs chrooted in, answering
  // from the same state and journal. Empty on success.
  std::string PlaceInRoot(const std::string& root) {
    const std::string cmd = std::string("'") + TARVO_PANEL_DIR + "/sandbox.sh' --standin '" +
                            TARVO_PANEL_STANDIN + "' --state '" + StatePath() + "' --dir '" + dir_ +
                            "/in-root' --place-root '" + root + "'";
    if (std::system(cmd.c_str()) != 0) return "sandbox.sh failed: " + cmd;
    mounted_.push_back(root + "/usr/local");
    mounted_.push_back(root + "/usr/sbin");
    mounted_.push_back(root + dir_);
    return "";
  }

  // Replaces the scripted answers (the journal is kept).
  void SetState(const nlohmann::json& state) {
    nlohmann::json s = state;
    s["journal"] = JournalPath();
    WriteText(StatePath(), s.dump());
  }

  // Every call so far, each as its argv with the tool name first.
  std::vector<std::vector<std::string>> Journal() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(JournalPath());
    std::string line;
    while (std::getline(in, line)) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

  const std::string& Dir() const { return dir_; }

 private:
  std::string StatePath() const { return dir_ + "/state.json"; }
  std::string JournalPath() const { return dir_ + "/journal"; }
  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }

  std::string dir_;
  std::vector<std::string> mounted_;
};

}  // namespace panel_testing
