#pragma once
// Every agent process raises its soft limit of open descriptors to the hard limit once at start:
// the file-tree copy sizes its descriptor budget from the hard limit and relies on this.

#include "agents/base/error.h"

namespace agent::base {

// Sets the soft RLIMIT_NOFILE to the hard one; nothing to do when they are equal.
Error RaiseOpenFileSoftLimit();

}  // namespace agent::base
