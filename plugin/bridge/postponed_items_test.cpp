/*
 * Feeds batches to the batch executor over recording writers and checks which item closes and
 * child references are held back while a deferring root has open blobs, and in what order they
 * come out once the last blob closes. The session state keeps opened items and postponed work
 * between batches, so a later batch can release what an earlier one left waiting. The tests at the
 * end add an item copier, which turns references into deep copies, and check their dates, failures
 * and cancellation.
 */
#include "plugin/bridge/internal/postponed_items.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/bridge/internal/batch_executor.h"
#include "plugin/bridge/item_data_copier.h"
#include "plugin/bridge/testing/batch_builder.h"
#include "plugin/bridge/testing/recording_storages.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/testing/fake_tree_storage.h"

namespace AppBackup {
namespace {

using Detail::ExecuteBatch;
using Detail::WriteSessionState;
using error_testing::Thrown;
using testing::BatchBuilder;
using testing::CallLog;
using ::testing::ElementsAre;
using testing::FakeTreeStorage;
using ::testing::IsEmpty;

// The handle under which batches name `/D` as a parent or blob owner; `/N` is written as a plain
// 2.
constexpr std::uint64_t kDeferringRoot = 1;

// Recording roots "/D" (deferring, handle 1) and "/N" (not deferring, handle 2); a referenced
// item "old/x" with a child "y" in an earlier backup, found through the real link resolver.
class PostponedItemsTest : public ::testing::Test {
 protected:
  // Without a copier a reference reaches the writer as a reference; with one, the referenced item
  // is copied.
  explicit PostponedItemsTest(bool with_copier = false)
      : state_(canceller_, resolver_, with_copier ? MakeCopier() : nullptr) {
    // The last argument turns deferring on for the root and for the items created below it.
    state_.InsertRoot(kDeferringRoot, testing::CreateRecordingItemWriter(log_, u"/D", blobs_),
                      true);
    state_.InsertRoot(2, testing::CreateRecordingItemWriter(log_, u"/N", blobs_), false);
  }

  std::shared_ptr<ItemDataCopier> MakeCopier() {
    ArchiveSessionOptions options;
    options.StorageAccess.Emplace();
    return CreateBlobAdaptingItemCopier(resolver_, options);
  }

  // `state_` outlives the batch, so handles opened in one run can be used in the next.
  void Run(BatchBuilder& batch) { ExecuteBatch(state_, batch.Take()); }
  // The space in the prefix keeps `CloseBlob` lines out.
  std::vector<std::string> Closes() const { return log_->LinesStartingWith("Close /"); }

  // `x` has a backup time in both property sets, 0 and 3, and `y` in set 0, which lets the copy
  // test show which of them are redated.
  FakeTreeStorage tree_{
      {.name = u"",
       .children = {
           {.name = u"old",
            .children = {
                {.name = u"x",
                 .backup_time = 100,
                 .properties = {{0, {{"BackupTime", std::uint64_t{100}}, {"v", std::uint64_t{1}}}},
                                {3, {{"BackupTime", std::uint64_t{100}}}}},
                 .children = {{.name = u"y",
                               .backup_time = 100,
                               .properties = {{0, {{"BackupTime", std::uint64_t{100}}}}}}}}}}}}};
  std::shared_ptr<ItemReader> root_ = tree_.OpenReader();
  std::shared_ptr<LinkResolver> resolver_ =
      std::make_shared<LinkResolver>(std::make_shared<ItemByUidFinder>(), root_);
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::shared_ptr<std::map<std::string, std::string>> blobs_ =
      std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<Canceller> canceller_ = CreateStandardCanceller();
  // Declared last because its construction uses `canceller_` and `resolver_`, and members are
  // built in declaration order.
  WriteSessionState state_;
};

TEST_F(PostponedItemsTest, AChildWaitsForTheLastOpenBlobButItsOpenParentDoesNot) {
  BatchBuilder first;
  // Both blobs belong to the root and not to item 3, yet item 3 has to wait: open blobs count for
  // the whole root.
  first.CreateItem(3, kDeferringRoot, u"a")
      .CreateBlob(10, kDeferringRoot, 1)
      .CreateBlob(11, kDeferringRoot, 2)
      .CloseItem(3);
  Run(first);
  EXPECT_THAT(Closes(), IsEmpty());

  BatchBuilder one_left;
  one_left.CloseBlob(10);
  Run(one_left);
  EXPECT_THAT(Closes(), IsEmpty());

  BatchBuilder last;
  last.CloseBlob(11);
  Run(last);
  // The whole log since the start: `Close /D/a` comes after the second `CloseBlob`, not after the
  // first.
  EXPECT_THAT(log_->Lines(),
              ElementsAre("CreateChild /D/a rank 0", "CreateBlob /D#1", "CreateBlob /D#2",
                          "CloseBlob /D#1", "CloseBlob /D#2", "Close /D/a"));
  EXPECT_TRUE(state_.postponed_data.empty());
  // No close was asked for the root, so releasing its child must not close it.
  EXPECT_TRUE(state_.opened_items.Contains(kDeferringRoot));
}

TEST_F(PostponedItemsTest, AParentClosedMeanwhileClosesInTheSamePassAfterItsChild) {
  BatchBuilder batch;
  // `c` waits for blob 10, and `p` waits for the blob and for `c`. Closing the blob frees `c`,
  // whose close in turn frees `p`, so children close before their parents.
  batch.CreateItem(3, kDeferringRoot, u"p")
      .CreateItem(4, 3, u"c")
      .CreateBlob(10, 4, 1)
      .CloseItem(4)
      .CloseItem(3)
      .CloseBlob(10)
      .CloseItem(kDeferringRoot);
  Run(batch);
  EXPECT_THAT(Closes(), ElementsAre("Close /D/p/c", "Close /D/p", "Close /D"));
  EXPECT_TRUE(state_.postponed_data.empty());
  EXPECT_FALSE(state_.opened_items.Contains(kDeferringRoot));
}

TEST_F(PostponedItemsTest, ReferencesWaitAndArriveInPostingOrder) {
  BatchBuilder batch;
  // `old/z` and `old/r` are not in the tree. Without a copier that does not matter, since the path
  // is handed to the writer unresolved.
  batch.CreateItem(3, kDeferringRoot, u"a")
      .CreateBlob(10, kDeferringRoot, 1)
      .Reference(3, u"old/x")
      .Reference(3, u"old/z")
      .CloseItem(3);
  Run(batch);
  EXPECT_THAT(log_->LinesStartingWith("AddChildReference"), IsEmpty());

  BatchBuilder close;
  // Posting order holds within one item: `/D` gets `old/r` first, although `/D/a` had its two
  // references posted a batch earlier.
  close.Reference(kDeferringRoot, u"old/r").CloseBlob(10);
  Run(close);
  EXPECT_THAT(log_->LinesStartingWith("AddChildReference"),
              ElementsAre("AddChildReference /D old/r", "AddChildReference /D/a old/x",
                          "AddChildReference /D/a old/z"));
  EXPECT_THAT(Closes(), ElementsAre("Close /D/a"));
  EXPECT_TRUE(state_.postponed_data.empty());
}

TEST_F(PostponedItemsTest, AStorageWithoutTheFlagNeverWaits) {
  BatchBuilder batch;
  // Blob 10 is still open when item 3 closes, and `/N` lets both the reference and the close
  // through at once.
  batch.CreateItem(3, 2, u"a").CreateBlob(10, 3, 1).Reference(3, u"old/x").CloseItem(3);
  Run(batch);
  EXPECT_THAT(log_->Lines(), ElementsAre("CreateChild /N/a rank 0", "CreateBlob /N/a#1",
                                         "AddChildReference /N/a old/x", "Close /N/a"));
  EXPECT_TRUE(state_.postponed_data.empty());
}

TEST_F(PostponedItemsTest, TheLastBlobClosedEarlierInTheBatchLetsAnItemCloseAtOnce) {
  BatchBuilder batch;
  // The blob opens and closes before `CloseItem` is reached, so nothing is left to wait for.
  batch.CreateItem(3, kDeferringRoot, u"a").CreateBlob(10, 3, 1).CloseBlob(10).CloseItem(3);
  Run(batch);
  EXPECT_THAT(Closes(), ElementsAre("Close /D/a"));
  EXPECT_TRUE(state_.postponed_data.empty());
}

TEST_F(PostponedItemsTest, AWaitingItemDroppedWithoutCommitReleasesItsParent) {
  BatchBuilder batch;
  // False in `CloseItem` drops the item without commit. Item 4 must still stop counting as an open
  // child of 3, or `p` would stay postponed after blob 10 closes.
  batch.CreateItem(3, kDeferringRoot, u"p")
      .CreateItem(4, 3, u"c")
      .CreateBlob(10, kDeferringRoot, 1)
      .Reference(4, u"old/x")
      .CloseItem(4, false)
      .CloseItem(3)
      .CloseBlob(10);
  Run(batch);
  // The dropped child is neither closed nor given its reference; its parent closes.
  EXPECT_THAT(Closes(), ElementsAre("Close /D/p"));
  EXPECT_THAT(log_->LinesStartingWith("AddChildReference"), IsEmpty());
  EXPECT_TRUE(state_.postponed_data.empty());
}

// The parent goes while its child waits: the child still closes in the pass, with no parent
// left to release.
TEST_F(PostponedItemsTest, AParentDroppedWhileItsChildWaitsLeavesTheChildToClose) {
  BatchBuilder batch;
  batch.CreateItem(3, kDeferringRoot, u"p")
      .CreateItem(4, 3, u"c")
      .CreateBlob(10, kDeferringRoot, 1)
      .CloseItem(4)
      .CloseItem(3, false)
      .CloseBlob(10);
  Run(batch);
  // `p` was dropped, so it gets no close line, while its child, closed with commit, still gets its
  // own.
  EXPECT_THAT(Closes(), ElementsAre("Close /D/p/c"));
  EXPECT_TRUE(state_.postponed_data.empty());
}

// The same roots and tree, with the copier switched on.
class DeepCloneTest : public PostponedItemsTest {
 protected:
  DeepCloneTest() : PostponedItemsTest(true) {}
};

TEST_F(DeepCloneTest, CopiesAreDatedWithTheReferringItemsBackupTime) {
  BatchBuilder batch;
  // `/N` does not defer, so the copy is made within this batch. The backup time 500 replaces 100
  // in property set 0 of `x` and of its child `y`; set 3 of `x` keeps 100, and `v` is unchanged.
  // The copies close from the inside out, before `a` itself closes.
  batch.CreateItem(3, 2, u"a", 500).Reference(3, u"old/x").CloseItem(3);
  Run(batch);
  EXPECT_THAT(log_->Lines(), ElementsAre("CreateChild /N/a rank 0", "CreateChild /N/a/x rank 0",
                                         "WriteProperties /N/a/x rank 0 BackupTime=500 v=1",
                                         "WriteProperties /N/a/x rank 3 BackupTime=100",
                                         "CreateChild /N/a/x/y rank 0",
                                         "WriteProperties /N/a/x/y rank 0 BackupTime=500",
                                         "Close /N/a/x/y", "Close /N/a/x", "Close /N/a"));
}

TEST_F(DeepCloneTest, AReferenceToNothingFailsNamingIt) {
  BatchBuilder batch;
  // Copying needs the item itself, so a path that leads nowhere is an error here, unlike a
  // reference that is merely passed on.
  batch.CreateItem(3, 2, u"a", 500).Reference(3, u"old/gone");
  const Common::Error error = Thrown([&] { Run(batch); });
  EXPECT_EQ(error.GetCode(), kItemReferenceNotResolvedErrorCode);
  EXPECT_EQ(error.GetText(), u"Failed to resolve item 'old/gone' by its reference.");
}

TEST_F(DeepCloneTest, ACancelledSessionStopsTheCopy) {
  BatchBuilder batch;
  // Opened before the cancellation, because item 3 must already exist for the call below.
  batch.CreateItem(3, 2, u"a", 500);
  Run(batch);
  canceller_->Cancel();
  const std::vector<ItemUid> references{{u"old/x", 0, 0}};
  // Calls the copy directly and not through a batch, so the cancellation must be noticed by the
  // copying code itself.
  EXPECT_EQ(Thrown([&] {
              DeepCloneItems(state_, state_.opened_items.Find(3)->value, references);
            }).GetCode(),
            kCanceledErrorCode);
  // The wider prefix covers blobs as well as items: nothing was closed.
  EXPECT_THAT(log_->LinesStartingWith("Close"), IsEmpty());
}

}  // namespace
}  // namespace AppBackup
