/*
 * Takes the fifth field, the mount point, from each mountinfo line and undoes its octal escapes to
 * give a plain path.
 */
#include "agents/base/mount_info.h"

#include "agents/base/strings.h"

namespace agent::base {
namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::vector<std::string> ParseMountInfoTargets(std::string_view mountinfo) {
  std::vector<std::string> targets;
  for (const std::string_view line : Lines(mountinfo)) {
    const auto fields = Fields(line);
    if (fields.size() < 5) continue;
    const std::string_view raw = fields[4];
    std::string target;
    target.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // For "\040" the sum is 0*64 + 4*8 + 0 = 32, a space. The bound keeps all three digits
      // inside the field.
      if (raw[i] == '\\' && i + 3 < raw.size() && IsOctal(raw[i + 1]) && IsOctal(raw[i + 2]) &&
          IsOctal(raw[i + 3])) {
        target.push_back(static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 +
                                           (raw[i + 3] - '0')));
        // Skips the digits; the loop's own increment passes the backslash.
        i += 3;
      } else {
        target.push_back(raw[i]);
      }
    }
    targets.push_back(std::move(target));
  }
  return targets;
}

}  // namespace agent::base
