/*
 * Produces database bytes by letting the SQLite library write a temporary file, reading that file
 * back and deleting it. Both public builders share one routine; the checksummed variant reserves
 * room in each page before any table exists and seals the pages once the database is closed. The
 * sealing step also stands alone, for bytes or files changed afterwards.
 */
#include "plugin/places/testing/sqlite_bytes.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "plugin/file/model/testing/file_testing.h"
#include "plugin/places/database_page_checksums.h"

namespace session_testing {
namespace {

void Run(sqlite3* database, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return;
  // Copied before the free, since SQLite owns the buffer, and guarded because a null pointer
  // cannot initialise a string.
  const std::string words = message == nullptr ? "" : message;
  sqlite3_free(message);
  throw std::runtime_error("sqlite: " + words);
}

std::string MakeSqliteBytes(const std::string& text, int filler_pages, bool checksummed) {
  std::string path = (std::filesystem::temp_directory_path() / "sqlite-bytes-XXXXXX").string();
  // Replaces the XXXXXX in path with a unique suffix. Only the name is wanted, so the descriptor
  // is closed and the empty file removed before SQLite creates its own.
  const int descriptor = ::mkstemp(path.data());
  if (descriptor < 0) throw std::runtime_error("mkstemp");
  ::close(descriptor);
  std::filesystem::remove(path);
  sqlite3* database = nullptr;
  if (sqlite3_open(path.c_str(), &database) != SQLITE_OK) throw std::runtime_error("open");
  if (checksummed) {
    // Has to come while the database is still empty, so that its first page is already laid out
    // with these bytes left free at the end.
    int reserve = AppBackup::kPageChecksumBytes;
    sqlite3_file_control(database, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  }
  // The page size takes effect only before the first table is created, and the journal mode cannot
  // change inside a transaction, so both precede BEGIN. A journal in memory leaves no second file
  // beside path.
  Run(database,
      "PRAGMA page_size=4096; PRAGMA journal_mode=MEMORY; BEGIN;"
      "CREATE TABLE content(text TEXT); CREATE TABLE filler(bytes TEXT);");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(database, "INSERT INTO content VALUES (?)", -1, &insert, nullptr);
  sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_step(insert);
  sqlite3_finalize(insert);
  // Three rows of 1,000 bytes fill one page.
  for (int i = 0; i < filler_pages * 3; ++i) {
    // hex doubles the 500 zero bytes into 1,000 characters; filler_pages of 2 inserts 6 such rows.
    Run(database, "INSERT INTO filler VALUES (hex(zeroblob(500)))");
  }
  Run(database, "COMMIT;");
  sqlite3_close(database);
  // Read only after the close, when SQLite has finished with the file.
  std::string bytes = file_testing::ReadFileBytes(path);
  std::filesystem::remove(path);
  return checksummed ? SealDatabasePages(std::move(bytes)) : bytes;
}

}  // namespace

std::string SqliteBytes(const std::string& text, int filler_pages) {
  return MakeSqliteBytes(text, filler_pages, false);
}

std::string ChecksummedSqliteBytes(const std::string& text, int filler_pages) {
  return MakeSqliteBytes(text, filler_pages, true);
}

std::string SealDatabasePages(std::string bytes) {
  const std::optional<std::uint32_t> page_size = AppBackup::ChecksummedPageSize(bytes);
  if (!page_size.has_value()) return bytes;
  for (std::size_t at = 0; at + *page_size <= bytes.size(); at += *page_size) {
    // Page numbers start at 1: with 4096-byte pages, offset 8192 is page 3. The loop bound leaves
    // a partial page at the end untouched.
    AppBackup::SealPage(bytes.data() + at, *page_size, at / *page_size + 1);
  }
  return bytes;
}

void SealDatabaseFilePages(const std::string& path) {
  const std::string bytes = file_testing::ReadFileBytes(path);
  const std::string sealed = SealDatabasePages(bytes);
  if (sealed != bytes) file_testing::WriteFileBytes(path, sealed);
}

}  // namespace session_testing
