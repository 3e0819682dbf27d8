// Sound SQLite databases as bytes, for tests that write an archive's databases by hand: the
// writing place takes only sound databases for its switch.
#pragma once

#include <string>

namespace session_testing {

// A database of 4 KiB pages holding `text` in a table of its own and `filler_pages` pages more of
// rows; the same arguments give the same bytes.
std::string SqliteBytes(const std::string& text, int filler_pages = 0);

}  // namespace session_testing
