#pragma once
// PATH lookup of the operating-system backend.

#include <string>

#include "agents/base/result.h"

namespace agent::exec::internal {

// A name with "/" is checked as it is; any other is searched in the directories of PATH (an
// empty entry meaning the current directory). Errors read as Go's os/exec writes them:
// exec: "name": executable file not found in $PATH.
base::Result<std::string> LookPathOs(const std::string& name);

}  // namespace agent::exec::internal
