#pragma once
// Writing a whole buffer to a descriptor: write(2) may stop short or be interrupted, and every
// caller needs the same retry loop. Thread-safe as write(2) is; errors as SystemError.

#include <string_view>

#include "agents/base/error.h"

namespace agent::base {

// Writes all of `data` to `fd`, retrying after short writes and EINTR. On failure returns
// SystemError("write", name, errno); what was written before stays written.
[[nodiscard]] Error WriteAll(int fd, std::string_view data, std::string_view name);

}  // namespace agent::base
