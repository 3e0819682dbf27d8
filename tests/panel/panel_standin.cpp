// A scripted stand-in for the panel's command-line tools (whmapi1, uapi, the cPanel scripts) and
// for doveadm where a test needs a fixed answer. One program serves every tool: it is placed
// under each tool's name and answers by the name it was started as.
//
// The JSON state file named by PANEL_STANDIN_STATE scripts the answers:
//
//   {"journal": "/tmp/x/journal",                       (default: the state path + ".journal")
//    "replies": {
//      "whmapi1 listaccts --output=json": {"json": {...}},
//      "doveadm -f json quota get -u a@b": [{"exit": 75}, {"stdout": "[...]"}],
//      "whmapi1 *": {"exit": 1, "stderr": "down"}}}
//
// A reply is looked up by the tool name and its arguments joined by single blanks, then in the
// directory "reply_files" (when the state names one) as a file named by that key with "%" and
// "/" written %25 and %2F, then among the keys holding "*" as shell patterns ("*" matches any
// text, "/" included), the longest matching key winning, so "<tool> *" answers what nothing more
// specific does. Large scripts (benchmarks) keep one file per call there, so a call reads only
// its own reply. It prints "stdout" (or "json" serialised, with a line
// end) and "stderr" and exits with "exit" (0 by default). A list of replies is used one per call,
// in order, the last one repeating. A reply with "sleep_ms" waits that long before it answers
// (a tool that hangs). Every call is appended to the journal as a JSON array of its argv (tool
// name first), one line per call, whether or not a reply was found; the names of the PSA_*
// variables in the environment (the `plesk` tool's passwords) follow as "$PSA_NAME" elements,
// their values are never written.
//
// A reply may also change the machine as the real tool would, through "effects", run in order
// after the journal line and before the answer; a failing effect fails the call (exit 70, the
// reason on standard error):
//
//   "restorepkg *": {"stdout": "done", "effects": [
//       {"run": ["useradd", "-u", "1001", "-d", "/home/alice", "alice"]},   must exit 0
//       {"write": "/home/alice/.cpanel/ok", "content": "1", "mode": 384},   parents made
//       {"sql": "CREATE DATABASE alice_shop"}]}
//
// "run" starts the program (searched on PATH) with the stand-in's environment; "write" replaces
// the file (never through a link; mode default 0644); "sql" feeds the statements to the standard
// input of the client program that the state's "sql_client" names as an argv, e.g.
// ["mariadb", "--socket=/tmp/host.sock", "--user=root"] (an effect's own "client" overrides it).
// The effects' output goes to standard error, so the tool's answer stays as scripted. In a
// chroot (pkgacct), the paths are those inside it. In the texts of an effect, "{argN}" stands for
// the call's argument N (1 is the first after the tool name) and "{last}" for its last argument,
// for a path the caller chose, such as one a pattern key left open or pkgacct's output directory:
//
//   "plesk bin pleskbackup * --output-file *": {"effects": [{"write": "{arg5}", "content": "x"}]}

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kExitNoReply = 1;
constexpr int kExitSetupFailed = 70;

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Appends the call to the journal under an exclusive lock, so concurrent calls never interleave.
// Returns how many earlier calls had the same argv (for reply lists), or -1 on failure.
long AppendToJournal(const std::string& path, const std::string& line, bool count_earlier) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  long earlier = 0;
  if (::flock(fd, LOCK_EX) == 0) {
    if (count_earlier) {
      std::ifstream in(path);
      std::string existing;
      while (std::getline(in, existing)) {
        if (existing + "\n" == line) ++earlier;
      }
    }
    if (!WriteAll(fd, line)) earlier = -1;
  } else {
    earlier = -1;
  }
  ::close(fd);
  return earlier;
}

std::string FileNameOf(const std::string& key) {
  std::string name;
  for (char c : key) {
    if (c == '%') {
      name += "%25";
    } else if (c == '/') {
      name += "%2F";
    } else {
      name += c;
    }
  }
  return name;
}

int Fail(const std::string& message) {
  std::cerr << "panel stand-in: " << message << "\n";
  return kExitSetupFailed;
}

// Runs `argv` with `input` on its standard input and its standard output joined to our standard
// error; "" when it exits 0, else why not.
std::string RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  if (argv.empty()) return "empty command";
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::cerr << "panel stand-in: exec " << argv[0] << ": " << std::strerror(errno) << "\n";
    ::_exit(127);
  }
  ::close(in[0]);
  ::signal(SIGPIPE, SIG_IGN);  // a client that ends early fails its effect, not the stand-in
  const bool written = WriteAll(in[1], input);
  ::close(in[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("waitpid: ") + std::strerror(errno);
  }
  if (!written) return argv[0] + ": standard input not taken";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return argv[0] + " ended with status " + std::to_string(status);
}

std::string WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return "mkdir for " + path + ": " + ec.message();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  const bool ok = WriteAll(fd, content) && ::fchmod(fd, mode) == 0;
  ::close(fd);
  return ok ? "" : "write " + path + ": " + std::strerror(errno);
}

// `text` with each "{argN}" replaced by the call's word N and each "{last}" by its last word; a
// word the call lacks stays as written.
std::string WithArguments(const std::string& text, const std::vector<std::string>& call) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t open; (open = text.find('{', at)) != std::string::npos;) {
    const std::size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    const std::string name = text.substr(open + 1, close - open - 1);
    const std::string digits = name.starts_with("arg") ? name.substr(3) : "";
    const bool number =
        !digits.empty() && digits.size() < 4 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    out += text.substr(at, open - at);
    if (number && std::stoul(digits) < call.size()) {
      out += call[std::stoul(digits)];
    } else if (name == "last") {
      out += call.back();
    } else {
      out += text.substr(open, close + 1 - open);
    }
    at = close + 1;
  }
  return out + text.substr(at);
}

// `value` (a text or a list of texts) with the call's arguments put in.
nlohmann::json WithArguments(const nlohmann::json& value, const std::vector<std::string>& call) {
  if (value.is_string()) return WithArguments(value.get<std::string>(), call);
  if (!value.is_array()) return value;
  nlohmann::json out = nlohmann::json::array();
  for (const nlohmann::json& v : value) out.push_back(WithArguments(v, call));
  return out;
}

// The reply of the longest key with "*" that matches `key` as a shell pattern, or nullptr.
const nlohmann::json* PatternReply(const nlohmann::json& replies, const std::string& key) {
  const nlohmann::json* found = nullptr;
  std::size_t longest = 0;
  for (auto it = replies.begin(); it != replies.end(); ++it) {
    const std::string& pattern = it.key();
    if (pattern.find('*') == std::string::npos || pattern.size() <= longest) continue;
    if (::fnmatch(pattern.c_str(), key.c_str(), 0) == 0) {
      found = &it.value();
      longest = pattern.size();
    }
  }
  return found;
}

// "" when every effect of `reply` succeeded, else the first failure.
std::string RunEffects(const nlohmann::json& state, const nlohmann::json& reply,
                       const std::vector<std::string>& call) {
  const auto effects = reply.find("effects");
  if (effects == reply.end()) return "";
  if (!effects->is_array()) return "\"effects\" is not a list";
  for (const nlohmann::json& scripted : *effects) {
    if (!scripted.is_object()) return "an effect is not an object";
    nlohmann::json effect;
    for (auto it = scripted.begin(); it != scripted.end(); ++it) {
      effect[it.key()] = WithArguments(it.value(), call);
    }
    std::string err;
    if (auto run = effect.find("run"); run != effect.end()) {
      if (!run->is_array()) return "\"run\" is not a list";
      err = RunProgram(run->get<std::vector<std::string>>(), "");
    } else if (auto path = effect.find("write"); path != effect.end()) {
      err = WriteFile(path->get<std::string>(), effect.value("content", ""),
                      static_cast<mode_t>(effect.value("mode", 0644)));
    } else if (auto sql = effect.find("sql"); sql != effect.end()) {
      const nlohmann::json client =
          effect.value("client", state.value("sql_client", nlohmann::json()));
      if (!client.is_array()) return "no \"sql_client\" for: " + sql->get<std::string>();
      err = RunProgram(client.get<std::vector<std::string>>(), sql->get<std::string>() + "\n");
    } else {
      return "unknown effect: " + effect.dump();
    }
    if (!err.empty()) return err;
  }
  return "";
}

// The state file named by PANEL_STANDIN_STATE; "" when it was read, else why not.
std::string LoadState(const char* path, nlohmann::json& state) {
  if (path == nullptr || *path == '\0') return "PANEL_STANDIN_STATE is not set";
  std::ifstream in(path);
  if (!in) return std::string("cannot read ") + path + ": " + std::strerror(errno);
  state = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (state.is_discarded() || !state.is_object()) {
    return std::string("state file is not a JSON object: ") + path;
  }
  return "";
}

// The reply scripted for `key`: the exact key, then its reply file (read into `from_file`), then
// the longest matching pattern key. nullptr when none is scripted; "" or why the search failed.
std::string FindReply(const nlohmann::json& state, const std::string& key,
                      nlohmann::json& from_file, const nlohmann::json*& reply) {
  reply = nullptr;
  const auto replies = state.find("replies");
  const bool has_replies = replies != state.end() && replies->is_object();
  if (has_replies) {
    if (auto it = replies->find(key); it != replies->end()) {
      reply = &*it;
      return "";
    }
  }
  if (auto dir = state.find("reply_files"); dir != state.end() && dir->is_string()) {
    std::ifstream in(dir->get<std::string>() + "/" + FileNameOf(key));
    if (in) {
      from_file = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
      if (from_file.is_discarded()) return "reply file is not JSON for: " + key;
      reply = &from_file;
      return "";
    }
  }
  if (has_replies) reply = PatternReply(*replies, key);
  return "";
}

// The journal line of the call: its argv, then "$NAME" for each PSA_* variable set.
std::string JournalLine(const std::vector<std::string>& call) {
  nlohmann::json entry = call;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (var.starts_with("PSA_")) entry.push_back("$" + var.substr(0, var.find('=')));
  }
  return entry.dump() + "\n";
}

// Runs the reply's effects, then answers as scripted; the exit status of the call.
int Answer(const nlohmann::json& state, const nlohmann::json& reply, const std::string& key,
           const std::vector<std::string>& call) {
  if (!reply.is_object()) return Fail("reply is not an object for: " + key);
  try {
    if (std::string err = RunEffects(state, reply, call); !err.empty()) {
      return Fail("effect of " + key + ": " + err);
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail("effect of " + key + ": " + e.what());
  }
  if (const long sleep_ms = reply.value("sleep_ms", 0L); sleep_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  }
  std::string out;
  if (auto j = reply.find("json"); j != reply.end()) {
    out = j->dump() + "\n";
  } else {
    out = reply.value("stdout", "");
  }
  const std::string err = reply.value("stderr", "");
  const int status = reply.value("exit", 0);
  if (!WriteAll(STDOUT_FILENO, out)) return Fail("cannot write standard output");
  if (!WriteAll(STDERR_FILENO, err)) return Fail("cannot write stderr");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> call;
  call.push_back(BaseName(argv[0]));
  for (int i = 1; i < argc; ++i) call.emplace_back(argv[i]);
  std::string key = call[0];
  for (std::size_t i = 1; i < call.size(); ++i) key += " " + call[i];

  const char* state_path = std::getenv("PANEL_STANDIN_STATE");
  nlohmann::json state;
  if (std::string err = LoadState(state_path, state); !err.empty()) return Fail(err);
  nlohmann::json from_file;
  const nlohmann::json* reply = nullptr;
  if (std::string err = FindReply(state, key, from_file, reply); !err.empty()) return Fail(err);

  std::string journal = std::string(state_path) + ".journal";
  if (auto j = state.find("journal"); j != state.end() && j->is_string()) journal = *j;
  const bool is_list = reply != nullptr && reply->is_array();
  const long earlier = AppendToJournal(journal, JournalLine(call), is_list);
  if (earlier < 0) return Fail("cannot write journal " + journal + ": " + std::strerror(errno));

  if (reply == nullptr) {
    std::cerr << "panel stand-in: no reply scripted for: " << key << "\n";
    return kExitNoReply;
  }
  if (is_list) {
    if (reply->empty()) return Fail("empty reply list for: " + key);
    const auto index = std::min<std::size_t>(static_cast<std::size_t>(earlier), reply->size() - 1);
    reply = &(*reply)[index];
  }
  // A member of the wrong type ("exit": "1") fails the call with its reason, not with an abort.
  try {
    return Answer(state, *reply, key, call);
  } catch (const nlohmann::json::exception& e) {
    return Fail("reply for " + key + ": " + e.what());
  }
}
