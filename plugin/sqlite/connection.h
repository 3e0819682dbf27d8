// SQLite connections and the schemas they name. A connection is opened through a `Vfs` by path
// (any name the VFS understands, ":memory:" included), with foreign keys on and temporary tables in
// memory; every schema runs with journal mode MEMORY and synchronous OFF. Connections are shared
// by their database objects; an attached database detaches its schema when destroyed.
//
// A connection and its commands and results are used by one thread at a time; statements may be
// released on other threads while it closes. Errors: 0x15f0002 when a database cannot be opened
// (SQLite's error as cause), 0x15f0003 once the connection is closed, 0x15f0001 for SQLite's
// refusals.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/sqlite/command.h"
#include "plugin/sqlite/vfs.h"

namespace Data {

class Connection {
 public:
  virtual void BeginTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // Finalizes every live statement of the connection first.
  virtual void Close() = 0;
  virtual std::unique_ptr<Command> CreateCommand(const std::u16string& sql) = 0;
  virtual std::int64_t GetLastInsertedId() = 0;
  virtual ~Connection() = default;
};

class Database {
 public:
  virtual std::shared_ptr<Connection> GetConnection() = 0;
  // The schema name: "main", or the name it was attached under.
  virtual std::u16string GetName() = 0;
  virtual ~Database() = default;
};

// Flags 6: read-write, creating a missing file.
std::unique_ptr<Database> OpenSqliteDatabaseForWriting(const std::u16string& path,
                                                       std::shared_ptr<Sqlite::Vfs> vfs);
// Flags 1: read-only, also for the schemas attached to it.
std::unique_ptr<Database> OpenSqliteDatabaseForReading(const std::u16string& path,
                                                       std::shared_ptr<Sqlite::Vfs> vfs);
// `path` is a plain file name of the connection's VFS: a name with a path separator or a "file:"
// prefix is refused (0x15f0009). The schema name goes into the SQL text as it stands: callers pass
// generated names only.
std::unique_ptr<Database> AttachDatabase(std::shared_ptr<Connection> connection,
                                         const std::u16string& path,
                                         const std::u16string& schema_name);

void ExecuteSqlNonQuery(const std::shared_ptr<Connection>& connection, const std::u16string& sql);
// Whether the database's own schema holds a table of exactly that name.
bool DoesTableExist(Database& database, const std::u16string& table_name);

}  // namespace Data
