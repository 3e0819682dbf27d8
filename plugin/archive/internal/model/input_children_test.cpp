/*
 * Checks the containers over small hand-built metadata parts: a framed list of u64 ids, then a u32
 * size and that many bytes for each id. `Walk` and `Read` turn walks and streams into plain values
 * to compare. The uniting container is built anew for each scenario, because what it learned from
 * earlier calls decides later answers.
 */
#include "plugin/archive/internal/model/input_children.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/testing/metadata_slices.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

using archive_testing::Framed;
using archive_testing::U32;
using archive_testing::U64;

using error_testing::ThrownCode;
using Parts = archive_testing::MetadataSlices;

std::unique_ptr<SingleInputChildren> Single(const Parts& parts, size_t i) {
  // The stream from `parts` may go away after this statement, as the constructor copies it.
  return std::make_unique<SingleInputChildren>(*parts[i]);
}

// Collects ids until a step fails. An id held by several members appears once for each, so the
// result shows the raw walk.
std::vector<uint64_t> Walk(InputChildren& children, bool backwards = false) {
  std::vector<uint64_t> ids;
  ChildPosition position;
  children.ResetPosition(position);
  while (backwards ? children.MovePrev(position) : children.MoveNext(position)) {
    ids.push_back(children.GetChildId(position));
  }
  return ids;
}

std::string Read(std::unique_ptr<InputStream> stream) {
  if (!stream) return "<none>";
  std::string out(stream->GetSize(), '\0');
  // Cut to what was really read, so a short read does not leave zero bytes in the comparison.
  out.resize(stream->Read(out.data(), stream->GetSize()));
  return out;
}

TEST(SingleInputChildren, ParsesIdsAndSubtreesOnFirstQuestion) {
  // The ids stand unsorted: 7 owns "ab" with its size word at offset 0, and 3 the empty record at
  // offset 6. The second part has an empty id list, the third an id but no subtrees.
  Parts parts({Framed(U64(7) + U64(3)) + U32(2) + "ab" + U32(0), Framed(""), Framed(U64(1))});
  std::unique_ptr<SingleInputChildren> two = Single(parts, 0);
  EXPECT_EQ(two->GetChildCount(), 2u);
  EXPECT_EQ(Walk(*two), (std::vector<uint64_t>{3, 7}));
  EXPECT_EQ(Walk(*two, true), (std::vector<uint64_t>{7, 3}));
  EXPECT_EQ(Read(two->GetChildItemById(3)), "<none>");
  EXPECT_EQ(Read(two->GetChildItemById(7)), "ab");
  EXPECT_EQ(ThrownCode([&] { two->GetChildItemById(4); }), kInvalidApiUsageError);
  ChildPosition fresh;
  two->ResetPosition(fresh);
  EXPECT_EQ(ThrownCode([&] { two->GetChildId(fresh); }), kInvalidApiUsageError);

  std::unique_ptr<SingleInputChildren> empty = Single(parts, 1);
  EXPECT_FALSE(empty->HasChildren());
  EXPECT_EQ(empty->GetChildCount(), 0u);

  std::unique_ptr<SingleInputChildren> no_subtrees = Single(parts, 2);
  EXPECT_EQ(ThrownCode([&] { no_subtrees->HasChildren(); }), kMetadataCorruptedError);
  EXPECT_FALSE(no_subtrees->HasChildren());  // parsed once, and empty
}

TEST(SingleInputChildren, SubtreeLengthPastThePartIsDamage) {
  // The size 100 moves the offset to 104 in 5 bytes of subtrees, so id 2 has no size word to read.
  Parts parts({Framed(U64(1) + U64(2)) + U32(100) + "x"});
  std::unique_ptr<SingleInputChildren> children = Single(parts, 0);
  EXPECT_EQ(ThrownCode([&] { children->GetChildCount(); }), kMetadataCorruptedError);
}

// Child records as the sizes in the subtrees place them: the last one cut short by the part's end,
// and one starting at that end.
TEST(SingleInputChildren, ChildRecordsFollowTheSizesInTheSubtrees) {
  // In the first part, id 2 claims 5 bytes from offset 9 of 11, so only 2 are left. In the second,
  // the size word of id 6 ends at 10, which is the end of the subtrees.
  Parts parts({Framed(U64(1) + U64(2)) + U32(1) + "a" + U32(5) + "bc",
               Framed(U64(4) + U64(6)) + U32(2) + "de" + U32(3)});
  std::unique_ptr<SingleInputChildren> cut = Single(parts, 0);
  EXPECT_EQ(cut->GetChildCount(), 2u);
  EXPECT_EQ(Read(cut->GetChildItemById(1)), "a");
  EXPECT_EQ(Read(cut->GetChildItemById(2)), "bc");
  ChildPosition position;
  cut->ResetPosition(position);
  ASSERT_TRUE(cut->MoveNext(position));
  ASSERT_TRUE(cut->MoveNext(position));
  EXPECT_EQ(Read(cut->GetChildItem(position)), "bc");

  std::unique_ptr<SingleInputChildren> at_end = Single(parts, 1);
  EXPECT_EQ(Read(at_end->GetChildItemById(4)), "de");
  EXPECT_EQ(Read(at_end->GetChildItemById(6)), "<none>");
}

TEST(ContainerInputChildren, KeepsTheFirstStreamOfAnId) {
  Parts parts({"first", "second"});
  // The container only borrows these streams, so they are held here and declared before it to
  // outlive it.
  std::unique_ptr<InputStream> first = parts[0];
  std::unique_ptr<InputStream> second = parts[1];
  ContainerInputChildren children;
  children.AddChild(9, first.get());
  children.AddChild(9, second.get());
  children.AddChild(4, nullptr);
  EXPECT_EQ(Walk(children), (std::vector<uint64_t>{4, 9}));
  EXPECT_EQ(Read(children.GetChildItemById(9)), "first");
  EXPECT_EQ(Read(children.GetChildItemById(4)), "<none>");
  ChildPosition fresh;
  EXPECT_EQ(ThrownCode([&] { children.GetChildItem(fresh); }), kInvalidApiUsageError);
}

TEST(MulitiInputChildren, WalksMembersInOrderAndRegistersLazily) {
  // Id 2 lies in both parts with different bytes, "b" and "c", which shows the member that
  // answered.
  Parts parts({Framed(U64(1) + U64(2)) + U32(1) + "a" + U32(1) + "b",
               Framed(U64(2) + U64(3)) + U32(1) + "c" + U32(1) + "d"});
  {
    MulitiInputChildren multi(Single(parts, 0));
    multi.AddChildren(Single(parts, 1));
    // The second member holds id 3, but nothing has walked there yet.
    EXPECT_EQ(ThrownCode([&] { multi.GetChildItemById(3); }), kInvalidApiUsageError);
    EXPECT_EQ(Walk(multi), (std::vector<uint64_t>{1, 2, 2, 3}));
    EXPECT_EQ(Read(multi.GetChildItemById(2)), "b");  // the oldest member registered it first
    EXPECT_EQ(multi.GetChildCount(), 3u);
  }
  {
    MulitiInputChildren multi(Single(parts, 0));
    multi.AddChildren(Single(parts, 1));
    EXPECT_EQ(Walk(multi, true), (std::vector<uint64_t>{3, 2, 2, 1}));
    EXPECT_EQ(Read(multi.GetChildItemById(2)), "c");  // the newest member, walking backwards
  }
  {
    MulitiInputChildren multi(Single(parts, 0));
    multi.AddChildren(Single(parts, 1));
    // Finds 3 in the newer member and stops. The question for 1 goes on to the older member, and
    // the miss for 5 empties the window; id 2 is counted once, which leaves three distinct ids.
    EXPECT_TRUE(multi.HasChild(3));
    EXPECT_EQ(Read(multi.GetChildItemById(3)), "d");
    EXPECT_TRUE(multi.HasChild(1));
    EXPECT_FALSE(multi.HasChild(5));
    EXPECT_EQ(multi.GetChildCount(), 3u);
    ChildPosition fresh;
    multi.ResetPosition(fresh);
    EXPECT_EQ(ThrownCode([&] { multi.GetChildId(fresh); }), kInvalidApiUsageError);
  }
}

}  // namespace
}  // namespace ArchiveApi
