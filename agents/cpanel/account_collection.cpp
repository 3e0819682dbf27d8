/*
 * Builds the metadata's account map by joining the panel's lists with the host's names on the
 * account's user name. CollectAccounts reads databases, accounts, domains and host names once,
 * then passes each account's share to CollectAccountWith, which adds group id, mailboxes, home
 * directory and filter sets. Mailboxes come before filters, since the mailbox list decides which
 * filter directories are looked at. The first error returned ends the run, and accounts stored
 * before it stay in the document.
 */
#include "agents/cpanel/account_collection.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <unordered_map>

#include "agents/base/log.h"
#include "agents/cpanel/panel_tools.h"
#include "agents/doveadm/email_quota.h"
#include "agents/doveadm/mail_user.h"
#include "agents/ovra/event_logger.h"

namespace agent::cpanel {

using base::Error;
using base::Result;

namespace {

constexpr char kMainAccountLogin[] = "Main Account";
// The order matters: CollectFilters records the path of the last name, so "filter.cache" has to
// stay at the end.
constexpr const char* kFilterFiles[] = {"filter", "filter.yaml", "filter.cache"};

// Joins path elements and cleans duplicate slashes, as a path join does.
std::string CleanJoin(std::initializer_list<std::string_view> parts) {
  // Only slashes where elements meet and at the end are cleaned: "/home/u/", "/etc/", "a.example"
  // and "info" give "/home/u/etc/a.example/info". Empty elements add nothing, and a lone "/"
  // survives.
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    while (!out.empty() && out.back() == '/' && !p.empty() && p.front() == '/') p.remove_prefix(1);
    out += p;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Quotas beyond what the document's 32-bit field holds are recorded as its largest value
// rather than wrapped into a wrong (possibly negative) number.
std::int32_t ClampQuota(std::int64_t limit) {
  // A limit of 3000000000 becomes 2147483647.
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(limit, kMin, kMax));
}

// The host's users' home directories and groups' ids by name, each database read in one pass: a
// lookup by name reads the whole user (group) file, which on a host of many accounts made the
// collection quadratic. As for a lookup, a name's first entry wins; a name not read here (a
// source that does not enumerate, an entry added since) is still looked up by itself.
struct HostNames {
  std::unordered_map<std::string, std::string> homes;
  std::unordered_map<std::string, gid_t> gids;
};

HostNames ReadHostNames() {
  HostNames names;
  // Both passes share this buffer, so space gained for a long user entry also serves the groups.
  std::vector<char> buf(16384);
  ::setpwent();
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
    // The entry did not fit; asking again with twice the space keeps one long entry from ending
    // the pass.
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) break;  // the end, or a failure left to the lookups
    // The strings are copied here because pw points into buf, which the next call overwrites.
    // try_emplace leaves an existing name untouched, which is what makes the first entry win.
    names.homes.try_emplace(pw.pw_name, pw.pw_dir);
  }
  ::endpwent();
  ::setgrent();
  for (;;) {
    group gr{};
    group* found = nullptr;
    const int rc = ::getgrent_r(&gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) break;
    names.gids.try_emplace(gr.gr_name, gr.gr_gid);
  }
  ::endgrent();
  return names;
}

// GroupID(user) from `names` where it gives the same answer: a name that reads as a number is an
// id to GroupID, and an id beyond int is its error.
Result<int> AccountGroupID(const HostNames* names, const std::string& user) {
  if (names != nullptr && !user.empty() &&
      ((user[0] >= 'a' && user[0] <= 'z') || (user[0] >= 'A' && user[0] <= 'Z') ||
       user[0] == '_')) {
    // An id above 2147483647 would turn negative in the cast, so it is left to GroupID like a name
    // that is not in the map.
    if (const auto it = names->gids.find(user);
        it != names->gids.end() &&
        it->second <= static_cast<gid_t>(std::numeric_limits<int>::max())) {
      return static_cast<int>(it->second);
    }
  }
  return GroupID(user);
}

// GetAccountHomeDir(user) from `names` where they have it.
Result<std::string> AccountHomeDir(const HostNames* names, const std::string& user) {
  if (names != nullptr) {
    if (const auto it = names->homes.find(user); it != names->homes.end()) return it->second;
  }
  return GetAccountHomeDir(user);
}

}  // namespace

Result<std::string> GetAccountHomeDir(const std::string& user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fallback; the loop below grows the
  // buffer if either start is too small.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  // getpwnam_r returns its error number instead of setting errno, so rc is what gets tested and
  // reported.
  while ((rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  Error cause;
  if (rc != 0) {
    // A nonzero rc means the lookup itself failed, while zero with no entry means the user does
    // not exist.
    cause = base::SystemError("getpwnam", user, rc);
  } else if (found == nullptr) {
    cause = base::NewError("user: unknown user " + user);
  } else {
    // Copied out, since pw_dir points into the local buffer.
    return std::string(pw.pw_dir);
  }
  return base::WrapWithText(cause,
                            fmt::format("failed to lookup user {} {}", user, cause.Message()));
}

// The name lists keep the order of the input, while DomainsData is sorted by name. If a name comes
// twice, its later entry replaces the earlier one in DomainsData.
PackagedDomains PackageDomainsToMetadata(const std::vector<whm::DomainInfo>& domains) {
  PackagedDomains out;
  for (const whm::DomainInfo& d : domains) {
    DomainInfo info;
    info.Owner = d.Owner;
    info.User = d.CpanelUser;
    info.DocumentRoot = d.DocRoot;
    if (d.Type == "main") {
      info.Type = "main_domain";
      out.MainDomain = d.DomainName;
    } else if (d.Type == "sub") {
      info.Type = "sub_domain";
      info.RootDomain = d.ParentDomain;
      out.SubDomains.push_back(d.DomainName);
    } else if (d.Type == "addon") {
      info.Type = "addon_domain";
      // The parent goes into a different field than for a subdomain: an addon shop.example with
      // parent shop.a.example records that parent as its SubDomain, not as a RootDomain.
      info.SubDomain = d.ParentDomain;
      out.AddonDomains.push_back(d.DomainName);
    } else {
      // Skips the store below, so an entry of another type leaves no trace in the result.
      continue;
    }
    out.DomainsData[d.DomainName] = std::move(info);
  }
  return out;
}

Result<std::vector<EmailInfo>> CollectEmails(const std::string& user) {
  std::vector<EmailInfo> emails;
  auto addresses = ListAccountEmails(user);
  if (!addresses) {
    base::LogWarn("listAccountEmails({}): {}", user, addresses.error().Message());
    base::LogWarn("skipped email collection for {}", user);
    // Even the main account's entry is absent here, so CollectFilters later finds no filter set
    // for this user either.
    return emails;
  }
  for (const std::string& address : *addresses) {
    // Remote mailboxes are dropped before their quota is asked for, so a quota failure cannot come
    // from one of them.
    if (doveadm::CheckIfIsRemote(address)) continue;
    auto quota = doveadm::EmailQuota(address);
    if (!quota) return base::Wrap(quota.error(), fmt::format("emailQuota({})", address));
    emails.push_back({address, address, ClampQuota(*quota)});
  }
  // The address is the bare user name; having no '@', it sends CollectFilters to the home's own
  // etc directory.
  emails.push_back({kMainAccountLogin, user, 0});
  return emails;
}

void CollectFilters(base::FileSystem& fs, const std::string& home_dir,
                    const std::vector<EmailInfo>& emails, std::vector<Filter>& filters) {
  // CleanJoin skips empty elements, so an empty home would turn the paths below into the host's
  // own /etc.
  if (home_dir.empty()) return;
  for (const EmailInfo& email : emails) {
    const auto at = email.Email.find('@');
    const std::string dir =
        at == std::string::npos
            ? CleanJoin({home_dir, "/etc/"})
            : CleanJoin({home_dir, "/etc/", std::string_view(email.Email).substr(at + 1),
                         std::string_view(email.Email).substr(0, at)});
    // Declared outside the loop because its last value, the "filter.cache" path, is what the
    // filter set records.
    std::string path;
    bool complete = true;
    for (const char* name : kFilterFiles) {
      path = CleanJoin({dir, name});
      auto info = fs.Stat(path);
      if (!info) {
        base::LogDebug("Skipped mail filters for {}: {}", email.Email, info.error().Message());
        complete = false;
        break;
      }
      if (!info->IsRegular()) {
        base::LogDebug("Skipped mail filters for {}: {} is not a regular file", email.Email, path);
        complete = false;
        break;
      }
    }
    if (complete) filters.push_back({email.Email, path});
  }
}

Result<std::map<std::string, std::vector<DBInfo>>> CollectUserDBs() {
  auto records = ListDatabases();
  if (!records) return base::Wrap(records.error(), "listDatabases() failed");
  std::map<std::string, std::vector<DBInfo>> by_user;
  for (auto& record : *records) {
    // The other engines are dropped before by_user is touched, so a user with none but those gets
    // no key at all.
    if (record["engine"] != "mysql") continue;
    by_user[record["cpuser"]].push_back({record["engine"], record["name"]});
  }
  return by_user;
}

namespace {

Error CollectAccountWith(base::FileSystem& fs, Meta& meta, const whm::Account& entry,
                         std::vector<DBInfo> dbs, const std::vector<whm::DomainInfo>& domains,
                         const HostNames* names) {
  base::LogInfo("Metadata collection for {} started", entry.User);
  // The group is resolved first, so an account without one fails before its mail tools run.
  auto gid = AccountGroupID(names, entry.User);
  if (!gid) return base::Wrap(gid.error(), fmt::format("groupID({}) failed", entry.User));
  PackagedDomains packaged = PackageDomainsToMetadata(domains);
  auto emails = CollectEmails(entry.User);
  if (!emails) {
    // The code is attached outside the wrap, so the error carries both the event code and the text
    // naming the user and step.
    return ovra::WithErrorCode(
        base::Wrap(emails.error(), fmt::format("collectEmails({})", entry.User)),
        kCollectEmailsErrorCode);
  }
  auto home = AccountHomeDir(names, entry.User);
  if (!home) return home.error();
  std::vector<Filter> filters;
  // Must run before the moves below, which empty the home directory and the mailbox list.
  CollectFilters(fs, *home, *emails, filters);

  Account account;
  account.Domain = std::move(packaged.MainDomain);
  account.HomeDir = std::move(*home);
  account.SubDomains = std::move(packaged.SubDomains);
  account.DomainsData = std::move(packaged.DomainsData);
  account.Filters = std::move(filters);
  account.Owner = entry.Owner;
  account.DBs = std::move(dbs);
  account.Id = entry.UID;
  account.Name = entry.User;
  account.AddonDomains = std::move(packaged.AddonDomains);
  account.Emails = std::move(*emails);
  account.Gid = *gid;
  // Stored last, so a failed account leaves no partial entry. The key is the UID, and a later
  // account with the same UID replaces the earlier one.
  meta.Accounts[entry.UID] = std::move(account);
  base::LogInfo("Metadata collection for {} successful", entry.User);
  return {};
}

}  // namespace

Error CollectAccounts(base::FileSystem& fs, Meta& meta) {
  base::LogInfo("Account collection started");
  std::map<std::string, std::vector<DBInfo>> dbs_by_user;
  if (meta.DBServers.contains("localhost")) {
    auto dbs = CollectUserDBs();
    if (!dbs) return base::Wrap(dbs.error(), "collectUserDBS() failed");
    dbs_by_user = std::move(*dbs);
  } else {
    base::LogInfo("Skipping database collection");
  }
  auto accounts = ListAccounts();
  if (!accounts) return base::Wrap(accounts.error(), "listAccounts() failed");
  // Cleared once the account list is in hand: a failure before this point keeps the old accounts,
  // a failure after it does not.
  meta.Accounts.clear();
  auto domains = GetDomainInfo();
  if (!domains) return ovra::WithErrorCode(domains.error(), kDomainInfoErrorCode);
  // A named empty list lets both branches of the conditional below be lvalues, so no domain list
  // is copied. The database list is passed by value because the account takes it over.
  static const std::vector<whm::DomainInfo> kNoDomains;
  const HostNames names = ReadHostNames();
  for (const whm::Account& entry : *accounts) {
    auto user_dbs = dbs_by_user.find(entry.User);
    auto user_domains = domains->find(entry.User);
    if (Error err = CollectAccountWith(
            fs, meta, entry,
            user_dbs == dbs_by_user.end() ? std::vector<DBInfo>{} : user_dbs->second,
            user_domains == domains->end() ? kNoDomains : user_domains->second, &names)) {
      return err;
    }
  }
  base::LogInfo("Account collection successful");
  return {};
}

}  // namespace agent::cpanel
