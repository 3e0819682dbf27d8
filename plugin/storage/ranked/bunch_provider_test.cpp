/*
 * Checks which objects the bunch providers share and when they make new ones, mostly by comparing
 * pointers. The tests hold on to the bunches handed out earlier, so an old object stays alive and
 * a new one cannot turn up at the same address; without that, the checks for inequality would
 * prove nothing.
 */
#include "plugin/storage/ranked/bunch_provider.h"

#include <gtest/gtest.h>

#include <memory>

#include "plugin/foundation/text/buffer.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/storage/ranked/internal/blob_files.h"
#include "plugin/storage/ranked/internal/ranked_database_provider.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace {

class BunchProviderTest : public ranked_testing::RankedStorageTest {
 protected:
  // The base fixture's own provider is dropped, and one with room for three cached bunches takes
  // its place.
  void SetUp() override {
    RankedStorageTest::SetUp();
    provider_.reset();
    bunches_ = std::make_unique<AppBackup::ReadWriteBunchProvider>(place_, read_vfs_, writer_, 3,
                                                                   mirror_vfs_);
  }
  void TearDown() override {
    // Goes before the base fixture is torn down, as the provider was built from its place, VFS and
    // database.
    bunches_.reset();
    RankedStorageTest::TearDown();
  }

  AppBackup::RankedDatabaseProvider* Databases(std::uint64_t bunch) {
    return bunches_->GetBunch(bunch).database_provider.get();
  }

  std::unique_ptr<AppBackup::ReadWriteBunchProvider> bunches_;
};

TEST_F(BunchProviderTest, TheReadCacheKeepsTheThreeMostRecentBunches) {
  auto first = bunches_->GetBunch(1);
  auto second = bunches_->GetBunch(2);
  EXPECT_EQ(first.database_provider->GetBunchId(), 1u);
  EXPECT_EQ(first.database_provider->GetRankDatabase(0), writer_);
  Databases(3);
  // Doubles as a use of bunch 1, which leaves bunch 2 as the oldest.
  EXPECT_EQ(Databases(1), first.database_provider.get());
  Databases(4);  // evicts 2, the least recently used
  EXPECT_EQ(Databases(1), first.database_provider.get());
  EXPECT_NE(Databases(2), second.database_provider.get());
  // The evicted objects still serve who holds them.
  EXPECT_EQ(second.database_provider->GetBunchId(), 2u);
}

TEST_F(BunchProviderTest, AnOpenBunchIsSharedByEveryCaller) {
  // Caching the bunch first shows that opening it makes new databases, and that the open bunch
  // then hides the cached one.
  auto cached = bunches_->GetBunch(5);
  auto open = bunches_->GetReadWriteBunch(5);
  auto again = bunches_->GetReadWriteBunch(5);
  EXPECT_EQ(open.database_provider, again.database_provider);
  EXPECT_EQ(open.blob_reader, again.blob_reader);
  EXPECT_EQ(open.items_buffer, again.items_buffer);
  EXPECT_EQ(open.blob_writer, again.blob_writer);
  EXPECT_NE(open.database_provider, cached.database_provider);
  EXPECT_EQ(bunches_->GetBunch(5).database_provider, open.database_provider);
  EXPECT_EQ(bunches_->GetBunch(5).blob_reader, open.blob_reader);
}

TEST_F(BunchProviderTest, ReleasingForgetsOpenBunchesAndClosesTheirWriters) {
  auto cached = bunches_->GetBunch(1);
  auto open2 = bunches_->GetReadWriteBunch(2);
  auto open3 = bunches_->GetReadWriteBunch(3);
  // Gives the writer of bunch 3 a stream before the release, while that of bunch 2 has none, so
  // both cases get closed.
  open3.blob_writer->GetStream(AppBackup::GetRankBlobName(1), AppBackup::EmptyBuffer());
  bunches_->ReleaseBunch(9);  // neither cached nor open
  bunches_->ReleaseAllBunches();
  EXPECT_NE(bunches_->GetReadWriteBunch(2).items_buffer, open2.items_buffer);
  EXPECT_NE(bunches_->GetReadWriteBunch(3).blob_writer, open3.blob_writer);
  // Bunch 1 was merely cached, so `ReleaseAllBunches` left it alone; `ReleaseBunch` below does
  // forget it.
  EXPECT_EQ(bunches_->GetBunch(1).database_provider, cached.database_provider);
  bunches_->ReleaseBunch(1);
  EXPECT_NE(bunches_->GetBunch(1).database_provider, cached.database_provider);
}

// Null arguments suffice here, because making a bunch for reading opens nothing.
TEST(ReadonlyBunchProvider, AReadOnlyBunchCannotBeWritten) {
  AppBackup::ReadonlyBunchProvider bunches(nullptr, nullptr, nullptr, 0);
  auto bunch = bunches.GetBunch(4);
  EXPECT_THROW(bunch.database_provider->GetReadWriteRankDatabase(1), Common::Error);
}

}  // namespace
