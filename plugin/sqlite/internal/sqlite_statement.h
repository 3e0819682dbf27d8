// The compiled statement shared by a command and its query results, and the closing notice of
// its connection. A statement is finalized exactly once: by the notice or by the release of its
// last share, whichever comes first (an atomic flag decides); after that `Get` throws 0x15d0015.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/threads/once_signalling_callback_holder.h"
#include "plugin/sqlite/command.h"

namespace Data::Sqlite {

class ConnectionClosingCallback {
 public:
  virtual void OnConnectionClosing() = 0;
  virtual ~ConnectionClosingCallback() = default;
};

using ConnectionClosingHolder =
    AppBackup::OnceSignallingCallbackHolder<ConnectionClosingCallback,
                                            &ConnectionClosingCallback::OnConnectionClosing>;

class SqliteStatement final : public ConnectionClosingCallback {
 public:
  explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}
  ~SqliteStatement() override { Finalize(); }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  void OnConnectionClosing() override { Finalize(); }
  // The live statement; 0x15d0015 once finalized. Inline: every bind, step and column read asks.
  sqlite3_stmt* Get() const {
    if (live_.load(std::memory_order_acquire) == 0) [[unlikely]]
      ThrowFinalized();
    return statement_;
  }
  void KeepRegistration(ConnectionClosingHolder::CallbackRegistration registration) {
    registration_ = std::move(registration);
  }

 private:
  [[noreturn]] static void ThrowFinalized();
  void Finalize() {
    std::int32_t live = 1;
    if (live_.compare_exchange_strong(live, 0)) sqlite3_finalize(statement_);
  }

  std::atomic<std::int32_t> live_{1};
  sqlite3_stmt* statement_;
  // Destroyed first: leaves the connection's list under the connection's lock.
  ConnectionClosingHolder::CallbackRegistration registration_;
};

// Compiles `sql` (exactly one statement) and registers it for `holder`'s closing notice.
std::unique_ptr<Command> CreateSqliteCommand(sqlite3* handle, const std::u16string& sql,
                                             ConnectionClosingHolder& holder);
std::unique_ptr<QueryResult> CreateSqliteQueryResult(std::shared_ptr<SqliteStatement> statement);

}  // namespace Data::Sqlite
