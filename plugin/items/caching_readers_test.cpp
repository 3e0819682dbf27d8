/*
 * Checks the caching readers by counting the calls that reach a fake tree or a failing reader
 * behind them. The tests cover single values, kept and repeated failures, the spread of caching
 * from the root to its children, and storages that return no root or no enumerator.
 */
#include "plugin/items/caching_readers.h"

#include <gtest/gtest.h>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/null_item_reader.h"
#include "plugin/items/testing/fake_storages.h"

namespace AppBackup {
namespace {

using error_testing::ThrownCode;
using testing::FakeStorageReader;
using testing::FakeTreeStorage;
using testing::PropertiesAt;

// Ranks 255 and 256 lie on the two sides of the limit up to which `HasAttributes` uses the cached
// list. Rank 3 carries a value to compare, and the child "c" has an empty map at rank 0, which is
// enough to count reads.
FakeTreeStorage MakeTree() {
  return FakeTreeStorage({.name = u"root",
                          .rank = 3,
                          .properties = {{3, {{"a", std::uint64_t{1}}}}, {255, {}}, {256, {}}},
                          .children = {{.name = u"c", .properties = {{0, {}}}}}});
}

TEST(CachingItemReader, AsksTheWrappedReaderOncePerValue) {
  FakeTreeStorage tree = MakeTree();
  const auto reader = CreateCachingItemReader(tree.OpenReader(), std::make_shared<SpinLock>());

  PropertyMap first = PropertiesAt(*reader, 3);
  // Changes the caller's copy; the next read must still give the single entry "a".
  first["changed"] = true;
  EXPECT_EQ(PropertiesAt(*reader, 3), (PropertyMap{{"a", std::uint64_t{1}}}));
  // A holder that already has a map must lose "other" and get the cached content, still without a
  // second call to the wrapped reader.
  auto holder = std::make_shared<PropertyMap>(PropertyMap{{"other", true}});
  reader->ReadProperties(3, holder);
  EXPECT_EQ(*holder, (PropertyMap{{"a", std::uint64_t{1}}}));
  EXPECT_EQ(tree.Calls("ReadProperties"), 1);

  // Two rounds with two ranks make four `HasAttributes` calls, all answered from the one list
  // fetched by the first of them. The answer for the absent rank 7 comes from that list as well.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(reader->HasAttributes(255));
    EXPECT_FALSE(reader->HasAttributes(7));
    EXPECT_EQ(reader->GetRank(), 3u);
    EXPECT_EQ(reader->GetUid().name, u"root");
  }
  EXPECT_EQ(tree.Calls("GetAttributeRanks"), 1);
  EXPECT_EQ(tree.Calls("GetRank"), 1);
  EXPECT_EQ(tree.Calls("GetUid"), 1);

  // Above 255 every call is the wrapped reader's.
  const int before = tree.Calls("GetAttributeRanks") + tree.Calls("HasAttributes");
  // The same rank is asked twice on purpose: a cached answer would add only one call to the sum
  // below.
  EXPECT_TRUE(reader->HasAttributes(256));
  EXPECT_TRUE(reader->HasAttributes(256));
  EXPECT_EQ(tree.Calls("GetAttributeRanks") + tree.Calls("HasAttributes"), before + 2);
}

TEST(CachingItemReader, KeepsFailuresExceptThoseOfReadProperties) {
  // Counts its calls before it throws, so a repeated failure can be told apart from a repeated
  // question.
  struct FailingUid : NullItemReader {
    ItemUid GetUid() const override {
      ++calls;
      ThrowOperationNotSupported(TARVO_ERROR_SITE(1));
    }
    mutable int calls = 0;
  };
  const auto failing = std::make_shared<FailingUid>();
  const auto reader = CreateCachingItemReader(failing, std::make_shared<SpinLock>());
  EXPECT_EQ(ThrownCode([&] { reader->GetUid(); }), kOperationNotSupportedErrorCode);
  EXPECT_EQ(ThrownCode([&] { reader->GetUid(); }), kOperationNotSupportedErrorCode);
  // Both calls above failed with the same code, but only the first reached the wrapped reader; the
  // second got the kept failure.
  EXPECT_EQ(failing->calls, 1);

  FakeTreeStorage tree = MakeTree();
  const auto cached = CreateCachingItemReader(tree.OpenReader(), std::make_shared<SpinLock>());
  // The tree has no properties at rank 9. This failure is not kept, so two attempts make two
  // reads.
  EXPECT_EQ(ThrownCode([&] { PropertiesAt(*cached, 9); }), kItemPropertiesNotFoundErrorCode);
  EXPECT_EQ(ThrownCode([&] { PropertiesAt(*cached, 9); }), kItemPropertiesNotFoundErrorCode);
  EXPECT_EQ(tree.Calls("ReadProperties"), 2);
}

TEST(CachingItemStorageReader, CachesTheArchiveVersionAndTheWholeTree) {
  // The round without a version shows that the answer "none" is cached like the number 7: the
  // storage is asked once in both rounds.
  for (const Core::Optional<std::uint32_t>& version :
       {Core::Optional<std::uint32_t>(7u), Core::Optional<std::uint32_t>()}) {
    FakeTreeStorage tree = MakeTree();
    const auto storage = std::make_shared<FakeStorageReader>(tree, version);
    const auto caching = CreateCachingItemStorageReader(storage);
    EXPECT_EQ(caching->GetArchiveVersion(nullptr).HasValue(), version.HasValue());
    EXPECT_EQ(caching->GetArchiveVersion(std::shared_ptr<LinkResolver>()).HasValue(),
              version.HasValue());
    EXPECT_EQ(storage->Calls("GetArchiveVersion"), 1);

    const auto root = caching->OpenRootReader(nullptr);
    // The same child reader is used for both reads below, so the second is served from its cache
    // and the count stays at 1.
    const ItemReaderPtr child = root->FindChild({u"c", 0, 0});
    PropertiesAt(*child, 0);
    PropertiesAt(*child, 0);
    EXPECT_EQ(tree.Calls("ReadProperties"), 1);
    // Each enumerated child gets caches of its own.
    auto children = root->GetChildren();
    // `GetValue` wraps the child anew each time it is called, so the two calls here give two
    // readers with empty caches. Each reads once, which takes the count from 1 to 3.
    PropertiesAt(*children->GetValue(), 0);
    PropertiesAt(*children->GetValue(), 0);
    EXPECT_EQ(tree.Calls("ReadProperties"), 3);
  }
}

TEST(CachingItemStorageReader, NullRootAndNoChildren) {
  // Stands for a storage that has no root; the caching reader must pass the null on and not wrap
  // it.
  struct Empty : testing::FakeStorageReader {
    using FakeStorageReader::FakeStorageReader;
    std::unique_ptr<ItemReader> OpenRootReader(std::shared_ptr<LinkResolver>) override {
      return nullptr;
    }
  };
  FakeTreeStorage tree = MakeTree();
  EXPECT_EQ(
      CreateCachingItemStorageReader(std::make_shared<Empty>(tree, 8u))->OpenRootReader(nullptr),
      nullptr);

  // Returns null where an enumerator is expected; the caching root has to turn that into an
  // enumerator that is not valid from the start.
  struct NoEnumerator : NullItemReader {
    std::unique_ptr<ItemReaderEnumerator> GetChildren() const override { return nullptr; }
  };
  struct Storage : testing::FakeStorageReader {
    using FakeStorageReader::FakeStorageReader;
    std::unique_ptr<ItemReader> OpenRootReader(std::shared_ptr<LinkResolver>) override {
      return std::make_unique<NoEnumerator>();
    }
  };
  const auto root =
      CreateCachingItemStorageReader(std::make_shared<Storage>(tree, 8u))->OpenRootReader(nullptr);
  EXPECT_FALSE(root->GetChildren()->IsValid());
}

}  // namespace
}  // namespace AppBackup
