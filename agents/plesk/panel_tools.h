#pragma once
// Everything brisk-agent asks of Plesk outside the XML API: the `plesk` command-line tool, the
// files under /etc/psa and the Plesk installation directories, and lsof for processes left in a
// mounted backup. Each command runs with an argument vector (no shell) through the process
// backend; passwords travel in PSA_* environment variables, never on a command line, and are
// never logged. Nothing is retried here. Operations run on the caller's thread.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/db/database_server.h"

namespace agent::plesk {

inline constexpr char kPleskTool[] = "plesk";
inline constexpr char kPsaConf[] = "/etc/psa/psa.conf";
inline constexpr char kPsaShadow[] = "/etc/psa/.psa.shadow";
inline constexpr const char* kPleskDirs[] = {"/usr/local/psa", "/opt/psa"};

// Outcomes that callers tell apart by identity (base::Is).
extern const base::Error kErrDatabaseNotFound;      // "specified database was not found"
extern const base::Error kErrDatabaseUserNotFound;  // "specified database user not found"

// The settings of /etc/psa/psa.conf that the agent uses.
struct PsaConfig {
  std::string VhostDir;  // HTTPD_VHOSTS_D: the directory of the sites' system directories
  std::string Maildirs;  // PLESK_MAILNAMES_D: the root of the mail directories
};

// The panel's version from "plesk version", in canonical form ("18.0.61").
base::Result<std::string> VendorVersion();
// The version from the output of "plesk version": the third word after the first colon of the
// first line that begins with "Product version".
base::Result<std::string> ParseVendorVersion(std::string_view output);

// Fills `client` with the live host's local MySQL server: "plesk bin database-server -l", the
// admin login and the password in /etc/psa/.psa.shadow.
base::Error MysqlServer(base::FileSystem& fs, core::DatabaseServer& client);
// The database handle's server-information callback: MysqlServer, whatever the root, so that
// every handle gets the live host's credentials.
base::Error WrappedMysqlServer(base::FileSystem& fs, const std::string& root,
                               core::DatabaseServer& client);
// The first local MySQL line ("mysql localhost:3306 ...") of the server list, with the admin
// login and the shadow password read below `root` (empty: the live system).
base::Result<core::DatabaseServer> ParseDatabaseServerListOutput(base::FileSystem& fs,
                                                                 std::string_view output,
                                                                 const std::string& root);

// The admin's login from the panel database; run inside `root` when it is not empty.
base::Result<std::string> FetchAdminLogin(const std::string& root);

// One row of the admin query: id, login, pname, email, cr_date, guid.
using AdminRow = std::vector<std::string>;
base::Result<std::vector<AdminRow>> QueryAdminRows();
// The rows of the admin query's output: exactly six tab-separated columns a line.
base::Result<std::vector<AdminRow>> ParseAdminRows(std::string_view output);

// The addresses the panel knows ("plesk bin mail -l").
base::Result<std::set<std::string>> ListAllMailboxes();

// Creates a mailbox; the password goes in PSA_CRYPTED_PASSWORD (encrypted) or PSA_PASSWORD.
// `quota` in bytes, -1 for none.
base::Error CreateEmail(const std::string& address, const std::string& password, bool encrypted,
                        std::int64_t quota);
// kErrDatabaseNotFound when the panel has no such database.
base::Error DeleteMysqlDatabase(const std::string& name);
base::Error CreateMysqlDatabaseForDomain(const std::string& domain, const std::string& name);
// The user gets `database` (id not 0) or any database of the domain (id 0); the encrypted
// password goes in PSA_CRYPTED_PASSWORD.
base::Error CreateMysqlUserForDatabase(const std::string& database, const std::string& domain,
                                       const std::string& privileges, const std::string& login,
                                       const std::string& encrypted_password,
                                       std::int64_t database_id);
// kErrDatabaseUserNotFound when the panel has no such user.
base::Error DeleteMysqlUserForDatabase(const std::string& login);

// The argument vectors of the commands above (for the journal of tests and for logging).
std::vector<std::string> CreateEmailArgs(const std::string& address, bool encrypted,
                                         std::int64_t quota);
std::vector<std::string> CreateMysqlUserArgs(const std::string& database, const std::string& domain,
                                             const std::string& privileges,
                                             const std::string& login, std::int64_t database_id);

// Ends the processes whose root directory is `root` and that hold something under `dir` open
// (lsof -t), sparing `spared`: SIGTERM through a pid file descriptor, repeated every 100 ms up
// to `term_attempts` times, then SIGKILL. lsof's status 1 without output means none.
inline constexpr int kKillTermAttempts = 50;
base::Error KillDanglingPleskProcesses(base::FileSystem& fs, const std::string& root,
                                       const std::string& dir, pid_t spared,
                                       int term_attempts = kKillTermAttempts);

// KEY value lines of psa.conf; "#" lines and lines of another word count are skipped, keys are
// kept lower-cased (they compare without regard to case), a later line wins.
base::Result<std::map<std::string, std::string>> ParsePsaConf(base::FileSystem& fs,
                                                              const std::string& path);
base::Error ReadPleskConfig(base::FileSystem& fs, PsaConfig& config);

// Whether /usr/local/psa or /opt/psa is a directory: "neither plesk directory present".
base::Error VerifyPlesk(base::FileSystem& fs);

}  // namespace agent::plesk
