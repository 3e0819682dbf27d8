#include "plugin/session/standard_storage_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/places/archive_place.h"
#include "plugin/places/testing/memory_archive_place.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/testing/test_places.h"
#include "plugin/storage/chains/chain_map_property.h"
#include "plugin/storage/incremental/testing/chain_files.h"

namespace {

using AppBackup::ArchivePlace;
using AppBackup::ArchiveSessionOptions;
using AppBackup::StorageCandidate;

constexpr std::uint32_t kNegativeMode = 0x80000001;

class CloudPlace final : public AppBackup::ArchivePlaceDelegate {
 public:
  using ArchivePlaceDelegate::ArchivePlaceDelegate;
  std::u16string GetUri() override { return u"qorv://h/online?provider=Google"; }
};

class StandardStorageFactoryTest : public session_testing::PlaceTest {
 protected:
  void SetUp() override {
    PlaceTest::SetUp();
    place_ = session_testing::CreateHostLikeTestPlace(host_);
  }
  void TearDown() override {
    place_.reset();
    PlaceTest::TearDown();
  }

  // Openers that note which kind was asked for and give a named candidate.
  AppBackup::ArchiveStorageOpeners NotingOpeners() {
    AppBackup::ArchiveStorageOpeners openers;
    openers.archive2 = [this](const std::u16string& name, const std::shared_ptr<ArchivePlace>&,
                              std::int32_t mode, const ArchiveSessionOptions&) {
      asked_.push_back("Archive2 " + std::to_string(mode) + " " +
                       std::string(name.begin(), name.end()));
      return StorageCandidate{u"Archive2", nullptr, nullptr, {1, 1, 0, 0, 0, 1, 0, 0}};
    };
    openers.archive3 = AppBackup::DefaultArchiveStorageOpeners().archive3;
    return openers;
  }

  std::vector<std::u16string> Names(const std::vector<StorageCandidate>& candidates) {
    std::vector<std::u16string> names;
    for (const auto& candidate : candidates) names.push_back(candidate.Name);
    return names;
  }

  std::shared_ptr<ArchivePlace> place_;
  ArchiveSessionOptions options_;
  std::vector<std::string> asked_;
};

TEST_F(StandardStorageFactoryTest, ArchiveKindsAreChosenBeforeThePlaceIsProbed) {
  auto factory = AppBackup::CreateStandardStorageFactory(NotingOpeners());
  auto cloud = std::make_shared<CloudPlace>(place_);
  // A cloud place goes to Archive2 whatever the mode; so does a negative mode on any place.
  for (const std::uint32_t mode : {0u, 1u, 3u}) {
    const auto candidates = factory->CreateStorages(cloud, u"arch", mode, options_);
    EXPECT_EQ(Names(candidates), std::vector<std::u16string>{u"Archive2"});
  }
  const auto negative = factory->CreateStorages(place_, u"arch", kNegativeMode, options_);
  ASSERT_EQ(Names(negative), std::vector<std::u16string>{u"Archive2"});
  EXPECT_EQ(negative[0].Properties.DeferWhileBlobsOpen, 1);
  EXPECT_EQ(asked_, (std::vector<std::string>{"Archive2 0 arch", "Archive2 1 arch",
                                              "Archive2 3 arch", "Archive2 -2147483647 arch"}));

  // The Archive3 flag wins over both and always fails.
  options_.Archive3 = true;
  for (const std::uint32_t mode : {0u, 1u, kNegativeMode}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(
        error_testing::ThrownCode([&] { factory->CreateStorages(cloud, u"a", mode, options_); }),
        AppBackup::kArchive3NotAvailableErrorCode);
  }
  EXPECT_EQ(asked_.size(), 4u);
  EXPECT_TRUE(session_testing::ListDirectory(host_.directory()).empty()) << "nothing probed";
}

TEST_F(StandardStorageFactoryTest, TheDefaultArchive2OpenerOpensTheStorageLazily) {
  auto factory = AppBackup::CreateStandardStorageFactory();
  const auto modifying = factory->CreateStorages(place_, u"a", kNegativeMode, options_);
  ASSERT_EQ(Names(modifying), std::vector<std::u16string>{u"Archive2"});
  EXPECT_NE(modifying[0].Reader, nullptr);
  EXPECT_NE(modifying[0].Writer, nullptr);
  const std::int32_t marked_reading = static_cast<std::int32_t>(0x80000000u);
  const auto reading = factory->CreateStorages(place_, u"a", marked_reading, options_);
  ASSERT_EQ(Names(reading), std::vector<std::u16string>{u"Archive2"});
  EXPECT_EQ(reading[0].Writer, nullptr);
  // An empty place reads as an empty storage, and nothing was made in it.
  EXPECT_TRUE(reading[0].Reader->GetChainsOfVersions({5}).empty());
  EXPECT_TRUE(session_testing::ListDirectory(host_.directory()).empty());
}

TEST_F(StandardStorageFactoryTest, AnOrdinaryPlaceListsRankedThenIncremental) {
  auto factory = AppBackup::CreateStandardStorageFactory(NotingOpeners());
  const auto reading = factory->CreateStorages(place_, u"a", 0, options_);
  ASSERT_EQ(Names(reading), (std::vector<std::u16string>{u"SqliteRanked", u"Incremental"}));
  for (const auto& candidate : reading) {
    EXPECT_EQ(candidate.Reader, nullptr);
    EXPECT_EQ(candidate.Writer, nullptr);
    EXPECT_EQ(candidate.Properties, AppBackup::StorageProperties{});
  }

  const auto appending = factory->CreateStorages(place_, u"a", 1, options_);
  ASSERT_EQ(Names(appending), (std::vector<std::u16string>{u"SqliteRanked", u"Incremental"}));
  EXPECT_NE(appending[0].Reader, nullptr);
  EXPECT_NE(appending[0].Writer, nullptr);
  EXPECT_EQ(appending[1].Reader, nullptr);
  EXPECT_EQ(appending[1].Writer, nullptr);
  EXPECT_TRUE(asked_.empty());
}

TEST_F(StandardStorageFactoryTest, ANewerIncrementalStorageIsListedWithoutReaderAndTraced) {
  place_->SetStorageProperty(u"Incremental.version", u"2");
  auto factory = AppBackup::CreateStandardStorageFactory();
  skrivo::TakeTraceRecords();
  const auto candidates = factory->CreateStorages(place_, u"a", 0, options_);
  ASSERT_EQ(Names(candidates), (std::vector<std::u16string>{u"SqliteRanked", u"Incremental"}));
  EXPECT_EQ(candidates[1].Reader, nullptr);
  const auto records = skrivo::TakeTraceRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 3);
  EXPECT_EQ(records[0].codes, std::vector<std::uint32_t>{0x1650017});
  EXPECT_EQ(AppBackup::OpenIncrementalStorage(place_, 1, options_).Name, u"Incremental");
}

}  // namespace

namespace {

TEST(OpenIncrementalStorage, OpensOnTheLastIntactChainOrGivesNoReader) {
  auto place = std::make_shared<session_testing::MemoryArchivePlace>();
  AppBackup::Incremental::BunchMeta meta;
  meta.chains = {{1, 0, 10}};
  incremental_testing::PutChain(*place, 1, meta);
  const ArchiveSessionOptions options;

  // Listed without a meta stream: no intact chain.
  AppBackup::WriteChainMapProperty(*place, u"Incremental.chains", {2});
  EXPECT_EQ(AppBackup::OpenIncrementalStorage(place, 0, options).Reader, nullptr);

  // Chain 2 is lost, chain 1 is read; never a writer, whatever the mode.
  AppBackup::WriteChainMapProperty(*place, u"Incremental.chains", {1, 2});
  for (const std::int32_t mode : {0, 1}) {
    const StorageCandidate candidate = AppBackup::OpenIncrementalStorage(place, mode, options);
    EXPECT_EQ(candidate.Name, u"Incremental");
    ASSERT_NE(candidate.Reader, nullptr);
    EXPECT_EQ(candidate.Writer, nullptr);
    EXPECT_EQ(candidate.Properties, AppBackup::StorageProperties{});
  }
}

}  // namespace
