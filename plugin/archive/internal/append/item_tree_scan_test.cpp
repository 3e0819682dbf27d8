#include "plugin/archive/internal/append/item_tree_scan.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/fake_file.h"

namespace ArchiveApi {
namespace {

using archive_testing::Framed;
using archive_testing::MetadataUnit;
using archive_testing::RecordBuilder;
using archive_testing::U16;
using archive_testing::U32;
using archive_testing::U64;

std::string ResidentEntry(uint32_t id, const std::string& value) {
  return U32(id) + U16(static_cast<uint16_t>(value.size())) + value;
}
// Attribute 16: the 44-byte header led by the name's length, then the name (ASCII here).
std::string Name(const std::string& name) {
  std::string value = U16(static_cast<uint16_t>(name.size())) + std::string(42, '\0');
  for (const char c : name) value += U16(static_cast<uint8_t>(c));
  return ResidentEntry(kItemNameAttribute, value);
}
std::string Order(int64_t order) {
  return ResidentEntry(kItemOrderAttribute, U64(static_cast<uint64_t>(order)));
}
std::string SliceMark() { return ResidentEntry(kSliceItemAttribute, ""); }
// A deduplicated value whose key the archive does not hold: the item reads as partially broken.
std::string MissingDeduplicated() {
  return ResidentEntry(7 | kDeduplicatedResident, std::string(16, '\x11'));
}

// An item record with these resident entries, no nonresident attributes and no hashes.
std::string ItemRecord(const std::vector<std::string>& residents) {
  std::string record = U32(static_cast<uint32_t>(residents.size()));
  for (const std::string& entry : residents) record += entry;
  return record + U32(0) + U32(0xFFFFFFFF);
}

struct Node {
  uint64_t id;
  std::vector<std::string> residents;
  std::vector<Node> children;
};

std::string ChildrenPart(const std::vector<Node>& children) {
  if (children.empty()) return {};
  std::string ids;
  std::string entries;
  for (const Node& child : children) {
    ids += U64(child.id);
    entries += Framed(ItemRecord(child.residents) + ChildrenPart(child.children));
  }
  return Framed(ids) + entries;
}

// One session whose tree holds `slices` under the root.
std::string Metadata(const std::vector<Node>& slices, uint64_t last_id) {
  RecordBuilder records;
  records.Start();
  if (!slices.empty()) {
    records.Record(64, archive_testing::ItemTreeBody(0, {}, ChildrenPart(slices)));
  }
  records.Finish(last_id);
  return MetadataUnit(records.bytes());
}

struct Scanned {
  explicit Scanned(const std::string& metadata_bytes) : metadata(metadata_bytes) {
    archive = std::make_unique<RiFilesInputArchive>(&metadata, &data,
                                                    std::make_shared<ArchiveOptionsImpl>());
    std::shared_ptr<InputItemImpl> root = archive->GetItem(kItemIdRoot, kNoItemId, nullptr);
    ScanItemTree(state, *root, {});
  }
  // Path -> the id chain of the item recorded for it.
  std::map<std::u16string, std::vector<uint64_t>> Chains() const {
    std::map<std::u16string, std::vector<uint64_t>> chains;
    for (uint32_t index = 0; index < state.paths.size(); ++index) {
      const uint64_t id = state.paths[index].item_id;
      if (id != kNoItemId) chains[state.FullPath(index)] = state.IdChain(id);
    }
    return chains;
  }
  const RepairPath& Path(const std::u16string& full) const {
    for (uint32_t index = 0; index < state.paths.size(); ++index) {
      if (state.FullPath(index) == full) return state.paths[index];
    }
    throw std::out_of_range("no such path");
  }

  file_testing::FakeFile metadata;
  file_testing::FakeFile data;
  std::unique_ptr<RiFilesInputArchive> archive;
  RepairState state;
};

using Chains = std::map<std::u16string, std::vector<uint64_t>>;

TEST(ItemTreeScan, PathsOfNamedAndSliceItems) {
  // Slice 1 {2 "docs" {3 "a.txt", 4 unnamed {5 "hidden"}}}; slice 6 {7 "docs"}.
  const std::string metadata = Metadata(
      {{1,
        {SliceMark()},
        {{2, {Name("docs")}, {{3, {Name("a.txt")}, {}}, {4, {}, {{5, {Name("hidden")}, {}}}}}}}},
       {6, {SliceMark(), Order(1)}, {{7, {Name("docs"), Order(3)}, {}}}}},
      7);
  Scanned scanned(metadata);
  // Item 4 has neither a name nor the slice mark: it and item 5 are not visited. Slice 6 and its
  // "docs" carry greater order values, so they take the paths over.
  EXPECT_EQ(scanned.Chains(),
            (Chains{{u"/", {0, 6}}, {u"/docs/", {0, 6, 7}}, {u"/docs/a.txt/", {0, 1, 2, 3}}}));
  EXPECT_EQ(scanned.Path(u"/docs/a.txt/").parent_path_length, 6u);
  EXPECT_EQ(scanned.Path(u"/docs/").order, 3);
  EXPECT_EQ(scanned.state.visited_ids, (std::set<uint64_t>{1, 2, 3, 4, 6, 7}));
}

TEST(ItemTreeScan, SamePathKeepsTheGreaterOrderUnlessTheNewOneIsBroken) {
  struct Case {
    const char* name;
    std::vector<std::string> first;
    std::vector<std::string> second;
    uint64_t kept;
  };
  const Case cases[] = {
      {"greater later", {SliceMark(), Order(5)}, {SliceMark(), Order(9)}, 2},
      {"equal keeps the first", {SliceMark(), Order(5)}, {SliceMark(), Order(5)}, 1},
      {"signed comparison", {SliceMark(), Order(-1)}, {SliceMark(), Order(0)}, 2},
      {"greater but broken",
       {SliceMark(), Order(5)},
       {SliceMark(), Order(9), MissingDeduplicated()},
       1},
      {"no order reads as 0", {SliceMark()}, {SliceMark(), Order(1)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scanned scanned(Metadata({{1, c.first, {}}, {2, c.second, {}}}, 2));
    EXPECT_EQ(scanned.Chains(), (Chains{{u"/", {0, c.kept}}}));
  }
}

// The last read of attribute 16 or 80 decides: a short one hides the item and its subtree.
TEST(ItemTreeScan, UnreadableItemsAreLeftOutWithTheirSubtrees) {
  const std::string short_name =
      ResidentEntry(kItemNameAttribute, U16(3) + std::string(42, '\0') + U16('a'));
  const std::string short_header = ResidentEntry(kItemNameAttribute, std::string(20, '\0'));
  const std::string short_order = ResidentEntry(kItemOrderAttribute, U32(7));
  struct Case {
    const char* name;
    std::vector<std::string> residents;
    bool visited;
  };
  const Case cases[] = {
      {"name longer than its value", {short_name}, false},
      {"header cut short", {SliceMark(), short_header}, false},
      {"order cut short", {Name("x"), short_order}, false},
      {"a good order after a bad name", {short_name, SliceMark(), Order(2)}, true},
      {"a good name after a bad order", {short_order, Name("x")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scanned scanned(Metadata({{1, c.residents, {{2, {Name("below")}, {}}}}}, 2));
    EXPECT_EQ(scanned.state.HasRecordedPath(), c.visited);
    EXPECT_EQ(scanned.state.visited_ids.count(2), c.visited ? 1u : 0u);
  }
}

TEST(ItemTreeScan, ChildMetTwiceIsNotWalkedAgain) {
  // Item 2 lists its ancestor 1 and lists item 3 twice; slice 4 lists item 3 again.
  const std::string metadata = Metadata(
      {{1,
        {SliceMark()},
        {{2, {Name("a")}, {{1, {SliceMark()}, {}}, {3, {Name("b")}, {}}, {3, {Name("c")}, {}}}}}},
       {4, {SliceMark(), Order(1)}, {{3, {Name("d")}, {}}}}},
      4);
  Scanned scanned(metadata);
  EXPECT_EQ(scanned.Chains(),
            (Chains{{u"/", {0, 4}}, {u"/a/", {0, 1, 2}}, {u"/a/b/", {0, 1, 2, 3}}}));
}

// A chain of slice items 100,000 levels deep, each the only child of the one above: every level
// is walked, and all share the path "/" that the topmost one keeps.
TEST(ItemTreeScan, DeepChainIsWalkedWithoutExhaustingTheStack) {
  constexpr uint64_t kDepth = 100000;
  const std::string record = ItemRecord({SliceMark()});
  const std::string children = archive_testing::ChainChildren(kDepth, record);
  RecordBuilder records;
  records.Start().Record(64, archive_testing::ItemTreeBody(0, {}, children)).Finish(kDepth);
  Scanned scanned(MetadataUnit(records.bytes()));
  EXPECT_EQ(scanned.state.visited_ids.size(), kDepth);
  EXPECT_EQ(scanned.Chains(), (Chains{{u"/", {0, 1}}}));
}

// A chain of 8,000 named items, each the only child of the one above: every level keeps its
// path and id chain, and what the walk holds grows with the depth, not with its square.
TEST(ItemTreeScan, DeepNamedChainIsKeptAsParentLinks) {
  constexpr uint64_t kDepth = 8000;
  const std::string slice = ItemRecord({SliceMark()});
  const std::string named = ItemRecord({Name("level")});
  // Entry lengths from the bottom up: a level's record, then its one child's framed entry.
  std::vector<uint32_t> entry_length(kDepth + 2, 0);
  for (uint64_t level = kDepth; level >= 1; --level) {
    const size_t record = level == 1 ? slice.size() : named.size();
    entry_length[level] =
        static_cast<uint32_t>(record) + (level < kDepth ? 16 + entry_length[level + 1] : 0);
  }
  std::string children;
  for (uint64_t level = 1; level <= kDepth; ++level) {
    children += U32(8) + U64(level) + U32(entry_length[level]) + (level == 1 ? slice : named);
  }
  RecordBuilder records;
  records.Start().Record(64, archive_testing::ItemTreeBody(0, {}, children)).Finish(kDepth);
  Scanned scanned(MetadataUnit(records.bytes()));
  const RepairState& state = scanned.state;
  ASSERT_EQ(state.paths.size(), kDepth);
  size_t kept_units = 0;
  for (const RepairPath& path : state.paths) kept_units += path.segment.size();
  EXPECT_EQ(kept_units, 1 + (kDepth - 1) * 6);
  EXPECT_EQ(state.parent_ids.size(), kDepth);
  const RepairPath& deepest = state.paths.back();
  EXPECT_EQ(deepest.item_id, kDepth);
  EXPECT_EQ(deepest.length, 1 + (kDepth - 1) * 6);
  EXPECT_EQ(deepest.parent_path_length, 1 + (kDepth - 2) * 6);
  std::u16string expected = u"/";
  for (uint64_t level = 2; level <= kDepth; ++level) expected += u"level/";
  EXPECT_TRUE(state.FullPath(kDepth - 1) == expected);
  const std::vector<uint64_t> chain = state.IdChain(kDepth);
  ASSERT_EQ(chain.size(), kDepth + 1);
  for (uint64_t level = 0; level <= kDepth; ++level) EXPECT_EQ(chain[level], level);
}

TEST(ItemTreeScan, RepairEndsInOneOfItsTwoErrors) {
  struct Case {
    const char* name;
    std::string metadata;
    uint32_t code;
  };
  const Case cases[] = {
      {"root without children", Metadata({}, 0), kMetadataCorruptedError},
      {"only unnamed, unmarked items", Metadata({{1, {Order(4)}, {}}}, 1), kMetadataCorruptedError},
      {"a slice item", Metadata({{1, {SliceMark()}, {}}}, 1), kFileNotSupported},
      {"a named item", Metadata({{1, {Name("n")}, {}}}, 1), kFileNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_testing::FakeFile metadata(c.metadata);
    file_testing::FakeFile data;
    RiFilesInputArchive archive(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
    EXPECT_EQ(RepairImpl(archive).GetCode(), c.code);
  }
}

TEST(ItemTreeScan, RepairReturnsAReadErrorOfTheWalk) {
  // The slice's record claims one resident attribute that its entry does not hold.
  const std::string children = Framed(U64(1)) + Framed(U32(1) + U32(kSliceItemAttribute));
  RecordBuilder records;
  records.Start().Record(64, archive_testing::ItemTreeBody(0, {}, children)).Finish(1);
  file_testing::FakeFile metadata(MetadataUnit(records.bytes()));
  file_testing::FakeFile data;
  RiFilesInputArchive archive(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
  EXPECT_EQ(RepairImpl(archive).GetCode(), kReadError);
}

}  // namespace
}  // namespace ArchiveApi
