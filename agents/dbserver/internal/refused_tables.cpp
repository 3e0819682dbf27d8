#include "agents/dbserver/internal/refused_tables.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/text_format.h"
#include "agents/base/unique_fd.h"
#include "agents/core/db/db.h"
#include "agents/dbserver/internal/statements.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

// Where a tablespace's first page holds its id (FIL_PAGE_SPACE_ID, big-endian).
constexpr off_t kSpaceIdOffset = 34;

// Each row of `sql`, NULL as "".
Result<std::vector<std::vector<std::string>>> Query(core::SqlConn& conn, const std::string& sql,
                                                    const std::vector<core::SqlArg>& args) {
  auto rows = conn.Query(nullptr, sql, args);
  if (!rows) return rows.error();
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  std::vector<std::vector<std::string>> out;
  std::vector<std::optional<std::string>> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    auto& line = out.emplace_back();
    for (const auto& v : row) line.push_back(v.value_or(""));
  }
  return out;
}

std::optional<std::uint32_t> ParseId(const std::string& text) {
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The tablespace id in the first page of `path`; none when there is no such file, 0 when it has
// no first page yet.
Result<std::optional<std::uint32_t>> FileSpaceId(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return std::optional<std::uint32_t>();
    return base::SystemError("open", path, errno);
  }
  unsigned char id[4];
  const ssize_t n = ::pread(fd.Get(), id, sizeof id, kSpaceIdOffset);
  if (n < 0) return base::SystemError("read", path, errno);
  if (n != sizeof id) return std::optional<std::uint32_t>(0);
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(id[0]) << 24 | id[1] << 16 |
                                      id[2] << 8 | id[3]);
}

std::string Qualified(const std::string& database, const std::string& table) {
  return core::QuoteIdentifier(database) + "." + core::QuoteIdentifier(table);
}

// A LIKE pattern matching `text` alone.
std::string LikeExactly(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_' || c == '%' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// "table "a"" or "tables "a", "b"".
std::string TablesNamed(const std::vector<std::string>& tables) {
  std::string names;
  for (const std::string& t : tables) names += (names.empty() ? "" : ", ") + base::Quote(t);
  return (tables.size() == 1 ? "table " : "tables ") + names;
}

}  // namespace

Result<std::vector<std::string>> DropTablesWhoseFileDisagrees(core::SqlConn& conn,
                                                              const std::string& data_dir,
                                                              const std::string& database) {
  // The file names of the database and of its InnoDB tables (the server may not know a refused
  // table's engine).
  auto tables = Query(conn,
                      std::string("SELECT CAST(CONVERT(TABLE_SCHEMA USING filename) AS BINARY), "
                                  "CAST(CONVERT(TABLE_NAME USING filename) AS BINARY), TABLE_NAME "
                                  "FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND ") +
                          kRowTables + " AND (ENGINE='InnoDB' OR ENGINE IS NULL)",
                      {database});
  if (!tables) return tables.error();
  std::vector<std::string> dropped;
  if (tables->empty()) return dropped;
  const std::string db_file = (*tables)[0][0];
  if (db_file.empty() || db_file.find('/') != std::string::npos) {
    return base::NewError("database name " + database + " has no file name");
  }
  std::map<std::string, std::string> by_file;  // the table's file name -> its name
  for (const auto& row : *tables) by_file[row[1]] = row[2];
  // Each tablespace of the database's tables: the table's own, or one per partition; not those
  // made with a DATA DIRECTORY (the flag's bit 6), whose files lie elsewhere.
  auto spaces = Query(conn,
                      "SELECT NAME, SPACE FROM information_schema.INNODB_SYS_TABLES WHERE NAME "
                      "LIKE ? AND (FLAG & 64) = 0",
                      {LikeExactly(db_file + "/") + "%"});
  if (!spaces) return spaces.error();
  std::set<std::string> refused;
  for (const auto& row : *spaces) {
    const std::string file = row[0].substr(db_file.size() + 1);
    std::string table = file.substr(0, std::min(file.find("#P#"), file.find("#p#")));
    const auto found = by_file.find(table);
    const std::optional<std::uint32_t> named = ParseId(row[1]);
    // Space 0 is the system tablespace, which holds the tables made without a file of their own.
    if (found == by_file.end() || !named || *named == 0 || refused.contains(found->second)) {
      continue;
    }
    const std::string path = base::JoinPath({data_dir, db_file, file + ".ibd"});
    auto held = FileSpaceId(path);
    if (!held) return held.error();
    // 0 is the system tablespace's, never a table file's: a new file's first page may not be
    // written yet.
    if (*held && (**held == 0 || **held == *named)) continue;
    // Only a table the server refuses to read: a header on disk may lag behind the server.
    auto read =
        conn.Query(nullptr, "SELECT 1 FROM " + Qualified(database, found->second) + " LIMIT 1");
    if (read) {
      core::CloseRows(**read);
      continue;
    }
    const std::string file_holds =
        *held ? fmt::format("its file {} holds {}", path, **held) : "its file " + path + " is gone";
    base::LogWarn(
        "table {}.{} cannot be loaded: the server's dictionary names tablespace {}, {} ({}); it is "
        "dropped, and the backup's comes in its place",
        database, found->second, *named, file_holds, read.error().Message());
    refused.insert(found->second);
  }
  for (const std::string& table : refused) {
    const std::string qualified = Qualified(database, table);
    if (auto done = conn.Exec(nullptr, "DROP TABLE " + qualified); !done) {
      return base::Wrap(done.error(),
                        "dropping table " + qualified + " failed" +
                            (dropped.empty() ? ""
                                             : " (dropped before it: " + TablesNamed(dropped) +
                                                   " of " + database + ")"));
    }
    dropped.push_back(table);
  }
  return dropped;
}

std::string LiveDatabaseBeforeSwap(const std::string& database,
                                   const std::vector<std::string>& dropped) {
  const std::string as_it_was = "database " + database + " is as it was";
  if (dropped.empty()) return as_it_was;
  const bool one = dropped.size() == 1;
  return fmt::format(
      "{} but for its {}, which its server could not read: {} dropped for the backup's {} to "
      "take {} place, and the next restore of {} brings {}",
      as_it_was, TablesNamed(dropped), one ? "it was" : "they were", one ? "copy" : "copies",
      one ? "its" : "their", database, one ? "it" : "them");
}

}  // namespace agent::dbserver::internal
