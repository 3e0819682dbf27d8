/*
 * Checks the archive2 readers against a fake engine whose items are built attribute by attribute,
 * so that damaged and earlier layouts can be laid down exactly. A test shapes the nodes under
 * `archive->root`, opens a root reader over them and reaches the item under test through
 * FindChild. Properties are stored by name id, so the fixture enters its names in the encoder that
 * it hands to the root reader. Order matters within a reader: reading an item's own rank settles
 * whether it is a directory, and that decides whether its sub-items are shown afterwards.
 */
#include "plugin/storage/archive2/item_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/threads/spin_lock.h"
#include "plugin/items/caching_readers.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/serialize/flat_serializer.h"
#include "plugin/serialize/property_records.h"
#include "plugin/storage/archive2/attribute_layout.h"
#include "plugin/storage/archive2/root_reader.h"
#include "plugin/storage/archive2/testing/fake_engine.h"

namespace AppBackup::Archive2 {
namespace {

using archive2_testing::AddAttribute;
using archive2_testing::AddItem;
using archive2_testing::AddProperty;
using archive2_testing::FakeArchive;
using archive2_testing::FakeNode;
using error_testing::ExpectThrown;
using error_testing::ThrownCode;

// Properties are written under these ids and read back by name, so each id has to agree with what
// the fixture's constructor registers.
constexpr std::uint16_t kNameA = 1;
constexpr std::uint16_t kNameBig = 2;
constexpr std::uint16_t kDirectoryName = 3;
constexpr std::uint16_t kDirtyName = 4;

// Cuts the first `size` bytes of part number `part` out of a serialized value; part 2, for
// example, starts at 2 * kMaxPropertySize. The record must reach that far, as nothing here checks
// the range.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& record, std::size_t part,
                                std::size_t size) {
  return {record.begin() + part * kMaxPropertySize,
          record.begin() + part * kMaxPropertySize + size};
}

// Every test starts with one top-level item of rank 0 and backup time 20. The default member
// initialisers run before the constructor body, so the archive and encoder exist when it uses
// them.
struct Archive2Readers : ::testing::Test {
  Archive2Readers() {
    encoder->Register("a", kNameA);
    encoder->Register("big", kNameBig);
    encoder->Register(kDirectoryItemProperty, kDirectoryName);
    encoder->Register("ItemDirtyState", kDirtyName);
    top = AddItem(*archive->root, {u"top", 1, 20}, 0);
  }
  // Each call opens a new reader, so nodes added since the last call are seen and no child table
  // carries over. The encoder and mutex are the fixture's and are shared by all of them.
  std::unique_ptr<ItemReader> Root() {
    return CreateArchive2RootReaderForEncoder(archive, encoder, mutex);
  }
  // The look-up passes 0 where the stored uid has 1, which does not stop the match. The root
  // reader dies at the end of the expression; the item's reader holds its own engine item and
  // shared state and lives on.
  ItemReaderPtr Top() { return Root()->FindChild({u"top", 0, 20}); }
  // Marks the top-level item a directory and returns its reader.
  ItemReaderPtr TopDirectory() {
    // Adds one more attribute to the node on every call, so a test calls this once.
    AddProperty(*top, 0, kDirectoryName, true);
    ItemReaderPtr reader = Top();
    PropertyMapHolder properties;
    // The map is dropped; the read is made for the directory state it leaves in the reader, which
    // GetChildren and FindChild then go by.
    reader->ReadProperties(0, properties);
    return reader;
  }

  std::shared_ptr<FakeArchive> archive = std::make_shared<FakeArchive>();
  std::shared_ptr<PropertyNameEncoder> encoder = CreatePropertyNameEncoder();
  std::shared_ptr<Mutex> mutex = std::make_shared<Mutex>();
  std::shared_ptr<FakeNode> top;
};

TEST_F(Archive2Readers, ReadWholeValuesRanksAndDirectoryState) {
  AddProperty(*top, 0, kNameA, std::string("x"));
  AddProperty(*top, 0, kDirtyName, false);
  AddProperty(*top, 5, kDirectoryName, true);  // another rank: no directory
  // This attribute holds a name for the encoder and no property, so it must add no rank to the
  // list below.
  AddAttribute(*top, MakePropertyNameEncodingAttributeId(9), MakePropertyNameRecord("n"));
  AddItem(*top, {u"child", 1, 20}, 0);
  ItemReaderPtr reader = Top();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->GetUid(), (ItemUid{u"top", 1, 20}));
  // The leftover 99 shows that the rank list is replaced, while GetBlobInfos adds to the list it
  // is given.
  std::vector<std::uint32_t> ranks{99};
  reader->GetAttributeRanks(ranks);
  EXPECT_EQ(ranks, (std::vector<std::uint32_t>{0, 5}));
  EXPECT_FALSE(reader->HasAttributes(0));
  // Before its own rank is read an item lists its sub-items; after it, a file has none.
  EXPECT_TRUE(reader->GetChildren()->IsValid());
  PropertyMapHolder properties;
  reader->ReadProperties(0, properties);
  EXPECT_EQ(*properties, (PropertyMap{{"a", std::string("x")}, {"ItemDirtyState", false}}));
  EXPECT_FALSE(reader->GetChildren()->IsValid());
  // The child is still in the engine's tree; it is hidden because the item is now known to be a
  // file.
  EXPECT_EQ(reader->FindChild({u"child", 0, 0}), nullptr);
  PropertyMapHolder none;
  // Attribute ids carry ranks up to 255, so rank 256 can match nothing. The holder still receives
  // an empty map rather than staying null.
  reader->ReadProperties(256, none);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->empty());
}

TEST_F(Archive2Readers, AssembleValuesInPartsInAnyOrder) {
  // The serialized form is 7 bytes longer than the payload, so the record is 131070 bytes and
  // fills two parts of 65535 exactly. The last part being full must not make the reader wait for a
  // third.
  const PropertyValueType big = PropertyBytes(131070 - 7, 0x33);
  const std::vector<std::uint8_t> record = MakePropertyValueRecord(big);
  ASSERT_EQ(record.size(), 131070u);
  // Part 1 first, as a 0xC4 id carrying a part index, which counts as that part.
  AddAttribute(*top, MakePropertyAttributeId(0, kNameBig, kWholePropertyKind) | 1u << 29,
               Slice(record, 1, 65535));
  AddAttribute(*top, MakePropertyPartAttributeId(0, kNameBig, 0), Slice(record, 0, 65535));
  AddProperty(*top, 0, kDirtyName, false);
  PropertyMapHolder properties;
  Top()->ReadProperties(0, properties);
  EXPECT_EQ(properties->at("big"), big);
  EXPECT_EQ(properties->count("ItemDirtyState"), 1u);
}

// Part 0 comes twice, first with 65535 bytes and then with 100. A missing part merely leaves the
// value out, but this contradiction throws.
TEST_F(Archive2Readers, PartsThatOverlapShortFail) {
  const std::vector<std::uint8_t> record = MakePropertyValueRecord(PropertyBytes(70000, 1));
  AddAttribute(*top, MakePropertyPartAttributeId(0, kNameBig, 0), Slice(record, 0, 65535));
  AddAttribute(*top, MakePropertyPartAttributeId(0, kNameBig, 0), Slice(record, 0, 100));
  PropertyMapHolder properties;
  const Common::Error error = ExpectThrown([&] { Top()->ReadProperties(0, properties); });
  EXPECT_EQ(error.GetCode(), kExpressionErrorCode);
}

// Values that cannot be read whole are left out, and the item then reads dirty.
TEST_F(Archive2Readers, CutValuesAreLeftOutAndTheItemReadsDirty) {
  // More than 200000 bytes need four parts, 0 to 3, so each of the part cases below leaves the
  // value incomplete.
  const std::vector<std::uint8_t> record = MakePropertyValueRecord(PropertyBytes(200000, 2));
  const std::vector<std::uint8_t> whole = MakePropertyValueRecord(std::string("abcdef"));
  struct Case {
    const char* name;
    std::function<void(FakeNode&)> damage;
  };
  const Case cases[] = {
      {"a whole value cut short",
       [&](FakeNode& node) {
         AddAttribute(node, MakePropertyAttributeId(0, kNameA, kWholePropertyKind),
                      {whole.begin(), whole.end() - 2});
       }},
      {"a part missing",
       [&](FakeNode& node) {
         // Parts 1 and 3 are absent, so there is a gap after the first 65535 bytes as well as a
         // missing end.
         AddAttribute(node, MakePropertyPartAttributeId(0, kNameBig, 0), Slice(record, 0, 65535));
         AddAttribute(node, MakePropertyPartAttributeId(0, kNameBig, 2), Slice(record, 2, 65535));
       }},
      {"only the first part",
       [&](FakeNode& node) {
         AddAttribute(node, MakePropertyPartAttributeId(0, kNameBig, 0), Slice(record, 0, 65535));
       }},
      {"a short part before the last",
       [&](FakeNode& node) {
         // Part 0 stops after 1000 bytes although part 1 follows, so bytes 1000 to 65534 of the
         // value are unknown.
         AddAttribute(node, MakePropertyPartAttributeId(0, kNameBig, 0), Slice(record, 0, 1000));
         AddAttribute(node, MakePropertyPartAttributeId(0, kNameBig, 1), Slice(record, 1, 65535));
       }},
      {"an unknown name id", [&](FakeNode& node) { AddProperty(node, 0, 77, std::string("?")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh archive and `top`, so no damage adds up; the encoder stays, and with
    // it the registered names.
    archive = std::make_shared<FakeArchive>();
    top = AddItem(*archive->root, {u"top", 1, 20}, 0);
    AddProperty(*top, 0, kDirtyName, false);
    AddProperty(*top, 0, kDirectoryName, true);
    c.damage(*top);
    PropertyMapHolder properties;
    Top()->ReadProperties(0, properties);
    // "ItemDirtyState" was stored as false and is intact, yet it is withheld because of the damage
    // beside it. The undamaged directory property still comes through.
    EXPECT_EQ(*properties, (PropertyMap{{kDirectoryItemProperty, true}}));
    // At another rank the same damage is skipped; an unknown name there is an error.
    archive->root->children.clear();
    // This item's own rank is 1 while the damage is written at rank 0, so the read below is one of
    // a foreign rank.
    c.damage(*AddItem(*archive->root, {u"top", 1, 21}, 1));
    PropertyMapHolder other;
    const std::uint32_t code = ThrownCode([&] {
      Root()->FindChild({u"top", 0, 21})->ReadProperties(0, other);
    });
    EXPECT_EQ(code, std::string(c.name) == "an unknown name id" ? 0x15d000bu : 0u);
  }
}

TEST_F(Archive2Readers, AnEarlierLayoutMapReplacesTheRank) {
  FlatSerializer writer(3, 1, kFlatUtf8Strings);
  writer.Reset();
  WritePropertyMap(writer, {{"m", std::uint64_t{5}}});
  AddAttribute(*top, GetRankedAttributeId(0) | kPropertyMapKind, writer.TakeResult());
  // Stored after the map and in the same rank, yet it must not appear in the result.
  AddProperty(*top, 0, kNameA, std::string("after"));
  // The holder comes in filled to show that the stored map replaces the caller's entries too,
  // instead of merging with them.
  PropertyMapHolder properties = std::make_shared<PropertyMap>(PropertyMap{{"old", true}});
  Top()->ReadProperties(0, properties);
  EXPECT_EQ(*properties, (PropertyMap{{"m", std::uint64_t{5}}}));
}

TEST_F(Archive2Readers, BlobsAreFoundByTagWhateverTheirRank) {
  // The low byte of the id is the tag and the next one the rank: 0x507 is tag 7 at rank 5, and
  // 0x108 is tag 8 at rank 1.
  top->attributes.push_back({0x00000507, 1, "seven"});
  top->attributes.push_back({0x00000108, 1, "eight"});
  ItemReaderPtr reader = Top();
  std::vector<BlockInfo> infos{{1, 1}};
  reader->GetBlobInfos(infos);
  EXPECT_EQ(infos, (std::vector<BlockInfo>{{1, 1}, {7, 5}, {8, 1}}));
  // Only the tag is passed, so the blob is found although it lies at rank 5 and the item's own
  // rank is 0.
  std::unique_ptr<Buffer> data = reader->ReadBlob(7)->Read(100);
  EXPECT_EQ(std::string(static_cast<char*>(data->GetData()), data->GetDataSize()), "seven");
  EXPECT_EQ(ThrownCode([&] { reader->ReadBlob(9); }), kInvalidDataErrorCode);
}

TEST_F(Archive2Readers, ChildrenComeInBatchesOf32) {
  // The 70 children share 26 names, since the letter starts again after Z. Enumeration must keep
  // the namesakes apart and return them all.
  for (int i = 0; i < 70; ++i) AddItem(*top, {u"c" + std::u16string(1, u'A' + i % 26), 1, 5}, 0);
  top->children[3]->broken = true;
  ItemReaderPtr reader = TopDirectory();
  std::unique_ptr<ItemReaderEnumerator> children = reader->GetChildren();
  std::vector<int> handed_out;
  int count = 0;
  for (; children->IsValid(); children->MoveNext()) {
    // Sampled at the first child of each batch. The first 32 readers cost 33 engine items because
    // of the broken one, the next 32 bring the count to 65, and the last 5 to 70.
    if (count % 32 == 0) handed_out.push_back(top->children_handed_out);
    // The children were stored with time 5 but report the 20 of their top-level item.
    EXPECT_EQ(children->GetValue()->GetUid().backup_time, 20);
    ++count;
  }
  // The broken one is read past and left out.
  EXPECT_EQ(count, 69);
  EXPECT_EQ(handed_out, (std::vector<int>{33, 65, 70}));
  // Once the end is reached, both reading and moving on throw instead of returning null or doing
  // nothing.
  EXPECT_EQ(ThrownCode([&] { children->GetValue(); }), 0x15d000au);
  EXPECT_EQ(ThrownCode([&] { children->MoveNext(); }), 0x15d000au);
}

TEST_F(Archive2Readers, FindChildTakesTheNewestOfANameDatedByItsTopLevelItem) {
  auto five = AddItem(*top, {u"a", 1, 5}, 0);
  // The higher rank tells the two namesakes apart later, when their reported uids are equal.
  auto nine = AddItem(*top, {u"a", 1, 9}, 2);
  auto broken = AddItem(*top, {u"b", 1, 9}, 0);
  broken->broken = true;
  ItemReaderPtr reader = TopDirectory();
  std::vector<ItemUid> uids;
  for (auto children = reader->GetChildren(); children->IsValid(); children->MoveNext()) {
    uids.push_back(children->GetValue()->GetUid());
  }
  // Both entries show time 20 in place of 5 and 9, and the broken "b" is missing.
  EXPECT_EQ(uids, (std::vector<ItemUid>{{u"a", 1, 20}, {u"a", 1, 20}}));
  ItemReaderPtr found = reader->FindChild({u"a", 0, 0});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetRank(), 2u);
  EXPECT_EQ(found->GetUid(), (ItemUid{u"a", 1, 20}));
  // A key may carry the inherited time 20. The stored times still pick the winner, so 9 beats 5
  // and the item of rank 2 is returned.
  EXPECT_EQ(reader->FindChild({u"a", 0, 20})->GetRank(), 2u);
  // Time 7 is not the inherited one, so the name alone is not enough.
  EXPECT_EQ(reader->FindChild({u"a", 0, 7}), nullptr);
  EXPECT_EQ(reader->FindChild({u"b", 0, 0}), nullptr);
}

TEST_F(Archive2Readers, TopLevelItemsKeepTheirOwnBackupTimes) {
  // Added out of time order, so the newest "top" is neither the last child nor the only one of its
  // name.
  AddItem(*archive->root, {u"top", 1, 10}, 3);
  AddItem(*archive->root, {u"other", 1, 30}, 0);
  AddItem(*archive->root, {u"top", 1, 5}, 4);
  std::unique_ptr<ItemReader> root = Root();
  EXPECT_EQ(root->FindChild({u"top", 0, 10})->GetRank(), 3u);
  EXPECT_EQ(root->FindChild({u"top", 0, 20})->GetUid(), (ItemUid{u"top", 1, 20}));
  // Time 30 exists, but on "other": name and time have to match on the same item.
  EXPECT_EQ(root->FindChild({u"top", 0, 30}), nullptr);
  // Without a time: the newest of that name.
  EXPECT_EQ(root->FindChild({u"top", 0, 0})->GetUid().backup_time, 20);
  EXPECT_EQ(root->FindChild({u"other", 0, 0})->GetUid().backup_time, 30);
}

// A table that failed to load is not kept: the next look-up loads it again.
TEST_F(Archive2Readers, AFailedChildTableLoadsAgain) {
  AddItem(*top, {u"a", 1, 5}, 0);
  // A child without attributes has no header to read, so loading the table throws after "a" has
  // already been taken in.
  std::shared_ptr<FakeNode> headless = top->AddChild();
  AddItem(*top, {u"c", 1, 5}, 0);
  ItemReaderPtr reader = TopDirectory();
  EXPECT_EQ(ThrownCode([&] { reader->FindChild({u"a", 0, 0}); }), kInvalidDataErrorCode);
  AddAttribute(*headless, 0xC1, MakeItemUidRecord({u"b", 1, 5}));
  // "c" lies behind the child that failed, so finding it proves that the second load ran to the
  // end instead of searching a half-filled table.
  EXPECT_NE(reader->FindChild({u"c", 0, 0}), nullptr);
  EXPECT_NE(reader->FindChild({u"b", 0, 0}), nullptr);
}

TEST_F(Archive2Readers, ReferencesNeedALinkResolver) {
  auto reference = AddItem(*top, {u"r", 1, 20}, 0);
  AddAttribute(*reference, kReferenceKind, MakeReferenceRecord(u"elsewhere/r"));
  // The fixture's root reader is opened with an encoder alone and gets no resolver, so the
  // reference cannot be followed.
  ItemReaderPtr reader = TopDirectory();
  EXPECT_EQ(ExpectThrown([&] { reader->GetChildren()->IsValid(); }).GetCode(),
            kExpressionErrorCode);
  EXPECT_EQ(ThrownCode([&] { reader->FindChild({u"r", 0, 0}); }), kExpressionErrorCode);
}

// A reference item naming its own place resolves to itself again and again.
TEST_F(Archive2Readers, AReferenceLoopIsUnresolvedNotEndless) {
  auto loop = AddItem(*top, {u"r", 1, 20}, 0);
  AddAttribute(*loop, kReferenceKind, MakeReferenceRecord(u"top/r"));
  AddProperty(*top, 0, kDirectoryName, true);
  const auto finder = std::make_shared<ItemByUidFinder>();
  // The resolver and the root reader need each other: the resolver starts with an empty root, the
  // reader is made with it, and SetRoot then closes the circle.
  const auto links = std::make_shared<LinkResolver>(finder, std::weak_ptr<ItemReader>());
  std::uint32_t version = 0;
  ItemReaderPtr root(CreateArchive2RootReader(archive, links, mutex, version));
  links->SetRoot(root);
  ItemReaderPtr reader = root->FindChild({u"top", 0, 20});
  EXPECT_EQ(ThrownCode([&] {
              reader->FindChild({u"r", 0, 0});
            }),
            kItemReferenceNotResolvedErrorCode);
  finder->ClearItemReaderCache();  // its readers hold the resolver that holds it
}

TEST_F(Archive2Readers, TheEngineItemIsFoundBehindDecorators) {
  std::unique_ptr<ItemReader> root = Root();
  ItemReaderPtr reader = root->FindChild({u"top", 0, 20});
  ItemReaderPtr cached = CreateCachingItemReader(reader, std::make_shared<SpinLock>());
  EXPECT_EQ(GetArchive2Item(cached)->GetId(), top->id);
  // The look-ups take a shared reader, so the root has to change owner first. It has an engine
  // item of its own but is refused all the same.
  ItemReaderPtr shared_root(std::move(root));
  EXPECT_EQ(FindArchive2Item(shared_root), nullptr);
  EXPECT_EQ(ThrownCode([&] { GetArchive2Item(shared_root); }), kExpressionErrorCode);
}

TEST_F(Archive2Readers, TheRootReaderLoadsNamesAndVersionNewestFirst) {
  archive = std::make_shared<FakeArchive>();
  auto fresh = CreatePropertyNameEncoder();
  std::uint32_t version = 0;
  const auto links = std::make_shared<LinkResolver>(std::make_shared<ItemByUidFinder>(),
                                                    std::weak_ptr<ItemReader>());
  // The returned reader is dropped at once; what counts is what opening leaves in `version` and in
  // the resolver's encoder.
  CreateArchive2RootReader(archive, links, mutex, version);
  EXPECT_EQ(version, kDefaultArchiveVersion);

  // The times 10, 30 and 20 are out of order, so results that follow the newest item cannot come
  // from the order of the children.
  auto ten = AddItem(*archive->root, {u"x", 1, 10}, 0);
  auto thirty = AddItem(*archive->root, {u"x", 1, 30}, 0);
  auto twenty = AddItem(*archive->root, {u"x", 1, 20}, 0);
  AddAttribute(*ten, kArchiveVersionAttributeId, MakeArchiveVersionRecord(5));
  AddAttribute(*twenty, kArchiveVersionAttributeId, MakeArchiveVersionRecord(7));
  AddAttribute(*ten, MakePropertyNameEncodingAttributeId(1), MakePropertyNameRecord("old"));
  AddAttribute(*twenty, MakePropertyNameEncodingAttributeId(2), MakePropertyNameRecord("mid"));
  AddAttribute(*thirty, MakePropertyNameEncodingAttributeId(3), MakePropertyNameRecord("new"));
  CreateArchive2RootReader(archive, links, mutex, version);
  EXPECT_EQ(version, 7u);  // the newest item that has one
  // Unlike the version, names are gathered from all the top-level items, the oldest included.
  EXPECT_EQ(links->GetPropertyNameEncoder()->GetPropertyName(1), "old");
  EXPECT_EQ(links->GetPropertyNameEncoder()->GetPropertyName(3), "new");
  CreateArchive2RootReaderForEncoder(archive, fresh, nullptr);
  EXPECT_EQ(fresh->GetPropertyName(2), "mid");

  // The same name under two ids: the newer pair is entered, the older one fails.
  AddAttribute(*ten, MakePropertyNameEncodingAttributeId(4), MakePropertyNameRecord("new"));
  auto clashing = CreatePropertyNameEncoder();
  EXPECT_NE(ThrownCode([&] { CreateArchive2RootReaderForEncoder(archive, clashing, mutex); }), 0u);
  // Id 3 comes from the item of time 30 and is entered before the clash with id 4 from time 10,
  // and the failure does not undo it.
  EXPECT_EQ(clashing->Encode("new"), 3);

  struct Case {
    std::uint32_t id;
    std::uint32_t code;
  };
  for (const Case c : {Case{0x001000C3, kExpressionErrorCode}, Case{0x010000C3, 0x15d0034}}) {
    SCOPED_TRACE(c.id);
    // Takes off the attribute added last: the clashing name on the first pass, the first case's id
    // on the second. Just one bad id is present at a time.
    ten->attributes.pop_back();
    AddAttribute(*ten, c.id, MakePropertyNameRecord("z"));
    EXPECT_EQ(ThrownCode([&] { CreateArchive2RootReaderForEncoder(archive, fresh, mutex); }),
              c.code);
  }
}

}  // namespace
}  // namespace AppBackup::Archive2
