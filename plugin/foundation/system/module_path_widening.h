// The module path as UTF-16, one unit per byte.
#pragma once

#include <string>

// A new UTF-16 copy of `GetModulePath()`: bytes 0x00-0x7F keep their value, bytes 0x80-0xFF become
// 0xF880-0xF8FF, so any byte sequence survives the widening unchanged in length.
std::u16string WidenModulePath();
// The same rule for any narrow path.
std::u16string WidenPathBytes(const std::string& path);
