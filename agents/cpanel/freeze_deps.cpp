#include <fstream>
#include <sstream>

#include "agents/cpanel/freeze_command.h"
#include "agents/cpanel/metadata_collection.h"
#include "agents/cpanel/panel_tools.h"

namespace agent::cpanel {

namespace {

// Mount points in /proc/self/mountinfo write blanks, tabs, line ends and backslashes as octal
// escapes.
std::string UnescapeMountPath(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Whether `path` is a mount target in the agent's mount namespace.
bool IsMountTarget(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, target;
    if (fields >> id >> parent >> device >> root >> target && UnescapeMountPath(target) == path) {
      return true;
    }
  }
  return false;
}

}  // namespace

FreezeDeps DefaultFreezeDeps() {
  FreezeDeps deps;
  deps.is_mounted = IsMountTarget;
  deps.server_info = WrappedMysqlServer;
  deps.collect = Collect;
  return deps;
}

}  // namespace agent::cpanel
