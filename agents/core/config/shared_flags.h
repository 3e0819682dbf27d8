#pragma once
// The flag sets that both agents put on their freeze and restore commands. The commands read the
// values from their settings records (config_records.h), never from the flags.

#include "agents/core/config/command.h"

namespace agent::core {

// Restore defaults that the flags' help texts name.
inline constexpr int kDefaultRestoreTimeoutSeconds = 3600;
inline constexpr int kMaxInnodbForceRecoveryLevel = 6;
inline constexpr int kDefaultInnodbForceRecoveryLevel = 0;
inline constexpr int kIsolatedInnodbForceRecoveryLevel = 2;

inline constexpr char kEventLogPathHelp[] =
    "Specify absolute path to a file where events will be logged. By default, events.log file "
    "will be created in there same directory where the current binary is located.";

// freeze records the id in its hold and beside its metadata archive; thaw given the same id ends
// only that hold and deletes only that archive.
inline constexpr char kHoldIdHelp[] =
    "Name the database hold (1-64 of A-Z a-z 0-9 . _ -): thaw ends and deletes only what the "
    "freeze given the same id made";

// Adds the shared freeze flags to `cmd` and returns it.
Command& FreezeSharedFlags(Command& cmd);

// Adds the shared restore flags to `cmd` and returns it.
Command& RestoreFlags(Command& cmd);

}  // namespace agent::core
