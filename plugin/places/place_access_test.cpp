/*
 * Checks the access chain against the host archive that the `PlaceTest` fixture supplies: name
 * resolution, when storage factories are made, the URI and existence cache of each place, and
 * which open modes hold the archive. The resolver's test needs no host, but it swaps the
 * safe-assert hook and has to put it back. The others climb from `environment_` and judge by a
 * count of factories made, the host's record of opens, the URI a place reports or the error
 * thrown.
 */
#include "plugin/places/place_access.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/internal/writer_hold.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/uri/parsed_uri.h"

namespace {

using session_testing::PlaceTest;

// Offers no candidates: the tests compare factories by address and never ask one for a storage.
class NoStorages : public AppBackup::StorageFactory {
 public:
  std::vector<AppBackup::StorageCandidate> CreateStorages(
      std::shared_ptr<AppBackup::ArchivePlace>, const std::u16string&, std::uint32_t,
      const AppBackup::ArchiveSessionOptions&) override {
    return {};
  }
};

// The hook is a free function without state of its own, so what it records is kept here.
std::vector<std::string> g_assertions;

void RecordAssertion(std::int32_t, std::uint16_t, std::uint16_t, const char* text) {
  g_assertions.push_back(text);
}

TEST(ArchiveNameResolver, ResolvesTheLastNameRecordedElseTheStreamName) {
  SetSafeAssertTraceHook(RecordAssertion);
  g_assertions.clear();
  AppBackup::ArchiveNameResolver resolver;
  const struct {
    const char16_t* name;  // null: resolve only
    std::u16string resolved;
    bool asserts;
  } steps[] = {
      {nullptr, u"S", false},
      {u"N", u"N", false},
      {u"M", u"M", false},
      {u"", u"", true},  // reported, recorded all the same
  };
  // The steps share one resolver and one stream name, so their order counts: "M" replaces "N", and
  // the empty name replaces "M". The last then resolves to empty text, not back to "S".
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.resolved.begin(), step.resolved.end()));
    g_assertions.clear();
    if (step.name != nullptr) resolver.RegisterName(step.name, u"S");
    EXPECT_EQ(resolver.ResolveName(u"S"), step.resolved);
    EXPECT_EQ(!g_assertions.empty(), step.asserts);
  }
  // Holds the last step's assertions, as each step clears the list. A failed EXPECT does not end
  // the test, so without this check an empty list would be indexed.
  if (!g_assertions.empty()) {
    EXPECT_NE(g_assertions[0].find("!name.empty() && !streamName.empty()"), std::string::npos);
  }
  EXPECT_EQ(resolver.ResolveName(u"other"), u"other");
  SetSafeAssertTraceHook(TraceAnsiText);
}

class PlaceAccessTest : public PlaceTest {
 protected:
  // The lambda counts in a member declared after this one, so it must not run while the
  // environment is being built; it runs when a strategy is asked for its storage factory.
  std::unique_ptr<AppBackup::RawArchiveAccessEnvironment> environment_ =
      AppBackup::CreateRawArchiveAccessOverArchive(&host_, [this] {
        ++factories_made_;
        return std::make_unique<NoStorages>();
      });
  int factories_made_ = 0;
};

TEST_F(PlaceAccessTest, EveryStorageFactoryRequestMakesANewFactory) {
  auto strategy = environment_->CreateAccessStrategy(u"host://a", {});
  // Making a strategy calls no maker; the two requests below bring the count from 0 to 2.
  EXPECT_EQ(factories_made_, 0);
  auto first = strategy->GetStorageFactory();
  auto second = strategy->GetStorageFactory();
  EXPECT_EQ(factories_made_, 2);
  EXPECT_NE(first, second);

  auto trivial = AppBackup::CreateTrivialArchivePlaceAccessEnvironment(
      strategy->GetPlaceAccessorFactory(), first);
  auto held = trivial->GetAccessStrategy(u"any", u"", nullptr);
  EXPECT_EQ(held->GetStorageFactory(), first);
  EXPECT_EQ(held->GetStorageFactory(), first);
  // Neither the archive name nor the options text matters: both requests get the one strategy, and
  // the count stays at 2.
  EXPECT_EQ(trivial->GetAccessStrategy(u"other", u"x", nullptr), held);
  EXPECT_EQ(held->ResolveName(u"stream"), u"stream");
  EXPECT_EQ(factories_made_, 2);
}

TEST_F(PlaceAccessTest, EachPlaceIsNewAndNamedByThePlaceUri) {
  // Neither the access info here nor the archive names given below show in the URIs of the places.
  auto strategy = environment_->CreateAccessStrategy(u"host://a", {u"ignored", u"too"});
  auto accessor = strategy->GetPlaceAccessorFactory()->CreateAccessor();
  auto canceller = std::shared_ptr<AppBackup::Canceller>(AppBackup::CreateStandardCanceller());
  const AppBackup::ArchiveSessionOptions options;
  auto first = accessor->GetPlace(u"archive one", 1, options, canceller, nullptr);
  auto second = accessor->GetPlace(u"archive two", 0, options, nullptr, nullptr);
  EXPECT_EQ(first->GetUri(), u"host://a");
  EXPECT_EQ(second->GetUri(), u"host://a");

  first->OpenForWrite(u"f", 0);
  // Drops the opens made so far, so that the next checks count their own. The first place, having
  // written "f", then answers with no open, while the second has to open the entry once.
  host_.TakeOpens();
  EXPECT_TRUE(first->DoesExist(u"f"));
  EXPECT_TRUE(host_.TakeOpens().empty());
  EXPECT_TRUE(second->DoesExist(u"f"));
  EXPECT_EQ(host_.TakeOpens().size(), 1u) << "each place has its own existence cache";
}

class UriLocation : public AppBackup::ArchiveLocation {
 public:
  explicit UriLocation(const std::u16string& text) : uri_(text) {}
  // The caller gets a reference to the member, so the location must live as long as that reference
  // is used.
  ParsedUri& GetParsedUri() override { return uri_; }

 private:
  ParsedUri uri_;
};

TEST_F(PlaceAccessTest, ALocationGivesTheStrategyOfItsUriText) {
  UriLocation location(u"file:///backups/a");
  auto strategy = environment_->CreateAccessStrategyForLocation(location);
  auto place = strategy->GetPlaceAccessorFactory()->CreateAccessor()->GetPlace(
      u"", 0, AppBackup::ArchiveSessionOptions(), nullptr, nullptr);
  // The URI was parsed and written out again on the way; the text, its three slashes included,
  // must come back unchanged.
  EXPECT_EQ(place->GetUri(), u"file:///backups/a");
}

TEST_F(PlaceAccessTest, TheBackupApiIsNotSupported) {
  const Common::Error error = error_testing::ExpectThrown([&] { environment_->GetBackupApi(); });
  EXPECT_EQ(error.GetCode(), 0x15d0016u);
  EXPECT_STREQ(error.GetRecord()->function, "GetBackupApi");
}

// Every session that writes (saves, appends, deletes, whichever storage it opens) takes the
// archive for itself; reading sessions, the marker bit aside, take nothing.
TEST_F(PlaceAccessTest, WritingModesHoldTheArchiveAndReadingModesDoNot) {
  auto accessor = environment_->CreateAccessStrategy(u"host://a", {})
                      ->GetPlaceAccessorFactory()
                      ->CreateAccessor();
  const AppBackup::ArchiveSessionOptions options;
  const auto place = [&](std::uint32_t mode) {
    return accessor->GetPlace(u"archive", mode, options, nullptr, nullptr);
  };
  // 0x80000001 is mode 1 with the marker bit, and 0xFFFFFFFF still has other bits set once that
  // bit is cleared, so both write.
  for (const std::uint32_t mode : {1u, 2u, 3u, 4u, 0x80000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(mode);
    // Kept in a variable so that the hold lasts through both checks, then dropped at the end of
    // the pass; otherwise the next mode would find the archive in use.
    auto writer = place(mode);
    EXPECT_EQ(error_testing::ExpectThrown([&] { place(1); }).GetCode(),
              AppBackup::kArchiveInUseErrorCode);
    EXPECT_NO_THROW(place(0));
  }
  // The marker bit alone reads. This place stays alive while a writer opens, which shows that a
  // reader does not keep writers out.
  auto reader = place(0x80000000u);
  EXPECT_NO_THROW(place(1)) << "a reader holds nothing";
}

}  // namespace
