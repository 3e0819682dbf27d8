/*
 * Works out where the database server keeps its data and how a client logs in to it.
 * ReadMysqlConfig expands the includes of three option files into plain text, parses each and
 * merges them into one store, from which the sections of MysqlDConfig are filled. If the data
 * directory or the socket is still unknown, it finds a server program and reads them from its help
 * output. The getters choose among sections by precedence, and their answers become the client's
 * login parameters.
 */
#include "agents/core/db/mysql_config.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/strings.h"
#include "agents/core/db/database_server.h"
#include "agents/core/db/internal/option_file.h"
#include "agents/exec/backend.h"
#include "agents/exec/cmd.h"
#include "agents/exec/run.h"

namespace agent::core {
namespace {

using base::Error;
using base::JoinPath;

// Lines as long as this or longer end the reading of a file or of the help output.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Includes nest at most this deep, so an include cycle ends instead of recursing forever.
constexpr int kMaxIncludeDepth = 16;

// Returns the first non-empty string, or the last one when all are empty, so a fallback such as
// GetSystemUser's default goes last. The list must hold at least one pointer, and the result
// refers to the caller's string.
const std::string& First(std::initializer_list<const std::string*> values) {
  for (const std::string* v : values) {
    if (!v->empty()) return *v;
  }
  return **(values.end() - 1);
}

// The lines of `text` (a "\r" before "\n" dropped) before the first line that is too long.
std::vector<std::string_view> ScanLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (const std::string_view line : base::Lines(text)) {
    // A line of 65535 bytes still passes; one of 65536 is dropped together with everything after
    // it. The views point into `text`, which must outlive them.
    if (line.size() >= kMaxLineBytes) break;
    lines.push_back(base::TrimCarriageReturn(line));
  }
  return lines;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Error Expand(base::FileSystem& fs, const std::string& root, const std::string& path,
             exec::Writer& out, int depth);

// Expands one included file into a buffer of its own and copies it to `out` only when that
// succeeded. The top file has depth 0, so nested includes run at depths 1 to 16 and one at 17 is
// refused; the caller logs that and goes on.
Error ExpandIncluded(base::FileSystem& fs, const std::string& root, const std::string& path,
                     exec::Writer& out, int depth) {
  if (depth > kMaxIncludeDepth) {
    return base::NewError(fmt::format("includes nested deeper than {}", kMaxIncludeDepth));
  }
  exec::StringWriter included;
  if (Error err = Expand(fs, root, path, included, depth)) return Wrap(err, "failed to read");
  if (auto written = out.Write(included.str()); !written) {
    return Wrap(written.error(), "failed to copy");
  }
  return {};
}

// Writes the file's lines to `out`, with the text of each included file in the place of its
// directive. Only a failed open is returned as an error; a bad directive or an unreadable include
// is logged and passed over, so it does not cost the rest of the configuration.
Error Expand(base::FileSystem& fs, const std::string& root, const std::string& path,
             exec::Writer& out, int depth) {
  auto file = fs.Open(path);
  if (!file) return file.error();
  std::string text;
  std::array<std::byte, 32 * 1024> buf;
  for (;;) {
    auto n = (*file)->Read(buf);
    if (!n || *n == 0) break;  // a read error ends the file like its end
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (Error err = (*file)->Close()) base::LogWarn("close file {} failed: {}", path, err.Message());

  for (std::string_view line : ScanLines(text)) {
    if (StartsWith(line, "!includedir ")) {
      auto dir = ProcessIncludeDirective(root, path, std::string(line));
      if (!dir) {
        base::LogWarn("failed to process !includedir directive: {}", dir.error().Message());
        continue;
      }
      auto entries = fs.ReadDir(*dir);
      if (!entries) {
        base::LogWarn("failed to read includedir {}: {}", *dir, entries.error().Message());
        continue;
      }
      // Later text overrides earlier text key by key, so the order decides which value wins.
      // Sorted by name, 10-a.cnf is read before 50-b.cnf, whose keys then prevail, whatever order
      // ReadDir gives.
      std::sort(entries->begin(), entries->end(),
                [](const auto& a, const auto& b) { return a.name < b.name; });
      for (const base::FileInfo& entry : *entries) {
        if (!EndsWith(entry.name, ".cnf")) continue;
        const std::string included = JoinPath({*dir, entry.name});
        if (Error err = ExpandIncluded(fs, root, included, out, depth + 1)) {
          base::LogWarn("failed to read included file {}: {}", included, err.Message());
        }
      }
      continue;
    }
    if (StartsWith(line, "!include ")) {
      auto included = ProcessIncludeDirective(root, path, std::string(line));
      if (!included) {
        base::LogWarn("failed to process !include directive: {}", included.error().Message());
        continue;
      }
      if (Error err = ExpandIncluded(fs, root, *included, out, depth + 1)) {
        base::LogWarn("failed to read included file {}: {}", *included, err.Message());
      }
      continue;
    }
    // A bare option such as skip-name-resolve has no delimiter, and ParseOptionFile would reject
    // the entire text for it, so the line is left out here.
    if (!line.empty() && line.find_first_of("[]=#") == std::string_view::npos) {
      base::LogInfo("{}: skipped line w/o key-value pair: {}", path, line);
      continue;
    }
    // ScanLines took the line end off; without it the next line, perhaps the first of an included
    // file, would run into this one.
    std::string with_end(line);
    with_end += '\n';
    if (auto written = out.Write(with_end); !written) {
      base::LogWarn("failed to write line to pipe: {}", written.error().Message());
      break;
    }
  }
  return {};
}

// An absent section or key gives empty strings, which the getters treat as not set; an empty value
// in the file therefore counts the same as none.
RestoreMysqlDConfig Section(const internal::OptionSections& store, const std::string& name) {
  RestoreMysqlDConfig section;
  const auto found = store.find(name);
  if (found == store.end()) return section;
  const auto value = [&](const char* key) {
    const auto it = found->second.find(key);
    return it == found->second.end() ? std::string() : it->second;
  };
  section.data_dir = value("datadir");
  section.socket = value("socket");
  section.log_error = value("log-error");
  section.pid_file = value("pid-file");
  section.password = value("password");
  section.user = value("user");
  section.host = value("host");
  section.port = value("port");
  return section;
}

}  // namespace

// Looks at the server's sections before the client's, the reverse of GetPassword: with datadir in
// both [mysqld] and [client], the one from [mysqld] is returned.
std::string MysqlDConfig::GetDataDir() const {
  return First({&mariadbd.data_dir, &mariadb.data_dir, &mysqld.data_dir, &server.data_dir,
                &client.data_dir, &client_server.data_dir});
}

std::string MysqlDConfig::GetSocket() const {
  return First({&mariadbd.socket, &mariadb.socket, &mysqld.socket, &server.socket, &client.socket,
                &client_server.socket});
}

std::string MysqlDConfig::GetPassword() const {
  return First({&client.password, &client_server.password, &mariadbd.password, &mariadb.password,
                &mysqld.password, &server.password});
}

std::string MysqlDConfig::GetClientUser() const {
  return First({&client.user, &client_server.user, &mariadb.user});
}

std::string MysqlDConfig::GetSystemUser() const {
  static const std::string kDefaultUser = "mysql";
  return First({&mysqld.user, &mariadbd.user, &kDefaultUser});
}

std::string MysqlDConfig::GetHost() const {
  return First({&client.host, &client_server.host, &mariadbd.host, &mariadb.host, &mysqld.host});
}

// With port = 3307 in [mysqld] alone, the four earlier candidates are empty and 3307 is returned.
std::string MysqlDConfig::GetPort() const {
  return First({&client.port, &client_server.port, &mariadb.port, &mariadbd.port, &mysqld.port});
}

base::Result<std::string> ProcessIncludeDirective(const std::string& root,
                                                  const std::string& including_file,
                                                  const std::string& line) {
  const std::vector<std::string_view> fields = base::Fields(line);
  // Exactly the directive and one path: a path with a blank in it makes three fields and is
  // refused.
  if (fields.size() != 2) return base::NewError("invalid format: " + line);
  // An absolute path is taken within `root`; a relative one starts at the including file's
  // directory, which carries the root already. With root /mnt and the file /mnt/etc/my.cnf,
  // /etc/x.cnf becomes /mnt/etc/x.cnf and conf.d becomes /mnt/etc/conf.d.
  if (StartsWith(fields[1], "/")) return JoinPath({root, fields[1]});
  return JoinPath({base::DirName(including_file), fields[1]});
}

Error ReadMysqlConfigWithIncludes(base::FileSystem& fs, const std::string& root,
                                  const std::string& path, exec::Writer& out) {
  return Expand(fs, root, path, out, 0);
}

std::string ProbeServerBinary(base::FileSystem& fs, const std::string& dir) {
  const std::string candidates_dirs[] = {JoinPath({dir, "bin"}), JoinPath({dir, "libexec"}),
                                         JoinPath({dir, "sbin"}), "/usr/libexec"};
  for (const std::string& candidate_dir : candidates_dirs) {
    for (const char* name : {"mysqld", "mariadbd"}) {
      const std::string candidate = JoinPath({candidate_dir, name});
      auto info = fs.Stat(candidate);
      // One execute bit of owner, group or others is enough; a directory of that name is passed
      // over.
      if (info && info->IsRegular() && (info->mode & 0111) != 0) return candidate;
    }
  }
  return "";
}

base::Result<std::string> GetMysqldApp(base::FileSystem& fs) {
  for (const char* name : {"mysqld", "mariadbd"}) {
    if (auto found = exec::LookPath(name)) return *found;
  }
  // The wrappers only give a place to search from and are never returned themselves.
  for (const char* name : {"mysqld_safe", "mariadbd-safe"}) {
    auto found = exec::LookPath(name);
    if (!found) continue;
    if (std::string probed = ProbeServerBinary(fs, base::DirName(*found)); !probed.empty()) {
      return probed;
    }
  }
  return base::NewError("mysqld/mariadbd binary not found");
}

base::Result<std::string> AskServerProgram(const std::string& app) {
  auto cmd = exec::Command(app, {"--verbose", "--help"});
  // Even to print its settings the program opens files of its data directory for writing (Aria's
  // control file, the plugin table, a file that tests the case of names), beside the running
  // server: it sees every file system read-only. Only root can give it that view; an agent that
  // is not root could not write there either.
  cmd->sys_proc_attr.read_only_mounts = ::geteuid() == 0;
  std::string output;
  if (Error err = cmd->CombinedOutput(output)) {
    return exec::FormatCommandError(*cmd, err, output, exec::kCommandFailedMessage);
  }
  return output;
}

Error ReadMysqlConfig(base::FileSystem& fs, const std::string& root, MysqlDConfig& config,
                      DatabaseServer& client) {
  const std::string base_dir = root.empty() ? "/" : root;
  internal::OptionSections store;
  // The order is the precedence: merging replaces keys, so root/.my.cnf wins over both files in
  // etc. A file that cannot be read or parsed is logged and adds nothing, because it is merged
  // only after a complete parse.
  for (const char* name : {"etc/my.cnf", "etc/mysql/my.cnf", "root/.my.cnf"}) {
    const std::string path = JoinPath({base_dir, name});
    exec::StringWriter text;
    if (Error err = ReadMysqlConfigWithIncludes(fs, root, path, text)) {
      base::LogInfo("failed to read mysql config from {}: {}", path, err.Message());
      continue;
    }
    auto parsed = internal::ParseOptionFile(text.str());
    if (!parsed) {
      base::LogInfo("failed to merge mysql config from {}: {}", path, parsed.error().Message());
      continue;
    }
    internal::MergeOptionSections(store, *parsed);
  }
  config.mariadbd = Section(store, "mariadbd");
  config.mariadb = Section(store, "mariadb");
  config.mysqld = Section(store, "mysqld");
  config.server = Section(store, "server");
  config.client_server = Section(store, "client-server");
  config.client = Section(store, "client");

  // One missing value is enough to ask the server program. Finding no program is not an error: the
  // function returns early and leaves `client` as the caller passed it.
  if (config.GetDataDir().empty() || config.GetSocket().empty()) {
    auto app = GetMysqldApp(fs);
    if (!app) {
      base::LogWarn(
          "Neither mysqld nor mariadbd found alongside no socket/datadir in config. Assuming "
          "remote server setup. (No server program is on this machine and the configuration "
          "names no socket or data directory: the database is taken to be on another host.)");
      return {};
    }
    auto help = AskServerProgram(*app);
    if (!help) return help.error();
    for (std::string_view line : ScanLines(*help)) {
      const bool datadir = StartsWith(line, "datadir");
      const bool socket = StartsWith(line, "socket");
      if (!datadir && !socket) continue;
      const std::vector<std::string_view> fields = base::Fields(line);
      // A setting is printed as name and value, for example "datadir /var/lib/mysql/", which makes
      // two fields. Lines with another count, such as a name without a value, are passed over.
      if (fields.size() != 2) continue;
      if (datadir) {
        config.SetDataDir(std::string(fields[1]));
      } else {
        config.SetSocket(std::string(fields[1]));
      }
      if (!config.GetDataDir().empty() && !config.GetSocket().empty()) break;
    }
    if (config.GetDataDir().empty()) {
      return base::NewError("datadir field not found in mysqld help output");
    }
    if (config.GetSocket().empty()) {
      return base::NewError("socket field not found in mysqld help output");
    }
  }
  // Reached only when both locations are known. All four fields are overwritten, with an empty
  // string where no consulted section has a value.
  client.user = config.GetClientUser();
  client.password = config.GetPassword();
  client.host = config.GetHost();
  client.port = config.GetPort();
  return {};
}

}  // namespace agent::core
