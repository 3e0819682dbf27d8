#include "plugin/storage/ranked/internal/item_writing_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "plugin/sqlite/connection.h"
#include "plugin/storage/ranked/internal/transaction_scope.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace {

class ItemWritingDatabaseTest : public ranked_testing::RankedStorageTest {};

// The storage's name saver inserts into the writer database on the same connection, from
// whichever thread enters a new property name: a session item's id must be its own row's even
// when such an insert lands between the item's insert and the reading of its id.
TEST_F(ItemWritingDatabaseTest, AnItemIdIsItsOwnRowsWhileNamesAreSavedOnAnotherThread) {
  constexpr int kItems = 20000;
  const auto connection = writer_->GetConnection();
  const auto items = AppBackup::CreatePrecompiledQueryItemWritingDatabase(writer_);
  AppBackup::TransactionScope transaction(connection);
  std::atomic<bool> done{false};
  std::thread names([&] {
    auto insert = connection->CreateCommand(u"INSERT INTO main.propertyEncoding VALUES (?,?)");
    for (std::int64_t id = 1; !done.load(); ++id) {
      insert->ResetAll();
      insert->BindInt64(1, id);
      insert->BindString(2, u"name");
      insert->ExecuteNonQuery();
    }
  });
  auto select = connection->CreateCommand(u"SELECT name FROM main.items WHERE itemId=?");
  int mismatched = 0;
  for (int i = 0; i < kItems; ++i) {
    const std::u16string name = ranked_testing::Wide(i);
    const std::uint64_t id = items->InsertItem(0, AppBackup::ItemUid{name, 1, 100});
    select->ResetAll();
    select->BindInt64(1, static_cast<std::int64_t>(id));
    const auto row = select->ExecuteQuery();
    if (!row->IsValid() || row->GetString(0) != name) ++mismatched;
  }
  done = true;
  names.join();
  transaction.Commit();
  EXPECT_EQ(mismatched, 0);
}

}  // namespace
