// SQLite VFSes of this layer, each registered under a fresh GUID name (never as the default) for
// as long as it lives; it must outlive every connection opened through it. A `Common::Error` met
// inside a callback is kept as the last error of the calling thread on that VFS (never cleared)
// and handed to SQLite's `xGetLastError` on the same thread, so the connection's SQLite error
// carries it as cause. Connections of one VFS may run on several threads at once: each thread
// sees only the errors its own calls met.
//
// `VfsOverPlace` reads every main database straight from an archive place (read-only, through the
// place's cache when it has one), reporting each, as its file and as the VFS (vfs.h), under the
// name the place gives it at its open (`ArchivePlace::GetReportedName`); other files go to SQLite's
// default VFS.
// `VfsOverMirroringEngine` lets SQLite work on local mirrors of the place's files
// (database_mirroring_engine.h): a name is resolved to its mirror, filled from the place, and each
// closed file but a journal is scheduled for the copy back. Each mirror's file answers
// `kLocalCopyOfFileControl` (vfs.h) with the place's file it copies, which errors name.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/places/archive_place.h"
#include "plugin/sqlite/database_mirroring_engine.h"
#include "plugin/sqlite/vfs.h"

namespace Data::Sqlite {
class LastErrors;
}

namespace AppBackup {

inline constexpr std::uint32_t kNoDefaultVfsErrorCode = 0x1630001;

class CustomSqliteVfs : public Data::Sqlite::Vfs {
 public:
  ~CustomSqliteVfs() override;
  CustomSqliteVfs(const CustomSqliteVfs&) = delete;
  CustomSqliteVfs& operator=(const CustomSqliteVfs&) = delete;

  sqlite3_vfs* GetSqliteVfs() override { return &record_; }

  virtual int Open(const char* name, sqlite3_file* file, int flags, int* out_flags) = 0;
  virtual int FullPathname(const char* name, int size, char* output) = 0;
  // Writes the calling thread's last error as transferred text; always SQLITE_OK. Without a
  // buffer (SQLite asking for a system error number after any failed open or I/O) it writes
  // nothing and reports nothing.
  int GetLastError(int size, char* buffer);
 protected:
  // Throws 0x1630001 without a default VFS. Registered by `Register`, once complete.
  CustomSqliteVfs();
  void Register();
  sqlite3_vfs* GetDefaultVfs() const { return default_vfs_; }
  // Shared with the files the VFS opens.
  const std::shared_ptr<Data::Sqlite::LastErrors>& GetLastErrors() const { return last_errors_; }
  // Opens `name` in new default-VFS storage; null (the result in `result`) when that fails.
  sqlite3_file* OpenByDefaultVfs(const char* name, int flags, int* out_flags, int& result);

 private:
  sqlite3_vfs* default_vfs_;
  std::shared_ptr<Data::Sqlite::LastErrors> last_errors_;
  std::string name_;  // the record points at its characters
  sqlite3_vfs record_;
  bool registered_ = false;
};

std::unique_ptr<CustomSqliteVfs> CreateVfsOverPlace(std::shared_ptr<ArchivePlace> place);
std::unique_ptr<CustomSqliteVfs> CreateVfsOverMirroringEngine(
    std::shared_ptr<FileMirroringEngine> engine);

}  // namespace AppBackup
