/*
 * Runs the writer stack against the databases of one bunch and checks the rows that come out. The
 * fixture builds the bunch, its tables and the wrapped root; a test then writes items, closes the
 * writers and reads back with SQL. Rows appear only after the root's `Close`, so the queries come
 * after it. Other tests check the error code of each refused operation, what remains of a root
 * destroyed while open, and writing from several threads.
 */
#include "plugin/storage/ranked/root_item_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/foundation/text/buffer.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/storage/ranked/backup_time_gathering_writer.h"
#include "plugin/storage/ranked/blob_ranks.h"
#include "plugin/storage/ranked/bunch_provider.h"
#include "plugin/storage/ranked/bunch_table.h"
#include "plugin/storage/ranked/internal/blob_files.h"
#include "plugin/storage/ranked/internal/items_buffer.h"
#include "plugin/storage/ranked/item_header.h"
#include "plugin/storage/ranked/schema_statements.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace {

using AppBackup::ItemUid;
using AppBackup::ItemWriter;
using Lines = std::vector<std::string>;

using ranked_testing::Blob;
using ranked_testing::Props;

// Fails both when nothing is thrown and when the code differs. An exception of another type is not
// caught here and reaches the test framework.
void ExpectCode(std::uint32_t code, const std::function<void()>& operation) {
  try {
    operation();
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), code);
  }
}

// A session of bunch 7 as the storage writer opens it: backup times, then the thread-safe root.
class RootItemWriterTest : public ranked_testing::RankedStorageTest {
 protected:
  void SetUp() override {
    RankedStorageTest::SetUp();
    bunches_ = std::make_unique<AppBackup::ReadWriteBunchProvider>(place_, read_vfs_, writer_, 3,
                                                                   mirror_vfs_);
    bunch_ = bunches_->GetReadWriteBunch(kBunch);
    // The bunch row comes first because `blobRanks` refers to it and the first and last backup
    // times are read from it.
    AppBackup::InsertBunch(*writer_, kBunch);
    AppBackup::RankedSchema::CreateRankTables(*bunch_.database_provider, kArchiveVersion);
    statistics_ = AppBackup::CreateBlobRankStatistics(writer_, kBunch);
    root_ = AppBackup::CreateBackupTimeGatheringWriter(
        AppBackup::CreateSqliteRankedRootWriter(
            bunch_.items_buffer, bunch_.blob_writer, bunch_.database_provider, statistics_,
            std::make_shared<AppBackup::EncodingContext>(
                AppBackup::EncodingContext{AppBackup::CreatePropertyNameEncoder()}),
            kArchiveVersion),
        writer_, kBunch);
  }
  // The users go before what they use: the root shares the buffer, the blob writer and the
  // databases, so it is released first, then the bunch, then the provider that gave the bunch out.
  void TearDown() override {
    root_.reset();
    statistics_.reset();
    bunch_ = {};
    bunches_.reset();
    RankedStorageTest::TearDown();
  }

  // Queries the bunch's connection, where a rank database goes by a name such as `bunch_7_1`. A
  // row comes back as one string with its columns joined by `|`.
  Lines Ranks(const std::u16string& sql) {
    return ranked_testing::Rows(bunch_.database_provider->GetReadWriteConnection(), sql);
  }
  Lines Writer(const std::u16string& sql) {
    return ranked_testing::Rows(writer_->GetConnection(), sql);
  }

  std::unique_ptr<AppBackup::ReadWriteBunchProvider> bunches_;
  AppBackup::ReadWriteBunch bunch_;
  std::shared_ptr<AppBackup::BlobRankStatistics> statistics_;
  std::unique_ptr<ItemWriter> root_;
};

// The rank given to an item picks its database but is stored unchanged: rank 0 lands in
// `bunch_7_1` and rank 7 in `bunch_7_3`, while the session goes to the writer database whatever
// its rank, here 2.
TEST_F(RootItemWriterTest, ATreeBecomesRowsOfItsRankDatabases) {
  auto session = root_->CreateChild(2, ItemUid{u"session", 1, 300});
  session->WriteProperties(0, Props({{"BackupId", std::string("b")}}));
  auto account = session->CreateChild(0, ItemUid{u"account", 2, 300});
  auto mailbox = account->CreateChild(7, ItemUid{u"mailbox", 3, 300});
  mailbox->WriteProperties(1, Props({{"size", std::uint64_t{5}}}));
  auto blob = Blob(1, 4, "bytes");
  mailbox->WriteBlob(blob);
  mailbox->AddChildReference(u"accounts/other");
  // The account closes before its mailbox: the mailbox links itself when it is written.
  account->Close();
  mailbox->Close();
  session->Close();
  root_->Close();

  EXPECT_EQ(Writer(u"SELECT itemId, rank, type, backupTime, name FROM items"),
            Lines{"1|2|1|300|session"});
  EXPECT_EQ(Ranks(u"SELECT itemId, rank, name FROM bunch_7_1.items"), Lines{"1|0|account"});
  EXPECT_EQ(Ranks(u"SELECT itemId, rank, name FROM bunch_7_3.items"), Lines{"1|7|mailbox"});
  // The columns are item, parent id and parent rank. The account's parent is item 1 of the writer
  // database (0), and the mailbox's parent is item 1 of rank database 1. Ids start at 1 in each
  // database, so the id alone would not tell the parents apart.
  EXPECT_EQ(Ranks(u"SELECT * FROM bunch_7_1.children"), Lines{"1|1|0"});
  EXPECT_EQ(Ranks(u"SELECT * FROM bunch_7_3.children"), Lines{"1|1|1"});
  // The session has children in rank database 1, and the account has children in rank database 3.
  EXPECT_EQ(Writer(u"SELECT * FROM childrenRanks"), Lines{"1|1"});
  EXPECT_EQ(Ranks(u"SELECT * FROM bunch_7_1.childrenRanks"), Lines{"1|3"});
  // Tag 1, the caller's blob rank 4, position 0 as the first blob of its file, and 5 bytes for
  // "bytes".
  EXPECT_EQ(Ranks(u"SELECT tag, rank, position, size FROM bunch_7_3.blobs"), Lines{"1|4|0|5"});
  EXPECT_EQ(Ranks(u"SELECT name, fullPath FROM bunch_7_3.childrenRefs"),
            Lines{"other|accounts/other"});
  // Only the session's property is here. The mailbox's was written with property rank 1, so it is
  // not in the writer database.
  EXPECT_EQ(Writer(u"SELECT itemRank, rank FROM attributes"), Lines{"0|0"});
  EXPECT_EQ(Writer(u"SELECT * FROM blobRanks"), Lines{"7|4"});
  EXPECT_EQ(Writer(u"SELECT firstTime, lastTime FROM bunches"), Lines{"300|300"});
}

TEST_F(RootItemWriterTest, AClosedLayoutWriterRefusesWork) {
  auto session = root_->CreateChild(0, ItemUid{u"session", 1, 1});
  auto item = session->CreateChild(1, ItemUid{u"item", 1, 1});
  // The empty map is refused while the item is still open, and the item stays usable.
  ExpectCode(0x165000B, [&] { item->WriteProperties(1, Props({})); });
  ExpectCode(0x15D0016, [&] { item->GetPath(); });
  ExpectCode(0x15D0016, [&] { item->CreateReferencedChild(1, ItemUid{u"r", 1, 1}); });
  item->Close();
  // The blob-rank writer around the item refuses a second Close; the item went over once.
  ExpectCode(0x15D0015, [&] { item->Close(); });
  item->RemoveChild(u"x");
  ExpectCode(0x15D0015, [&] { item->WriteProperties(1, Props({{"a", true}})); });
  ExpectCode(0x15D0015, [&] { item->CreateBlob(Blob(1, 1, "")); });
  ExpectCode(0x15D0015, [&] { item->CreateChild(1, ItemUid{u"c", 1, 1}); });
  ExpectCode(0x15D0015, [&] { item->AddChildReference(u"a/b"); });
  // Paths are refused with the same code before and after `Close`, because that method does not
  // look at the open state.
  ExpectCode(0x15D0016, [&] { item->GetPath(); });
  session->Close();
  root_->Close();
  EXPECT_EQ(Ranks(u"SELECT count(*) FROM bunch_7_1.items"), Lines{"1"});
}

TEST_F(RootItemWriterTest, TheRootOnlyCreatesSessionItems) {
  ExpectCode(0x15D0016, [&] { root_->WriteProperties(0, Props({{"a", true}})); });
  ExpectCode(0x15D0016, [&] { root_->CreateBlob(Blob(1, 1, "")); });
  ExpectCode(0x15D0016, [&] { root_->GetPath(); });
  ExpectCode(0x15D0016, [&] { root_->AddChildReference(u"a"); });
  ExpectCode(0x15D0016, [&] { root_->CreateReferencedChild(0, ItemUid{u"r", 1, 400}); });
  root_->Close();
  // The time 1 of this late child must not widen the stored range, which is read below as 400 to
  // 400.
  ExpectCode(0x15D0015, [&] { root_->CreateChild(0, ItemUid{u"late", 1, 1}); });
  ExpectCode(0x15D0015, [&] { root_->Close(); });
  // The refused referenced child still counted its time.
  EXPECT_EQ(Writer(u"SELECT firstTime, lastTime FROM bunches"), Lines{"400|400"});
}

// The session item is closed, so its header already waits in the buffer and its blob rank is
// gathered. Without the root's `Close` neither reaches the database.
TEST_F(RootItemWriterTest, ARootDestroyedOpenFlushesNothing) {
  auto session = root_->CreateChild(0, ItemUid{u"session", 1, 1});
  auto blob = Blob(1, 2, "b");
  session->WriteBlob(blob);
  session->Close();
  root_.reset();
  EXPECT_EQ(Writer(u"SELECT count(*) FROM items"), Lines{"0"});
  EXPECT_EQ(Writer(u"SELECT count(*) FROM blobRanks"), Lines{"0"});
}

TEST_F(RootItemWriterTest, SiblingSubtreesOnSeveralThreadsAreAllStored) {
  constexpr int kThreads = 4;
  constexpr int kItems = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::u16string name = u"session" + ranked_testing::Wide(t);
      auto session = root_->CreateChild(0, ItemUid{name, 1, 100 + t});
      for (int i = 0; i < kItems; ++i) {
        // The ranks cycle through 1, 2 and 3, so 60 items put 20 into each rank database per
        // thread, 80 over the four threads.
        auto item = session->CreateChild(1 + i % 3, ItemUid{ranked_testing::Wide(i), 2, 100 + t});
        item->WriteProperties(0, Props({{"index", std::uint64_t(i)}, {"thread", true}}));
        // Each thread appends to a blob file of its own: blobs of one rank may not interleave.
        auto blob = Blob(1, 10 + t, std::string(16, 'a' + t));
        item->WriteBlob(blob);
        item->Close();
      }
      session->Close();
    });
  }
  // The root may close only after every thread is done, since an item handed over later would miss
  // the flush.
  for (std::thread& thread : threads) thread.join();
  root_->Close();

  EXPECT_EQ(Writer(u"SELECT count(*) FROM items"), Lines{std::to_string(kThreads)});
  int items = 0;
  for (const char16_t* rank : {u"1", u"2", u"3"}) {
    // An item below a session has exactly one `children` row, in its own rank database, so the
    // three counts add up to 4 * 60 = 240.
    items +=
        std::stoi(Ranks(u"SELECT count(*) FROM bunch_7_" + std::u16string(rank) + u".children")[0]);
  }
  EXPECT_EQ(items, kThreads * kItems);
  // The blob ranks are 10 to 13. The 60 blobs of a thread share one rank and leave a single row.
  EXPECT_EQ(Writer(u"SELECT count(*) FROM blobRanks"), Lines{std::to_string(kThreads)});
  // The times are 100 + t for t from 0 to 3, hence 100 and 103.
  EXPECT_EQ(Writer(u"SELECT firstTime, lastTime FROM bunches"), Lines{"100|103"});
}

}  // namespace
