/*
 * Runs the session tree against a small item that gathers children much as a reading item does.
 * Most tests share one fixture of two children parts, three records and one link without a record,
 * and differ in whether the session is marked incomplete. The cases cover which children an item
 * is given, which chain entries are refused, and what a merge keeps from each side.
 */
#include "plugin/archive/internal/model/session_item_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/testing/metadata_slices.h"
#include "plugin/archive/testing/record_builder.h"

namespace ArchiveApi {
namespace {

using archive_testing::Framed;
using archive_testing::U32;
using archive_testing::U64;

using Slices = archive_testing::MetadataSlices;

// An input item as far as the tree sees it: the first container, then a multi-container.
class ReceivingItem : public ChildrenReceiver {
 public:
  explicit ReceivingItem(uint64_t id) : id_(id) {}
  uint64_t GetId() override { return id_; }
  void AddChildren(std::unique_ptr<InputChildren> children) override {
    // Counts the containers handed over, so a test can tell children parts from the single
    // container that AddChild makes.
    ++containers;
    if (!children_) {
      children_ = std::move(children);
    } else if (multi_ == nullptr) {
      // The second container turns the first into a member of a multi-container, and later ones
      // join it. The raw pointer is taken before ownership passes to children_.
      auto multi = std::make_unique<MulitiInputChildren>(std::move(children_));
      multi->AddChildren(std::move(children));
      multi_ = multi.get();
      children_ = std::move(multi);
    } else {
      multi_->AddChildren(std::move(children));
    }
  }
  void AddChild(uint64_t id, InputStream* record) override {
    // Made on the first call and reused, so children added one by one share a container, which
    // goes through AddChildren like any other.
    if (added_ == nullptr) {
      auto container = std::make_unique<ContainerInputChildren>();
      added_ = container.get();
      AddChildren(std::move(container));
    }
    added_->AddChild(id, record);
  }
  void ResetChildPosition(ChildPosition& position) override {
    if (children_) children_->ResetPosition(position);
  }
  bool MoveNextChild(ChildPosition& position) override {
    return children_ && children_->MoveNext(position);
  }
  uint64_t GetChildId(const ChildPosition& position) override {
    // Valid only after MoveNextChild returned true: without children there is no container to ask.
    return children_->GetChildId(position);
  }

  std::vector<uint64_t> Children() {
    std::vector<uint64_t> ids;
    ChildPosition position;
    ResetChildPosition(position);
    while (MoveNextChild(position)) ids.push_back(GetChildId(position));
    return ids;
  }
  int containers = 0;

 private:
  uint64_t id_;
  std::unique_ptr<InputChildren> children_;
  MulitiInputChildren* multi_ = nullptr;
  ContainerInputChildren* added_ = nullptr;
};

std::vector<uint64_t> Drain(ItemIdEnumerator& ids) {
  std::vector<uint64_t> out;
  for (uint64_t id = ids.NextId(); id != ~uint64_t{0}; id = ids.NextId()) out.push_back(id);
  return out;
}

// Tree root 1 lists child 2 in one part and 3 in another; chains state 2, 4 and 5 under 1, and
// only 4 has an item record of its own here besides 2.
void Fill(SessionItemTree& tree, Slices& slices) {
  tree.AddChildList(1, slices[0]);
  tree.AddChildList(1, slices[1]);
  // Pairs of item id and slice index: item 1 gets slice 2 and parent 0, items 2 and 4 get slices 3
  // and 4 and parent 1.
  for (const auto& [id, slice] : {std::pair{uint64_t{1}, 2}, {2, 3}, {4, 4}}) {
    std::unique_ptr<InputStream> record = slices[slice];
    tree.AddItem(id, id == 1 ? 0 : 1, record);
  }
  // Child 5 has a stated parent but no record, so no item can be given it.
  tree.AddItemParent(5, 1);
}

Slices MakeSlices() {
  return Slices(
      {Framed(U64(2)) + U32(1) + "b", Framed(U64(3)) + U32(1) + "c", "rec-1", "rec-2", "rec-4"});
}

TEST(SessionItemTree, CompleteSessionGivesOnlyItsChildrenParts) {
  Slices slices = MakeSlices();
  SessionItemTree tree;
  Fill(tree, slices);
  ReceivingItem item(1);
  tree.AttachChildren(item);
  EXPECT_EQ(item.containers, 2);
  EXPECT_EQ(item.Children(), (std::vector<uint64_t>{2, 3}));
  // The enumerator does not look at the incomplete flag: 4 and 5 are reported as missing even
  // though the item was not given them.
  EXPECT_EQ(Drain(*tree.CreateItemIdSetEnumerator(1)), (std::vector<uint64_t>{4, 5}));
  // An id the tree knows nothing of yields the end value at once.
  EXPECT_EQ(tree.CreateItemIdSetEnumerator(9)->NextId(), ~uint64_t{0});
}

TEST(SessionItemTree, IncompleteSessionAddsChainStatedChildrenWithRecords) {
  Slices slices = MakeSlices();
  SessionItemTree tree;
  Fill(tree, slices);
  tree.SetIncomplete();
  ReceivingItem item(1);
  tree.AttachChildren(item);
  // Two children parts and one container for the child added from its record.
  EXPECT_EQ(item.containers, 3);
  EXPECT_EQ(item.Children(), (std::vector<uint64_t>{2, 3, 4}));  // 5 has no record
}

TEST(SessionItemTree, ChainEntriesAgreeOrFail) {
  Slices slices = MakeSlices();
  SessionItemTree tree;
  Fill(tree, slices);
  std::unique_ptr<InputStream> again = slices[3];
  tree.AddItem(2, 1, again);  // the same link: kept by the caller
  EXPECT_NE(again, nullptr);
  std::unique_ptr<InputStream> moved = slices[3];
  try {
    // Item 2 is already recorded under 1, so parent 4 contradicts it.
    tree.AddItem(2, 4, moved);
    ADD_FAILURE() << "an item moved to another parent";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kMetadataCorruptedError);
  }
  try {
    // Here only the link is restated: 4 belongs to 1, and parent 2 is refused with the other error
    // code.
    tree.AddItemParent(4, 2);
    ADD_FAILURE() << "a contradicting link was kept";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kStreamCorruptedError);
  }
}

TEST(SessionItemTree, MergeKeepsEarlierRecordsAndUnitesChildren) {
  Slices slices = MakeSlices();
  SessionItemTree earlier;
  Fill(earlier, slices);
  earlier.SetIncomplete();
  SessionItemTree later;
  later.AddChildList(1, slices[1]);
  // Item 4 gets the bytes "rec-1" in the later tree, so the last check can tell whose record
  // survived.
  std::unique_ptr<InputStream> other_record = slices[2];
  later.AddItem(4, 1, other_record);
  later.AddItemParent(6, 1);

  SessionItemTree total;
  total.MergeSessionItemTree(earlier);
  EXPECT_TRUE(total.IsIncomplete());
  total.MergeSessionItemTree(later);  // complete: its children parts only
  // Two parts from the earlier tree and one from the later: parts are appended without looking for
  // duplicates.
  EXPECT_EQ(total.child_lists().at(1).size(), 3u);
  // Child 6 is not there yet, because the later tree was still complete when it was merged.
  EXPECT_EQ(total.children_by_parent().at(1), (std::set<uint64_t>{2, 4, 5}));
  later.SetIncomplete();
  total.MergeSessionItemTree(later);
  EXPECT_EQ(total.children_by_parent().at(1), (std::set<uint64_t>{2, 4, 5, 6}));
  char record[8] = {};
  // Reads through a clone, which leaves the position of the tree's own stream alone. Of the 8
  // bytes asked for, the record has 5.
  std::unique_ptr<InputStream> kept = total.item_records().at(4)->Clone();
  EXPECT_EQ(kept->Read(record, 8), 5u);
  EXPECT_EQ(std::string(record, 5), "rec-4");
}

}  // namespace
}  // namespace ArchiveApi
