/*
 * Restores the mailboxes of one site in two phases. The metadata is first turned into addresses
 * and quotas and narrowed to the wanted ids, which touches neither host nor backup; then, inside
 * one event, each address in turn is created if the host lacks it, filled from the backup and
 * repaired. The password is looked up only for a mailbox that has to be created, by running the
 * backup's own viewer and searching its table. The first error stops the loop, and the count of
 * mailboxes finished by then is kept.
 */
#include "agents/plesk/mailbox_restore.h"

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/strconv.h"
#include "agents/base/strings.h"
#include "agents/doveadm/mailbox_import.h"
#include "agents/exec/backend.h"
#include "agents/exec/run.h"
#include "agents/plesk/internal/lines.h"
#include "agents/plesk/panel_tools.h"
#include "agents/plesk/restore_validation.h"

namespace agent::plesk {
namespace {

using base::Error;

constexpr std::int64_t kRestoreMailboxesEventCode = 5002001004;
constexpr char kMaildirFormat[] = "maildir";

// One row of mail_auth_view's table, "| <address> | <flags> | <password> |", each cell padded
// with blanks. Addresses and flags hold no "|"; a password may hold anything, so its cell runs
// from the third bar to the last one on the line.
struct AuthRow {
  std::string_view address;
  std::optional<std::string_view> flags;     // absent: the row ends before them
  std::optional<std::string_view> password;  // absent: the row ends before it
};

// Splits at the first three bars only, so the fourth piece is the rest of the line with any bars
// of the password in it. The first piece is what stands before the opening bar: "| a@x | E | p|q
// |" gives "", " a@x ", " E " and " p|q |", and the last becomes "p|q".
std::optional<AuthRow> SplitAuthRow(std::string_view line) {
  const std::vector<std::string_view> cells = base::Split(line, '|', 4);
  // Fewer than two bars close no address cell; such a line is no row, and the search goes on.
  if (cells.size() < 3) return std::nullopt;
  AuthRow row{cells[1], std::nullopt, std::nullopt};
  if (cells.size() == 3) {
    // "| a@x |" leaves an empty third piece, which counts as no flags cell rather than an empty
    // one.
    if (!cells[2].empty()) row.flags = cells[2];
    return row;
  }
  row.flags = cells[2];
  // The password runs to the row's last bar, as a password may hold "|".
  std::string_view cell = cells[3].substr(0, cells[3].rfind('|'));
  // The one blank that opens a cell and the padding that closes it; blanks inside stay.
  if (cell.starts_with(' ')) cell.remove_prefix(1);
  while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\t')) cell.remove_suffix(1);
  row.password = cell;
  return row;
}

// The site that holds a mailbox: the webspace's site of that key, else the first subdomain of
// that key (nullptr for none).
const DomainInfo* MailboxSite(const WebSpace& webspace, std::int64_t domain_id) {
  const std::string key = std::to_string(domain_id);
  if (const auto site = webspace.Domains.find(key); site != webspace.Domains.end()) {
    return &site->second;
  }
  // Subdomains carry ids of their own, so a mailbox may name one that is no key of the webspace's
  // sites.
  for (const auto& [site_key, site] : webspace.Domains) {
    if (const auto sub = site.Subdomains.find(key); sub != site.Subdomains.end()) {
      return &sub->second;
    }
  }
  return nullptr;
}

}  // namespace

base::Result<std::vector<std::string>> FetchAllDomainEmails(
    const WebSpace& webspace, std::int64_t domain_id, std::map<std::string, std::int64_t>& quotas,
    std::map<std::int64_t, std::string>& addresses) {
  std::vector<std::string> found;
  for (const MailboxData* mailbox : ById(webspace.Mailboxes)) {
    const DomainInfo* site = MailboxSite(webspace, mailbox->DomainId);
    // The id compared is that of the site or subdomain found, so a subdomain's mailboxes are not
    // counted to its parent. A mailbox whose site is not in the webspace is left out without an
    // error.
    if (site == nullptr || site->Id != domain_id) continue;
    // Parsed only for mailboxes of the wanted site, so a bad quota elsewhere in the webspace does
    // not stop this one. On failure the two maps keep the entries made so far.
    auto quota = base::ParseInt(mailbox->Quota, 10, 64);
    if (!quota) return quota.error();
    const std::string address = mailbox->Name + "@" + site->Name;
    quotas[address] = *quota;
    addresses[mailbox->Id] = address;
    found.push_back(address);
  }
  return found;
}

base::Result<MailboxPassword> FindMailboxPassword(std::string_view output,
                                                  std::string_view address) {
  const std::string wanted = base::ToLower(address);
  for (std::string_view line : internal::ScanLines(output)) {
    const std::optional<AuthRow> row = SplitAuthRow(line);
    if (!row || base::ToLower(base::TrimSpace(row->address)) != wanted) continue;
    if (!row->password) return base::NewError("invalid line " + std::string(line));
    MailboxPassword found;
    found.password = std::string(*row->password);
    // SplitAuthRow sets the flags whenever it sets a password, so they are present here.
    found.encrypted = row->flags->find('E') != std::string_view::npos;
    return found;
  }
  return base::NewError("email " + std::string(address) + " password not found");
}

base::Result<MailboxPassword> GetEmailPass(const std::string& address,
                                           const std::string& mount_point) {
  auto cmd = exec::Command(kMailAuthView);
  // With the mount point as its root, the tool's absolute path and the files it opens are those of
  // the backup, not of the host.
  cmd->sys_proc_attr.chroot = mount_point;
  base::LogInfo("{}", cmd->String());
  std::string output;
  if (Error err = cmd->CombinedOutput(output)) return err;
  return FindMailboxPassword(output, address);
}

base::Result<EmailLocations> EmailPaths(const std::string& address, const std::string& mount_point,
                                        const std::string& maildirs) {
  // "a@b@c" has its first "@" at 1 and a second at 3, and is refused.
  const std::size_t at = address.find('@');
  if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) {
    return base::NewError("invalid email format: " + address);
  }
  const std::string local = address.substr(0, at);
  const std::string domain = base::ToLower(address.substr(at + 1));
  // Neither part may step out of the mail directory.
  for (const std::string& part : {local, domain}) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
      return base::NewError("invalid email format: " + address);
    }
  }
  // `host` is absolute, yet is joined below the mount point: "/mnt/b" and
  // "/var/m/x.com/bob/Maildir" give "/mnt/b/var/m/x.com/bob/Maildir".
  const std::string host = base::JoinPath({maildirs, domain, local, "Maildir"});
  return EmailLocations{host, base::JoinPath({mount_point, host})};
}

Error RestoreMailbox(const MailboxRestoreContext& run, const std::string& address,
                     const std::set<std::string>& host_mailboxes,
                     const std::map<std::string, std::int64_t>& quotas, bool delete_emails) {
  // A mailbox already on the host keeps its password and quota; only its messages and the repair
  // follow.
  if (!host_mailboxes.contains(address)) {
    auto pass = GetEmailPass(address, run.mount_point);
    if (!pass) return pass.error();
    const auto quota = quotas.find(address);
    // An address without an entry in `quotas` is created with -1. RecoverMailboxes fills the map
    // for each address it passes on.
    if (Error err = CreateEmail(address, pass->password, pass->encrypted,
                                quota == quotas.end() ? -1 : quota->second)) {
      return base::WrapWithText(err, "createEmail failed with " + err.Message());
    }
  }
  auto paths = EmailPaths(address, run.mount_point, run.maildirs);
  if (!paths) return paths.error();
  auto unreadable = doveadm::RecoverMailbox(paths->host, paths->backup, kMaildirFormat,
                                            kMaildirFormat, address, "", delete_emails);
  if (!unreadable) return unreadable.error();
  // Unreadable messages are only logged: the mailbox still counts as restored.
  if (!unreadable->empty()) {
    base::LogWarn("doveadm import skipped {} unreadable message(s) for {}; not preserved",
                  unreadable->size(), address);
  }
  // Runs last, so that it covers the files the import has just written. If it fails, the mailbox
  // is reported as failed although its messages are already in place.
  auto repaired = exec::RunCommand(kPleskTool, {"repair", "mail", address});
  if (!repaired) return repaired.error();
  return {};
}

MailboxesRestored RecoverMailboxes(const MailboxRestoreContext& run,
                                   const std::optional<std::vector<std::int32_t>>& ids,
                                   const WebSpace& webspace, std::int64_t domain_id,
                                   bool delete_emails) {
  MailboxesRestored result;
  // Absent ids mean that no mailboxes were asked for, unlike an empty list, which selects the
  // whole site below.
  if (!ids) return result;
  std::map<std::string, std::int64_t> quotas;
  std::map<std::int64_t, std::string> by_id;
  auto all = FetchAllDomainEmails(webspace, domain_id, quotas, by_id);
  if (!all) return {0, all.error()};
  std::vector<std::string> addresses;
  if (ids->empty()) {
    addresses = *all;
  } else {
    for (std::int32_t id : *ids) {
      const auto found = by_id.find(id);
      if (found == by_id.end()) {
        base::LogWarn("mailbox {} is not a mailbox of domain {}; passed over", id, domain_id);
        continue;
      }
      addresses.push_back(found->second);
    }
  }
  // Reached also when each given id was passed over; no event is opened and no tool is run.
  if (addresses.empty()) {
    base::LogInfo("No mailboxes found in domain {}", domain_id);
    return result;
  }
  // The lambda counts into `result` while it runs, so with three addresses and a failure at the
  // second, `restored` is 1 and `err` holds that failure.
  result.err =
      run.events->Wrap("restore", "restore_mailboxes", kRestoreMailboxesEventCode, [&]() -> Error {
        base::LogInfo("Mailbox recovery start");
        // Listed once for the whole loop, and inside the event, so a failure to list is returned
        // through the event as well.
        auto host = ListAllMailboxes();
        if (!host) return host.error();
        for (const std::string& address : addresses) {
          if (Error err = RestoreMailbox(run, address, *host, quotas, delete_emails)) {
            return err;
          }
          ++result.restored;
        }
        base::LogInfo("Mailbox recovery complete");
        return {};
      });
  return result;
}

}  // namespace agent::plesk
