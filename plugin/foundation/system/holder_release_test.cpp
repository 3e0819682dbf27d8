/*
 * Checks how buffer holders and file-path records give up what they hold. A buffer that counts its
 * own destruction shows when the object really dies, which differs for owned, shared and borrowed
 * holders. Moves between holders and the release of the record's strings are covered too.
 */
#include "plugin/foundation/system/holder_release.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

struct CountedBuffer {
  explicit CountedBuffer(int& destroyed) : destroyed_(destroyed) {}
  virtual ~CountedBuffer() { ++destroyed_; }
  // Refers to a counter in the test, so the count can still be read after the buffer is gone.
  int& destroyed_;
};

TEST(ResetBufferHolder, ReleasesByKindAndEmptiesTheHolder) {
  int destroyed = 0;
  auto owned =
      AppBackup::PointerVariant<CountedBuffer>::Owned(std::make_unique<CountedBuffer>(destroyed));
  EXPECT_EQ(owned.GetKind(), AppBackup::kPointerOwned);
  ResetBufferHolder(owned);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(owned.Get(), nullptr);
  EXPECT_EQ(owned.GetKind(), AppBackup::kPointerNone);

  auto shared_buffer = std::make_shared<CountedBuffer>(destroyed);
  auto shared = AppBackup::PointerVariant<CountedBuffer>::Shared(shared_buffer);
  // One reference is the test's own and one the holder's; the reset drops only the latter, so the
  // buffer lives on.
  EXPECT_EQ(shared_buffer.use_count(), 2);
  ResetBufferHolder(shared);
  EXPECT_EQ(shared_buffer.use_count(), 1);
  EXPECT_EQ(shared.Get(), nullptr);

  // Declared after `destroyed`, so it is destroyed first and its destructor still finds the
  // counter alive.
  CountedBuffer on_stack(destroyed);
  auto borrowed = AppBackup::PointerVariant<CountedBuffer>::Borrowed(&on_stack);
  EXPECT_EQ(borrowed.Get(), &on_stack);
  ResetBufferHolder(borrowed);
  // Still 1 from the owned buffer: the shared one is kept by `shared_buffer`, and the borrowed one
  // is not the holder's to delete.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(borrowed.Get(), nullptr);
}

TEST(PointerVariant, MovingLeavesTheSourceEmpty) {
  int destroyed = 0;
  auto source =
      AppBackup::PointerVariant<CountedBuffer>::Owned(std::make_unique<CountedBuffer>(destroyed));
  CountedBuffer* object = source.Get();
  AppBackup::PointerVariant<CountedBuffer> target(std::move(source));
  EXPECT_EQ(source.Get(), nullptr);  // NOLINT: the moved-from state is the contract
  EXPECT_EQ(source.GetKind(), AppBackup::kPointerNone);
  EXPECT_EQ(target.Get(), object);
  EXPECT_EQ(target.GetKind(), AppBackup::kPointerOwned);
  {
    // The inner scope parts the two deaths: the assignment releases the first object of `other`,
    // making 1, and the closing brace releases the moved one, making 2.
    auto other =
        AppBackup::PointerVariant<CountedBuffer>::Owned(std::make_unique<CountedBuffer>(destroyed));
    other = std::move(target);  // the object `other` held is released first
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(DestroyFilePathInformation, ReleasesTheSixStrings) {
  // A local type will do, as the function is a template that needs only the six string members by
  // name.
  struct Information {
    bool isReserved = false;
    bool isRelative = false;
    std::u16string rootName = u"/";
    std::u16string rootDirectory = u"/";
    std::u16string auxiliaryPart = u"a";
    std::u16string rootNameSuffix = u"s";
    std::u16string volume = u"v";
    std::u16string relativePart = u"usr/lib/a-name-long-enough-to-live-on-the-heap";
  } information;
  DestroyFilePathInformation(information);
  for (const std::u16string* text :
       {&information.rootName, &information.rootDirectory, &information.auxiliaryPart,
        &information.rootNameSuffix, &information.volume, &information.relativePart}) {
    EXPECT_TRUE(text->empty());
  }
  // The path has 46 units, so its capacity was at least that; below 40 shows that the heap block
  // was released, where merely clearing the text could have kept it.
  EXPECT_LT(information.relativePart.capacity(), 40u);
}

}  // namespace
