#include "agents/cpanel/database_restore.h"

#include "agents/base/log.h"
#include "agents/base/text_format.h"
#include "agents/core/db.h"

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

std::unique_ptr<DatabaseRecovery> NewAccountDatabaseRestore(RestoreConfig& config,
                                                            ovra::EventLogger& events) {
  return std::make_unique<AccountDatabaseRestore>(config, events);
}

}  // namespace agent::cpanel
