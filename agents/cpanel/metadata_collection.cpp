/*
 * Assembles the metadata document step by step and passes it on to be archived. Collect asks the
 * event logger for the panel version, opens the database pool, then fills one Meta in turn: the
 * server record, the accounts, and last the databases that belong to no account. The order
 * matters, because that last search reads both the server record and the accounts' database lists.
 * The file-tree snapshot comes at the end; an error in an earlier step returns before it, so it
 * works on a fully collected document.
 */
#include "agents/cpanel/metadata_collection.h"

#include <ctime>
#include <set>

#include "agents/base/log.h"
#include "agents/cpanel/account_collection.h"
#include "agents/cpanel/fs_snapshot.h"

namespace agent::cpanel {

using base::Error;

namespace {

constexpr char kLocalServer[] = "localhost";
constexpr char kMysqlType[] = "mysql";
constexpr const char* kSystemDatabases[] = {"mysql", "information_schema", "performance_schema",
                                            "sys", ""};

// Closes a result set on every way out.
struct RowsCloser {
  core::SqlRows& rows;
  ~RowsCloser() { core::CloseRows(rows); }
};

// "/" + user + "/.my.cnf", cleaned as a path join ("/root/.my.cnf"; "/.my.cnf" for no user).
std::string MyCnfPath(const std::string& user) {
  return user.empty() ? "/.my.cnf" : "/" + user + "/.my.cnf";
}

}  // namespace

Error CollectDBServer(core::DB& db, Meta& meta) {
  const core::DatabaseServer client = db.ClientParams();
  meta.DBServers.clear();
  auto pool = db.Handler();
  if (!pool) return base::Wrap(pool.error(), "database.Handler() failed");
  auto version = core::MysqlVersion(**pool);
  if (!version) return base::Wrap(version.error(), "mysqlVersion() failed");
  // The key is fixed whatever host the client settings name, because CollectUnmappedDBs looks the
  // server up under it.
  meta.DBServers[kLocalServer] = {
      client.host, kMysqlType, client.port, {db.DataDir(), *version, MyCnfPath(client.user)}};
  return {};
}

Error CollectUnmappedDBs(Meta& meta, core::SqlPool& pool) {
  meta.UnmappedDBs.clear();
  const auto server = meta.DBServers.find(kLocalServer);
  if (server == meta.DBServers.end()) return base::NewError("no localhost MySQL instance present");
  // System names and the accounts' databases share one set, so a single lookup per row decides. If
  // an account lists web1_wp and the server shows mysql, orphan_db and web1_wp, only orphan_db is
  // added.
  std::set<std::string> skipped(std::begin(kSystemDatabases), std::end(kSystemDatabases));
  for (const auto& [id, account] : meta.Accounts) {
    for (const DBInfo& db : account.DBs) skipped.insert(db.Name);
  }
  auto rows = pool.Query(base::Context::Background(), "SHOW DATABASES;");
  if (!rows) return rows.error();
  RowsCloser closer{**rows};
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    if (!skipped.contains(row.at(0))) meta.UnmappedDBs.push_back({server->second.Type, row[0]});
  }
  return {};
}

Error Collect(base::FileSystem& fs, FreezeConfig& config) {
  base::LogInfo("Collecting metadata");
  if (config.Events == nullptr || config.Database == nullptr) {
    return base::NewError("metadata collection needs the event logger and the database handle");
  }
  Meta meta;
  meta.Timestamp = static_cast<std::int64_t>(std::time(nullptr));
  meta.CPanelVer.Version = config.Events->GetVendorVersion();
  base::LogInfo("versionData {}", meta.CPanelVer.Version);
  auto pool = config.Database->Handler();
  if (!pool) return pool.error();
  if (Error err = CollectDBServer(*config.Database, meta)) return err;
  // Running the accounts step inside Wrap ties it to an event record; its error comes back here
  // and ends the collection.
  if (Error err =
          config.Events->Wrap("backup", "backup_metadata_accounts", kMetadataAccountsEventCode,
                              [&] { return CollectAccounts(fs, meta); })) {
    return err;
  }
  if (Error err = CollectUnmappedDBs(meta, **pool)) return err;
  if (Error err = CollectFSSnapshot(fs, config, meta)) return err;
  base::LogInfo("Collecting metadata successful");
  return {};
}

}  // namespace agent::cpanel
