#pragma once
// Sending the process-wide log to a file (the --log-output flag). Main thread, before work
// starts.

#include <string>

#include "agents/base/error.h"
#include "agents/base/file_system.h"

namespace agent::core {

// Creates the file's missing directories (mode 0770), opens the file for appending (mode 0640
// when new), makes it the durable log output (see agents/base/log_sync.h) and adds an exit handler
// that closes it. A failed open is "can't create/open log file with error: <cause>", the cause
// kept.
base::Error LogToFile(base::FileSystem& fs, const std::string& path);

}  // namespace agent::core
