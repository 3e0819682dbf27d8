#include "plugin/storage/ranked/internal/item_writing_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/sqlite/connection.h"
#include "plugin/storage/ranked/internal/transaction_scope.h"
#include "plugin/storage/ranked/schema_statements.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace {

class ItemWritingDatabaseTest : public ranked_testing::RankedStorageTest {};

// The storage's name saver inserts into the writer database on the same connection, from
// whichever thread enters a new property name: a session item's id must be its own row's even
// when such an insert lands between the item's insert and the reading of its id.
TEST_F(ItemWritingDatabaseTest, AnItemIdIsItsOwnRowsWhileNamesAreSavedOnAnotherThread) {
  constexpr int kItems = 20000;
  const auto connection = writer_->GetConnection();
  const auto items = AppBackup::CreateItemWritingDatabaseProvider(provider_)->GetValue(0);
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

// The rank databases share one connection and take an item's id from it, so the id must be read
// before any other insert on the connection: items of every database in turn, each followed by
// another row, must each get their own row's id.
TEST_F(ItemWritingDatabaseTest, ItemIdsAcrossTheDatabasesOfABunchAreTheirOwnRows) {
  constexpr std::uint32_t kRanks[] = {1, 2, 3, 0, 3, 3, 1, 2, 0, 2};
  AppBackup::RankedSchema::CreateRankTables(*provider_, kArchiveVersion);
  const auto databases = AppBackup::CreateItemWritingDatabaseProvider(provider_);
  const auto connection = RankConnection();
  AppBackup::TransactionScope transaction(connection);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> written;
  for (int round = 0; round < 3; ++round) {
    for (const std::uint32_t rank : kRanks) {
      const std::u16string name = ranked_testing::Wide(static_cast<std::int64_t>(written.size()));
      const std::uint64_t id =
          databases->GetValue(rank)->InsertItem(rank, AppBackup::ItemUid{name, 1, 100});
      written.emplace_back(rank, id);
      const std::uint32_t ranks[] = {0};
      databases->GetValue(rank)->InsertAttributeRanks(id, ranks);
    }
  }
  transaction.Commit();
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto [rank, id] = written[i];
    SCOPED_TRACE(i);
    const std::u16string schema =
        rank == 0 ? u"main" : u"bunch_7_" + ranked_testing::Wide(static_cast<std::int64_t>(rank));
    const auto database_connection = rank == 0 ? writer_->GetConnection() : connection;
    EXPECT_EQ(ranked_testing::Rows(database_connection,
                                   u"SELECT name FROM " + schema + u".items WHERE itemId=" +
                                       ranked_testing::Wide(static_cast<std::int64_t>(id))),
              std::vector<std::string>{std::to_string(i)});
  }
}

}  // namespace
