#pragma once
// Test fixture helper for Plesk: moves the calling test process (for the rest of its life) into
// private network, UTS and mount namespaces, so that the XML API stand-in can listen on
// 127.0.0.1:8443 without meeting any other test, and places there:
//   - a self-signed certificate for IP 127.0.0.1, made by openssl, bound over the system's CA
//     bundle, so that certificate verification runs for real;
//   - the XML API stand-in (xml_api_standin), started on demand with a state file;
//   - the `plesk` tool stand-in (panel_standin) on the search path (PanelSandbox);
//   - a host name and a hosts file naming it;
//   - writable overlays on /etc, /opt, /var/lib and /usr/local, so that a test writes the panel's
//     files (/etc/psa, /opt/psa, configuration files) at their real paths, seen only inside.
// Needs root. The test program must be built with TARVO_XML_API_STANDIN, TARVO_PANEL_STANDIN
// and TARVO_PANEL_DIR defined (see tests/panel/CMakeLists.txt). Not thread-safe: enter before
// the test starts threads.
//
//   PleskSandbox sandbox;
//   ASSERT_EQ(sandbox.Enter({{"replies", {{"plesk bin secret_key ...", {{"stdout", "k\n"}}}}}}),
//   ""); ASSERT_EQ(sandbox.StartApi({{"key", "k"}, {"replies", {...}}}), "");

#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/panel/testing/panel_sandbox.h"

extern char** environ;

namespace panel_testing {

inline constexpr char kCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

class PleskSandbox {
 public:
  struct Options {
    std::string hostname = "plesk.test";
    // Lines of the hosts file; the host name resolves to 127.0.0.1 by default.
    std::string hosts = "127.0.0.1 localhost\n127.0.0.1 plesk.test\n";
    // Trust the stand-in's certificate (bound over the CA bundle).
    bool trust_certificate = true;
    PanelSandbox::Options panel{.tools = "plesk", .passwd = "", .group = "", .shadow = ""};
  };

  PleskSandbox() = default;
  PleskSandbox(const PleskSandbox&) = delete;
  PleskSandbox& operator=(const PleskSandbox&) = delete;
  ~PleskSandbox() {
    for (pid_t pid : api_pids_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    // Before the files behind them go: a later sandbox of this process binds over the same
    // targets, which fails on a mount of a deleted file.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
      ::umount2(it->c_str(), MNT_DETACH);
    // The overlays' scratch directory lies in the host's /tmp, made before the namespace, and
    // nothing is mounted below it: it goes with the sandbox.
    if (!overlay_dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(overlay_dir_, ignored);
    }
  }

  // Where the overlays keep their changes; empty before `Enter`.
  const std::string& OverlayDir() const { return overlay_dir_; }

  // Empty on success, else what went wrong. `state` is the `plesk` tool's state.
  std::string Enter(const nlohmann::json& state) { return Enter(state, Options()); }
  std::string Enter(const nlohmann::json& state, const Options& options) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    if (std::string err = LoopbackUp(); !err.empty()) return err;
    if (::sethostname(options.hostname.data(), options.hostname.size()) != 0) {
      return std::string("sethostname: ") + std::strerror(errno);
    }
    // Overlays first: a later overlay would hide the binds below its target.
    char tmpl[] = "/tmp/plesk-overlays.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
    overlay_dir_ = tmpl;
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("make mounts private: ") + std::strerror(errno);
    }
    for (const char* target : {"/etc", "/opt", "/var/lib"}) {
      if (std::string err = Writable(target); !err.empty()) return err;
    }
    if (std::string err = panel_.Enter(state, options.panel); !err.empty()) return err;
    if (std::string err = Writable("/usr/local"); !err.empty()) return err;
    const std::string dir = panel_.Dir();
    if (std::string err = MakeCertificate(dir + "/api", "127.0.0.1"); !err.empty()) return err;
    std::ofstream(dir + "/hosts") << options.hosts;
    if (std::string err = Bind(dir + "/hosts", "/etc/hosts"); !err.empty()) return err;
    if (options.trust_certificate) {
      if (std::string err = Bind(dir + "/api.cert.pem", kCaBundle); !err.empty()) return err;
    }
    return "";
  }

  // Starts an API stand-in on `listen` with `state` (its "journal" is set to ApiJournalPath);
  // `certificate` names a certificate made by MakeCertificate (default: the trusted one).
  std::string StartApi(const nlohmann::json& state, const std::string& listen = "127.0.0.1:8443",
                       const std::string& certificate = "") {
    const std::string dir = panel_.Dir();
    const std::string n = std::to_string(api_pids_.size());
    const std::string cert = certificate.empty() ? dir + "/api" : certificate;
    const std::string ready = dir + "/api-ready." + n;
    SetApiState(state);
    std::vector<std::string> args = {TARVO_XML_API_STANDIN,
                                     "--cert",
                                     cert + ".cert.pem",
                                     "--key",
                                     cert + ".key.pem",
                                     "--state",
                                     ApiStatePath(),
                                     "--listen",
                                     listen,
                                     "--ready",
                                     ready};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      return "cannot start the XML API stand-in";
    }
    api_pids_.push_back(pid);
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(ready)) return "";
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        api_pids_.pop_back();
        return "the XML API stand-in ended at start";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "the XML API stand-in did not start";
  }

  // Replaces the API stand-in's scripted answers; it reads them again on its next request.
  void SetApiState(nlohmann::json state) {
    state["journal"] = ApiJournalPath();
    const std::string tmp = ApiStatePath() + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << state.dump();
    std::filesystem::rename(tmp, ApiStatePath());
  }

  // Every API request so far, one JSON object each.
  std::vector<nlohmann::json> ApiJournal() const {
    std::vector<nlohmann::json> requests;
    std::ifstream in(ApiJournalPath());
    for (std::string line; std::getline(in, line);) requests.push_back(nlohmann::json::parse(line));
    return requests;
  }

  // A self-signed certificate and key for `ip` at <base>.cert.pem and <base>.key.pem.
  static std::string MakeCertificate(const std::string& base, const std::string& ip) {
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 2 -subj /CN=" +
        ip + " -addext subjectAltName=IP:" + ip + " -keyout '" + base + ".key.pem' -out '" + base +
        ".cert.pem' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "openssl failed: " + cmd;
    return "";
  }

  // Bind-mounts `from` over `to` until the sandbox goes; empty on success.
  std::string Bind(const std::string& from, const std::string& to) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "bind " + from + " on " + to + ": " + std::strerror(errno);
    }
    mounted_.push_back(to);
    return "";
  }

  // Writes `text` at `path` (through the overlays), creating missing parents and replacing a
  // link that stands there; empty on success.
  static std::string WriteFile(const std::string& path, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::filesystem::remove(path, ec);
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return out ? "" : "cannot write " + path;
  }

  PanelSandbox& Panel() { return panel_; }
  const std::string& Dir() const { return panel_.Dir(); }
  std::string ApiStatePath() const { return panel_.Dir() + "/api-state.json"; }
  std::string ApiJournalPath() const { return panel_.Dir() + "/api.journal"; }

 private:
  static std::string LoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    std::string err;
    if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
      err = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    } else {
      req.ifr_flags |= IFF_UP;
      if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0)
        err = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
    }
    ::close(fd);
    return err;
  }

  // A writable overlay on `target` whose changes go to a scratch directory.
  std::string Writable(const std::string& target) {
    const std::string base = overlay_dir_ + "/" + std::to_string(mounted_.size());
    std::filesystem::create_directories(base + "/upper");
    std::filesystem::create_directories(base + "/work");
    const std::string options =
        "lowerdir=" + target + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
    if (::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
      return "overlay on " + target + ": " + std::strerror(errno);
    }
    mounted_.push_back(target);
    return "";
  }

  PanelSandbox panel_;
  std::string overlay_dir_;
  std::vector<pid_t> api_pids_;
  std::vector<std::string> mounted_;
};

}  // namespace panel_testing
