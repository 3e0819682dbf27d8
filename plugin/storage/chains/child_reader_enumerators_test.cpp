/*
 * Checks the joined enumerator with groups that count how often they are asked and report their
 * own deletion. One test compares yielded names for the combinations of empty and filled groups,
 * another the number of calls that reach each group. The last follows ownership, with a borrowed
 * group, an owned one, an empty holder and a null list of groups.
 */
#include "plugin/storage/chains/child_reader_enumerators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/null_item_reader.h"

namespace {

using AppBackup::ItemReaderEnumerator;
using AppBackup::ItemReaderPtr;
using AppBackup::ItemUid;
using Holder = AppBackup::Detail::EnumeratorHolder<ItemReaderPtr>;

constexpr std::uint32_t kInvalidEnumerator = 0x15D000A;

class NamedReader final : public AppBackup::NullItemReader {
 public:
  explicit NamedReader(std::u16string name) : name_(std::move(name)) {}
  ItemUid GetUid() const override { return ItemUid{name_, 0, 0}; }

 private:
  std::u16string name_;
};

// Counts what its users ask of it, and whether it was deleted.
class CountingGroup final : public ItemReaderEnumerator {
 public:
  // The flag behind `deleted` is written by the destructor, so it has to outlive the group.
  CountingGroup(std::vector<std::u16string> names, bool* deleted = nullptr)
      : names_(std::move(names)), deleted_(deleted) {}
  ~CountingGroup() override {
    if (deleted_ != nullptr) *deleted_ = true;
  }
  bool IsValid() const override {
    ++validity_asked;
    return position_ < names_.size();
  }
  ItemReaderPtr GetValue() const override {
    ++values_read;
    // `at` throws past the end, so reading an exhausted group fails the test instead of being
    // undefined behaviour.
    return std::make_shared<NamedReader>(names_.at(position_));
  }
  void MoveNext() override { ++position_; }

  mutable int validity_asked = 0;
  mutable int values_read = 0;

 private:
  std::vector<std::u16string> names_;
  std::size_t position_ = 0;
  bool* deleted_;
};

// Leaves the enumerator past its last element, which the checks for invalid use after it depend
// on.
std::vector<std::u16string> Drain(ItemReaderEnumerator& joined) {
  std::vector<std::u16string> names;
  for (; joined.IsValid(); joined.MoveNext()) names.push_back(joined.GetValue()->GetUid().name);
  return names;
}

TEST(ChildReaderEnumerators, YieldTheFirstGroupThenTheSecond) {
  const struct {
    const char* label;
    std::vector<std::u16string> first;
    std::vector<std::u16string> second;
  } cases[] = {{"both empty", {}, {}},
               {"first empty", {}, {u"c", u"d"}},
               {"second empty", {u"a"}, {}},
               {"both", {u"a", u"b"}, {u"c"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto joined = AppBackup::ConcatenateChildReaderEnumerators(
        std::make_unique<CountingGroup>(c.first), std::make_unique<CountingGroup>(c.second));
    std::vector<std::u16string> expected = c.first;
    expected.insert(expected.end(), c.second.begin(), c.second.end());
    EXPECT_EQ(Drain(*joined), expected);
    EXPECT_FALSE(joined->IsValid());
    EXPECT_EQ(error_testing::ThrownCode([&] { joined->GetValue(); }), kInvalidEnumerator);
    EXPECT_EQ(error_testing::ThrownCode([&] { joined->MoveNext(); }), kInvalidEnumerator);
  }
}

TEST(ChildReaderEnumerators, ReadNothingAheadAndAskValidityOncePerMove) {
  auto first = std::make_unique<CountingGroup>(std::vector<std::u16string>{u"a", u"b"});
  auto second = std::make_unique<CountingGroup>(std::vector<std::u16string>{u"c"});
  // Only the owning pointers are moved below, not the groups, so these references hold as long as
  // `joined` lives.
  CountingGroup& first_group = *first;
  CountingGroup& second_group = *second;
  auto joined = AppBackup::ConcatenateChildReaderEnumerators(std::move(first), std::move(second));

  EXPECT_EQ(first_group.values_read + second_group.values_read, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(joined->IsValid());
  // Three questions to the joined enumerator cost the group one, because the answer is kept until
  // the next move.
  EXPECT_EQ(first_group.validity_asked, 1);
  // The two moves step over "a" and "b" unread; the second exhausts the first group and so lands
  // on "c" in the other.
  joined->MoveNext();
  joined->MoveNext();
  EXPECT_EQ(first_group.values_read + second_group.values_read, 0);
  EXPECT_EQ(joined->GetValue()->GetUid().name, u"c");
  EXPECT_EQ(second_group.values_read, 1);
}

TEST(ChildReaderEnumerators, KeepBorrowedGroupsAndDeleteOwnedOnes) {
  bool borrowed_deleted = false;
  bool owned_deleted = false;
  // Lives on the stack outside the inner scope, so it outlasts the joined enumerator, and deleting
  // it through a pointer would be an error.
  CountingGroup borrowed({u"a"}, &borrowed_deleted);
  {
    Holder first = Holder::Borrowed(&borrowed);
    Holder second = Holder::Owned(
        std::make_unique<CountingGroup>(std::vector<std::u16string>{u"b"}, &owned_deleted));
    auto joined = AppBackup::CreateGroupUnwindingDataEnumerator(
        AppBackup::CreateChildReaderEnumerator(first, second));
    EXPECT_EQ(first.Get(), nullptr);
    EXPECT_EQ(second.Get(), nullptr);
    EXPECT_EQ(Drain(*joined), (std::vector<std::u16string>{u"a", u"b"}));
    // Draining does not release a group; the owned one stays alive until the joined enumerator is
    // destroyed at the end of the scope.
    EXPECT_FALSE(owned_deleted);
  }
  EXPECT_TRUE(owned_deleted);
  EXPECT_FALSE(borrowed_deleted);

  Holder empty;
  Holder one = Holder::Owned(std::make_unique<CountingGroup>(std::vector<std::u16string>{u"x"}));
  auto joined = AppBackup::CreateGroupUnwindingDataEnumerator(
      AppBackup::CreateChildReaderEnumerator(empty, one));
  EXPECT_EQ(Drain(*joined), std::vector<std::u16string>{u"x"}) << "an empty holder is no group";
  // A null list of groups still gives a usable enumerator, one that is invalid from the start.
  EXPECT_FALSE(AppBackup::CreateGroupUnwindingDataEnumerator(nullptr)->IsValid());
}

}  // namespace
