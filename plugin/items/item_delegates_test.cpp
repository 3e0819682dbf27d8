/*
 * Runs the delegates over a fake tree storage and small stub classes and checks that arguments,
 * results and errors pass through unchanged. The reader test compares answers with the known
 * contents of the tree, and the writer test compares the journal the fake keeps of its calls. The
 * storage writer test also covers defaults of `BaseItemStorageWriter`, reached both directly and
 * through a delegate.
 */
#include "plugin/items/item_delegates.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_storage_coordinator.h"
#include "plugin/items/testing/fake_tree_storage.h"

namespace AppBackup {
namespace {

using testing::FakeTreeStorage;

// Rank 9 has an empty property map on purpose, to tell a rank without properties from a missing
// rank such as 5.
FakeTreeStorage SmallTree() {
  return FakeTreeStorage({.name = u"root",
                          .type = 2,
                          .backup_time = 7,
                          .rank = 4,
                          .properties = {{4, {{"a", std::uint64_t{1}}}}, {9, {}}},
                          .blobs = {{3, "xyz"}},
                          .children = {{.name = u"c"}}});
}

TEST(ItemReaderDelegate, ForwardsEveryOperation) {
  FakeTreeStorage tree = SmallTree();
  ItemReaderDelegate delegate(PointerVariant<ItemReader>::Shared(tree.OpenReader()));
  // The 99 must be gone afterwards: the ranks replace what the vector held instead of being
  // appended.
  std::vector<std::uint32_t> ranks{99};
  delegate.GetAttributeRanks(ranks);
  EXPECT_EQ(ranks, (std::vector<std::uint32_t>{4, 9}));
  std::vector<BlockInfo> infos;
  delegate.GetBlobInfos(infos);
  EXPECT_EQ(infos, (std::vector<BlockInfo>{{3, 4}}));
  PropertyMapHolder holder;
  delegate.ReadProperties(4, holder);
  EXPECT_EQ(*holder, (PropertyMap{{"a", std::uint64_t{1}}}));
  // Asks for 10 bytes of a 3-byte blob and gets the 3 there are.
  EXPECT_EQ(delegate.ReadBlob(3)->Read(10)->GetDataSize(), 3u);
  // An empty map still counts as having attributes.
  EXPECT_TRUE(delegate.HasAttributes(9));
  EXPECT_FALSE(delegate.HasAttributes(5));
  EXPECT_NE(delegate.FindChild({u"c", 0, 0}), nullptr);
  EXPECT_EQ(delegate.FindChild({u"d", 0, 0}), nullptr);
  EXPECT_TRUE(delegate.GetChildren()->IsValid());
  EXPECT_EQ(delegate.GetRank(), 4u);
  EXPECT_EQ(delegate.GetUid(), (ItemUid{u"root", 2, 7}));
  // The error raised for the missing rank 5 must leave the delegate with its code unchanged.
  EXPECT_EQ(error_testing::ThrownCode([&] { delegate.ReadProperties(5, holder); }),
            kItemPropertiesNotFoundErrorCode);
}

TEST(DataReader, HasAttributesDefaultSearchesTheRanks) {
  // The item's own rank is 3 but its only properties are at rank 1, so the default must search for
  // the rank it is given.
  FakeTreeStorage tree({.name = u"root", .rank = 3, .properties = {{1, {}}}});
  auto reader = tree.OpenReader();
  // The fake answers HasAttributes through the default.
  EXPECT_FALSE(reader->HasAttributes(reader->GetRank())) << "no attributes at its own rank";
  EXPECT_TRUE(reader->HasAttributes(1));
}

TEST(ItemWriterDelegate, ForwardsAndDeletesAnOwnedWriter) {
  FakeTreeStorage tree({.name = u"root"});
  {
    // The delegate takes over the writer and is gone before the journal is read; the root is still
    // closed once, by the explicit call.
    ItemWriterDelegate delegate(PointerVariant<ItemWriter>::Owned(tree.OpenWriter()));
    delegate.CreateChild(1, {u"a", 0, 0})->Close();
    delegate.RemoveChild(u"a");
    delegate.AddChildReference(u"x/y");
    delegate.Close();
  }
  EXPECT_EQ(tree.Journal(),
            (std::vector<std::string>{"CreateChild a rank 1", "Close a", "RemoveChild a",
                                      "AddChildReference x/y", "Close root"}));
  // With a removed, the reference is the first child, named by the last part of x/y.
  EXPECT_EQ(tree.Root().children.front().name, u"y");
}

// Overrides little, so that `GetCoordinator`, `SetCoordinator` and `DeleteArchive` run as the base
// defines them. `Close` turns its flag into the result, which lets the test see that the flag
// arrived.
class NoStorageWriter : public BaseItemStorageWriter {
 public:
  std::unique_ptr<ItemWriter> OpenRoot(PropertyMapHolder, std::shared_ptr<LinkResolver>) override {
    return nullptr;
  }
  void RemoveItems(const ChainMap&, std::shared_ptr<PropertyNameEncoder>) override {}
  void Save() override {}
  bool Close(std::uint8_t flag) override { return flag != 0; }
};

// The test compares the pointer only; the chain number 5 is not checked.
class FixedCoordinator : public ItemStorageCoordinator {
 public:
  std::uint64_t GetChainNumber() const override { return 5; }
  bool ContainsChain(std::uint64_t) const override { return false; }
};

TEST(BaseItemStorageWriter, DefaultsAndTheMissingCoordinator) {
  auto writer = std::make_shared<NoStorageWriter>();
  // Must come before `SetCoordinator`: a writer without a coordinator raises an error instead of
  // returning null.
  const Common::Error missing = error_testing::ExpectThrown([&] { writer->GetCoordinator(); });
  EXPECT_EQ(missing.GetCode(), kStorageCoordinatorMissingErrorCode);
  EXPECT_EQ(error_testing::ThrownCode([&] { writer->DeleteArchive(); }),
            kOperationNotSupportedErrorCode);

  ItemStorageWriterDelegate delegate(writer);
  auto coordinator = std::make_shared<FixedCoordinator>();
  EXPECT_TRUE(delegate.SetCoordinator(coordinator).IsEmpty());
  // Read from the writer itself, which shows that the delegate passed the coordinator on.
  EXPECT_EQ(writer->GetCoordinator(), coordinator);
  EXPECT_TRUE(delegate.Close(1)) << "the flag passes through";
  EXPECT_FALSE(delegate.Close(0));
}

}  // namespace
}  // namespace AppBackup
