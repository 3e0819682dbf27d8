/*
 * Pins down how a place keeps its storage properties and what a delegate passes on to the place it
 * wraps. The first test works on a place directly; the second stacks two delegates over one and
 * compares the answers at the outer and the inner end.
 */
#include "plugin/places/archive_place.h"

#include <gtest/gtest.h>

#include <memory>

#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/testing/session_testing.h"

namespace {

using session_testing::PlaceTest;

TEST(SimpleArchivePlaceBase, StoragePropertiesAreSetReplacedAndRemoved) {
  session_testing::DirectoryHostArchive host("/nonexistent");
  auto place = AppBackup::CreateArchivePlaceOverArchive(&host, u"p");
  EXPECT_TRUE(place->FindStorageProperty(u"k").IsEmpty());
  // An empty string is a stored value, distinct from no entry: the lookup has a value, and that
  // value is empty.
  place->SetStorageProperty(u"k", u"");
  ASSERT_TRUE(place->FindStorageProperty(u"k").HasValue());
  EXPECT_EQ(place->FindStorageProperty(u"k").Get(), u"");
  place->SetStorageProperty(u"k", u"first");
  place->SetStorageProperty(u"k", u"second");
  EXPECT_EQ(place->FindStorageProperty(u"k").Get(), u"second");
  place->RemoveStorageProperty(u"unknown");
  place->RemoveStorageProperty(u"k");
  EXPECT_TRUE(place->FindStorageProperty(u"k").IsEmpty());
  // This key answers although nothing here set it, so a fresh place already carries it.
  EXPECT_EQ(place->FindStorageProperty(u"SqliteRanked.meta").Get(), u"metadata.sqlite");
}

// A place answering a non-default option value, behind a delegate that overrides nothing.
class OptionsPlace : public AppBackup::ArchivePlaceDelegate {
 public:
  using ArchivePlaceDelegate::ArchivePlaceDelegate;
  std::uint32_t GetPlaceOptions() override { return 7; }
};

class PlainDelegate : public AppBackup::ArchivePlaceDelegate {
 public:
  using ArchivePlaceDelegate::ArchivePlaceDelegate;
};

TEST_F(PlaceTest, ADelegateForwardsAllButThePlaceOptions) {
  std::shared_ptr<AppBackup::ArchivePlace> inner =
      std::make_shared<OptionsPlace>(AppBackup::CreateArchivePlaceOverArchive(&host_, u"uri"));
  ASSERT_EQ(inner->GetPlaceOptions(), 7u);
  PlainDelegate delegate(inner);
  // The inner 7 stays hidden: the outer delegate answers 0 itself.
  EXPECT_EQ(delegate.GetPlaceOptions(), 0u);
  EXPECT_EQ(delegate.GetUri(), u"uri");
  delegate.SetStorageProperty(u"k", u"v");
  EXPECT_EQ(inner->FindStorageProperty(u"k").Get(), u"v");
  // The returned file is a temporary, destroyed at the end of this statement, so it is gone before
  // the existence check.
  delegate.OpenForWrite(u"f", 0);
  EXPECT_TRUE(inner->DoesExist(u"f"));
  EXPECT_EQ(delegate.GetDeletionCoordinator(), inner->GetDeletionCoordinator());
  EXPECT_EQ(error_testing::ThrownCode([&] { delegate.Delete(u"f"); }), 0x15d0016u);
}

}  // namespace
