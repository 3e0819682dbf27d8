#include "agents/cpanel/database_restore.h"

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/text_format.h"
#include "agents/core/db.h"
#include "agents/core/table_file_name.h"
#include "agents/cpanel/panel_tools.h"
#include "agents/dbserver/server_start.h"

namespace agent::cpanel {
namespace {

using base::Error;

class AccountDatabaseRestore final : public DatabaseRecovery {
 public:
  AccountDatabaseRestore(RestoreConfig& config, ovra::EventLogger& events)
      : config_(config), events_(events) {}

  ContextResult PhaseOne(const base::ContextPtr& ctx, const std::string& /*key*/,
                         const AccountParams& params, const Account& /*backup*/,
                         const Account& /*host*/) override {
    if (params.SkipAccountDBs || !params.Databases) return {ctx, {}};
    return {ctx, base::NewError("database recovery is not available in this build")};
  }

  Error CloseBackup() override {
    return events_.Wrap(kRestoreCategory, "stop_database_server", kStopDatabaseServerCode,
                        [&]() -> Error {
                          if (config_.BackupDb != nullptr) config_.BackupDb->Close();
                          return {};
                        });
  }

  Error PhaseTwo(const base::ContextPtr& /*ctx*/) override { return {}; }

 private:
  RestoreConfig& config_;
  ovra::EventLogger& events_;
};

}  // namespace

base::Result<std::string> HostDatabaseName(const std::string& name, const std::string& suffix,
                                           const std::string& old_account,
                                           const std::string& new_account) {
  std::string host = name + suffix;
  if (!old_account.empty()) {
    if (const auto at = host.find(old_account); at != std::string::npos) {
      host.replace(at, old_account.size(), new_account);
    }
  }
  if (host.size() > kMaxDatabaseNameBytes) {
    return base::NewError("host database name " + base::Quote(host) +
                          " is longer than 64 characters");
  }
  return host;
}

std::string EscapeDatabaseName(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 8);
  for (char c : name) {
    if (c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace {

// After the panel failed to drop `database`: SQL, then its directory by hand.
Error DropDatabaseByHand(base::FileSystem& fs, core::DB& host_db, core::SqlPool& pool,
                         const std::string& database) {
  auto dropped = pool.Exec(base::Context::Background(),
                           "DROP DATABASE IF EXISTS " + QuoteIdentifier(database));
  if (dropped) return {};
  base::LogWarn("drop database {} failed: {}", database, dropped.error().Message());
  // The encoded name holds no "/" and is never "." or "..": a direct child of the data
  // directory, so nothing else can be removed through it.
  const std::optional<std::string> encoded = core::TableFileName(database);
  if (!encoded || encoded->empty()) {
    return base::NewError("database name " + base::Quote(database) + " has no file name");
  }
  const std::string path = base::JoinPath({host_db.DataDir(), *encoded});
  auto info = fs.Lstat(path);
  if (!info) return base::Is(info.error(), base::kNotExist) ? Error() : info.error();
  base::LogDebug("manually removing database {}", path);
  return fs.RemoveAll(path);
}

}  // namespace

Error DeleteAndCreateDatabase(base::FileSystem& fs, core::DB& host_db, const std::string& database,
                              const std::string& account) {
  auto pool = host_db.Handler();
  if (!pool) return pool.error();
  if (Error err = DeleteMysqlDatabase(account, database, **pool)) {
    if (!base::Is(err, kErrDatabaseNotExist)) {
      base::LogDebug("panel could not drop {}: {}", database, err.Message());
      if (Error by_hand = DropDatabaseByHand(fs, host_db, **pool, database)) return by_hand;
    }
  }
  base::LogInfo("dropped db: {}", database);
  if (Error err = CreateMysqlDatabase(account, database, **pool)) {
    return base::WrapWithText(
        err, "createMysqlDatabase(" + account + ", " + database + "): " + err.Message());
  }
  base::LogInfo("created db: {}", database);
  return {};
}

Error DbIndex(const base::ContextPtr& ctx) {
  if (!dbserver::HasStartedServer(ctx)) return {};
  return cpanel::DbIndex();
}

std::unique_ptr<DatabaseRecovery> NewAccountDatabaseRestore(RestoreConfig& config,
                                                            ovra::EventLogger& events) {
  return std::make_unique<AccountDatabaseRestore>(config, events);
}

}  // namespace agent::cpanel
