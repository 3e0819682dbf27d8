/*
 * Reads the process's descriptor limits and writes them back with the soft value raised, which
 * needs no privilege because the hard value stays unchanged.
 */
#include "agents/base/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>

namespace agent::base {

Error RaiseOpenFileSoftLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return SystemError("getrlimit", "", errno);
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return SystemError("setrlimit", "", errno);
  return {};
}

}  // namespace agent::base
