#pragma once
// Replies of cPanel's "whmapi1 --output=json": the answer wrapped in a metadata envelope whose
// reason reads "OK" on success; and the remote-MySQL profile record, also the format of the
// profile file in a backup. Each decoder takes the tool's output, turns a reported failure into
// an error (the reason text itself) and returns only what its caller needs, never a partial
// result. Pure functions.
// Field names: records whose field names stand for names in output text (Go-style "%+v", JSON
// keys) keep those names; other struct fields are snake_case, class data members end in `_`.
// Here the records mirror the reply's JSON members (the key beside each field).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"

namespace agent::cpanel::whm {

struct Meta {
  std::string Reason;  // "reason"
};

struct ResponseMetadata {
  Meta Metadata;  // "metadata"
  // No error when the reason is exactly "OK", else an error whose text is the reason.
  base::Error Check() const;
};

struct Account {
  std::string Email;          // "email"
  std::string MailboxFormat;  // "mailbox_format"
  std::string Owner;          // "owner"
  std::string Domain;         // "domain"
  std::string User;           // "user"
  std::string UID;            // "uid"
};

struct DomainInfo {
  std::string DocRoot;       // "docroot"
  std::string DomainName;    // "domain"
  std::string Type;          // "domain_type"
  std::string ParentDomain;  // "parent_domain"
  std::string CpanelUser;    // "user"
  std::string Owner;         // "user_owner"
};

// One remote-MySQL profile. Holds a password: never log it whole.
struct Mysql {
  std::int64_t Active = 0;              // "active": a number, or 1 for the text "1"
  std::int64_t IsLocalhostProfile = 0;  // "is_localhost_profile": a number only
  std::string Host;                     // "mysql_host"
  std::string Port;                     // "mysql_port" (a text)
  std::string User;                     // "mysql_user"
  std::string Password;                 // "mysql_pass"
};

using Payload = std::vector<std::map<std::string, std::string>>;

// create_subdomain, create_parked_domain_for_user.
base::Error NewResponseMetadata(std::string_view output);
// listaccts.
base::Result<std::vector<Account>> NewAccounts(std::string_view output);
// version.
base::Result<std::string> NewVersion(std::string_view output);
// list_databases.
base::Result<Payload> NewPayload(std::string_view output);
// accountsummary: exactly one account, else "account for domain not found".
base::Result<Account> NewAccountSummary(std::string_view output);
// get_domain_info: each cPanel user's domains, in reply order.
base::Result<std::map<std::string, std::vector<DomainInfo>>> NewDomainInfo(std::string_view output);
// list_pops_for: the mail addresses.
base::Result<std::vector<std::string>> NewListPopsFor(std::string_view output);
// remote_mysql_read_profiles: a profile whose "active" is 1 (any one of several), else "there is
// no active mysql server".
base::Result<Mysql> NewMySqlServer(std::string_view output);
// The profile file of a backup: an object mapping profile names to profiles.
base::Result<std::map<std::string, Mysql>> NewMysqlProfiles(std::string_view text);

}  // namespace agent::cpanel::whm
