// A main database file that carries page checksums (plugin/places/database_page_checksums.h):
// every whole page written is sealed on its way down, and every whole page read is checked on its
// way up, so a page changed under SQLite (a mirror in the scratch space, an entry of the archive)
// is damage the moment it is read, at the cost of what is read. A database without reserved
// checksum bytes passes through unchanged; which one it is, its header tells (read or written at
// offset 0).
//
// A page that fails is answered with SQLITE_CORRUPT, so that the connection's error names the
// database, and with an error of its own as the VFS's last error, naming the file as `name` and the
// page.
#pragma once

#include <memory>
#include <string>

#include "plugin/sqlite/internal/sqlite_file.h"

namespace Data::Sqlite {

// Puts `inner` behind the checks into SQLite's file record `record` (`InstallSqliteFile`).
void InstallPageCheckingSqliteFile(sqlite3_file* record, std::unique_ptr<SqliteFile> inner,
                                   LastErrorHolder last_error, std::u16string name);

}  // namespace Data::Sqlite
