/*
 * Exercises an Incremental storage reader against chains laid out in a memory place. The fixture
 * lists chains 1 to 3 and writes one session header into chain 3; each test then passes its own
 * chain ranges and roots to `Open`, which rewrites chain 3 and builds a fresh cache, metadata
 * generator and reader over it. Because the reader keeps its first answers, the tests open a new
 * reader per scenario and check repeated questions on the same one. Property names are checked
 * through the encoder of the resolver handed to the reader, with `ThrownCode` giving 0 where the
 * lookup succeeds.
 */
#include "plugin/storage/incremental/storage_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/link_resolver.h"
#include "plugin/storage/chains/chain_map_property.h"
#include "plugin/storage/incremental/bunch.h"
#include "plugin/storage/incremental/testing/chain_files.h"

namespace {

using namespace AppBackup::Incremental;
using AppBackup::ChainMap;
using error_testing::ThrownCode;
using session_testing::MemoryArchivePlace;

// Builds a root whose place in a chain is decided by `time` alone. The index of a name in `names`
// serves as its property id, so an empty string leaves a gap.
RootItemDescriptor VersionedRoot(std::int64_t position, std::int64_t time,
                                 std::uint32_t version = 2, std::vector<std::string> names = {}) {
  RootItemDescriptor root;
  root.item = {position, time, u"Session"};
  root.archive_version = version;
  root.property_names = std::move(names);
  return root;
}

// Each resolver brings its own property name encoder, which is how the tests tell on which
// caller's encoder the names landed.
std::shared_ptr<AppBackup::LinkResolver> NewResolver() {
  return std::make_shared<AppBackup::LinkResolver>(std::make_shared<AppBackup::ItemByUidFinder>(),
                                                   std::weak_ptr<AppBackup::ItemReader>());
}

// Chains 1 to 3 are listed; the last chain's meta stream (chain 3) describes them all.
class IncrementalStorageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppBackup::WriteChainMapProperty(*place_, u"Incremental.chains", {1, 2, 3});
    IncrementalItemHeader session;
    session.uid = {u"Session", 1, 25};
    // The roots of the tests point at this header. It is the first record of the stream, so its
    // position is 0, and it stays valid when `Open` writes the same header first again.
    position_ = incremental_testing::PutChain(*place_, 3, {}, {session})[0];
  }

  // Rewrites chain 3 with `meta` and opens a reader over it.
  std::shared_ptr<IncrementalStorageReader> Open(BunchMeta meta,
                                                 Core::Optional<std::uint64_t> last = 3u) {
    IncrementalItemHeader session;
    session.uid = {u"Session", 1, 25};
    incremental_testing::PutChain(*place_, 3, meta, {session});
    // The cache is created after chain 3 has been rewritten, and anew for each reader, so nothing
    // read from an earlier stream can leak into this one.
    const auto cache = CreateBunchCache(place_, u"");
    auto reader = IncrementalStorageReader::Create(place_, CreateMetadataGenerator(cache, 3), cache,
                                                   std::move(last));
    // Chain questions and `OpenRootReader` raise an error until a coordinator has been set. A null
    // one is enough here.
    reader->SetCoordinator(nullptr);
    return reader;
  }

  std::shared_ptr<MemoryArchivePlace> place_ = std::make_shared<MemoryArchivePlace>();
  std::int64_t position_ = 0;
};

TEST_F(IncrementalStorageReaderTest, ContainsListedChainsWhoseMetaStreamIsMissing) {
  // An empty stream suffices, since the question is whether the stream exists and not what it
  // holds.
  place_->Put(GetMetaStreamName(1), {});
  const auto reader = Open({});
  EXPECT_FALSE(reader->ContainsChain(1));  // listed, meta present
  EXPECT_TRUE(reader->ContainsChain(2));   // listed, meta missing
  EXPECT_FALSE(reader->ContainsChain(9));  // not listed
  place_->Put(GetMetaStreamName(2), {});
  EXPECT_TRUE(reader->ContainsChain(2));  // the first answer is kept
}

TEST_F(IncrementalStorageReaderTest, MapsVersionsOfRootsToTheLatestCoveringChain) {
  BunchMeta meta;
  // Ranges 1 and 2 overlap from 10 to 20, so a root at 15 is covered by both and the later chain 2
  // has to win, while 5 is left to chain 1.
  meta.chains = {{1, 0, 20}, {2, 10, 30}, {9, 40, 50}};
  // Two roots share the time 15. The result is a set per chain, so the duplicate must show up
  // once.
  meta.roots = {VersionedRoot(position_, 5), VersionedRoot(position_, 15),
                VersionedRoot(position_, 15), VersionedRoot(position_, 45)};
  const auto reader = Open(meta);
  // 12 lies in a range but no root has it; 45 lies in chain 9, which is not listed.
  EXPECT_EQ(reader->GetChainsOfVersions({5, 12, 15, 45}), (ChainMap{{1, {5}}, {2, {15}}}));
  // Chain 1 holds 5 only (15 is in chain 1's range too); 9 is not actual.
  EXPECT_EQ(reader->GetVersionsOfChains({{1, {5, 15}}, {2, {15}}, {9, {45}}, {7, {1}}}),
            (ChainMap{{1, {5, 15}}, {2, {15}}, {9, {45}}, {7, {1}}}));
  EXPECT_EQ(reader->GetVersionsOfChains({{1, {5}}}), (ChainMap{}));
}

TEST_F(IncrementalStorageReaderTest, RegistersTheNewestRootsNamesOnceOnTheFirstResolver) {
  BunchMeta meta;
  meta.chains = {{3, 20, 30}};
  // Both roots lie inside chain 3's range of 20 to 30, and 25 is the newer. If the names of 21
  // were taken as well, id 0 would resolve to "old" instead of failing below.
  meta.roots = {VersionedRoot(position_, 21, 3, {"old"}),
                VersionedRoot(position_, 25, 3, {"", "one", "", "three"})};
  const auto reader = Open(meta);
  const auto first = NewResolver();
  ASSERT_NE(reader->OpenRootReader(first), nullptr);
  const auto& encoder = *first->GetPropertyNameEncoder();
  EXPECT_EQ(encoder.GetPropertyName(1), "one");
  EXPECT_EQ(encoder.GetPropertyName(3), "three");
  // Ids 0 and 2 had empty names. They are skipped without shifting the ids after them, so "three"
  // keeps id 3.
  EXPECT_EQ(ThrownCode([&] { encoder.GetPropertyName(0); }), 0x15d000bu);
  EXPECT_EQ(ThrownCode([&] { encoder.GetPropertyName(2); }), 0x15d000bu);

  // The version is already computed, so a second resolver gets the value 3 but no names, neither
  // here nor from `OpenRootReader`.
  const auto second = NewResolver();
  EXPECT_EQ(reader->GetArchiveVersion(second).Get(), 3u);
  reader->OpenRootReader(second);
  EXPECT_EQ(ThrownCode([&] { second->GetPropertyNameEncoder()->GetPropertyName(1); }), 0x15d000bu);
}

TEST_F(IncrementalStorageReaderTest, ConcurrentFirstCallersRegisterTheNamesOnce) {
  BunchMeta meta;
  meta.chains = {{3, 20, 30}};
  meta.roots = {VersionedRoot(position_, 25, 3, {"one"})};
  const auto reader = Open(meta);
  // Every thread gets a resolver of its own; with a shared one, a second registration could not be
  // told from the first.
  std::vector<std::shared_ptr<AppBackup::LinkResolver>> resolvers(8);
  std::vector<std::thread> threads;
  for (auto& resolver : resolvers) {
    resolver = NewResolver();
    threads.emplace_back([&reader, resolver] { reader->OpenRootReader(resolver); });
  }
  // The encoders are read after all threads have ended, so the count below cannot race with a
  // registration.
  for (auto& thread : threads) thread.join();
  int registered = 0;
  for (const auto& resolver : resolvers) {
    // A code of 0 means id 0 resolved to "one" on this resolver. Exactly one of the eight may
    // report that, whichever thread came first.
    registered += ThrownCode([&] { resolver->GetPropertyNameEncoder()->GetPropertyName(0); }) == 0;
  }
  EXPECT_EQ(registered, 1);
}

TEST_F(IncrementalStorageReaderTest, AnIdBeyondSixteenBitsFailsAfterTheNamesBeforeIt) {
  // The last index is 65536, one past the largest 16-bit value 65535, so 65537 entries are the
  // smallest list that triggers the error. The entries between the two named ones are empty.
  std::vector<std::string> names(65537);
  names[1] = "one";
  names[65536] = "too far";
  BunchMeta meta;
  meta.chains = {{3, 20, 30}};
  meta.roots = {VersionedRoot(position_, 25, 3, names)};
  const auto reader = Open(meta);
  const auto resolver = NewResolver();
  const Common::Error error = error_testing::Thrown([&] { reader->OpenRootReader(resolver); });
  EXPECT_EQ(error.GetCode(), 0x15d0034u);
  EXPECT_EQ(error.GetText(),
            u"Value 65536 is out of range. Source type size: 4; Target type size: 2.");
  // Names are registered in index order, so id 1 was in place before index 65536 failed, and it
  // stays there.
  EXPECT_EQ(resolver->GetPropertyNameEncoder()->GetPropertyName(1), "one");
  // The version was stored although registering failed. The next calls therefore succeed instead
  // of running into the same error.
  EXPECT_EQ(reader->GetArchiveVersion(resolver).Get(), 3u);  // kept, not tried again
  EXPECT_NE(reader->OpenRootReader(resolver), nullptr);
}

TEST_F(IncrementalStorageReaderTest, ArchiveVersionCases) {
  struct Case {
    const char* label;
    std::vector<RootItemDescriptor> roots;
    Core::Optional<std::uint64_t> last;
    Core::Optional<std::uint32_t> version;
  };
  // The second case puts its root at 5, outside the range 20 to 30. The third has a fitting root
  // at 25 but gives the reader no last chain. Both must yield an absent version, not an error.
  const Case cases[] = {
      {"version 2 registers nothing", {VersionedRoot(position_, 25, 2, {"a"})}, 3u, 2u},
      {"no root inside the chain", {VersionedRoot(position_, 5, 3, {"a"})}, 3u, {}},
      {"no chain", {VersionedRoot(position_, 25)}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BunchMeta meta;
    meta.chains = {{3, 20, 30}};
    meta.roots = c.roots;
    const auto resolver = NewResolver();
    const auto version = Open(meta, c.last)->GetArchiveVersion(resolver);
    EXPECT_EQ(version.HasValue(), c.version.HasValue());
    if (version.HasValue()) {
      EXPECT_EQ(version.Get(), c.version.Get());
    }
    // Id 0 stays unknown in all three cases, even though the first two roots carry the name "a":
    // archive version 2 does not register names, and a root outside the chain is not consulted.
    EXPECT_EQ(ThrownCode([&] { resolver->GetPropertyNameEncoder()->GetPropertyName(0); }),
              0x15d000bu);
  }
}

TEST_F(IncrementalStorageReaderTest, ChecksAndReplicationAreNotSupported) {
  const auto reader = Open({});
  // Never looked at: the control is an opaque type the checks pass through.
  int opaque = 0;
  auto& control = *reinterpret_cast<AppBackup::ItemCheckControl*>(&opaque);
  auto& target = *reinterpret_cast<AppBackup::ItemStorageWriter*>(&opaque);
  EXPECT_EQ(ThrownCode([&] { reader->CheckItems({}, control); }), kOperationNotSupportedErrorCode);
  EXPECT_EQ(ThrownCode([&] { reader->Check(control); }), kOperationNotSupportedErrorCode);
  EXPECT_EQ(ThrownCode([&] { reader->ReplicateItems({}, target, control); }),
            kOperationNotSupportedErrorCode);

  // Chain questions need the session's coordinator first.
  const auto cache = CreateBunchCache(place_, u"");
  // Built directly through `Create`, because `Open` would already have set the coordinator.
  const auto early =
      IncrementalStorageReader::Create(place_, CreateMetadataGenerator(cache, 3), cache, 3u);
  EXPECT_EQ(ThrownCode([&] { early->GetChainsOfVersions({1}); }), kExpressionErrorCode);
}

}  // namespace
