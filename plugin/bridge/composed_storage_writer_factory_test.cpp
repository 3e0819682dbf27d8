#include "plugin/bridge/composed_storage_writer_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin/bridge/testing/recording_storages.h"
#include "plugin/bridge/write_session_over_item_writers.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace AppBackup {
namespace {

using error_testing::ChainCodes;
using error_testing::Thrown;
using ::testing::ElementsAre;

constexpr std::uint32_t kRecordingFailure = 0x15d0130;

class ComposedFactoryTest : public ::testing::Test {
 protected:
  ComposedFactoryTest() {
    storages_.Add(u"Ranked", {.DeferWhileBlobsOpen = 0, .CanCheckItems = 1});
    storages_.Add(u"Archive2", {.DeferWhileBlobsOpen = 1});
  }
  testing::RecordingStorages storages_;
};

TEST_F(ComposedFactoryTest, OpensRootsAndTellsFlagsByExactName) {
  auto factory = storages_.MakeFactory(nullptr);
  ASSERT_NE(factory->CreateStorageWriter(u"Ranked", nullptr), nullptr);
  EXPECT_EQ(factory->GetStorageProperties(u"Archive2").DeferWhileBlobsOpen, 1);
  EXPECT_EQ(factory->GetStorageProperties(u"Ranked"),
            (StorageProperties{.DeferWhileBlobsOpen = 0, .CanCheckItems = 1}));
  EXPECT_THAT(storages_.log->Lines(), ElementsAre("OpenRoot Ranked"));

  struct Case {
    const char* label;
    std::function<void()> call;
    std::vector<std::uint32_t> chain;
    // The function and line of the chain's first records: the sites logs know them by.
    std::vector<std::pair<std::string, std::int32_t>> sites;
  };
  const Case kCases[] = {
      {"root of a name that differs in case",
       [&] { factory->CreateStorageWriter(u"ranked", nullptr); },
       {kDataStoreOpenFailedErrorCode, kExpressionErrorCode},
       {{"CreateStorageWriter", 35}, {"CreateStorageWriter", 31}}},
      {"flags of an unknown name",
       [&] { factory->GetStorageProperties(u"RANKED"); },
       {kDataStoreOpenFailedErrorCode, kExpressionErrorCode},
       {{"GetStorageProperties", 47}, {"GetStorageProperties", 43}}},
      {"a storage that cannot open its root",
       [&] {
         storages_.log->FailOn("OpenRoot");
         factory->CreateStorageWriter(u"Archive2", nullptr);
       },
       {kDataStoreOpenFailedErrorCode, kRecordingFailure},
       {{"CreateStorageWriter", 35}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const Common::Error error = Thrown(c.call);
    EXPECT_EQ(ChainCodes(error), c.chain);
    const ErrorRecord* record = error.GetRecord();
    for (const auto& [function, line] : c.sites) {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(std::string(record->function), function);
      EXPECT_EQ(record->line, line);
      record = record->cause;
    }
  }
}

TEST_F(ComposedFactoryTest, TheEmptyFactoryFailsEveryRootNamingTheStorage) {
  auto session = CreateWriteSessionOverItemWriters(CreateEmptyStorageWriterFactory(nullptr),
                                                   CreateStandardCanceller(), nullptr, {});
  const Common::Error error = Thrown([&] { session->OpenStorageItem(u"Ranked", 1, nullptr); });
  EXPECT_EQ(error.GetCode(), kDataStoreOpenFailedErrorCode);
  EXPECT_EQ(error.GetText(), u"Failed to open the data store 'Ranked'.");
  // Nothing to slow down: the write speeds pass.
  session->SetWriteSpeed(1);
  session->Close();
}

}  // namespace
}  // namespace AppBackup
