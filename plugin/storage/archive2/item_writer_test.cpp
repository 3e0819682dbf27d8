/*
 * Runs the archive2 item writers over a fake engine archive and then inspects the nodes and
 * attributes they leave there, rather than reading the items back. Each test starts from the
 * fixture's root writer, makes top-level items with it and drives those as the case needs. The
 * writers of a test share one archive, one name encoder and one mutex, so a name entered through
 * any of them, or by a check, can add a record to top-level items still open. The expected ids
 * hold the kind or blob tag in the low byte and the rank or name id above it.
 */
#include "plugin/storage/archive2/item_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/storage/archive2/attribute_layout.h"
#include "plugin/storage/archive2/testing/fake_engine.h"
#include "plugin/streams/random_access_output_stream.h"

namespace AppBackup::Archive2 {
namespace {

using archive2_testing::FakeArchive;
using archive2_testing::FakeAttribute;
using archive2_testing::FakeNode;
using error_testing::ExpectThrown;
using error_testing::ThrownCode;

// A sub-item must carry the backup time of the item it is made in, so the tests give this one
// value to both and use 78 as the mismatch.
constexpr std::int64_t kBackupTime = 77;

std::unique_ptr<Buffer> BufferOf(const std::string& text) {
  return CreateBufferOverBlob(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The constructor body runs after the member initialisers, so archive, links and mutex exist when
// the root writer takes them, although they are declared further down. Members are destroyed in
// reverse order, which lets root go first.
struct Archive2Writers : ::testing::Test {
  Archive2Writers() { root = CreateArchive2RootItemWriter(archive, links, false, mutex); }
  PropertyNameEncoder& Encoder() { return *links->GetPropertyNameEncoder(); }
  // The kinds of a node's attributes, in write order.
  static std::vector<std::uint32_t> Kinds(const FakeNode& node) {
    std::vector<std::uint32_t> kinds;
    for (const FakeAttribute& attribute : node.attributes) kinds.push_back(attribute.id & 0xFF);
    return kinds;
  }
  // How many resident attributes of the node hold property `name` at `rank`.
  std::size_t CountProperty(const FakeNode& node, const std::string& name, std::uint32_t rank) {
    // The id is worked out before the count because Encode enters a name it has not met, which can
    // add a dictionary record to the node of a live top-level item. Such a record has another
    // kind, so asking does not change the count.
    const std::uint32_t id =
        MakePropertyAttributeId(rank, Encoder().Encode(name), kWholePropertyKind);
    return std::count_if(node.attributes.begin(), node.attributes.end(),
                         [&](const FakeAttribute& a) { return a.id == id; });
  }

  std::shared_ptr<FakeArchive> archive = std::make_shared<FakeArchive>();
  std::shared_ptr<LinkResolver> links = std::make_shared<LinkResolver>(
      std::make_shared<ItemByUidFinder>(), std::weak_ptr<ItemReader>());
  std::shared_ptr<Mutex> mutex = std::make_shared<Mutex>();
  std::unique_ptr<ItemWriter> root;
};

TEST_F(Archive2Writers, TopLevelItemsCarryVersionDictionaryAndHeader) {
  // Three names entered before the item exists give it three 0xC3 records, between the version
  // record 0xC6 and the header 0xC1.
  for (const char* name : {"c", "a", "b"}) Encoder().Encode(name);
  std::unique_ptr<ItemWriter> item = root->CreateChild(1, {u"site", 4, kBackupTime});
  ASSERT_EQ(archive->root->children.size(), 1u);
  const FakeNode& node = *archive->root->children[0];
  EXPECT_EQ(Kinds(node), (std::vector<std::uint32_t>{0xC6, 0xC3, 0xC3, 0xC3, 0xC1}));
  // The length is passed because the value holds zero bytes: built from the literal alone, the
  // string would end after two of its five bytes.
  EXPECT_EQ(node.attributes[0].value, std::string("\x82\x08\0\0\0", 5));
  EXPECT_EQ(node.attributes[4].id, 0x1C1u);
  // A name entered while the writer lives reaches the item; once it is closed it does not.
  Encoder().Encode("d");
  // Ids count up from 0: c, a and b took 0 to 2, so d gets 3.
  EXPECT_NE(node.Find(MakePropertyNameEncodingAttributeId(3), true), nullptr);
  // The literal is split so that the letter d is not read as one more hex digit of the escape
  // before it.
  EXPECT_EQ(node.Find(MakePropertyNameEncodingAttributeId(3), true)->value,
            "\xAA\x01"
            "d");
  item->Close();
  EXPECT_TRUE(node.closed);
  const std::uint16_t late = Encoder().Encode("e");
  EXPECT_EQ(node.Find(MakePropertyNameEncodingAttributeId(late), true), nullptr);
  // Sub-items get neither.
  std::unique_ptr<ItemWriter> other = root->CreateChild(0, {u"other", 4, kBackupTime});
  std::unique_ptr<ItemWriter> sub = other->CreateChild(2, {u"sub", 1, kBackupTime});
  EXPECT_EQ(Kinds(*archive->root->children[1]->children[0]), std::vector<std::uint32_t>{0xC1});
}

TEST_F(Archive2Writers, DirectoryAndCleanMarksAreWrittenOnce) {
  std::unique_ptr<ItemWriter> item = root->CreateChild(3, {u"site", 4, kBackupTime});
  const FakeNode& node = *archive->root->children[0];
  std::unique_ptr<ItemWriter> first = item->CreateChild(0, {u"a", 1, kBackupTime});
  std::unique_ptr<ItemWriter> second = item->CreateChild(0, {u"b", 1, kBackupTime});
  // Two children, one mark, at the item's own rank 3 and not at the children's rank 0.
  EXPECT_EQ(CountProperty(node, kDirectoryItemProperty, 3), 1u);
  // The clean mark comes only with Close, so an item whose writing broke off is left without it.
  EXPECT_EQ(CountProperty(node, "ItemDirtyState", 3), 0u);
  first->Close();
  // A writer that never had children is no directory; dropping one writes nothing.
  const FakeNode& leaf = *node.children[0];
  EXPECT_EQ(CountProperty(leaf, kDirectoryItemProperty, 0), 0u);
  EXPECT_EQ(CountProperty(leaf, "ItemDirtyState", 0), 1u);
  // Stands for a write given up halfway: the item must not pass for a finished one.
  second.reset();
  EXPECT_EQ(CountProperty(*node.children[1], "ItemDirtyState", 0), 0u);
  EXPECT_FALSE(node.children[1]->closed);
  item->Close();
  EXPECT_EQ(CountProperty(node, "ItemDirtyState", 3), 1u);
  EXPECT_EQ(ExpectThrown([&] { item->Close(); }).GetCode(), kExpressionErrorCode);
  EXPECT_EQ(ThrownCode([&] { item->WriteProperties(0, std::make_shared<PropertyMap>()); }),
            kExpressionErrorCode);
}

TEST_F(Archive2Writers, ChildrenOfAnotherBackupTimeAreRefusedFirst) {
  std::unique_ptr<ItemWriter> item = root->CreateChild(0, {u"site", 4, kBackupTime});
  // The time check has to come before the engine item and the directory mark are made; otherwise a
  // refused call would leave an empty child, or a directory mark on an item without children.
  const Common::Error error = ExpectThrown([&] {
    item->CreateChild(0, {u"a", 1, kBackupTime + 1});
  });
  EXPECT_EQ(error.GetCode(), kExpressionErrorCode);
  EXPECT_TRUE(archive->root->children[0]->children.empty());
  EXPECT_EQ(CountProperty(*archive->root->children[0], kDirectoryItemProperty, 0), 0u);
}

TEST_F(Archive2Writers, PropertiesAboveTheLastRankOrWithoutAMapAreRefused) {
  std::unique_ptr<ItemWriter> item = root->CreateChild(0, {u"site", 4, kBackupTime});
  const FakeNode& node = *archive->root->children[0];
  // The version record, any names and the header are there already, so the check compares with
  // this count. An unchanged count also shows that the refused calls did not enter "x" in the
  // encoder, which would have added a name record to this open item.
  const std::size_t before = node.attributes.size();
  auto map = std::make_shared<PropertyMap>(PropertyMap{{"x", std::uint64_t{1}}});
  // A rank has to fit one byte, so 255 is the last and 256 the first refused.
  EXPECT_EQ(ThrownCode([&] { item->WriteProperties(256, map); }), kDataTooBigErrorCode);
  EXPECT_EQ(ThrownCode([&] { item->WriteProperties(0, nullptr); }), kExpressionErrorCode);
  EXPECT_EQ(node.attributes.size(), before);
  item->WriteProperties(255, map);
  EXPECT_EQ(CountProperty(node, "x", 255), 1u);
}

// The sites and expressions a writer used out of turn raises at; logs are matched by them.
TEST_F(Archive2Writers, MisusedWritersRaiseAtTheirKnownSites) {
  std::unique_ptr<ItemWriter> item = root->CreateChild(0, {u"site", 4, kBackupTime});
  std::unique_ptr<ItemWriter> closed = root->CreateChild(0, {u"done", 4, kBackupTime});
  closed->Close();
  std::unique_ptr<ItemWriter> closed_root =
      CreateArchive2RootItemWriter(archive, links, false, mutex);
  closed_root->Close();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* function;
    std::int32_t line;
    const char* expression;  // null: 0x15d0016
  };
  const std::vector<Case> cases = {
      {"root CreateChild after Close",
       [&] {
         closed_root->CreateChild(0, {u"x", 1, 1});
       },
       "CreateChild", 595, "Writer"},
      {"root Close after Close", [&] { closed_root->Close(); }, "Close", 601, "Writer"},
      {"item of another backup time",
       [&] {
         item->CreateChild(0, {u"a", 1, kBackupTime + 1});
       },
       "CreateChild", 616, "BackupTime == relativeItemId.BackupTime"},
      {"item CreateChild after Close",
       [&] {
         closed->CreateChild(0, {u"a", 1, kBackupTime});
       },
       "CreateChild", 617, "Writer"},
      {"item Close after Close", [&] { closed->Close(); }, "Close", 629, "Writer"},
      {"item WriteProperties after Close",
       [&] { closed->WriteProperties(0, std::make_shared<PropertyMap>()); }, "WriteProperties", 636,
       "Writer"},
      {"item CreateBlob after Close",
       [&] {
         closed->CreateBlob({{1, 0}, nullptr});
       },
       "CreateBlob", 642, "Writer"},
      {"CreateReferencedChild",
       [&] {
         item->CreateReferencedChild(0, {u"x", 0, 1});
       },
       "CreateReferencedChild", 56, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Common::Error error = ExpectThrown(c.call);
    ASSERT_NE(error.GetRecord(), nullptr);
    EXPECT_STREQ(error.GetRecord()->function, c.function);
    EXPECT_EQ(error.GetRecord()->line, c.line);
    if (c.expression == nullptr) {
      EXPECT_EQ(error.GetCode(), kOperationNotSupportedErrorCode);
    } else {
      EXPECT_EQ(error.GetCode(), kExpressionErrorCode);
      const ErrorRecord* record = error.GetRecord();
      const char* expression = record->operations->GetAnsiParameter(record, "Expression");
      EXPECT_STREQ(expression, c.expression);
    }
  }
}

TEST_F(Archive2Writers, UnsupportedOperationsRaiseAndRemoveChildDoesNothing) {
  std::unique_ptr<ItemWriter> item = root->CreateChild(0, {u"site", 4, kBackupTime});
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"root WriteProperties", [&] { root->WriteProperties(0, std::make_shared<PropertyMap>()); }},
      {"root CreateBlob", [&] { root->CreateBlob({}); }},
      {"root GetPath", [&] { root->GetPath(); }},
      {"root AddChildReference", [&] { root->AddChildReference(u"a/b"); }},
      {"root CreateReferencedChild",
       [&] {
         root->CreateReferencedChild(0, {u"x", 0, 1});
       }},
      {"item GetPath", [&] { item->GetPath(); }},
      {"item CreateReferencedChild",
       [&] {
         item->CreateReferencedChild(0, {u"x", 0, 1});
       }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ThrownCode(call), kOperationNotSupportedErrorCode);
  }
  // "site" names an item that exists, so the count of one below shows that the call removes
  // nothing and does not raise either.
  root->RemoveChild(u"site");
  item->RemoveChild(u"x");
  EXPECT_EQ(archive->root->children.size(), 1u);
}

TEST_F(Archive2Writers, BlobsAreAppendOnlyNonresidentAttributes) {
  std::unique_ptr<ItemWriter> item = root->CreateChild(0, {u"site", 4, kBackupTime});
  const FakeNode& node = *archive->root->children[0];
  {
    // The key is tag 7, rank 2, so the attribute is 2 << 8 | 7 = 0x207.
    std::unique_ptr<OutputStream> blob = item->CreateBlob({{7, 2}, nullptr});
    blob->Write(BufferOf("abc"));
    blob->Write(BufferOf("def"));
    // A reference cast throws when the stream has no random access interface, so the refusal below
    // is that of PWrite itself.
    auto& random = dynamic_cast<RandomAccessOutputStream&>(*blob);
    EXPECT_EQ(ThrownCode([&] { random.PWrite(1, BufferOf("x")); }),
              kOperationNotSupportedErrorCode);
    blob->Close();
  }
  ASSERT_NE(node.Find(0x207, false), nullptr);
  EXPECT_EQ(node.Find(0x207, false)->value, "abcdef");
  BlobRecord again{{7, 2}, std::shared_ptr<Buffer>(BufferOf("z"))};
  // The second write at the same key starts from an emptied attribute: "z" replaces "abcdef"
  // instead of being appended to it.
  item->WriteBlob(again);
  EXPECT_EQ(node.Find(0x207, false)->value, "z");
  EXPECT_EQ(ThrownCode([&] { item->CreateBlob({{7, 256}, nullptr}); }), kDataTooBigErrorCode);
}

TEST_F(Archive2Writers, AddChildGoesThroughTheWritersOwnOperations) {
  std::unique_ptr<ItemWriter> item = root->CreateChild(0, {u"site", 4, kBackupTime});
  ItemRecord record;
  record.rank = 1;
  record.uid = {u"child", 2, kBackupTime};
  record.properties[1] = std::make_shared<PropertyMap>(PropertyMap{{"k", std::string("v")}});
  record.blob = BlobRecord{{3, 1}, std::shared_ptr<Buffer>(BufferOf("data"))};
  // One call creates the child at the record's rank, writes its properties and blob and closes it.
  // The ids below follow from the record: header 1 << 8 | 0xC1, blob 1 << 8 | 3.
  item->AddChild(record);
  const FakeNode& child = *archive->root->children[0]->children[0];
  EXPECT_EQ(child.Find(0x1C1, true) != nullptr, true);
  EXPECT_EQ(CountProperty(child, "k", 1), 1u);
  EXPECT_EQ(child.Find(0x103, false)->value, "data");
  EXPECT_TRUE(child.closed);
}

// Items with new names written from two threads: every top-level item still lists every name
// the encoder gave out (run under TSan to see the saver's writes serialised).
TEST_F(Archive2Writers, NamesFromTwoThreadsReachEveryTopLevelItem) {
  constexpr int kItems = 20;
  auto write = [&](int thread) {
    for (int i = 0; i < kItems; ++i) {
      std::unique_ptr<ItemWriter> item =
          root->CreateChild(0, {u"t" + std::u16string(1, u'a' + thread), 1, kBackupTime});
      // Names such as n0_7 differ by thread and by item, so each of the 40 items enters a name of
      // its own while the other thread may have a top-level item open.
      auto map = std::make_shared<PropertyMap>();
      (*map)["n" + std::to_string(thread) + "_" + std::to_string(i)] = std::uint64_t{1};
      item->WriteProperties(0, map);
      std::unique_ptr<OutputStream> blob = item->CreateBlob({{1, 0}, nullptr});
      blob->Write(BufferOf("x"));
      blob->Close();
      item->Close();
    }
  };
  std::thread first(write, 0);
  std::thread second(write, 1);
  first.join();
  second.join();
  ASSERT_EQ(archive->root->children.size(), 2u * kItems);
  // Only the names an item uses are looked for: one closed early cannot list names entered after
  // it.
  for (const auto& node : archive->root->children) {
    // Every name the item's own properties use is in its dictionary.
    std::set<std::uint16_t> dictionary;
    for (const FakeAttribute& attribute : node->attributes) {
      if ((attribute.id & 0xFF) == kNameEncodingKind) dictionary.insert(attribute.id >> 8);
    }
    for (const FakeAttribute& attribute : node->attributes) {
      if ((attribute.id & 0xFF) != kWholePropertyKind) continue;
      EXPECT_EQ(dictionary.count(PropertyNameIdOf(attribute.id)), 1u) << attribute.id;
    }
  }
}

}  // namespace
}  // namespace AppBackup::Archive2
