// Test support: SQLite's default VFS behind the `Vfs` interface, and a fresh directory per test.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "plugin/file/model/testing/file_testing.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/vfs.h"

namespace sqlite_testing {

class DefaultVfs : public Data::Sqlite::Vfs {
 public:
  sqlite3_vfs* GetSqliteVfs() override { return sqlite3_vfs_find(nullptr); }
};

inline std::shared_ptr<Data::Sqlite::Vfs> MakeDefaultVfs() {
  return std::make_shared<DefaultVfs>();
}

inline std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

}  // namespace sqlite_testing
