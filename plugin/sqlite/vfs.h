// `Data::Sqlite::Vfs`: a SQLite virtual file system that connections are opened through, by the
// name of its `sqlite3_vfs` record. Held by shared ownership; a connection keeps its VFS alive
// until its handle is closed.
#pragma once

struct sqlite3_vfs;

namespace Data::Sqlite {

class Vfs {
 public:
  // The record SQLite sees; registered for as long as the object lives.
  virtual sqlite3_vfs* GetSqliteVfs() = 0;
  virtual ~Vfs() = default;
};

}  // namespace Data::Sqlite
