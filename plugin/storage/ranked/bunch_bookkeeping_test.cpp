/*
 * Tests the records kept per bunch against a real database: the time range, the bunch ids, the
 * blob ranks, and what deleting a bunch takes away. The gathering writers are put over an invalid
 * writer that refuses the calls, which shows that times and ranks are noted before the wrapped
 * writer is asked. Results are read back with plain SQL and compared as text, one string per row
 * with its columns joined by "|".
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "plugin/items/null_item_reader.h"
#include "plugin/places/archive_place.h"
#include "plugin/sqlite/connection.h"
#include "plugin/storage/ranked/backup_time_gathering_writer.h"
#include "plugin/storage/ranked/blob_ranks.h"
#include "plugin/storage/ranked/bunch_table.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace {

using AppBackup::ItemUid;
using Lines = std::vector<std::string>;

// The directory place does not delete; this one removes the entry's file and says so.
class DeletingPlace : public AppBackup::ArchivePlaceDelegate {
 public:
  DeletingPlace(std::shared_ptr<AppBackup::ArchivePlace> place, std::string directory)
      : ArchivePlaceDelegate(std::move(place)), directory_(std::move(directory)) {}
  // A file exists here if it can be opened for reading.
  bool DoesExist(const std::u16string& name) override { return std::ifstream(Path(name)).good(); }
  // The name is noted before the removal, so `deleted_` shows the order of the calls and not
  // whether a file was really removed.
  void Delete(const std::u16string& name) override {
    deleted_.push_back(ranked_testing::Narrow(name));
    std::remove(Path(name).c_str());
  }
  std::vector<std::string> deleted_;

 private:
  std::string Path(const std::u16string& name) const {
    return directory_ + "/" + ranked_testing::Narrow(name);
  }
  std::string directory_;
};

class BunchBookkeepingTest : public ranked_testing::RankedStorageTest {
 protected:
  Lines Writer(const std::u16string& sql) {
    return ranked_testing::Rows(writer_->GetConnection(), sql);
  }
  void Execute(const std::u16string& sql) {
    Data::ExecuteSqlNonQuery(writer_->GetConnection(), sql);
  }
  // Plays one backup session: a fresh gathering writer sees the given times through `CreateChild`
  // and is then closed. The tests read the range after that `Close`.
  void Session(std::uint64_t bunch, const std::vector<std::int64_t>& times) {
    auto writer = AppBackup::CreateBackupTimeGatheringWriter(AppBackup::CreateInvalidItemWriter(),
                                                             writer_, bunch);
    // The invalid writer refuses every child: the time counts all the same.
    for (std::int64_t time : times) {
      EXPECT_THROW(writer->CreateChild(2, ItemUid{u"s", 1, time}), Common::Error);
    }
    writer->Close();
  }
  void Touch(const std::string& name) { std::ofstream(host_.PathOf(name)) << "x"; }
  bool Exists(const std::string& name) { return std::ifstream(host_.PathOf(name)).good(); }
};

// The sessions build on one another, so their order matters. The first sets 100 to 200 from
// unsorted times, the second moves just the end to 250, the third just the start to 50. An empty
// session changes nothing, and -5 shows that a negative time is an ordinary value and not a mark
// for "none".
TEST_F(BunchBookkeepingTest, SessionsWidenTheBunchTimeRange) {
  AppBackup::InsertBunch(*writer_, 7);
  AppBackup::InsertBunch(*writer_, 8);
  const struct {
    std::vector<std::int64_t> times;
    const char* range;
  } sessions[] = {{{200, 100, 150}, "100|200"},
                  {{120, 250}, "100|250"},
                  {{50, 60}, "50|250"},
                  {{}, "50|250"},
                  {{-5}, "-5|250"}};
  for (const auto& session : sessions) {
    SCOPED_TRACE(session.range);
    Session(7, session.times);
    EXPECT_EQ(Writer(u"SELECT firstTime, lastTime FROM bunches WHERE bunchId=7"),
              Lines{session.range});
  }
  // A bunch whose sessions saw no time keeps both columns NULL, which read back as two empty
  // strings around the separator.
  Session(8, {});
  EXPECT_EQ(Writer(u"SELECT firstTime, lastTime FROM bunches WHERE bunchId=8"), Lines{"|"});
}

TEST_F(BunchBookkeepingTest, BunchIdsAreRecordedOnce) {
  EXPECT_TRUE(AppBackup::ReadMaxBunchId(*writer_).IsEmpty());
  EXPECT_FALSE(AppBackup::IsBunchRecorded(*writer_, 5));
  AppBackup::InsertBunch(*writer_, 5);
  // Inserting a recorded id again neither throws nor adds a row; the list of ids below would show
  // a second 5.
  AppBackup::InsertBunch(*writer_, 5);
  AppBackup::InsertBunch(*writer_, 3);
  EXPECT_EQ(AppBackup::ReadMaxBunchId(*writer_).Get(), 5u);
  EXPECT_TRUE(AppBackup::IsBunchRecorded(*writer_, 5));
  std::vector<std::int64_t> ids;
  for (auto result = AppBackup::SelectBunchIds(*writer_); result->IsValid(); result->MoveNext()) {
    ids.push_back(result->GetInt64(0));
  }
  // The query gives no order, so the ids are sorted before the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 5}));
}

// Rank 2 is in the table beforehand and is also gathered from a blob, while rank 1 comes from an
// item's blob. The first `Store` therefore has just rank 1 to insert and the second has nothing,
// which leaves two rows.
TEST_F(BunchBookkeepingTest, StoreInsertsOnlyTheRanksNotRecorded) {
  AppBackup::InsertBunch(*writer_, 7);
  Execute(u"INSERT INTO blobRanks VALUES (7, 2)");
  std::shared_ptr<AppBackup::BlobRankStatistics> statistics =
      AppBackup::CreateBlobRankStatistics(writer_, 7);
  auto root = AppBackup::CreateBlobRankGatheringItemWriter(AppBackup::CreateInvalidItemWriter(),
                                                           statistics);
  // The rank counts before the wrapped writer refuses the blob.
  EXPECT_THROW(root->CreateBlob(AppBackup::BlobRecord{{1, 2}, nullptr}), Common::Error);
  // An item without a blob is forwarded like the others but adds no rank; a stray one would appear
  // in the rows read below.
  AppBackup::ItemRecord without_blob;
  EXPECT_THROW(root->AddChild(without_blob), Common::Error);
  AppBackup::ItemRecord with_blob;
  with_blob.blob = AppBackup::BlobRecord{{3, 1}, nullptr};
  EXPECT_THROW(root->AddChild(with_blob), Common::Error);
  try {
    root->CreateReferencedChild(1, ItemUid{u"r", 1, 1});
    FAIL() << "a referenced child was created";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x15D0016u);
  }
  statistics->Store();
  statistics->Store();
  EXPECT_EQ(Writer(u"SELECT bunchId, rank FROM blobRanks ORDER BY rank"), (Lines{"7|1", "7|2"}));
  root->Close();
  try {
    // Rank 3 is used nowhere else, and the error code tells the closed writer's refusal from that
    // of the invalid writer beneath it.
    root->CreateBlob(AppBackup::BlobRecord{{1, 3}, nullptr});
    FAIL() << "a closed writer took a blob";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x15D0015u);
  }
}

// Rank 2 is recorded for bunch 7 but has no blob file, so the deletion must pass over it without
// an attempt. The expected list also fixes the order: the rank databases first, then the blob
// files. The file of bunch 8 differs just in the bunch number and has to stay.
TEST_F(BunchBookkeepingTest, DeletingABunchRemovesWhatExistsAndItsRows) {
  AppBackup::InsertBunch(*writer_, 7);
  Execute(u"INSERT INTO blobRanks VALUES (7, 1), (7, 2)");
  for (const char* name : {"bunch_7_rank_0_meta.sqlite", "bunch_7_rank_1_meta.sqlite",
                           "bunch_7_rank_1_blob", "bunch_8_rank_1_blob"}) {
    Touch(name);
  }
  DeletingPlace place(place_, host_.directory());
  AppBackup::DeleteBunches(place, *writer_, {7});
  EXPECT_EQ(place.deleted_, (Lines{"bunch_7_rank_0_meta.sqlite", "bunch_7_rank_1_meta.sqlite",
                                   "bunch_7_rank_1_blob"}));
  for (const char* name :
       {"bunch_7_rank_0_meta.sqlite", "bunch_7_rank_1_meta.sqlite", "bunch_7_rank_1_blob"}) {
    EXPECT_FALSE(Exists(name)) << name;
  }
  EXPECT_TRUE(Exists("bunch_8_rank_1_blob"));
  EXPECT_EQ(Writer(u"SELECT count(*) FROM bunches"), Lines{"0"});
  EXPECT_EQ(Writer(u"SELECT count(*) FROM blobRanks"), Lines{"0"});
}

// Both ends of the range belong to it: of the six times, 100, 150 and 200 go, while 99 and 201
// just outside stay with 0. The attributes must shrink along with the items, from six rows to
// three.
TEST_F(BunchBookkeepingTest, DeletingBunchItemsTakesOnlyItsTimeRange) {
  Execute(u"INSERT INTO bunches VALUES (7, 100, 200), (8, NULL, NULL)");
  for (const int time : {0, 99, 100, 150, 200, 201}) {
    Execute(u"INSERT INTO items VALUES (NULL, 0, 1, " + ranked_testing::Wide(time) + u", 'i')");
    // `last_insert_rowid()` ties the attribute row to the item inserted just before, so no other
    // insert may come between the two statements.
    Execute(u"INSERT INTO attributes VALUES (last_insert_rowid(), 0, 0, 1, 2, 0)");
  }
  // Bunch 8 has no complete range: nothing of it is known to lie anywhere.
  AppBackup::DeleteBunchRows(*writer_, 8);
  EXPECT_EQ(Writer(u"SELECT count(*) FROM items"), Lines{"6"});
  AppBackup::DeleteBunchItems(*writer_, 7);
  EXPECT_EQ(Writer(u"SELECT backupTime FROM items ORDER BY backupTime"), (Lines{"0", "99", "201"}));
  EXPECT_EQ(Writer(u"SELECT count(*) FROM attributes"), Lines{"3"});
  EXPECT_FALSE(AppBackup::IsBunchRecorded(*writer_, 8));
}

}  // namespace
