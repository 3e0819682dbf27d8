/*
 * Follows one object through MoveToShared for each way a holder can have it: borrowed, owned or
 * shared. A counter outside the object records destructor runs, which shows who deletes it and
 * when.
 */
#include "plugin/foundation/system/pointer_variant.h"

#include <gtest/gtest.h>

#include <memory>

namespace AppBackup {
namespace {

// The counter must outlive the object, so each test declares it before the holder and the
// pointers.
struct Counted {
  explicit Counted(int* deletions) : deletions_(deletions) {}
  virtual ~Counted() { ++*deletions_; }
  int* deletions_;
};

TEST(PointerVariant, MoveToSharedOfABorrowedObjectNeverDeletesIt) {
  int deletions = 0;
  Counted object(&deletions);
  auto holder = PointerVariant<Counted>::Borrowed(&object);
  std::shared_ptr<Counted> shared = holder.MoveToShared();
  EXPECT_EQ(shared.get(), &object);
  EXPECT_EQ(holder.Get(), nullptr);
  EXPECT_EQ(holder.GetKind(), kPointerNone);
  shared.reset();
  // Checked while the stack object is still alive; its own destructor raises the count only at the
  // end of the test.
  EXPECT_EQ(deletions, 0);
}

TEST(PointerVariant, MoveToSharedOfAnOwnedObjectMakesTheOnlyOwner) {
  int deletions = 0;
  auto holder = PointerVariant<Counted>::Owned(std::make_unique<Counted>(&deletions));
  Counted* raw = holder.Get();
  std::shared_ptr<Counted> shared = holder.MoveToShared();
  EXPECT_EQ(shared.get(), raw);
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(holder.Get(), nullptr);
  holder.Reset();
  EXPECT_EQ(deletions, 0) << "the emptied holder no longer owns it";
  shared.reset();
  EXPECT_EQ(deletions, 1);
}

TEST(PointerVariant, MoveToSharedOfASharedObjectMovesTheReferenceOut) {
  int deletions = 0;
  auto original = std::make_shared<Counted>(&deletions);
  auto holder = PointerVariant<Counted>::Shared(original);
  std::shared_ptr<Counted> shared = holder.MoveToShared();
  EXPECT_EQ(shared, original);
  // The two references are `original` and `shared`; a copy left behind in the holder would make it
  // three.
  EXPECT_EQ(original.use_count(), 2);
  // An empty holder has the same kind as a borrowed one, but its null pointer yields an empty
  // shared pointer.
  EXPECT_EQ(PointerVariant<Counted>().MoveToShared(), nullptr);
}

}  // namespace
}  // namespace AppBackup
