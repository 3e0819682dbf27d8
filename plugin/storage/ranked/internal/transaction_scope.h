// `TransactionScope`: one SQLite transaction held by a scope. Creating it begins the transaction;
// `Commit` ends it; a scope left without `Commit` (an error on the way) rolls it back, and a
// failing rollback is traced at debug level and swallowed so the first error goes on. One thread
// at a time, like the connection it holds.
#pragma once

#include <memory>

namespace Data {
class Connection;
}

namespace AppBackup {

class TransactionScope {
 public:
  explicit TransactionScope(std::shared_ptr<Data::Connection> connection);
  ~TransactionScope();
  TransactionScope(const TransactionScope&) = delete;
  TransactionScope& operator=(const TransactionScope&) = delete;

  void Commit();

 private:
  std::shared_ptr<Data::Connection> connection_;
  bool active_ = false;
};

}  // namespace AppBackup
