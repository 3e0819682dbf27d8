#pragma once
// The text of a failed command's error; it lives beside the running operations that use it.

#include "agents/exec/run.h"

namespace agent::osutils {

using exec::FormatCommandError;

}  // namespace agent::osutils
