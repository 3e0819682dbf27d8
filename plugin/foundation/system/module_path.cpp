/*
 * Turns the name the dynamic loader reports for this code into an absolute path. The name is
 * normally looked up during static initialisation; each GetModulePath call then completes it
 * through the executable link, or through the working directory and AppendNormalizedPath. The leaf
 * and wide forms both start from that path, and a failed system call surfaces as an empty string.
 */
#include "plugin/foundation/system/module_path.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

#include "plugin/foundation/system/module_path_widening.h"

namespace {

constexpr size_t kPathBufferBytes = 4096;

// The name the dynamic loader was given for the module that contains this code.
const char* LookUpModuleName() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&GetModulePath), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  return info.dli_fname;
}

const char* module_name = LookUpModuleName();

}  // namespace

void AppendNormalizedPath(std::string& path, const std::string& tail) {
  size_t at = 0;
  if (!tail.empty() && tail[0] == '/') {
    // Not `path = "/"`: at -O3 GCC 12 inlines that assignment into a memcpy it wrongly flags
    // as overlapping (-Wrestrict).
    path.assign(1, '/');
    at = 1;
  }
  while (at < tail.size()) {
    if (tail[at] == '/') {
      ++at;
      continue;
    }
    size_t end = tail.find('/', at);
    if (end == std::string::npos) end = tail.size();
    const std::string component = tail.substr(at, end - at);
    at = end;
    if (component == ".") continue;
    if (component == "..") {
      const size_t slash = path.rfind('/');
      // "/opt/app" is cut to "/opt"; "/opt" has its last slash at 0, so one character is kept and
      // the root "/" remains, however many ".." follow.
      path.resize(slash == std::string::npos || slash == 0 ? (path.empty() ? 0 : 1) : slash);
      continue;
    }
    // No separator after the root, so "/" and "a" give "/a", not "//a".
    if (path.size() > 1) path.push_back('/');
    path += component;
  }
}

std::string GetModulePath() {
  // The pointer is still null if another static initialiser calls this before module_name is set;
  // the direct lookup covers that case.
  return ResolveModulePath(module_name != nullptr ? module_name : LookUpModuleName());
}

std::string ResolveModulePath(const std::string& name) {
  if (name.find('/') == std::string::npos) {
    char target[kPathBufferBytes];
    const ssize_t length = readlink("/proc/self/exe", target, sizeof(target));
    // readlink adds no terminator and truncates silently, so a completely filled buffer counts as
    // failure.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(target)) return "";
    return std::string(target, static_cast<size_t>(length));
  }
  std::string path;
  if (name[0] != '/') {
    char directory[kPathBufferBytes];
    if (getcwd(directory, sizeof(directory)) == nullptr) return "";
    path = directory;
  }
  AppendNormalizedPath(path, name);
  return path;
}

std::string GetModuleLeafName() {
  const std::string path = GetModulePath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char16_t* GetModulePathWide() {
  static const std::u16string wide = WidenModulePath();
  return wide.c_str();
}
