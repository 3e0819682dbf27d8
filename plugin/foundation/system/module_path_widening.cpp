/*
 * Widens a narrow path byte by byte without decoding it, so a multi-byte UTF-8 character becomes
 * several units.
 */
#include "plugin/foundation/system/module_path_widening.h"

#include "plugin/foundation/system/module_path.h"

namespace {

constexpr char16_t kHighByteBase = 0xF800;

}  // namespace

std::u16string WidenPathBytes(const std::string& path) {
  std::u16string wide;
  wide.reserve(path.size());
  for (const char c : path) {
    // Where char is signed, byte 0x80 would read as -128 and pass the comparison below; unsigned,
    // it becomes 0xF800 + 0x80 = 0xF880.
    const auto byte = static_cast<unsigned char>(c);
    wide.push_back(byte < 0x80 ? byte : static_cast<char16_t>(kHighByteBase + byte));
  }
  return wide;
}

std::u16string WidenModulePath() { return WidenPathBytes(GetModulePath()); }
