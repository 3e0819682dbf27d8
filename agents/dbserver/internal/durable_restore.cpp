/*
 * Flushes the file system that holds the data directory, then hands over to the wait for the
 * InnoDB checkpoint; a hook can be set to run between the two steps.
 */
#include "agents/dbserver/internal/durable_restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "agents/base/unique_fd.h"
#include "agents/dbserver/internal/innodb_checkpoint.h"

namespace agent::dbserver::internal {

using base::Error;

namespace {

// Returned by reference, so the setter assigns through it; MakeDurable tests it first, because
// calling an empty std::function throws.
std::function<void(const std::string&)>& AfterSync() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace

Error MakeDurable(core::SqlConn& conn, const std::string& data_dir,
                  std::chrono::milliseconds limit) {
  base::UniqueFd fd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return base::SystemError("open", data_dir, errno);
  // Fails on a write-back error of the file system (Linux 5.8 and later).
  if (::syncfs(fd.Get()) != 0) return base::SystemError("syncfs", data_dir, errno);
  if (AfterSync()) AfterSync()(data_dir);
  return WaitForCheckpoint(conn, limit);
}

void TEST_SetAfterSync(std::function<void(const std::string&)> hook) {
  AfterSync() = std::move(hook);
}

}  // namespace agent::dbserver::internal
