#include <sqlite3.h>

#include <array>
#include <mutex>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/places/database_page_checksums.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/error_transfer.h"
#include "plugin/sqlite/internal/sqlite_statement.h"
#include "plugin/sqlite/sqlite_errors.h"
#include "plugin/sqlite/vfs.h"

namespace Data {
namespace {

constexpr std::uint64_t kSiteConstant = 0xA3D70E5C9126B84F;
#define TARVO_CONNECTION_SITE(function) TARVO_ERROR_SITE_AT(kSiteConstant, function, __LINE__)

constexpr int kBusyTimeoutMilliseconds = 30000;

// Debian's SQLite reads "file:" names as URIs, whose parameters could name another VFS, mode or
// file than the one asked for: names are plain names of a VFS, never URIs.
void RefuseUriName(const std::u16string& path) {
  if (path.rfind(u"file:", 0) != 0) return;
  throw InitErrorWithMessage(
      TARVO_ERROR_SITE(kSiteConstant), kSqliteNameNotFlatErrorCode,
      FormatWithArgument(GetMessageText(kMsgSqliteNameNotFlat), path).c_str());
}

// An attached database is a file of the connection's VFS by its plain name, as the storages name
// their databases: a separator (an absolute or relative path) would reach past the files that VFS
// serves, to the file system of the default VFS.
void RefuseNonFlatName(const std::u16string& path) {
  RefuseUriName(path);
  if (path.find_first_of(u"/\\") == std::u16string::npos) return;
  throw InitErrorWithMessage(
      TARVO_ERROR_SITE(kSiteConstant), kSqliteNameNotFlatErrorCode,
      FormatWithArgument(GetMessageText(kMsgSqliteNameNotFlat), path).c_str());
}

void RunOnce(sqlite3* handle, const std::u16string& sql, Sqlite::ConnectionClosingHolder& holder) {
  Sqlite::CreateSqliteCommand(handle, sql, holder)->ExecuteNonQuery();
}

class SqliteConnection final : public Connection, private Sqlite::ConnectionClosingHolder {
 public:
  SqliteConnection(const std::u16string& path, int flags, std::shared_ptr<Sqlite::Vfs> vfs)
      : vfs_(std::move(vfs)) {
    RefuseUriName(path);
    const std::string utf8 = ConvertToUtf8(path);
    // SQLite's connection mutex stays on (no SQLITE_OPEN_NOMUTEX): the rank databases of one
    // connection are read through objects that lock only themselves, from any thread, and
    // statements are finalized on whichever thread lets go of them last.
    const int result = sqlite3_open_v2(utf8.c_str(), &handle_, flags, vfs_->GetSqliteVfs()->zName);
    if (result != SQLITE_OK) {
      Common::Error error = InitErrorWithMessage(
          TARVO_CONNECTION_SITE("SqliteConnection"), kSqliteOpenErrorCode,
          FormatWithArgument(GetMessageText(kMsgSqliteOpenFailed), path).c_str());
      const Common::Error sqlite_error = MakeSqliteError(TARVO_CONNECTION_SITE("SqliteConnection"),
                                                         result, handle_, vfs_->GetSqliteVfs());
      SetErrorCause(error, sqlite_error);
      sqlite3_close(handle_);
      handle_ = nullptr;
      // SQLite's own words say little ("SQL logic error"); what the VFS met (a file of the place
      // or the scratch space, named) is what a host that shows the first line alone needs.
      const std::u16string vfs_text = GetCauseText(sqlite_error);
      throw vfs_text.empty() ? error : AppendToErrorText(error, u" " + vfs_text);
    }
    sqlite3_busy_timeout(handle_, kBusyTimeoutMilliseconds);
    sqlite3_extended_result_codes(handle_, 1);
    try {
      RunOnce(Handle("CreateCommand"), u"PRAGMA temp_store=MEMORY", *this);
      RunOnce(Handle("CreateCommand"), u"PRAGMA foreign_keys=ON", *this);
    } catch (...) {
      CloseInDestructor();
      throw;
    }
  }
  ~SqliteConnection() override { CloseInDestructor(); }

  void BeginTransaction() override { RunKept(kBegin, u"BEGIN TRANSACTION"); }
  void Commit() override { RunKept(kCommit, u"COMMIT"); }
  void Rollback() override { RunKept(kRollback, u"ROLLBACK"); }
  void Close() override {
    Handle("Close");
    {
      // Compiled again should the close fail and the connection be used on.
      const std::lock_guard<std::mutex> guard(kept_lock_);
      for (std::unique_ptr<Command>& command : kept_) command.reset();
    }
    NotifyAll();  // finalizes every live statement, once
    const int result = sqlite3_close(handle_);
    if (result != SQLITE_OK) throw MakeSqliteError(TARVO_CONNECTION_SITE("Close"), result, handle_);
    handle_ = nullptr;
  }
  std::unique_ptr<Command> CreateCommand(const std::u16string& sql) override {
    return Sqlite::CreateSqliteCommand(Handle("CreateCommand"), sql, *this);
  }
  std::int64_t GetLastInsertedId() override {
    return sqlite3_last_insert_rowid(Handle("GetLastInsertedId"));
  }
  // The VFS the connection's files open through, attached ones too.
  Sqlite::Vfs& GetVfs() { return *vfs_; }
  // Every database this layer writes carries page checksums: a database still without pages gets
  // their bytes reserved before its first page is written; one with pages keeps the layout it has
  // (an archive written before reads and grows as it did).
  void ReserveChecksumBytes(const std::u16string& schema) {
    sqlite3* handle = Handle("ReserveChecksumBytes");
    if (!vfs_->SealsPages()) return;
    const std::string name = ConvertToUtf8(schema);
    if (sqlite3_db_readonly(handle, name.c_str()) != 0) return;
    int reserve = AppBackup::kPageChecksumBytes;
    sqlite3_file_control(handle, name.c_str(), SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  }

 private:
  // The open handle; 0x15f0003 at the caller's site once closed.
  sqlite3* Handle(const char* function) {
    if (handle_ != nullptr) return handle_;
    throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, function, __LINE__),
                               kSqliteNotConnectedErrorCode,
                               GetMessageText(kMsgSqliteNotConnected));
  }
  enum KeptStatement { kBegin, kCommit, kRollback, kKeptStatements };

  // The transaction statements run for every batch: each is compiled once, on first use.
  void RunKept(KeptStatement which, const char16_t* sql) {
    sqlite3* handle = Handle("CreateCommand");
    const std::lock_guard<std::mutex> guard(kept_lock_);
    std::unique_ptr<Command>& command = kept_[which];
    if (!command) command = Sqlite::CreateSqliteCommand(handle, sql, *this);
    try {
      command->ExecuteNonQuery();
    } catch (const Common::Error&) {
      // A failed step leaves the statement as SQLite left it; the next run starts afresh.
      command->ResetAll();
      throw;
    }
  }
  void CloseInDestructor() noexcept {
    if (handle_ == nullptr) return;
    try {
      Close();
    } catch (const Common::Error& error) {
      TraceErrorAsDebug(error);
    }
  }

  std::shared_ptr<Sqlite::Vfs> vfs_;  // released only after the handle is closed
  sqlite3* handle_ = nullptr;
  std::mutex kept_lock_;  // a kept statement runs for one caller at a time
  std::array<std::unique_ptr<Command>, kKeptStatements> kept_;
};

class SingleDatabase : public Database {
 public:
  SingleDatabase(std::shared_ptr<Connection> connection, const std::u16string& name)
      : connection_(std::move(connection)), name_(name) {}
  std::shared_ptr<Connection> GetConnection() override { return connection_; }
  std::u16string GetName() override { return name_; }

 private:
  std::shared_ptr<Connection> connection_;
  std::u16string name_;
};

class AttachedDatabase final : public SingleDatabase {
 public:
  using SingleDatabase::SingleDatabase;
  ~AttachedDatabase() override {
    try {
      ExecuteSqlNonQuery(GetConnection(), FormatText(u"DETACH {0}", GetName()));
    } catch (const Common::Error& error) {
      TraceErrorAsDebug(error);
    }
  }
};

void ApplyDatabasePragmas(Database& database) {
  const std::shared_ptr<Connection> connection = database.GetConnection();
  const std::u16string name = database.GetName();
  if (auto* sqlite = dynamic_cast<SqliteConnection*>(connection.get())) {
    sqlite->ReserveChecksumBytes(name);
  }
  for (const char16_t* pragma : {u"PRAGMA {0}.journal_mode=MEMORY", u"PRAGMA {0}.synchronous=OFF",
                                 u"PRAGMA {0}.count_changes=OFF"}) {
    ExecuteSqlNonQuery(connection, FormatText(pragma, name));
  }
}

std::unique_ptr<Database> OpenDatabase(const std::u16string& path, int flags,
                                       std::shared_ptr<Sqlite::Vfs> vfs) {
  auto database = std::make_unique<SingleDatabase>(
      std::make_shared<SqliteConnection>(path, flags, std::move(vfs)), u"main");
  ApplyDatabasePragmas(*database);
  return database;
}

}  // namespace

std::unique_ptr<Database> OpenSqliteDatabaseForWriting(const std::u16string& path,
                                                       std::shared_ptr<Sqlite::Vfs> vfs) {
  return OpenDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, std::move(vfs));
}

std::unique_ptr<Database> OpenSqliteDatabaseForReading(const std::u16string& path,
                                                       std::shared_ptr<Sqlite::Vfs> vfs) {
  return OpenDatabase(path, SQLITE_OPEN_READONLY, std::move(vfs));
}

std::unique_ptr<Database> AttachDatabase(std::shared_ptr<Connection> connection,
                                         const std::u16string& path,
                                         const std::u16string& schema_name) {
  RefuseNonFlatName(path);
  try {
    // The name is bound, so no character of it changes what the statement does.
    const std::unique_ptr<Command> attach =
        connection->CreateCommand(FormatText(u"ATTACH ? AS {0}", schema_name));
    attach->BindString(1, path);
    attach->ExecuteNonQuery();
  } catch (Common::Error& error) {
    // The file opened through the connection's VFS, which knows where it was read from.
    auto* sqlite = dynamic_cast<SqliteConnection*>(connection.get());
    throw NameDamagedFile(
        error, path,
        sqlite == nullptr ? path : sqlite->GetVfs().GetReportedName(ConvertToUtf8(path)));
  }
  // Constructed after the ATTACH succeeded, so a failure below detaches again.
  auto database = std::make_unique<AttachedDatabase>(std::move(connection), schema_name);
  ApplyDatabasePragmas(*database);
  return database;
}

void ExecuteSqlNonQuery(const std::shared_ptr<Connection>& connection, const std::u16string& sql) {
  connection->CreateCommand(sql)->ExecuteNonQuery();
}

bool DoesTableExist(Database& database, const std::u16string& table_name) {
  const std::unique_ptr<Command> command = database.GetConnection()->CreateCommand(FormatText(
      u"SELECT * FROM {0}.sqlite_master WHERE name=? AND type='table'", database.GetName()));
  command->BindString(1, table_name);
  return command->ExecuteQuery()->IsValid();
}

}  // namespace Data
