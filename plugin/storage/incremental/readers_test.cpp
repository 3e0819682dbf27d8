/*
 * Builds a small archive in memory and reads it back through the incremental item reader and root
 * reader. The base fixture writes item headers, then a session root that refers to them by
 * position, and stores the result as chain 1's meta stream beside a short blob file. The derived
 * fixture keeps those files but supplies its own list of chains and sessions, so several sessions
 * can share one stored header. The tests cover lookup by name and time, enumeration, properties,
 * blobs and the errors raised for what cannot be found.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/link_resolver.h"
#include "plugin/items/overriding_readers.h"
#include "plugin/items/testing/fake_storages.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/storage/incremental/backup_meta.h"
#include "plugin/storage/incremental/bunch.h"
#include "plugin/storage/incremental/item_reader.h"
#include "plugin/storage/incremental/metadata.h"
#include "plugin/storage/incremental/root_reader.h"
#include "plugin/storage/incremental/testing/chain_files.h"
#include "plugin/streams/random_access_input_stream.h"
#include "plugin/values/property_value_conversions.h"

namespace {

using namespace AppBackup::Incremental;
using AppBackup::ItemReaderPtr;
using AppBackup::ItemUid;
using AppBackup::PropertyMap;
using error_testing::Thrown;
using error_testing::ThrownCode;
using incremental_testing::Bytes;
using incremental_testing::MetaStreamBuilder;
using session_testing::MemoryArchivePlace;

std::shared_ptr<const PropertyMap> Props(PropertyMap map) {
  return std::make_shared<const PropertyMap>(std::move(map));
}

// Its rank is its time, which a version propagator above it does not hide.
IncrementalItemHeader Item(std::u16string name, std::int64_t time) {
  IncrementalItemHeader header;
  header.rank = static_cast<std::uint32_t>(time);
  // The type is 1 for items built here, so lookup keys with type 0 or 77 find them only because
  // the type is ignored.
  header.uid = {std::move(name), 1, time};
  return header;
}

// Stored as "SessionId" in the root header; the backup meta test expects the same value to reach
// the accessor.
const Common::Guid kSession{0x01020304, 5, 6, {7}};

RootItemDescriptor Root(std::int64_t position, std::int64_t time) {
  RootItemDescriptor root;
  // The data offset and size stay 0, and size 0 means that the data runs to the end of the chain's
  // files.
  root.item = {position, time, u"Session"};
  return root;
}

// The items referenced by path live in this tree, reached through the session's resolver.
AppBackup::testing::FakeTreeStorage ReferencedTree() {
  // Holds a/b/c and a/b/x but nothing named "missing", so the fixture's reference to a/missing
  // cannot be resolved.
  return AppBackup::testing::FakeTreeStorage(
      {.name = u"",
       .children = {{.name = u"a",
                     .children = {{.name = u"b", .children = {{.name = u"c"}, {.name = u"x"}}}}}}});
}

// Chain 1: leaves "x" (time 5), "x" (time 9), "c" (time 5), an empty item, then the session
// root (time 5) over them, with references to a/b/c, a/b/x and a/missing.
class IncrementalReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Append returns the position of the record it wrote. The children go first because the root's
    // descriptors need their positions.
    MetaStreamBuilder builder;
    const std::int64_t x5 = builder.Append(incremental_testing::WriteItemHeader(Item(u"x", 5)));
    const std::int64_t x9 = builder.Append(incremental_testing::WriteItemHeader(Item(u"x", 9)));
    const std::int64_t c5 = builder.Append(incremental_testing::WriteItemHeader(Item(u"c", 5)));
    // Not listed among the root's children; a test opens it directly by this position.
    empty_ = builder.Append(incremental_testing::WriteItemHeader(Item(u"empty", 5)));
    IncrementalItemHeader root = Item(u"Session", 5);
    // Two property maps under ranks 5 and 9. The session id is in the map of rank 5, the session's
    // own rank.
    root.properties = {{5, Props({{"SessionId", kSession}, {"a", std::uint64_t{1}}})},
                       {9, Props({{"b", std::uint64_t{2}}})}};
    // Each entry is tag, then rank, position and size: tag 9 covers bytes 2 to 4 of the blob file,
    // "cde", and tag 1 covers bytes 0 and 1. Tag 9 is written first on purpose or not, the
    // header's map orders them by tag.
    root.blobs = {{9, {4, 2, 3}}, {1, {4, 0, 2}}};
    // The order matters: "x" of time 5 precedes "x" of time 9, so a lookup without a time finds
    // the earlier one.
    root.direct_children = {{x5, 5, u"x"}, {x9, 9, u"x"}, {c5, 5, u"c"}};
    root.referenced_children = {{u"a/b/c", 0, 5}, {u"a/b/x", 0, 5}, {u"a/missing", 0, 5}};
    root_position_ = builder.Append(incremental_testing::WriteItemHeader(root));
    BunchMeta meta;
    meta.chains = {{1, 0, 10}};
    meta.roots = {Root(root_position_, 5)};
    place_->Put(GetMetaStreamName(1), builder.Finish(meta));
    // Five bytes; the backup meta test adds this number to the size of the meta stream, so the two
    // must change together.
    place_->Put(GetBlobFileName(1), {'a', 'b', 'c', 'd', 'e'});
  }

  ItemReaderPtr OpenSession() {
    return CreateIncrementalItemReader(Root(root_position_, 5), cache_->GetValue(1),
                                       cache_->GetValue(1), resolver_);
  }

  // The declaration order matters, since the cache is built from the place, and the resolver from
  // the tree's root reader. The place is still empty when the cache is created; SetUp adds the
  // files afterwards.
  std::shared_ptr<MemoryArchivePlace> place_ = std::make_shared<MemoryArchivePlace>();
  std::shared_ptr<BunchCache> cache_ = CreateBunchCache(place_, u"");
  AppBackup::testing::FakeTreeStorage tree_ = ReferencedTree();
  ItemReaderPtr tree_root_ = tree_.OpenReader();
  std::shared_ptr<AppBackup::LinkResolver> resolver_ = std::make_shared<AppBackup::LinkResolver>(
      std::make_shared<AppBackup::ItemByUidFinder>(), tree_root_);
  std::int64_t root_position_ = 0;
  std::int64_t empty_ = 0;
};

TEST_F(IncrementalReadersTest, FindChildPrefersDirectChildrenThenLastPathComponents) {
  const ItemReaderPtr session = OpenSession();
  struct Case {
    ItemUid key;
    std::int64_t time;  // of the child found; -1: none
  };
  // A key time of 0 accepts any time, while any other value must match exactly. "x" exists
  // directly at 5 and 9 and as a reference at 5, so 7 finds nothing.
  const Case cases[] = {
      {{u"x", 0, 0}, 5},       // the first of that name
      {{u"x", 0, 9}, 9},       // exactly that time
      {{u"x", 77, 9}, 9},      // the type is not compared
      {{u"x", 0, 7}, -1},      // neither a direct child nor a reference of that time
      {{u"c", 0, 0}, 5},       // the direct child shadows the reference
      {{u"a/b/c", 0, 0}, -1},  // references match by their last component only
      {{u"zz", 0, 0}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key.name.begin(), c.key.name.end()) + " " +
                 std::to_string(c.key.backup_time));
    const ItemReaderPtr found = session->FindChild(c.key);
    if (c.time < 0) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    // Item sets the rank equal to the time, so the rank shows which of the two "x" items was
    // found.
    EXPECT_EQ(found->GetRank(), static_cast<std::uint32_t>(c.time));
  }
}

TEST_F(IncrementalReadersTest, ChildrenOfAnotherTimeCarryTheParentsVersion) {
  const ItemReaderPtr session = OpenSession();
  const ItemReaderPtr same = session->FindChild({u"x", 0, 5});
  const ItemReaderPtr other = session->FindChild({u"x", 0, 9});
  // The session's time is 5: the child of time 5 comes back unwrapped, the one of time 9 inside a
  // propagator.
  EXPECT_EQ(dynamic_cast<AppBackup::VersionPropagator*>(same.get()), nullptr);
  EXPECT_NE(dynamic_cast<AppBackup::VersionPropagator*>(other.get()), nullptr);
}

TEST_F(IncrementalReadersTest, ChildrenListDirectOnesBeforeReferencesAndResolveLazily) {
  const ItemReaderPtr session = OpenSession();
  auto children = session->GetChildren();
  std::vector<std::u16string> names;
  for (; children->IsValid(); children->MoveNext()) {
    // The name is computed before push_back runs, so a failing position adds nothing here and gets
    // exactly one entry, the marker below.
    const Common::Error error =
        Thrown([&] { names.push_back(children->GetValue()->GetUid().name); });
    if (error.HasError()) {
      // The missing reference fails at its position, naming its full path; moving on works.
      EXPECT_EQ(error.GetCode(), AppBackup::kItemReferenceNotResolvedErrorCode);
      EXPECT_EQ(error.GetText(), u"Failed to resolve item 'a/missing' by its reference.");
      names.push_back(u"<failed>");
    }
  }
  // Three direct children in stored order, then three references; a resolved a/b/c reports just
  // "c" as its name.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"x", u"x", u"c", u"c", u"x", u"<failed>"}));

  // References found by name resolve through the session's resolver as links.
  const ItemReaderPtr reference = session->FindChild({u"x", 0, 0});
  ASSERT_NE(reference, nullptr);
  // "missing" matches the last component of a/missing, so the lookup tries to resolve it and
  // throws. A name that matches nothing, such as "zz" above, gives null instead.
  EXPECT_EQ(ThrownCode([&] {
              session->FindChild({u"missing", 0, 0});
            }),
            AppBackup::kItemReferenceNotResolvedErrorCode);

  // An item without children is at its end at once.
  const ItemReaderPtr empty =
      CreateChildItemReader({empty_, 5, u"empty"}, cache_->GetValue(1), resolver_, 5);
  EXPECT_FALSE(empty->GetChildren()->IsValid());
}

TEST_F(IncrementalReadersTest, PropertiesAndBlobsComeFromTheHeader) {
  const ItemReaderPtr session = OpenSession();
  EXPECT_EQ(session->GetRank(), 5u);
  EXPECT_EQ(session->GetUid(), (ItemUid{u"Session", 1, 5}));
  // The 77 is there to be discarded: the call must replace the list's content, not append to it.
  std::vector<std::uint32_t> ranks{77};
  session->GetAttributeRanks(ranks);
  EXPECT_EQ(ranks, (std::vector<std::uint32_t>{5, 9}));
  EXPECT_TRUE(session->HasAttributes(9));
  EXPECT_FALSE(session->HasAttributes(3));
  std::vector<AppBackup::BlockInfo> blobs;
  session->GetBlobInfos(blobs);
  // Pairs of tag and rank, in ascending tag order although the header was filled with tag 9 first.
  EXPECT_EQ(blobs, (std::vector<AppBackup::BlockInfo>{{1, 4}, {9, 4}}));

  // A caller's map is replaced, not merged into.
  auto holder = std::make_shared<PropertyMap>(PropertyMap{{"stale", std::uint64_t{0}}});
  session->ReadProperties(9, holder);
  EXPECT_EQ(*holder, (PropertyMap{{"b", std::uint64_t{2}}}));

  const Common::Error rank = Thrown([&] { session->ReadProperties(3, holder); });
  EXPECT_EQ(rank.GetCode(), AppBackup::kItemPropertiesNotFoundErrorCode);
  EXPECT_EQ(rank.GetText(), u"Cannot find the item properties with rank '3'.");
  // 255 is the largest 8-bit tag; the message must show it as a number, not as a character.
  const Common::Error tag = Thrown([&] { session->ReadBlob(255); });
  EXPECT_EQ(tag.GetCode(), AppBackup::kItemBlobNotFoundErrorCode);
  EXPECT_EQ(tag.GetText(), u"Cannot find the item blob with tag '255'.");
}

TEST_F(IncrementalReadersTest, BlobsReadForwardOnlyFromTheBlobFile) {
  const ItemReaderPtr session = OpenSession();
  auto stream = session->ReadBlob(9);
  auto* random = dynamic_cast<AppBackup::RandomAccessInputStream*>(stream.get());
  ASSERT_NE(random, nullptr);
  // Ten bytes are requested but the blob has three, so the read stops at its end.
  const auto data = stream->Read(10);
  EXPECT_EQ(std::string(static_cast<const char*>(data->GetData()), data->GetDataSize()), "cde");
  // Going back from position 3 to 0 is accepted here; it is the next read that must throw.
  random->SetPosition(0);
  EXPECT_EQ(ThrownCode([&] { stream->Read(1); }), kOperationNotSupportedErrorCode);
}

}  // namespace

namespace {

// Chain answers of a test: actual unless listed as not.
class Registry final : public AppBackup::ExistenceRegistry {
 public:
  explicit Registry(std::set<std::uint64_t> not_actual) : not_actual_(std::move(not_actual)) {}
  // A chain outside the set counts as actual, so an empty set hides nothing.
  bool GetValue(const std::uint64_t& chain) override { return not_actual_.count(chain) == 0; }

 private:
  std::set<std::uint64_t> not_actual_;
};

// Tells a fixed backup meta record and remembers the session asked for.
class MetaAccessor final : public AppBackup::testing::RecordingBackupsAccessor,
                           public BackupMetaSource {
 public:
  BackupMetaRecord FindBackupMeta(const Common::Guid& session) override {
    asked.push_back(session);
    // The test below expects 7 as "BackupMetaOffset" and 50 as the part of "BackupSize" that is
    // added to the data size; 999999 must not enter that sum.
    return {7, 50, {1, 2}, 999999};
  }
  std::vector<Common::Guid> asked;
};

// Sessions "s1".."s3" at times 5, 15, 25 in chains 1, 2, 3 (ranges [0,9], [10,19], [20,29]), all
// with the same root header in chain 1.
class IncrementalRootReaderTest : public IncrementalReadersTest {
 protected:
  // The metadata is built here instead of being read from the place, where only chain 1 has files.
  // The ranges end at 29, so a session of time 40 belongs to no chain.
  std::unique_ptr<AppBackup::ItemReader> OpenRoot(std::vector<RootItemDescriptor> roots,
                                                  std::set<std::uint64_t> not_actual = {},
                                                  Core::Optional<std::uint64_t> chain = 1u) {
    BunchMeta meta;
    meta.chains = {{1, 0, 9}, {2, 10, 19}, {3, 20, 29}};
    meta.roots = std::move(roots);
    return CreateIncrementalRootReader(
        place_, std::make_shared<const Metadata>(std::move(meta)), cache_, chain,
        std::make_shared<Registry>(std::move(not_actual)), resolver_, storage_);
  }
  RootItemDescriptor Session(std::u16string name, std::int64_t time) {
    // Position stays that of the one stored header, so sessions differ only in the name and time
    // of their descriptors.
    RootItemDescriptor root = Root(root_position_, time);
    root.item.name = std::move(name);
    return root;
  }
  std::vector<RootItemDescriptor> ThreeSessions() {
    return {Session(u"s1", 5), Session(u"s2", 15), Session(u"s3", 25)};
  }

  // Must be declared before the storage reader, which is constructed from it.
  AppBackup::testing::FakeTreeStorage storage_tree_ = ReferencedTree();
  std::shared_ptr<AppBackup::testing::FakeStorageReader> storage_ =
      std::make_shared<AppBackup::testing::FakeStorageReader>(storage_tree_, 2u);
};

// Runs the enumerator to its end and identifies each session by its "Chain" property, since the
// sessions share one header. The caller must keep the enumerator alive and cannot reuse it
// afterwards.
std::vector<std::uint64_t> Chains(AppBackup::ItemReaderEnumerator& children) {
  std::vector<std::uint64_t> chains;
  for (; children.IsValid(); children.MoveNext()) {
    AppBackup::PropertyMapHolder properties;
    children.GetValue()->ReadProperties(AppBackup::kItemLayerRank, properties);
    std::uint64_t chain = 0;
    AppBackup::ExtractPropertyValue(properties->at("Chain"), chain);
    chains.push_back(chain);
  }
  return chains;
}

TEST_F(IncrementalRootReaderTest, TheRootIsAnEmptyItem) {
  const auto root = OpenRoot({});
  EXPECT_FALSE(root->GetChildren()->IsValid());
  EXPECT_EQ(root->FindChild({u"s1", 0, 0}), nullptr);
  EXPECT_EQ(root->GetUid(), ItemUid{});
  // The root reports rank 0 yet has no properties under it: HasAttributes(0) is false and reading
  // rank 0 throws.
  EXPECT_EQ(root->GetRank(), 0u);
  EXPECT_FALSE(root->HasAttributes(0));
  EXPECT_FALSE(root->HasAttributes(AppBackup::kItemLayerRank));
  AppBackup::PropertyMapHolder holder;
  EXPECT_EQ(ThrownCode([&] { root->ReadProperties(0, holder); }),
            AppBackup::kItemPropertiesNotFoundErrorCode);
  EXPECT_EQ(ThrownCode([&] { root->ReadBlob(1); }), AppBackup::kItemBlobNotFoundErrorCode);
}

TEST_F(IncrementalRootReaderTest, ShowsTheSessionsOfActualChainsInMetadataOrder) {
  // "s2" has time 15, which falls into chain 2 (10 to 19); with that chain not actual, chains 1
  // and 3 remain.
  EXPECT_EQ(Chains(*OpenRoot(ThreeSessions(), {2})->GetChildren()),
            (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(Chains(*OpenRoot(ThreeSessions())->GetChildren()),
            (std::vector<std::uint64_t>{1, 2, 3}));
  const auto root = OpenRoot(ThreeSessions(), {2});
  // A session of a hidden chain is reported as absent, with null and not with an error.
  EXPECT_EQ(root->FindChild({u"s2", 0, 0}), nullptr);
  ASSERT_NE(root->FindChild({u"s3", 42, 0}), nullptr);  // the type is not compared

  // Each value is a new reader.
  auto children = root->GetChildren();
  // Both readers live until the comparison is done, so different addresses do mean different
  // objects.
  EXPECT_NE(children->GetValue(), children->GetValue());
}

TEST_F(IncrementalRootReaderTest, FindChildTellsSessionsOfOneNameApartByTime) {
  const auto root = OpenRoot({Session(u"s", 5), Session(u"s", 25)});
  auto chain_of = [&](std::int64_t time) {
    // The result is used without a null check, so the lambda may only be called with a time that
    // finds a session.
    const ItemReaderPtr found = root->FindChild({u"s", 0, time});
    AppBackup::PropertyMapHolder properties;
    found->ReadProperties(AppBackup::kItemLayerRank, properties);
    return std::get<std::uint64_t>(properties->at("Chain"));
  };
  EXPECT_EQ(chain_of(0), 1u);
  EXPECT_EQ(chain_of(25), 3u);
  // Time 6 lies within chain 1's range, but the key is compared with the session's own time, 5, so
  // nothing matches.
  EXPECT_EQ(root->FindChild({u"s", 0, 6}), nullptr);
}

TEST_F(IncrementalRootReaderTest, ATimeNoChainCoversIsAnErrorNotASkip) {
  // The first session is already looked up when the enumerator is created, so the error comes from
  // GetChildren itself.
  EXPECT_EQ(ThrownCode([&] { OpenRoot({Session(u"lost", 40)})->GetChildren(); }),
            kItemNotInArchiveErrorCode);
  // With a valid session in front, creation succeeds and the error waits until MoveNext reaches
  // the second one.
  auto children = OpenRoot({Session(u"s1", 5), Session(u"lost", 40)})->GetChildren();
  ASSERT_TRUE(children->IsValid());
  const Common::Error error = Thrown([&] { children->MoveNext(); });
  EXPECT_EQ(error.GetCode(), kItemNotInArchiveErrorCode);
  EXPECT_EQ(error.GetText(), u"Failed to find the item in the backup archive.");
  EXPECT_EQ(ThrownCode([&] {
              OpenRoot({Session(u"lost", 40)})->FindChild({u"lost", 0, 0});
            }),
            kItemNotInArchiveErrorCode);
  // The last {} passes an empty optional in place of the default chain 1. Opening and lookup are
  // both inside the lambda, so either may raise the error.
  EXPECT_EQ(ThrownCode([&] {
              OpenRoot(ThreeSessions(), {}, {})->FindChild({u"s1", 0, 0});
            }),
            kOptionalValueIsNullErrorCode);
}

TEST_F(IncrementalRootReaderTest, BackupMetaCountsTheDataToTheEndOfTheChainsFiles) {
  // Chain 1's files: the meta stream and the 5-byte blob file.
  const std::uint64_t total = place_->GetSize(GetMetaStreamName(1)) + 5;
  struct Case {
    const char* label;
    std::int64_t offset;
    std::int64_t size;
    std::uint64_t data;
  };
  // A stored size is used as it is: 30 gives a "BackupSize" of 50 + 30 = 80. Size 0 counts from
  // the offset to the end of the files, total - 100. An offset 10 past the end must give 0, where
  // a plain unsigned subtraction would wrap to a huge number.
  const Case cases[] = {
      {"stored size", 100, 30, 30},
      {"to the end", 100, static_cast<std::int64_t>(0), total - 100},
      {"offset past the end", static_cast<std::int64_t>(total) + 10, 0, 0},
  };
  const auto accessor = std::make_shared<MetaAccessor>();
  place_->SetBackupsAccessor(accessor);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RootItemDescriptor session = Session(u"s1", 5);
    session.data_offset = c.offset;
    session.data_size = c.size;
    // A new root is opened for each case because the offset and size are part of the metadata it
    // is built from.
    const ItemReaderPtr found = OpenRoot({session})->FindChild({u"s1", 0, 0});
    AppBackup::PropertyMapHolder properties;
    found->ReadProperties(AppBackup::kItemLayerRank, properties);
    EXPECT_EQ(properties->at("BackupSize"), AppBackup::PropertyValue{std::uint64_t{50 + c.data}});
    EXPECT_EQ(properties->at("BackupMetaOffset"), AppBackup::PropertyValue{std::uint64_t{7}});
    EXPECT_EQ(properties->at("Chain"), AppBackup::PropertyValue{std::uint64_t{1}});
    // The id comes from the "SessionId" property of the root header. The list grows with each
    // case, so the latest entry is the one to check.
    EXPECT_EQ(accessor->asked.back(), kSession);
  }

  // Without an accessor that tells backup meta, only the chain is shown.
  place_->SetBackupsAccessor(std::make_shared<AppBackup::testing::RecordingBackupsAccessor>());
  AppBackup::PropertyMapHolder properties;
  OpenRoot({Session(u"s1", 5)})
      ->FindChild({u"s1", 0, 0})
      ->ReadProperties(AppBackup::kItemLayerRank, properties);
  // The whole map is compared, so a leftover "BackupSize" or "BackupMetaOffset" entry would fail
  // the test.
  EXPECT_EQ(*properties, (PropertyMap{{"Chain", std::uint64_t{1}}}));
}

}  // namespace
