#pragma once
// The storage quota of a mailbox, asked of the mail server's administration tool "doveadm".
// Thread-safe; each call runs the tool on the caller's thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/base/result.h"

namespace agent::doveadm {

// A quota limit as doveadm prints it: a JSON string holding a decimal integer, or "-" or "" for
// no limit (0). Anything else is an error.
base::Result<std::int64_t> ParseQuotaLimit(std::string_view text);

// The "limit" of the first element of type "STORAGE" in the JSON array that
// "doveadm -f json quota get" prints; "quota not found" without one.
base::Result<std::int64_t> StorageLimitFromReply(std::string_view reply);

// The STORAGE limit of `address`. A user that no longer exists (exit status 67), a server
// without quota (68) and a temporary failure three times in a row (75, retried after 100 ms) give
// 0 after a warning. Any other failure is returned after its standard error has been logged.
base::Result<std::int64_t> EmailQuota(const std::string& address);

}  // namespace agent::doveadm
