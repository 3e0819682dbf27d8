#include "agents/core/config/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "agents/base/log.h"
#include "agents/base/log_sync.h"

namespace agent::core {
namespace {

constexpr mode_t kLogDirMode = 0770;
constexpr mode_t kLogFileMode = 0640;

}  // namespace

base::Error LogToFile(base::FileSystem& fs, const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  auto info = fs.Stat(dir);
  if (!info || !info->IsDir()) {
    if (!info && !base::Is(info.error(), base::kNotExist)) return info.error();
    if (base::Error err = fs.MkdirAll(dir, kLogDirMode)) return err;
  }
  // Each line reaches the disk before the next is written (the logger syncs it), unless the
  // command defers that over the lines before a release of the sites' writes.
  auto file = fs.OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, kLogFileMode);
  if (!file) return base::Wrap(file.error(), "can't create/open log file with error");
  std::shared_ptr<base::File> log_file = std::move(*file);
  base::SetDurableLogOutput(log_file->Fd());
  base::AddExitHandler([log_file] {
    const int fd = log_file->Fd();
    base::Error err = log_file->Close();
    // Later lines (the close failure itself) must not go to a descriptor that is gone.
    if (base::GetLogOutput() == fd) base::SetLogOutput(STDERR_FILENO);
    if (err) base::LogError("Can't close log file");
  });
  return {};
}

}  // namespace agent::core
