// Sound SQLite databases as bytes, for tests that write an archive's databases by hand: the
// writing place takes only sound databases for its switch.
#pragma once

#include <string>

namespace session_testing {

// A database of 4 KiB pages holding `text` in a table of its own and `filler_pages` pages more of
// rows; the same arguments give the same bytes.
std::string SqliteBytes(const std::string& text, int filler_pages = 0);
// The same database carrying page checksums, as this plug-in's writers leave them.
std::string ChecksummedSqliteBytes(const std::string& text, int filler_pages = 0);

// `bytes` with every page sealed again, when they are a database that carries page checksums: what
// a writer of this plug-in that made the same change would have left (for tests that edit a
// database with the sqlite3 tool). Other bytes come back as they are.
std::string SealDatabasePages(std::string bytes);
// The same for the database file at `path`, rewritten only when a page changes.
void SealDatabaseFilePages(const std::string& path);

}  // namespace session_testing
