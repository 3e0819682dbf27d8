/*
 * Runs the wrappers over small trees of fake items, then looks either at the tree, to see what was
 * stored, or through a reader, to see what is shown. Items are described in place with their
 * properties keyed by rank, so a test can tell 255 from 0x10001 directly. The root writer tests
 * share a fixture that holds the tree and a recording accessor, which also lets them check the
 * order and number of reported backups.
 */
#include "plugin/items/session_item_wrappers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "plugin/items/item_properties.h"
#include "plugin/items/testing/fake_storages.h"

namespace AppBackup {
namespace {

using testing::AttributeRanksOf;
using testing::FakeItem;
using testing::FakeStorageReader;
using testing::FakeTreeStorage;
using testing::PropertiesAt;
using testing::RecordingBackupsAccessor;

// Gives a nonzero GUID for a nonzero `first`. That matters because the reader treats a zero GUID
// as missing, and a zero ancestor in a report means that none is known.
Common::Guid MakeGuid(std::uint8_t first) {
  Common::Guid guid;
  guid.data4[0] = first;
  return guid;
}

// The root has rank 255, `a` lacks it and `b` below has it again, so the test sees both answers
// and checks that the conversion reaches the second level.
TEST(ConvertingBlobMetaRank, ReaderShowsRank255As0x10001DownTheTree) {
  FakeTreeStorage tree({.name = u"root",
                        .properties = {{0, {}}, {255, {{"meta", std::uint64_t{1}}}}},
                        .children = {{.name = u"a",
                                      .properties = {{0, {}}},
                                      .children = {{.name = u"b", .properties = {{255, {}}}}}}}});
  const auto root = std::make_shared<ConvertingBlobMetaRankItemReader>(tree.OpenReader());
  EXPECT_EQ(AttributeRanksOf(*root), (std::vector<std::uint32_t>{0, kLegacyBlobMetaRank}));
  EXPECT_FALSE(root->HasAttributes(kBlobMetaRank));
  EXPECT_TRUE(root->HasAttributes(kLegacyBlobMetaRank));
  EXPECT_EQ(PropertiesAt(*root, kLegacyBlobMetaRank).at("meta"), PropertyValue(std::uint64_t{1}));

  const ItemReaderPtr a = root->FindChild({u"a", 0, 0});
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->HasAttributes(kLegacyBlobMetaRank));  // no 255 below: the wrapped answer
  // A missing child must stay null and not become a wrapper around null.
  EXPECT_EQ(root->FindChild({u"zz", 0, 0}), nullptr);
  auto children = a->GetChildren();
  ASSERT_TRUE(children->IsValid());
  const ItemReaderPtr b = children->GetValue();
  // `b` comes from the enumerator, not from `FindChild`, so this covers the other way to reach a
  // child.
  EXPECT_NE(dynamic_cast<ConvertingBlobMetaRankItemReader*>(b.get()), nullptr);
  EXPECT_FALSE(b->HasAttributes(kBlobMetaRank));
  EXPECT_TRUE(b->HasAttributes(kLegacyBlobMetaRank));
}

// Writes through a child, not the root, so it also shows that `CreateChild` hands on the
// conversion. The reader then finds the value at the rank the client used.
TEST(ConvertingBlobMetaRank, WriterStoresAt255) {
  FakeTreeStorage tree({.name = u"root"});
  ConvertingBlobMetaRankItemWriter root(tree.OpenWriter());
  auto child = root.CreateChild(0, {u"s", 0, 0});
  child->WriteProperties(kLegacyBlobMetaRank,
                         std::make_shared<PropertyMap>(PropertyMap{{"m", true}}));
  child->Close();
  EXPECT_TRUE(tree.Root().children.front().properties.contains(kBlobMetaRank));
  ConvertingBlobMetaRankItemReader reader(tree.OpenReader());
  EXPECT_EQ(PropertiesAt(*reader.FindChild({u"s", 0, 0}), kLegacyBlobMetaRank).at("m"),
            PropertyValue(true));
}

struct RootWriterFixture : ::testing::Test {
  // The defaults, client version 8 and no root version, leave the rank conversion out. Roots made
  // here share the session identity 0x51 and the recorder, so reports from several roots would add
  // up in one list.
  CommonRootItemWriter MakeRoot(Core::Optional<Common::Guid> preset = {},
                                std::uint32_t client_version = 8,
                                Core::Optional<std::uint32_t> root_version = {}) {
    return CommonRootItemWriter(tree.OpenWriter(), {MakeGuid(0x51), backups, preset},
                                client_version, root_version);
  }
  // Counts children in the order they were added to the tree, which the tests rely on to tell them
  // apart.
  FakeItem& Child(std::size_t index) {
    return *std::next(tree.Root().children.begin(), static_cast<std::ptrdiff_t>(index));
  }

  FakeTreeStorage tree{{.name = u"root"}};
  std::shared_ptr<RecordingBackupsAccessor> backups = std::make_shared<RecordingBackupsAccessor>();
};

// Three ways to add an item: a session by `CreateChild`, which gets the identity under any name;
// an item of type 1, which stays bare; and a session by `AddChild`, which is not wrapped and keeps
// just its own properties. None carries a backup identity, so nothing is reported.
TEST_F(RootWriterFixture, SessionItemsGetTheSessionIdAtClose) {
  CommonRootItemWriter root = MakeRoot();
  root.CreateChild(0, {u"any name", kSessionItemType, 1})->Close();
  root.CreateChild(0, {u"plain", 1, 1})->Close();
  ItemRecord added{.rank = 0, .uid = {u"Session", kSessionItemType, 2}};
  added.properties[0] = std::make_shared<PropertyMap>(PropertyMap{{"x", true}});
  root.AddChild(added);

  EXPECT_EQ(Child(0).properties.at(0),
            (PropertyMap{{kSessionIdProperty, PropertyValue(MakeGuid(0x51))}}));
  EXPECT_TRUE(Child(1).properties.empty());
  EXPECT_EQ(Child(2).properties.at(0), (PropertyMap{{"x", true}}));
  EXPECT_TRUE(backups->registered.empty());
}

TEST_F(RootWriterFixture, PresetBackupIdIsReportedAtCreationAndWrittenAtClose) {
  CommonRootItemWriter root = MakeRoot(MakeGuid(0x51));
  auto session = root.CreateChild(0, {u"Session", kSessionItemType, 1});
  // Checked before `Close` and before any write, since the report is due when the session writer
  // is constructed. The zero GUID stands for the unknown ancestor.
  ASSERT_EQ(backups->registered.size(), 1u);
  EXPECT_EQ(backups->registered[0], std::make_pair(Common::Guid(), MakeGuid(0x51)));
  session->Close();
  // Both identities appear though the test wrote no properties itself, and the write at close adds
  // no second report.
  EXPECT_EQ(Child(0).properties.at(0), (PropertyMap{{kSessionIdProperty, MakeGuid(0x51)},
                                                    {kBackupIdProperty, MakeGuid(0x51)}}));
}

// Backup 1 arrives together with ancestor 2 and must give one report, not one without and one with
// the ancestor. Backup 3 has no ancestor and is reported with zero. Identity 4 is written at rank
// 5, which is not watched, so it must not appear in the list.
TEST_F(RootWriterFixture, BackupIdentitiesAreReportedOnce) {
  CommonRootItemWriter root = MakeRoot();
  auto both = root.CreateChild(0, {u"Session", kSessionItemType, 1});
  both->WriteProperties(
      0, std::make_shared<PropertyMap>(PropertyMap{{kBackupIdProperty, MakeGuid(1)},
                                                   {kBackupAncestorProperty, MakeGuid(2)}}));
  auto alone = root.CreateChild(0, {u"Session", kSessionItemType, 2});
  alone->WriteProperties(
      0, std::make_shared<PropertyMap>(PropertyMap{{kBackupIdProperty, MakeGuid(3)}}));
  alone->WriteProperties(
      5, std::make_shared<PropertyMap>(PropertyMap{{kBackupIdProperty, MakeGuid(4)}}));
  EXPECT_EQ(backups->registered, (std::vector<std::pair<Common::Guid, Common::Guid>>{
                                     {MakeGuid(2), MakeGuid(1)}, {Common::Guid(), MakeGuid(3)}}));
  // Forwarded unchanged.
  EXPECT_EQ(Child(0).properties.at(0).at(kBackupAncestorProperty), PropertyValue(MakeGuid(2)));
}

// Both clients write at 0x10001 into a root of version 3. Client 2 is converted and its data lands
// at 255; client 3 is just past the limit and its data stays where it was written. The client
// number doubles as the backup time, so the two sessions have different uids.
TEST_F(RootWriterFixture, OlderClientsOfNewerArchivesWriteBlobMetaAt255) {
  for (const std::uint32_t client : {2u, 3u}) {
    CommonRootItemWriter root = MakeRoot({}, client, 3u);
    auto session = root.CreateChild(0, {u"Session", kSessionItemType, client});
    session->WriteProperties(kLegacyBlobMetaRank, std::make_shared<PropertyMap>());
    session->Close();
  }
  EXPECT_TRUE(Child(0).properties.contains(kBlobMetaRank));
  EXPECT_TRUE(Child(1).properties.contains(kLegacyBlobMetaRank));
}

// One item for each outcome: no identity, so one is made from time and size; a backup identity,
// which is taken over; and a session-type item named "Other", which is left without.
TEST(CommonSessionItemReader, SuppliesTheSessionId) {
  const Common::Guid backup = MakeGuid(7);
  FakeTreeStorage tree(
      {.name = u"root",
       .children = {
           {.name = u"Session",
            .type = kSessionItemType,
            .backup_time = 0x0102030405060708,
            .properties = {{0, {{kTotalSizeProperty, std::uint64_t{0x1112131415161718}}}}}},
           {.name = u"Session",
            .type = kSessionItemType,
            .backup_time = 9,
            .properties = {{0, {{kBackupIdProperty, backup}}}}},
           {.name = u"Other", .type = kSessionItemType, .properties = {{0, {}}}},
       }});
  auto children = tree.OpenReader()->GetChildren();
  std::vector<PropertyMap> read;
  for (; children->IsValid(); children->MoveNext()) {
    read.push_back(PropertiesAt(CommonSessionItemReader(children->GetValue()), 0));
  }
  ASSERT_EQ(read.size(), 3u);
  // Time 0x0102030405060708 gives 8 down to 1 and the size 0x1112131415161718 gives 0x18 down to
  // 0x11, each low byte first. Comparing raw memory keeps the check independent of how the GUID's
  // fields are split.
  const std::uint8_t expected[16] = {8,    7,    6,    5,    4,    3,    2,    1,
                                     0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  const auto made = std::get<Common::Guid>(read[0].at(kSessionIdProperty));
  EXPECT_EQ(std::memcmp(&made, expected, 16), 0);
  EXPECT_EQ(read[1].at(kSessionIdProperty), PropertyValue(backup));
  EXPECT_FALSE(read[2].contains(kSessionIdProperty));
  // The storage's own map is left as it was.
  EXPECT_FALSE(tree.Root().children.front().properties.at(0).contains(kSessionIdProperty));
}

// The item's own rank is 3 and the map at 0x10000 is empty, so the backup identity can come just
// from rank 3. A reader that looked at rank 0 instead would find nothing.
TEST(CommonSessionItemReader, ItemLayerRankTakesTheBackupIdOfTheOwnRank) {
  FakeTreeStorage tree({.name = u"root",
                        .children = {{.name = u"Session",
                                      .type = kSessionItemType,
                                      .rank = 3,
                                      .properties = {{3, {{kBackupIdProperty, MakeGuid(4)}}},
                                                     {kItemLayerRank, {}}}}}});
  CommonSessionItemReader reader(tree.OpenReader()->FindChild({u"Session", 0, 0}));
  EXPECT_EQ(PropertiesAt(reader, kItemLayerRank).at(kBackupIdProperty), PropertyValue(MakeGuid(4)));
}

// The item has rank 0 alone, so the chain rank has to come from the wrapper, in the list as well
// as in `HasAttributes`. This takes the branch that starts from a new map.
TEST(SessionItemReaderCommonWrapper, AnswersTheChainRank) {
  FakeTreeStorage tree(
      {.name = u"root", .children = {{.name = u"Session", .properties = {{0, {}}}}}});
  FakeStorageReader storage(tree, 8u);
  SessionItemReaderCommonWrapper reader(tree.OpenReader()->FindChild({u"Session", 0, 0}), 42,
                                        storage);
  EXPECT_TRUE(reader.HasAttributes(kItemLayerRank));
  EXPECT_EQ(AttributeRanksOf(reader), (std::vector<std::uint32_t>{0, kItemLayerRank}));
  PropertyMap expected;
  // Building the expected map with `SetChain` keeps the test free of the property's name and form.
  // Comparing whole maps also shows that the default `AddStorageInfoProperties` adds nothing.
  SetChain(42, expected);
  EXPECT_EQ(PropertiesAt(reader, kItemLayerRank), expected);
}

}  // namespace
}  // namespace AppBackup
