#pragma once
// A temporary option file that hands database credentials to the MySQL or MariaDB client and dump
// programs, so a password never appears on a command line (readable by every user through /proc)
// or in a log. The file is created new (never through an existing name or link) with mode 0600
// and removed when the object goes. Not thread-safe.
//
//   auto cnf = ClientDefaultsFile::Create(fs, tmp_dir, db.ClientParams(), socket);
//   if (!cnf) return Wrap(cnf.error(), "write client defaults failed");
//   RunCommand("mariadb-dump", {(*cnf)->Argument(), "--all-databases"});

#include <memory>
#include <string>

#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/db/database_server.h"

namespace agent::core {

class ClientDefaultsFile {
 public:
  // Writes a [client] group with the non-empty credentials and `socket` into a new file in `dir`.
  static base::Result<std::unique_ptr<ClientDefaultsFile>> Create(base::FileSystem& fs,
                                                                  const std::string& dir,
                                                                  const DatabaseServer& server,
                                                                  const std::string& socket = "");
  ~ClientDefaultsFile();
  ClientDefaultsFile(const ClientDefaultsFile&) = delete;
  ClientDefaultsFile& operator=(const ClientDefaultsFile&) = delete;

  const std::string& Path() const { return path_; }
  // "--defaults-extra-file=<path>"; the programs accept it only as their first argument.
  std::string Argument() const { return "--defaults-extra-file=" + path_; }
  // Argument() for a program whose root directory is `root`, where the file lies.
  std::string ArgumentWithin(const std::string& root) const {
    const bool inside = !root.empty() && root != "/" && path_.starts_with(root + "/");
    return "--defaults-extra-file=" + (inside ? path_.substr(root.size()) : path_);
  }

 private:
  ClientDefaultsFile(base::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  base::FileSystem& fs_;
  std::string path_;
};

// `value` in double quotes with the escapes option files understand.
std::string QuoteOptionValue(const std::string& value);

}  // namespace agent::core
