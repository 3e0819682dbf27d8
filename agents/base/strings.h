#pragma once
// Small text helpers shared by the parsers of tool output and configuration files. White space
// is the ASCII set " \t\n\v\f\r", as tools and option files use it; no locale is consulted.

#include <string>
#include <string_view>
#include <vector>

namespace agent::base {

// `text` without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

// `text` with the ASCII letters A-Z in lower case; every other byte as it was.
std::string ToLower(std::string_view text);

// The runs of non-white-space in `text`, in order; none for blank text. The views point into
// `text`, so it must outlive them.
std::vector<std::string_view> Fields(std::string_view text);

}  // namespace agent::base
