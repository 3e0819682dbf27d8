#pragma once
// Lexical path helpers for slash-separated paths, with the results of Go's path/filepath on
// Linux: they read only the text, never the file system, so links are not followed.

#include <initializer_list>
#include <string>
#include <string_view>

namespace agent::base {

// The shortest lexically equal path: repeated "/" and "." elements removed, "dir/.." resolved,
// ".." at the root dropped; "." for an empty result.
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// All but the last element, cleaned; "." when there is no "/".
std::string DirName(std::string_view path);

}  // namespace agent::base
