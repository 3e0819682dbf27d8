// Throwing conversions between UTF-16 strings and UTF-8 byte strings, for names that must convert
// exactly (database file names, place names). Unlike the foundation's conversions of the same
// names, invalid input raises the file layer's codes.
#pragma once

#include <string>

namespace StrictUtf8 {

// The text up to its first NUL unit; surrogate pairs become one 4-byte sequence. Throws 0x15d000f
// when the conversion fails.
std::string ConvertToUtf8(const std::u16string& text);
// All bytes, embedded NULs included. Throws 0x15d0010 for an invalid or overlong sequence; no
// partial result.
std::u16string ConvertFromUtf8(const std::string& bytes);

}  // namespace StrictUtf8
