/*
 * Pins the values a new `ArchiveOptionsImpl` starts with and checks that
 * `ArchiveOptionsDelegateHolder` passes calls through to the object it was built on.
 */
#include "plugin/archive/block/archive_options.h"

#include <gtest/gtest.h>

namespace ArchiveApi {
namespace {

TEST(ArchiveOptions, DefaultsOfANewObject) {
  ArchiveOptionsImpl options;
  EXPECT_EQ(options.GetHashBlockSize(), 65536u);
  EXPECT_EQ(options.GetFlushUnitLimit(), 4096u);
  EXPECT_FALSE(options.GetFlagA());
  // All 64 bits set, so a new object starts with the largest value the type can hold.
  EXPECT_EQ(options.GetQuota(), ~uint64_t{0});
  EXPECT_FALSE(options.IsLastSessionCheckEnabled());
  EXPECT_EQ(options.GetNonresidentFlushLimit(), 8192u);
  EXPECT_EQ(options.GetSaveMode(), 0u);
  EXPECT_EQ(options.GetUsedSize(), ~uint64_t{0});
  EXPECT_EQ(options.GetFormatNumber(), 0u);
  EXPECT_EQ(options.GetDataPaddingUnit(), 4096u);
  EXPECT_FALSE(options.GetDeduplication());
  EXPECT_TRUE(options.GetSessionFlag());
  EXPECT_FALSE(options.IsMetadataCompressed());
  EXPECT_EQ(options.GetFlagD(), 0u);
  EXPECT_EQ(options.GetSchemaNumber(), 0u);
}

TEST(ArchiveOptions, HolderForwardsSettersAndGetters) {
  auto held = std::make_shared<ArchiveOptionsImpl>();
  ArchiveOptionsDelegateHolder holder(held);
  holder.SetQuota(1000);
  holder.EnableLastSessionCheck();
  holder.SetFormatNumber(600);
  holder.DisableNonresidentFlushLimit();
  holder.EnableMetadataCompression();
  holder.SetSaveMode(1);
  holder.SetFlagD(7);
  // Reading through `held` shows that the setters changed the shared object and not a copy inside
  // the holder; the getters below then check the way back.
  EXPECT_EQ(held->GetQuota(), 1000u);
  EXPECT_TRUE(held->IsLastSessionCheckEnabled());
  EXPECT_EQ(holder.GetFormatNumber(), 600u);
  // Disabling shows as a limit of 0 in place of the initial 8192.
  EXPECT_EQ(holder.GetNonresidentFlushLimit(), 0u);
  EXPECT_TRUE(holder.IsMetadataCompressed());
  EXPECT_EQ(holder.GetSaveMode(), 1u);
  EXPECT_EQ(holder.GetFlagD(), 7u);
}

}  // namespace
}  // namespace ArchiveApi
