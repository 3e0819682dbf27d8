#include "plugin/protocol/write_operations_batch.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace AppBackup {
namespace {

// One record of each kind the test looks at, its properties shared with `properties`.
void Fill(WriteOperationsBatch& batch, const PropertyMapHolder& properties) {
  batch.kinds.push_back(static_cast<std::uint8_t>(WriteOperationKind::kUpdateItem));
  UpdateItemOperation update;
  update.item_handle = 2;
  update.properties.emplace_back(0, properties);
  batch.update_items.push_back(std::move(update));
  batch.kinds.push_back(static_cast<std::uint8_t>(WriteOperationKind::kCloseItem));
  batch.close_items.push_back({2, true});
  batch.data_size = 100;
}

TEST(WriteOperationsBatchRecycler, SpentRecordsAreEmptiedByTheNextMakeBatch) {
  auto recycler = WriteOperationsBatchRecycler::Create();
  auto properties = std::make_shared<PropertyMap>(PropertyMap{{"a", std::uint64_t{1}}});
  auto batch = recycler->MakeBatch(WriteOperationsRecords{});
  Fill(*batch, properties);
  const auto* update_room = batch->update_items.data();

  // Spent on another thread: the records stay whole until the recycler hands them out again.
  std::thread([spent = std::move(batch)]() mutable { spent.reset(); }).join();
  EXPECT_EQ(properties.use_count(), 2);

  auto next = recycler->MakeBatch(WriteOperationsRecords{});
  EXPECT_EQ(properties.use_count(), 1);
  EXPECT_EQ(next->update_items.data(), update_room) << "the spent vector's room is reused";
  EXPECT_TRUE(next->kinds.empty());
  EXPECT_TRUE(next->update_items.empty());
  EXPECT_TRUE(next->close_items.empty());
  EXPECT_EQ(next->data_size, 0u);

  // Room for as many records as the frame it is modelled on.
  WriteOperationsRecords like;
  like.update_items.resize(8);
  EXPECT_GE(recycler->MakeBatch(like)->update_items.capacity(), 8u);
}

TEST(WriteOperationsBatchRecycler, KeepsAFewFramesAndFreesTheRest) {
  auto recycler = WriteOperationsBatchRecycler::Create();
  auto properties = std::make_shared<PropertyMap>();
  std::vector<std::unique_ptr<WriteOperationsBatch>> batches;
  for (int i = 0; i < 20; ++i) {
    batches.push_back(recycler->MakeBatch(WriteOperationsRecords{}));
    Fill(*batches.back(), properties);
  }
  batches.clear();
  // Each kept frame holds one share; the frames beyond the bound were freed at once.
  const long kept = properties.use_count() - 1;
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 8);
  recycler.reset();
  EXPECT_EQ(properties.use_count(), 1) << "kept records go with the recycler";
}

TEST(WriteOperationsBatchRecycler, BatchOutlivingItsMakerFreesItsRecords) {
  auto properties = std::make_shared<PropertyMap>();
  std::unique_ptr<WriteOperationsBatch> batch;
  {
    auto recycler = WriteOperationsBatchRecycler::Create();
    batch = recycler->MakeBatch(WriteOperationsRecords{});
  }
  Fill(*batch, properties);
  batch.reset();
  EXPECT_EQ(properties.use_count(), 1);
}

}  // namespace
}  // namespace AppBackup
