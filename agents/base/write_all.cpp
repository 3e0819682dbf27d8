/*
 * Loops over write(2), dropping from the front of the view what each call accepted, until nothing
 * is left or a call fails.
 */
#include "agents/base/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace agent::base {

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", name, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace agent::base
