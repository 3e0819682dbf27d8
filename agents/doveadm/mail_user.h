#pragma once
// Questions about one mail user put to "doveadm": whether the mailbox has moved to another
// server, and flushing the authentication cache before a restore. Thread-safe.

#include <string>

#include "agents/base/error.h"

namespace agent::doveadm {

// True only when doveadm reports the user's home as "/USER_IS_MIGRATED". Never fails: a failure
// of the tool is logged and answers false.
bool CheckIfIsRemote(const std::string& address);

// Flushes the mail server's authentication cache for `user`.
base::Error FlushCache(const std::string& user);

}  // namespace agent::doveadm
