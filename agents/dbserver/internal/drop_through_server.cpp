#include "agents/dbserver/internal/drop_through_server.h"

#include <optional>
#include <vector>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/text_format.h"
#include "agents/core/db/db.h"
#include "agents/core/db/table_file_name.h"
#include "agents/dbserver/internal/statements.h"

namespace agent::dbserver::internal {

using base::Error;

namespace {

// The server's DROP DATABASE leaving a directory with files it does not know (ER_DB_DROP_RMDIR).
constexpr unsigned int kDropRmdirError = 1010;
constexpr char kOwnPrefix[] = "_tarvo_";

base::Result<std::vector<std::string>> Tables(core::SqlConn& conn, const std::string& database) {
  return Column(conn, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=?",
                {database});
}

// The directory of `database` in `data_dir`: the encoded name holds no "/" and is never "." or
// "..", a direct child of the data directory.
base::Result<std::string> DatabaseDir(const std::string& data_dir, const std::string& database) {
  const std::optional<std::string> encoded = core::TableFileName(database);
  if (!encoded || encoded->empty()) {
    return base::NewError("database name " + base::Quote(database) + " has no file name");
  }
  return base::JoinPath({data_dir, *encoded});
}

// What the server writes beside a definition file and renames into place, or keeps of the one it
// replaces until its statement is done: "<name>.frm~", "<name>.TRG-" and the like. In a database
// without tables, a trigger's files too: no table is left for them to belong to.
bool IsLeftover(const std::string& name, bool without_tables) {
  for (const char* ext : {".frm", ".TRG", ".TRN"}) {
    for (const char* suffix : {"~", "-"}) {
      if (name.ends_with(std::string(ext) + suffix)) return true;
    }
  }
  return without_tables && (name.ends_with(".TRG") || name.ends_with(".TRN"));
}

}  // namespace

base::Result<std::vector<std::string>> RemoveDefinitionLeftovers(base::FileSystem& fs,
                                                                 const std::string& data_dir,
                                                                 const std::string& database,
                                                                 bool without_tables) {
  auto dir = DatabaseDir(data_dir, database);
  if (!dir) return dir.error();
  auto entries = fs.ReadDir(*dir);
  std::vector<std::string> removed;
  if (!entries) {
    if (base::Is(entries.error(), base::kNotExist)) return removed;
    return entries.error();
  }
  for (const base::FileInfo& e : *entries) {
    if (!IsLeftover(e.name, without_tables)) continue;
    if (Error err = fs.Remove(base::JoinPath({*dir, e.name}))) return err;
    removed.push_back(e.name);
  }
  if (!removed.empty()) {
    base::LogInfo("removed {} definition file(s) the server left unfinished in {}", removed.size(),
                  *dir);
  }
  return removed;
}

Error DropThroughServer(base::FileSystem& fs, const std::string& data_dir, core::SqlConn& conn,
                        const std::string& database) {
  const std::string drop = "DROP DATABASE IF EXISTS " + core::QuoteIdentifier(database);
  const auto left = [&database](const Error& err) {
    return base::Wrap(
        err, "dropping database " + database + " failed; it stays for the next run to drop");
  };
  Error done = Exec(conn, drop);
  if (!done) return {};
  // Any other failure, a server gone above all, says nothing of what the server still holds
  // there: InnoDB's redo log may name its tablespaces, and a server that finds them missing does
  // not start.
  const core::SqlError* sql = base::As<core::SqlError>(done);
  if (sql == nullptr || sql->code != kDropRmdirError) return left(done);
  auto known = Tables(conn, database);
  if (!known) return left(known.error());
  // A definition whose tablespace a cut took away still names its table: the server drops it by
  // itself.
  for (const std::string& t : *known) {
    if (Error err = Exec(conn, "DROP TABLE IF EXISTS " + core::QuoteIdentifier(database) + "." +
                                   core::QuoteIdentifier(t))) {
      return left(err);
    }
  }
  if (!known->empty()) {
    known = Tables(conn, database);
    if (!known) return left(known.error());
    if (!known->empty()) return left(done);
  }
  auto leftovers = RemoveDefinitionLeftovers(fs, data_dir, database, true);
  if (!leftovers) return left(leftovers.error());
  if (!known->empty() || !leftovers->empty()) {
    if (auto again = conn.Exec(nullptr, drop); again) return {};
  }
  auto dir = DatabaseDir(data_dir, database);
  if (!dir) return left(dir.error());
  auto entries = fs.ReadDir(*dir);
  if (!entries) return left(entries.error());
  if (!database.starts_with(kOwnPrefix)) {
    std::string files;
    for (const base::FileInfo& e : *entries) {
      files += (files.empty() ? "" : ", ") + base::Quote(e.name);
    }
    return left(base::Wrap(done, "its directory " + *dir + " holds files the server " +
                                     "does not know (" + files +
                                     "), which are the tenant's: remove them by hand"));
  }
  for (const base::FileInfo& e : *entries) {
    if (Error err = fs.RemoveAll(base::JoinPath({*dir, e.name}))) return left(err);
  }
  base::LogInfo("removed {} file(s) the server did not know from {}", entries->size(), *dir);
  if (Error err = Exec(conn, drop)) return left(err);
  return {};
}

}  // namespace agent::dbserver::internal
