// `Data::Sqlite::Vfs`: a SQLite virtual file system that connections are opened through, by the
// name of its `sqlite3_vfs` record. Held by shared ownership; a connection keeps its VFS alive
// until its handle is closed.
//
// A VFS may read a database from elsewhere than the name SQLite knows it by (a stand-in): errors
// about the file name what was read. For a file the connection holds open, its file answers
// `kReportedNameFileControl`; for one it no longer does (an attach that failed), the VFS answers
// `GetReportedName`. A VFS may also let SQLite work on a local copy of a database kept elsewhere
// (a mirror): its file answers `kLocalCopyOfFileControl`, and errors name what it copies.
#pragma once

#include <string>

#include "plugin/foundation/errors/utf8.h"

struct sqlite3_vfs;

namespace Data::Sqlite {

// The opcode of `sqlite3_file_control` (above SQLite's own, as SQLite asks) through which an open
// database file writes the name errors give it into the `std::u16string` the argument points at.
// A file that does not know it answers SQLITE_NOTFOUND, as SQLite's own files do: SQLite's name
// stands.
inline constexpr int kReportedNameFileControl = 0x7A50;
// The opcode through which an open database file that is a local copy of another (a save's mirror
// of an archive place's file) writes the name of the file it copies into the `std::u16string` the
// argument points at. Errors name that file where they would name SQLite's; the copy, which SQLite
// knows by a path in a scratch folder, only in a cause beneath. Others answer SQLITE_NOTFOUND.
inline constexpr int kLocalCopyOfFileControl = 0x7A51;

class Vfs {
 public:
  // The record SQLite sees; registered for as long as the object lives.
  virtual sqlite3_vfs* GetSqliteVfs() = 0;
  // The name errors give the database `file` (as SQLite names it, UTF-8) as of its last open
  // through this VFS: by default `file` itself.
  virtual std::u16string GetReportedName(const std::string& file) { return ConvertFromUtf8(file); }
  // Whether the main databases this VFS writes carry page checksums (seals every page it writes,
  // checks every page it reads): a database created through it then gets their bytes reserved.
  virtual bool SealsPages() const { return false; }
  virtual ~Vfs() = default;
};

}  // namespace Data::Sqlite
