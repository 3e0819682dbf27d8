/*
 * Checks path lookup and link resolution over an in-memory tree whose storage counts its calls.
 * The fixture opens the root and gives it to the resolver together with a finder, which the tests
 * also query directly to see what was cached. Each test gets a fresh fixture, so counts and caches
 * start empty.
 */
#include "plugin/items/link_resolver.h"

#include <gtest/gtest.h>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/testing/fake_storages.h"

namespace AppBackup {
namespace {

using error_testing::ThrownCode;
using testing::FakeTreeStorage;
using testing::PropertiesAt;

FakeTreeStorage MakeLinkTree() {
  PropertyMap carrier;
  // This uid differs from the link's own in path, type and time, so a test can tell which of the
  // two was reported.
  SetActualUid({u"real", 7, 9}, carrier);
  return FakeTreeStorage(
      {.name = u"",
       .children = {{.name = u"a",
                     .children = {{.name = u"b",
                                   .backup_time = 4,
                                   .children = {{.name = u"c"}, {.name = u"d"}}}}},
                    {.name = u"link",
                     .properties = {{kItemLayerRank, carrier}},
                     .children = {{.name = u"x", .children = {{.name = u"y"}}}}}}});
}

struct LinkResolverTest : ::testing::Test {
  FakeTreeStorage tree = MakeLinkTree();
  std::shared_ptr<ItemReader> root = tree.OpenReader();
  std::shared_ptr<ItemByUidFinder> finder = std::make_shared<ItemByUidFinder>();
  LinkResolver resolver{finder, root};
};

TEST_F(LinkResolverTest, WalksOnceAndReusesTheParent) {
  EXPECT_EQ(resolver.Find({u"", 0, 0}), root);
  ASSERT_NE(resolver.Find({u"a/b/c", 0, 0}), nullptr);
  EXPECT_EQ(tree.Calls("FindChild"), 3);
  EXPECT_EQ(finder->Ancestors().Size(), 1u);
  EXPECT_EQ(finder->Parents().Size(), 1u);
  EXPECT_NE(finder->FindCachedReader({u"a", 0, 0}), nullptr);
  EXPECT_NE(finder->FindCachedReader({u"a/b", 0, 0}), nullptr);
  EXPECT_EQ(finder->FindCachedReader({u"a/b/c", 0, 0}), nullptr);

  // The parent a/b is cached by now, so only d is looked up: 3 + 1 = 4 calls.
  ASSERT_NE(resolver.Find({u"a/b/d", 0, 0}), nullptr);
  EXPECT_EQ(tree.Calls("FindChild"), 4);
}

TEST_F(LinkResolverTest, MissingItems) {
  EXPECT_EQ(resolver.Find({u"a/zz/c", 0, 0}), nullptr);
  EXPECT_EQ(ThrownCode([&] {
              resolver.Resolve({u"a/zz/c", 0, 0}, 0);
            }),
            kItemReferenceNotResolvedErrorCode);
}

TEST_F(LinkResolverTest, ResolveMarksTheItem) {
  const ItemReaderPtr b = resolver.Resolve({u"a/b", 0, 4}, 4);
  const PropertyMap marks = PropertiesAt(*b, kItemLayerRank);
  EXPECT_TRUE(IsReferenceItem(marks));
  EXPECT_EQ(GetActualUid(marks), (ItemUid{u"a/b", 0, 4}));
  EXPECT_EQ(b->GetUid().backup_time, 4);  // same time: no propagator

  // The tree stores b with time 4, so 11 can only come from the requested time.
  const ItemReaderPtr other_time = resolver.Resolve({u"a/b", 0, 4}, 11);
  EXPECT_EQ(other_time->GetUid().backup_time, 11);

  // An item that already carries an actual uid keeps it; the requested {link, 0, 0} does not
  // replace it.
  const ItemReaderPtr carrier = resolver.Resolve({u"link", 0, 0}, 0);
  EXPECT_EQ(GetActualUid(PropertiesAt(*carrier, kItemLayerRank)), (ItemUid{u"real", 7, 9}));
}

TEST_F(LinkResolverTest, DescendantsOfACarrierReportExtendedPaths) {
  // The steps below the carrier are appended to its actual path, real + x/y, while type 7 and time
  // 9 carry over.
  const ItemReaderPtr y = resolver.Find({u"link/x/y", 0, 0});
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(GetActualUid(PropertiesAt(*y, kItemLayerRank)), (ItemUid{u"real/x/y", 7, 9}));
}

TEST_F(LinkResolverTest, FailsOnceTheRootIsGone) {
  // The resolver does not keep the root alive. Once the fixture lets go of it, a lookup raises an
  // error, whereas a missing item gives null.
  root.reset();
  EXPECT_EQ(ThrownCode([&] { resolver.Find({u"a", 0, 0}); }), kItemReferenceNotResolvedErrorCode);
}

}  // namespace
}  // namespace AppBackup
