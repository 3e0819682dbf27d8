#pragma once
// Panel tool access: the one place where quill-agent calls cPanel's command-line tools (whmapi1,
// uapi, the account scripts) and getent. Each operation runs one fixed command line through the
// process-running seam, decodes the JSON reply and returns plain values, or an error that names
// the failing tool. Nothing is retried here. Operations run on the caller's thread and share
// nothing.

#include <map>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/db/database_server.h"
#include "agents/core/db/sql.h"
#include "agents/cpanel/response/uapi.h"
#include "agents/cpanel/response/whm.h"

namespace agent::cpanel {

// Outcomes that callers tell apart by identity (base::Is).
extern const base::Error kErrDatabaseNotExist;  // "database does not exist"
extern const base::Error kErrMysqlUserExists;   // "mysql user already exist"

// The id of a group (or of a decimal group id, as "getent group" reads its key), looked up
// in-process; a group not found fails as "getent group" does ("Command execution failed: ...
// failed with 'exit status 2'"), and a short answer with "getent faulty return".
base::Result<int> GroupID(const std::string& group);

// Sub domain `domain` with its document root taken relative to `home_dir`.
base::Error CreateSubDomain(const std::string& document_root, const std::string& domain,
                            const std::string& home_dir);
// Creates `sub_domain` (an existing one is fine) and parks `domain` on it for `account`.
base::Error CreateAddonDomain(const std::string& account, const std::string& document_root,
                              const std::string& sub_domain, const std::string& domain,
                              const std::string& home_dir);

// Every domain of the server, grouped by cPanel user, each list in reply order.
base::Result<std::map<std::string, std::vector<whm::DomainInfo>>> GetDomainInfo();
base::Result<uapi::ListDomainsData> ListDomains(const std::string& account);

base::Result<std::vector<std::string>> ListAccountEmails(const std::string& account);
base::Error CreateEmailAddress(const std::string& account, const std::string& address,
                               const std::string& quota, const std::string& password_hash);

base::Result<std::vector<whm::Account>> ListAccounts();
base::Result<whm::Account> GetAccountSummary(const std::string& account);

// Database records of the panel, each a text-to-text record ("name", "engine", "cpuser"...).
base::Result<std::vector<std::map<std::string, std::string>>> ListDatabases();

base::Error RevokeAccessToDatabase(const std::string& account, const std::string& db_user,
                                   const std::string& database);
base::Error SetUserPrivilege(const std::string& account, const std::string& db_user,
                             const std::string& database, const std::string& privileges);
base::Error CreateMysqlUser(const std::string& account, const std::string& db_user,
                            const std::string& password);

// With an account through uapi; without one (a database of no account) through SQL on `pool`.
base::Error CreateMysqlDatabase(const std::string& account, const std::string& database,
                                core::SqlPool& pool);
// kErrDatabaseNotExist when the account does not own the database.
base::Error DeleteMysqlDatabase(const std::string& account, const std::string& database,
                                core::SqlPool& pool);

base::Error RefreshMaildirSize(const std::string& account);

// cPanel's account packer, run with `root` (a mounted backup) as its root directory, and its
// unpacker on the host; `output` gets their standard output, even on failure. Both log their
// command line. A failure is the command error "failed".
base::Error Pkgacct(const std::string& root, std::vector<std::string> args, std::string& output);
base::Error Restorepkg(std::vector<std::string> args, std::string& output);
// Refreshes the panel's index of databases and their owners.
base::Error DbIndex();

// Suspends `account` again while keeping its suspension file (moved to `tmp_dir` meanwhile, a
// directory only root can change: a run killed then leaves it there).
base::Error SuspendAccount(base::FileSystem& fs, const std::string& account,
                           const std::string& tmp_dir);
// Puts back the suspension file of `account` that a run killed inside SuspendAccount left in
// `tmp_dir`, over the one suspendacct may have written meanwhile; true when there was one.
base::Result<bool> PutBackKeptSuspension(base::FileSystem& fs, const std::string& account,
                                         const std::string& tmp_dir);
base::Error UnsuspendAccount(const std::string& account);

// Fills the empty fields of `client` from the panel's active remote-MySQL profile.
base::Error MysqlServer(core::DatabaseServer& client);

// Server-information callbacks of the database handle. The live host: from the panel's active
// profile (root ignored). A mounted backup: from the profile file stored under `root`.
base::Error WrappedMysqlServer(base::FileSystem& fs, const std::string& root,
                               core::DatabaseServer& client);
base::Error GetMysqlServerInformation(base::FileSystem& fs, const std::string& root,
                                      core::DatabaseServer& client);

// The active profile with host "localhost" of a profile file's bytes.
base::Result<whm::Mysql> NewMySqlServer(std::string_view profiles);

using core::QuoteIdentifier;

}  // namespace agent::cpanel
