/*
 * Puts C++ objects behind SQLite's C table of VFS callbacks, so that databases are read from an
 * archive place or worked on as local mirrors. The base constructor copies the default VFS's
 * record and redirects open, full path and last error to the object stored in `pAppData`; a
 * derived constructor then registers it. For each file SQLite first asks for the full name and
 * then opens it, and what the first returns is what the second receives. Exceptions caught in the
 * callbacks become result codes, with the error kept in the shared `LastErrors` until SQLite asks
 * for it.
 */
#include "plugin/sqlite/custom_sqlite_vfs.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/guid.h"
#include "plugin/sqlite/error_transfer.h"
#include "plugin/sqlite/internal/mirror_file.h"
#include "plugin/sqlite/internal/page_checking_file.h"
#include "plugin/sqlite/internal/sqlite_file.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x2F7C0B96E4D1A853;

CustomSqliteVfs& VfsOf(sqlite3_vfs* record) {
  // The pointer was stored as a `CustomSqliteVfs*` by the base constructor, so the cast from
  // `void*` must name exactly that type, not a derived one.
  return *static_cast<CustomSqliteVfs*>(record->pAppData);
}

int OpenThroughRecord(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                      int* out_flags) {
  return VfsOf(vfs).Open(name, file, flags, out_flags);
}

// SQLite finds a VFS by its name, so instances alive at the same time need different ones.
std::string GenerateVfsName() {
  Common::Guid guid{};
  GenerateGuid(guid, 0);
  return GuidToString(guid);
}

class VfsOverPlace final : public CustomSqliteVfs {
 public:
  explicit VfsOverPlace(std::shared_ptr<ArchivePlace> place) : place_(std::move(place)) {
    // Called here and not in the base constructor, where `Open` and `FullPathname` are still pure
    // virtual: once registered, the record can be called.
    Register();
  }

  int Open(const char* name, sqlite3_file* file, int flags, int* out_flags) override {
    // Only main databases live in the place; journals and temporary files go to the default VFS.
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0) return OpenByDefaultVfs(name, file, flags, out_flags);
    try {
      const std::string file_name = name == nullptr ? "" : name;
      const std::u16string place_name = ConvertFromUtf8(file_name);
      std::shared_ptr<ri_file> opened = place_->OpenForRead(place_name, kPlaceOpenCached);
      // Asked as the file opens, so that damage SQLite finds in it is named where it was read.
      const std::u16string reported = place_->GetReportedName(place_name);
      NoteReportedName(file_name, reported);
      Data::Sqlite::InstallPageCheckingSqliteFile(
          file,
          Data::Sqlite::CreateSqliteFileOverRiFile(std::move(opened), GetLastErrors(), reported),
          GetLastErrors(), reported);
    } catch (const Common::Error& error) {
      // SQLite's C code cannot carry an exception, so the error is stored for `GetLastError` and
      // only a result code goes back.
      GetLastErrors()->Set(error);
      return SQLITE_CANTOPEN;
    }
    // Tells SQLite that the file was opened read-only whatever was asked: flags 0x106 (read-write,
    // create, main database) come back as 0x105.
    if (out_flags != nullptr) {
      *out_flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_READONLY)) | SQLITE_OPEN_READONLY;
    }
    return SQLITE_OK;
  }
  // Names are names of files in the place, never made absolute.
  int FullPathname(const char* name, int size, char* output) override {
    const std::size_t length = std::strlen(name);
    // `size` counts the terminating zero: with size 8 a name of 7 characters fits and one of 8 is
    // refused. The sign is tested first because a negative size would turn into a huge unsigned
    // one.
    if (size < 0 || length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(output, name, length + 1);
    return SQLITE_OK;
  }
  std::u16string GetReportedName(const std::string& file) override {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto found = reported_.find(file);
    return found == reported_.end() ? ConvertFromUtf8(file) : found->second;
  }

 private:
  // Keeps an entry only while the two names differ. If a file was reported under another name at
  // one open and under its own at the next, the old entry must go, or `GetReportedName` would
  // still return it.
  void NoteReportedName(const std::string& file, const std::u16string& reported) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (reported == ConvertFromUtf8(file)) {
      reported_.erase(file);
    } else {
      reported_[file] = reported;
    }
  }

  int OpenByDefaultVfs(const char* name, sqlite3_file* file, int flags, int* out_flags) {
    int result = SQLITE_OK;
    // Qualified because this class's function of the same name hides the one in the base.
    sqlite3_file* inner = CustomSqliteVfs::OpenByDefaultVfs(name, flags, out_flags, result);
    if (inner == nullptr) return result;
    // SQLite's storage in `file` has room for this layer's record only, so the default VFS's file
    // stays in its own buffer and is reached through the adapter.
    Data::Sqlite::InstallSqliteFile(file, Data::Sqlite::CreateDeallocatingSqliteFileAdapter(inner));
    return result;
  }

  std::shared_ptr<ArchivePlace> place_;
  std::mutex lock_;  // connections of the VFS open files on several threads
  // The names the place reports otherwise than SQLite's, by SQLite's name, as of the last open.
  std::map<std::string, std::u16string> reported_;
};

class VfsOverMirroringEngine final : public CustomSqliteVfs {
 public:
  explicit VfsOverMirroringEngine(std::shared_ptr<FileMirroringEngine> engine)
      : engine_(std::move(engine)) {
    Register();
  }

  int Open(const char* name, sqlite3_file* file, int flags, int* out_flags) override {
    // SQLite's own VFS would write through a link and wait on a FIFO put where a mirror goes.
    try {
      // SQLite passes a null name for a temporary file; there is no path to check then. The check
      // has to come before the default VFS opens anything.
      if (name != nullptr) RequireNoIrregularFile(name);
    } catch (const Common::Error& error) {
      GetLastErrors()->Set(error);
      return SQLITE_CANTOPEN;
    }
    int result = SQLITE_OK;
    sqlite3_file* inner = OpenByDefaultVfs(name, flags, out_flags, result);
    if (inner == nullptr) return result;
    try {
      // Journals stay local.
      if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL)) != 0 ||
          name == nullptr) {
        Data::Sqlite::InstallSqliteFile(file,
                                        Data::Sqlite::CreateDeallocatingSqliteFileAdapter(inner));
      } else {
        const std::u16string path = ConvertFromUtf8(name);
        // The name is the local path that `FullPathname` returned; errors and the mirror use its
        // last part. "/tmp/m1/rank.sqlite" has its last separator at 7 and gives "rank.sqlite"; a
        // backslash counts as a separator too.
        const std::size_t separator = path.find_last_of(u"/\\");
        const std::u16string file_name =
            separator == std::u16string::npos ? path : path.substr(separator + 1);
        std::unique_ptr<Data::Sqlite::SqliteFile> mirror =
            Data::Sqlite::CreateMirrorSqliteFile(inner, file_name, engine_, GetLastErrors());
        // Page checks apply to main databases only; another named file, such as a write-ahead log,
        // is mirrored without them.
        if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
          Data::Sqlite::InstallPageCheckingSqliteFile(file, std::move(mirror), GetLastErrors(),
                                                      file_name);
        } else {
          Data::Sqlite::InstallSqliteFile(file, std::move(mirror));
        }
      }
    } catch (const Common::Error& error) {
      GetLastErrors()->Set(error);
      inner->pMethods->xClose(inner);
      Data::Sqlite::FreeSqliteFileBuffer(inner);
      return SQLITE_CANTOPEN;
    }
    return result;
  }
  bool SealsPages() const override { return true; }
  // Turns a name of the place into the path of its local mirror. SQLite calls this before `Open`,
  // which therefore works with the local path and never sees the name in the place.
  int FullPathname(const char* name, int size, char* output) override {
    try {
      const std::u16string place_name = ConvertFromUtf8(name);
      const std::string path = ConvertToUtf8(engine_->CreateEmptyFile(place_name, place_name));
      // The default VFS resolves links here, so the open would no longer see one.
      RequireNoIrregularFile(path);
      sqlite3_vfs* default_vfs = GetDefaultVfs();
      return default_vfs->xFullPathname(default_vfs, path.c_str(), size, output);
    } catch (const Common::Error& error) {
      GetLastErrors()->Set(error);
      return SQLITE_ERROR;
    }
  }

 private:
  std::shared_ptr<FileMirroringEngine> engine_;
};

}  // namespace

sqlite3_file* CustomSqliteVfs::OpenByDefaultVfs(const char* name, int flags, int* out_flags,
                                                int& result) {
  // Sized by the default VFS's own `szOsFile`, as its `xOpen` fills a file structure of its own
  // kind. On success the caller takes over both the open file and this buffer; on failure the
  // buffer is freed here.
  sqlite3_file* inner = Data::Sqlite::AllocateSqliteFileBuffer(default_vfs_->szOsFile);
  if (inner == nullptr) {
    result = SQLITE_NOMEM;
    return nullptr;
  }
  // Passes the default VFS's own record, not `record_`, whose `pAppData` and file size have been
  // replaced.
  result = default_vfs_->xOpen(default_vfs_, name, inner, flags, out_flags);
  if (result == SQLITE_OK) return inner;
  Data::Sqlite::FreeSqliteFileBuffer(inner);
  return nullptr;
}

int CustomSqliteVfs::GetLastError(int size, char* buffer) {
  if (size <= 0 || buffer == nullptr) return SQLITE_OK;
  WriteTransferredError(last_errors_->Get(), size, buffer);
  return SQLITE_OK;
}

CustomSqliteVfs::CustomSqliteVfs()
    : default_vfs_(sqlite3_vfs_find(nullptr)),
      last_errors_(std::make_shared<Data::Sqlite::LastErrors>()),
      name_(GenerateVfsName()),
      record_{} {
  if (default_vfs_ == nullptr) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "EnsureDefaultVfsValidity", 63),
                               kNoDefaultVfsErrorCode, GetMessageText(kMsgSqliteDefaultVfsInvalid));
  }
  // The copy lets the default VFS keep serving the callbacks not replaced below, such as deleting
  // files, sleeping and the clock. It must come after the null check and before the changes.
  record_ = *default_vfs_;
  // SQLite allocates this much for each open file of the VFS: our record, not the default's.
  record_.szOsFile = sizeof(Data::Sqlite::SqliteFileRecord);
  // The copied link would still point into SQLite's list of VFSes; registration sets it anew.
  record_.pNext = nullptr;
  record_.zName = name_.c_str();
  record_.pAppData = this;
  record_.xOpen = OpenThroughRecord;
  record_.xFullPathname = [](sqlite3_vfs* vfs, const char* name, int size, char* output) {
    return VfsOf(vfs).FullPathname(name, size, output);
  };
  record_.xGetLastError = [](sqlite3_vfs* vfs, int size, char* buffer) {
    return VfsOf(vfs).GetLastError(size, buffer);
  };
}

CustomSqliteVfs::~CustomSqliteVfs() {
  // The flag stays false when construction ends before `Register`, and there is nothing to take
  // off SQLite's list then.
  if (registered_) sqlite3_vfs_unregister(&record_);
}

void CustomSqliteVfs::Register() {
  // Zero keeps the current default in place. Later instances look it up with
  // `sqlite3_vfs_find(nullptr)` and would otherwise build on this one.
  sqlite3_vfs_register(&record_, 0);
  registered_ = true;
}

std::unique_ptr<CustomSqliteVfs> CreateVfsOverPlace(std::shared_ptr<ArchivePlace> place) {
  return std::make_unique<VfsOverPlace>(std::move(place));
}

std::unique_ptr<CustomSqliteVfs> CreateVfsOverMirroringEngine(
    std::shared_ptr<FileMirroringEngine> engine) {
  return std::make_unique<VfsOverMirroringEngine>(std::move(engine));
}

}  // namespace AppBackup
