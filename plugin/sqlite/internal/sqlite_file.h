// Objects of this layer as SQLite files: a `SqliteFile` sits in SQLite's file record beside a
// methods table of its own, whose forwarders call it; xClose frees both. Also the files the VFSes
// open: an adapter over a file of SQLite's default VFS, and a read-only file over a place's file.
// Errors a file meets become its VFS's last error; SQLite receives result codes only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/file_object.h"
#include "plugin/sqlite/database_mirroring_engine.h"

namespace Data::Sqlite {

// The last error of a VFS, one per thread, shared with the files it opened. Connections of one
// VFS run on several threads at once, and SQLite asks for the error on the thread whose call
// failed, right after the failure: each thread reads what its own calls met. A thread's error
// stays until that thread meets another; entries last as long as the VFS.
class LastErrors {
 public:
  void Set(const Common::Error& error);
  // The calling thread's last error; the empty error when it met none.
  Common::Error Get() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::thread::id, Common::Error> errors_;
};
using LastErrorHolder = std::shared_ptr<LastErrors>;

class SqliteFile {
 public:
  virtual int Close() = 0;
  virtual int Read(void* buffer, int amount, sqlite3_int64 offset) = 0;
  virtual int Write(const void* buffer, int amount, sqlite3_int64 offset) = 0;
  virtual int Truncate(sqlite3_int64 size) = 0;
  virtual int Sync(int flags) = 0;
  virtual int FileSize(sqlite3_int64* size) = 0;
  virtual int Lock(int level) = 0;
  virtual int Unlock(int level) = 0;
  virtual int CheckReservedLock(int* reserved) = 0;
  virtual int FileControl(int operation, void* argument) = 0;
  virtual int SectorSize() = 0;
  virtual int DeviceCharacteristics() = 0;
  virtual ~SqliteFile() = default;
};

// SQLite's file record of a custom VFS; its size is the VFS's szOsFile.
struct SqliteFileRecord {
  const sqlite3_io_methods* methods;  // first, as SQLite reads it
  SqliteFile* file;
};

// Puts `file` and a methods table of its own into `record`.
void InstallSqliteFile(sqlite3_file* record, std::unique_ptr<SqliteFile> file);

// Storage for a file of the default VFS (methods pointer null until opened).
sqlite3_file* AllocateSqliteFileBuffer(int bytes);
void FreeSqliteFileBuffer(sqlite3_file* storage);

// Forwards to `inner`, opened by the default VFS; closing closes and frees it.
std::unique_ptr<SqliteFile> CreateDeallocatingSqliteFileAdapter(sqlite3_file* inner);
// Forwards to `inner` as the adapter does; closing also schedules the copy of the mirror
// `file_name` to the place under the same name. It answers `kLocalCopyOfFileControl` (vfs.h) with
// `file_name`, the place's file it was filled from.
std::unique_ptr<SqliteFile> CreateMirrorSqliteFile(
    sqlite3_file* inner, const std::u16string& file_name,
    std::shared_ptr<AppBackup::FileMirroringEngine> engine, LastErrorHolder last_error);
// A read-only file over `file`; writes, truncation and syncs are refused. It answers
// `kReportedNameFileControl` (vfs.h) with `reported_name` unless that is empty.
std::unique_ptr<SqliteFile> CreateSqliteFileOverRiFile(std::shared_ptr<ri_file> file,
                                                       LastErrorHolder last_error,
                                                       std::u16string reported_name = {});

}  // namespace Data::Sqlite
