#pragma once
// The mailboxes of one Plesk site brought back: those the host lacks are created through Plesk
// with the password from the backup's mail authentication data (handed over only through the
// tool's environment, never logged) and the quota from the metadata; the backup's messages are
// imported through doveadm, and Plesk then repairs each mailbox. Runs on the caller's thread;
// the first failure ends the site's mailboxes.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/ovra/event_logger.h"
#include "agents/plesk/metadata.h"

namespace agent::plesk {

inline constexpr char kMailAuthView[] = "/usr/local/psa/admin/bin/mail_auth_view";

// The addresses of the site `domain_id` (mailbox id order), filling address -> quota and
// mailbox id -> address. A quota that is no decimal number fails with the conversion error.
base::Result<std::vector<std::string>> FetchAllDomainEmails(
    const WebSpace& webspace, std::int64_t domain_id, std::map<std::string, std::int64_t>& quotas,
    std::map<std::int64_t, std::string>& addresses);

struct MailboxPassword {
  std::string password;
  bool encrypted = false;  // the flags field holds "E"
};

// The password of `address` in mail_auth_view's output ("| address | flags | password |" rows):
// the first row whose address cell equals the address without regard to case. The password is
// its whole cell, "|" and inner blanks included, without the cell's padding. "invalid line %s"
// for such a row without a password cell, "email %s password not found" for none.
base::Result<MailboxPassword> FindMailboxPassword(std::string_view output,
                                                  std::string_view address);

// Runs mail_auth_view inside the backup mounted at `mount_point`. A failed run gives the bare
// run error: the tool's output, which holds passwords, never reaches an error text.
base::Result<MailboxPassword> GetEmailPass(const std::string& address,
                                           const std::string& mount_point);

// Where a mailbox lives on the host (`maildirs`/<domain in lower case>/<local part>/Maildir) and
// in the backup (the same below `mount_point`). "invalid email format: %s" unless the address
// has exactly one "@".
struct EmailLocations {
  std::string host;
  std::string backup;
};
base::Result<EmailLocations> EmailPaths(const std::string& address, const std::string& mount_point,
                                        const std::string& maildirs);

// What the mailbox restore needs of the run.
struct MailboxRestoreContext {
  std::string mount_point;
  std::string maildirs;
  ovra::EventLogger* events = nullptr;
};

// The mailboxes `ids` (empty: every mailbox of the site; absent: none) of the site `domain_id`,
// inside the event "restore_mailboxes". An id of another site of the webspace is passed over
// with a warning. Returns how many were restored, also when it fails after some.
struct MailboxesRestored {
  std::size_t restored = 0;
  base::Error err;
};
MailboxesRestored RecoverMailboxes(const MailboxRestoreContext& run,
                                   const std::optional<std::vector<std::int32_t>>& ids,
                                   const WebSpace& webspace, std::int64_t domain_id,
                                   bool delete_emails);

// One mailbox: created when `host_mailboxes` lacks it, its messages imported, then repaired.
base::Error RestoreMailbox(const MailboxRestoreContext& run, const std::string& address,
                           const std::set<std::string>& host_mailboxes,
                           const std::map<std::string, std::int64_t>& quotas, bool delete_emails);

}  // namespace agent::plesk
