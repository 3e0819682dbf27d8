#pragma once
// Lexical path helpers in the manner of Go's path/filepath.

#include <string>
#include <string_view>

namespace agent::core::internal {

// The shortest equivalent path: repeated "/" and "." removed, ".." resolved lexically; "" -> ".".
std::string CleanPath(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);
// All but the last element, cleaned; "." when there is no "/".
std::string DirName(std::string_view path);

}  // namespace agent::core::internal
