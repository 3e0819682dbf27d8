#pragma once
// Small text helpers shared by the parsers of tool output and configuration files. White space
// is the ASCII set " \t\n\v\f\r", as tools and option files use it; no locale is consulted.
// Split and Lines return views into their text, which must outlive them.

#include <cstddef>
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

// The pieces of `text` between the `separator`s, empty ones kept: one piece more than there are
// separators, so "" is one empty piece. With `max_pieces` (one or more), the last piece is the
// rest of the text, separators and all.
std::vector<std::string_view> Split(std::string_view text, char separator,
                                    std::size_t max_pieces = std::string_view::npos);

// The lines of `text`, each without its `line_end` ("\0" for /proc/<pid>/cmdline). A last line
// without an end counts; an end that ends the text starts no further line, so "" has no lines and
// "a\n\n" has "a" and "". A "\r" before the "\n" stays: callers that take "\r\n" as the line end
// drop it with TrimCarriageReturn, after any check of the line's length as read.
std::vector<std::string_view> Lines(std::string_view text, char line_end = '\n');

// `line` without one "\r" at its end.
std::string_view TrimCarriageReturn(std::string_view line);

}  // namespace agent::base
