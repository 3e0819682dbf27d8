// The raw SQLite peer of the storage benchmarks: SQLite's C API with the PRAGMAs the project's
// connections use, aborting on any failure.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <string>

inline void RawExec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// Opens or creates `path` with in-memory temporary storage and journal, foreign keys on and no
// syncs.
inline sqlite3* OpenRawSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::abort();
  }
  RawExec(db, "PRAGMA temp_store=MEMORY");
  RawExec(db, "PRAGMA foreign_keys=ON");
  RawExec(db, "PRAGMA main.journal_mode=MEMORY");
  RawExec(db, "PRAGMA main.synchronous=OFF");
  return db;
}
