/*
 * Keeps in `active_` whether the destructor still has a transaction to roll back.
 */
#include "plugin/storage/ranked/internal/transaction_scope.h"

#include <utility>

#include "plugin/foundation/errors/trace.h"
#include "plugin/sqlite/connection.h"

namespace AppBackup {

TransactionScope::TransactionScope(std::shared_ptr<Data::Connection> connection)
    : connection_(std::move(connection)) {
  connection_->BeginTransaction();
  active_ = true;
}

TransactionScope::~TransactionScope() {
  if (!active_) return;
  try {
    connection_->Rollback();
  } catch (const Common::Error& error) {
    TraceErrorAsDebug(error);
  }
}

void TransactionScope::Commit() {
  connection_->Commit();
  // Cleared only once the commit has returned, so a commit that throws still leaves the rollback
  // to the destructor.
  active_ = false;
}

}  // namespace AppBackup
