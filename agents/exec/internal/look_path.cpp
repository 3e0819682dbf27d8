/*
 * Resolves a program name to a path that can be executed. A name with a slash is checked as it
 * stands; for any other the PATH entries are tried in order and the first hit wins. Errors quote
 * the name and give the cause.
 */
#include "agents/exec/internal/look_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agents/base/strings.h"
#include "agents/base/text_format.h"

namespace agent::exec::internal {
namespace {

// Empty when `file` is an executable file, else why not.
std::string CheckExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return base::SystemError("stat", file, errno).Message();
  if (S_ISDIR(st.st_mode)) return "is a directory";
  // AT_EACCESS checks with the effective ids, which exec goes by; the default would be the real
  // ones.
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) return "permission denied";
  return "";
}

base::Error LookupError(const std::string& name, const std::string& cause) {
  return base::NewError(fmt::format("exec: {}: {}", base::Quote(name), cause));
}

}  // namespace

base::Result<std::string> LookPathOs(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (std::string why = CheckExecutable(name); !why.empty()) return LookupError(name, why);
    return name;
  }
  const char* env_path = std::getenv("PATH");
  const std::string search = env_path != nullptr ? env_path : "";
  for (const std::string_view dir : base::Split(search, ':')) {
    // An empty entry, an empty PATH among them, means the working directory.
    const std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    // The reason for refusing a candidate is dropped: a directory of that name early in PATH just
    // moves the search on.
    if (!name.empty() && CheckExecutable(candidate).empty()) return candidate;
  }
  return LookupError(name, "executable file not found in $PATH");
}

}  // namespace agent::exec::internal
