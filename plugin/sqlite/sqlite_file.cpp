/*
 * Puts C++ file objects behind the C method table through which SQLite does its file access.
 * InstallSqliteFile hangs an object and a table of forwarders on SQLite's record; calls then run
 * from a forwarder through FileOf to the object, until the close forwarder frees both. One kind of
 * object passes calls on to a file of the default VFS, a second also schedules a copy on closing,
 * and a third serves reads from an ri_file and refuses writes. SQLite takes back only result
 * codes, so the last two leave the full error in LastErrors, kept per thread.
 */
#include "plugin/sqlite/internal/sqlite_file.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/sqlite/vfs.h"

namespace Data::Sqlite {
namespace {

// Reported only for files over an ri_file; the adapter for a default VFS file asks that file
// instead.
constexpr int kSectorBytes = 512;

// The cast relies on SqliteFileRecord starting as sqlite3_file does, with the pointer to the
// method table. It may be used only between InstallSqliteFile and CloseForwarder, while the record
// has an object.
SqliteFile& FileOf(sqlite3_file* record) {
  return *reinterpret_cast<SqliteFileRecord*>(record)->file;
}

// Undoes InstallSqliteFile. The record is cleared even when Close reports an error, so a failed
// close is not retried. A null method pointer is how SQLite recognizes a file that is not open.
int CloseForwarder(sqlite3_file* record) {
  auto* own = reinterpret_cast<SqliteFileRecord*>(record);
  const int result = own->file->Close();
  delete own->methods;
  own->methods = nullptr;
  delete own->file;
  own->file = nullptr;
  return result;
}

// Entries are positional and must keep the order of sqlite3_io_methods. The lambdas capture
// nothing, which is what lets them convert to C function pointers.
const sqlite3_io_methods kForwarders = {
    1,
    CloseForwarder,
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return FileOf(f).Read(b, n, o); },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return FileOf(f).Write(b, n, o); },
    [](sqlite3_file* f, sqlite3_int64 size) { return FileOf(f).Truncate(size); },
    [](sqlite3_file* f, int flags) { return FileOf(f).Sync(flags); },
    [](sqlite3_file* f, sqlite3_int64* size) { return FileOf(f).FileSize(size); },
    [](sqlite3_file* f, int level) { return FileOf(f).Lock(level); },
    [](sqlite3_file* f, int level) { return FileOf(f).Unlock(level); },
    [](sqlite3_file* f, int* reserved) { return FileOf(f).CheckReservedLock(reserved); },
    [](sqlite3_file* f, int operation, void* argument) {
      return FileOf(f).FileControl(operation, argument);
    },
    [](sqlite3_file* f) { return FileOf(f).SectorSize(); },
    [](sqlite3_file* f) { return FileOf(f).DeviceCharacteristics(); },
    nullptr,  // version 1: no shared memory, no memory mapping
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Forwards everything but Close to a file of the default VFS, which Close closes and frees.
class DeallocatingSqliteFileAdapter : public SqliteFile {
 public:
  explicit DeallocatingSqliteFileAdapter(sqlite3_file* inner) : inner_(inner) {}

  // The buffer is freed whatever xClose returns, so this must be the last call: any other method
  // would go through the null inner_. The destructor closes nothing, so the owner has to call
  // Close before dropping the object.
  int Close() override {
    const int result = inner_->pMethods->xClose(inner_);
    FreeSqliteFileBuffer(inner_);
    inner_ = nullptr;
    return result;
  }
  int Read(void* buffer, int amount, sqlite3_int64 offset) override {
    return inner_->pMethods->xRead(inner_, buffer, amount, offset);
  }
  int Write(const void* buffer, int amount, sqlite3_int64 offset) override {
    return inner_->pMethods->xWrite(inner_, buffer, amount, offset);
  }
  int Truncate(sqlite3_int64 size) override { return inner_->pMethods->xTruncate(inner_, size); }
  int Sync(int flags) override { return inner_->pMethods->xSync(inner_, flags); }
  int FileSize(sqlite3_int64* size) override { return inner_->pMethods->xFileSize(inner_, size); }
  int Lock(int level) override { return inner_->pMethods->xLock(inner_, level); }
  int Unlock(int level) override { return inner_->pMethods->xUnlock(inner_, level); }
  int CheckReservedLock(int* reserved) override {
    return inner_->pMethods->xCheckReservedLock(inner_, reserved);
  }
  int FileControl(int operation, void* argument) override {
    return inner_->pMethods->xFileControl(inner_, operation, argument);
  }
  int SectorSize() override { return inner_->pMethods->xSectorSize(inner_); }
  int DeviceCharacteristics() override { return inner_->pMethods->xDeviceCharacteristics(inner_); }

 private:
  sqlite3_file* inner_;
};

class MirrorSqliteFile final : public DeallocatingSqliteFileAdapter {
 public:
  MirrorSqliteFile(sqlite3_file* inner, const std::u16string& file_name,
                   std::shared_ptr<AppBackup::FileMirroringEngine> engine,
                   LastErrorHolder last_error)
      : DeallocatingSqliteFileAdapter(inner),
        file_name_(file_name),
        engine_(std::move(engine)),
        last_error_(std::move(last_error)) {}

  // Scheduled even when the inner close failed.
  int Close() override {
    // The inner file is closed before the copy is scheduled, so the engine is not handed a file
    // that SQLite still has open.
    const int result = DeallocatingSqliteFileAdapter::Close();
    try {
      engine_->ScheduleCopy(file_name_, file_name_);
    } catch (const Common::Error& error) {
      // The caller is SQLite's C code, so the error becomes a result code here and its details go
      // to last_error_. This code replaces the inner result, even one that was itself an error.
      last_error_->Set(error);
      return SQLITE_IOERR_CLOSE;
    }
    return result;
  }
  // SQLite knows the mirror by its scratch path; errors name the place's file it copies.
  int FileControl(int operation, void* argument) override {
    if (operation != kLocalCopyOfFileControl) {
      return DeallocatingSqliteFileAdapter::FileControl(operation, argument);
    }
    *static_cast<std::u16string*>(argument) = file_name_;
    return SQLITE_OK;
  }

 private:
  std::u16string file_name_;
  std::shared_ptr<AppBackup::FileMirroringEngine> engine_;
  LastErrorHolder last_error_;
};

// A read-only database file: changes fail with the I/O code of their operation, while locking
// succeeds without locking anything.
class SqliteFileOverRiFile final : public SqliteFile {
 public:
  SqliteFileOverRiFile(std::shared_ptr<ri_file> file, LastErrorHolder last_error,
                       std::u16string reported_name)
      : file_(std::move(file)),
        last_error_(std::move(last_error)),
        reported_name_(std::move(reported_name)) {}

  // The hold on the ri_file ends when CloseForwarder deletes this object, not here.
  int Close() override { return SQLITE_OK; }
  int Read(void* buffer, int amount, sqlite3_int64 offset) override {
    // A scan reads page after page: no seek where the last read left the file.
    const auto start = static_cast<std::uint64_t>(offset);
    // After reading 4096 bytes at offset 0 the position is 4096, so a read at 4096 skips the seek
    // and one at 8192 does not.
    if (start != position_) {
      // Forgotten before the seek and again before the read, so that after a failure of either the
      // next read seeks afresh instead of trusting a stale position.
      position_ = kUnknownPosition;
      file_->Seek(start);
      if (TakeError()) return SQLITE_IOERR_READ;
    }
    position_ = kUnknownPosition;
    std::uint32_t done = 0;
    file_->Read(buffer, static_cast<std::uint32_t>(amount), &done);
    if (TakeError()) return SQLITE_IOERR_READ;
    position_ = start + done;
    // With 4096 bytes wanted and 1000 left in the file, done is 1000, the last 3096 bytes of the
    // buffer are zeroed and the position is start + 1000.
    if (done >= static_cast<std::uint32_t>(amount)) return SQLITE_OK;
    // SQLite takes a short read for the end of the file and wants the rest zeroed.
    std::memset(static_cast<char*>(buffer) + done, 0, static_cast<std::size_t>(amount) - done);
    return SQLITE_IOERR_SHORT_READ;
  }
  int Write(const void*, int, sqlite3_int64) override { return SQLITE_IOERR_WRITE; }
  int Truncate(sqlite3_int64) override { return SQLITE_IOERR_TRUNCATE; }
  int Sync(int) override { return SQLITE_IOERR_FSYNC; }
  int FileSize(sqlite3_int64* size) override {
    // Asking for the size is treated as possibly moving the file, so the next read seeks.
    position_ = kUnknownPosition;
    *size = static_cast<sqlite3_int64>(file_->GetSize());
    // The size is stored before the error check and means something only with SQLITE_OK.
    return TakeError() ? SQLITE_IOERR_FSTAT : SQLITE_OK;
  }
  int Lock(int) override { return SQLITE_OK; }
  int Unlock(int) override { return SQLITE_OK; }
  int CheckReservedLock(int* reserved) override {
    *reserved = 0;
    return SQLITE_OK;
  }
  int FileControl(int operation, void* argument) override {
    // A file without a reported name answers as if the opcode were unknown, which leaves the
    // caller with SQLite's name rather than an empty one.
    if (operation != kReportedNameFileControl || reported_name_.empty()) return SQLITE_NOTFOUND;
    *static_cast<std::u16string*>(argument) = reported_name_;
    return SQLITE_OK;
  }
  int SectorSize() override { return kSectorBytes; }
  // Zero claims no special guarantees, such as atomic writes, for SQLite to rely on.
  int DeviceCharacteristics() override { return 0; }

 private:
  // Moves a pending error of the file into the VFS's last error.
  bool TakeError() {
    // The ri_file calls above are checked through this state, not a return value, so each of them
    // is followed by TakeError before its result is used.
    if (!file_->HasError()) return false;
    last_error_->Set(TakeFileObjectError(*file_));
    return true;
  }

  // No offset from zero up converts to this value, so the comparison in Read then leads to a seek.
  static constexpr std::uint64_t kUnknownPosition = UINT64_MAX;

  std::shared_ptr<ri_file> file_;
  LastErrorHolder last_error_;
  std::u16string reported_name_;
  // Where the file stands after the last read that went well; unknown after anything else.
  std::uint64_t position_ = kUnknownPosition;
};

}  // namespace

// Keyed by the calling thread, so threads sharing a VFS do not overwrite each other's errors. A
// newer error replaces the thread's earlier one.
void LastErrors::Set(const Common::Error& error) {
  const std::lock_guard<std::mutex> guard(lock_);
  errors_[std::this_thread::get_id()] = error;
}

// Returns a copy and leaves the entry in place; a thread that has set nothing gets a default
// Common::Error.
Common::Error LastErrors::Get() const {
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = errors_.find(std::this_thread::get_id());
  return found == errors_.end() ? Common::Error() : found->second;
}

// The table is a heap copy because CloseForwarder deletes it. It is allocated before the file is
// released, so if new throws, the unique_ptr still owns the file.
void InstallSqliteFile(sqlite3_file* record, std::unique_ptr<SqliteFile> file) {
  auto* own = reinterpret_cast<SqliteFileRecord*>(record);
  own->methods = new sqlite3_io_methods(kForwarders);
  own->file = file.release();
}

// Zeroed, so pMethods is null until an open sets it. Returns null when memory runs out.
sqlite3_file* AllocateSqliteFileBuffer(int bytes) {
  return static_cast<sqlite3_file*>(std::calloc(1, static_cast<std::size_t>(bytes)));
}

void FreeSqliteFileBuffer(sqlite3_file* storage) { std::free(storage); }

// Takes over inner, which must be open and come from AllocateSqliteFileBuffer, since Close ends by
// handing it to std::free.
std::unique_ptr<SqliteFile> CreateDeallocatingSqliteFileAdapter(sqlite3_file* inner) {
  return std::make_unique<DeallocatingSqliteFileAdapter>(inner);
}

std::unique_ptr<SqliteFile> CreateMirrorSqliteFile(
    sqlite3_file* inner, const std::u16string& file_name,
    std::shared_ptr<AppBackup::FileMirroringEngine> engine, LastErrorHolder last_error) {
  return std::make_unique<MirrorSqliteFile>(inner, file_name, std::move(engine),
                                            std::move(last_error));
}

std::unique_ptr<SqliteFile> CreateSqliteFileOverRiFile(std::shared_ptr<ri_file> file,
                                                       LastErrorHolder last_error,
                                                       std::u16string reported_name) {
  return std::make_unique<SqliteFileOverRiFile>(std::move(file), std::move(last_error),
                                                std::move(reported_name));
}

}  // namespace Data::Sqlite
