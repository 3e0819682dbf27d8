// The dump and client programs of a database handle: credentials through a private option file
// in the handle's root, the dump chrooted into that root and compressed as it is written.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "agents/base/path.h"
#include "agents/core/db/client_defaults_file.h"
#include "agents/core/db/db.h"
#include "agents/exec/backend.h"
#include "agents/exec/limited_buffer.h"

namespace agent::core {

using base::Error;

namespace {

// The option file lies in the root user's home inside the handle's root, which only root reads.
base::Result<std::unique_ptr<ClientDefaultsFile>> OptionFile(base::FileSystem& fs,
                                                             const std::string& root,
                                                             const DatabaseServer& client) {
  DatabaseServer credentials;
  credentials.user = client.user;
  credentials.password = client.password;
  return ClientDefaultsFile::Create(fs, base::JoinPath({root.empty() ? "/" : root, "root"}),
                                    credentials);
}

}  // namespace

Error DbConfig::Dump(GzipWriter& out, const std::set<std::string>& ignore,
                     const std::vector<std::string>& args, const std::string& database,
                     bool legacy) {
  auto cnf = OptionFile(*fs_, mount_point_, client_);
  if (!cnf) return cnf.error();
  std::vector<std::string> argv = {(*cnf)->ArgumentWithin(mount_point_), "--protocol=SOCKET",
                                   "--socket=" + config_.GetSocket()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (legacy) {
    // Before a "--" that ends the options: the names after it are the backup's, never options.
    auto end_of_options = std::find(argv.begin(), argv.end(), "--");
    for (const std::string& table : ignore) {
      end_of_options = argv.insert(end_of_options, "--ignore-table=" + database + "." + table) + 1;
    }
  }
  auto program = GetDumpCommandName();
  if (!program) return program.error();
  auto cmd = exec::Command(*program, std::move(argv));
  cmd->sys_proc_attr.chroot = mount_point_;
  cmd->stdout_to = &out;
  // The dump programs write a few KiB at a time; read one at a time, each piece costs a wake and
  // a pass through the compressor and its sinks.
  cmd->gather_output = std::chrono::milliseconds(2);
  exec::LimitedBuffer errors;
  cmd->stderr_to = &errors;
  if (Error err = cmd->Run()) {
    (void)out.Close();
    return base::WrapWithText(err,
                              fmt::format("dump failed {}: {}", err.Message(), errors.String()));
  }
  return {};
}

Error DbConfig::Load(exec::Reader& in, const std::string& database) {
  auto cnf = OptionFile(*fs_, mount_point_, client_);
  if (!cnf) return cnf.error();
  auto program = GetClientAppName();
  if (!program) return program.error();
  auto cmd = exec::Command(*program, {(*cnf)->ArgumentWithin(mount_point_), "--socket",
                                      config_.GetSocket(), "--comments", database});
  cmd->stdin_from = &in;
  exec::LimitedBuffer errors;
  cmd->stderr_to = &errors;
  if (Error err = cmd->Run()) {
    return base::WrapWithText(
        err, fmt::format("load database failed: {}, stderr: {}", err.Message(), errors.String()));
  }
  return {};
}

}  // namespace agent::core
