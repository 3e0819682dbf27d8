/*
 * Writes a sample tree, reopens its bytes through a `RiFilesInputArchive` and checks what the item
 * facade reports. Each test builds its own `SampleTree`, so an invalidation made in one test
 * cannot reach another. The checks go from navigation and refused writes, through link walks and
 * attribute streams, to a comparison of the whole tree with the text dump of a separate walker.
 * Expected positions and sizes follow from the 300,000 bytes of attribute 2 and the six bytes of
 * attribute 5.
 */
#include "plugin/archive/input_item_facade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/internal/model/item_support.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/internal/write/output_archive.h"
#include "plugin/archive/testing/metadata_walk.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

using archive_testing::ItemIds;
using error_testing::ThrownCode;

// The round-trip sample tree read back: slices 1 and 3 under the root; item 2 under 1 with
// resident 7 "ab", 9 "" and deduplicated 5 "shared" and 300,000 bytes of attribute 2 (key point
// at 262,144); items 4 (linked to 2) and 5 (empty) under 3.
struct SampleTree {
  // The writer lives only inside this constructor: fresh files are built from its finished bytes,
  // so the reader depends on nothing but what was stored. The archive gets raw pointers to both
  // files, which is why they are declared before it and destroyed after it.
  SampleTree() {
    archive_testing::NewArchive written;
    archive_testing::WriteSampleTree(written, data, /*with_empty_value=*/true);
    metadata = std::make_unique<file_testing::FakeFile>(written.metadata.content());
    data_file = std::make_unique<file_testing::FakeFile>(written.data.content());
    archive = std::make_unique<RiFilesInputArchive>(metadata.get(), data_file.get(),
                                                    std::make_shared<ArchiveOptionsImpl>());
    // The reader asks this object about invalidations, so a test can invalidate an item after
    // opening without writing another session.
    archive->SetExternalInvalidateSupp(&invalidated);
  }
  InputItemFacade Root() {
    return InputItemFacade(
        std::static_pointer_cast<InputItemImpl>(archive->GetItem(kItemIdRoot, kNoItemId)));
  }
  // The item at `path` of child ids below the root.
  std::unique_ptr<Item> At(std::vector<uint64_t> path) {
    // `Root()` is a temporary, so the walk starts from an owned clone that each step can replace.
    // An id that is not found gives null, so only the last id of a path may be absent.
    std::unique_ptr<Item> item = Root().Clone();
    for (uint64_t id : path) item = item->FindSubitem(id);
    return item;
  }
  // The shared pointer is returned by value, which keeps the item alive after the temporary facade
  // from `At` is gone. The path must exist.
  std::shared_ptr<InputItemImpl> Input(std::vector<uint64_t> path) {
    return static_cast<InputItemFacade&>(*At(std::move(path))).GetInputItem();
  }

  // Initialized before the constructor body runs, which hands it to the writer; the tests compare
  // what they read with this copy.
  const std::string data = archive_testing::RandomBytes(300000, 7);
  std::unique_ptr<file_testing::FakeFile> metadata;
  std::unique_ptr<file_testing::FakeFile> data_file;
  std::unique_ptr<RiFilesInputArchive> archive;
  OutputInvalidateSuppImpl invalidated;
};

TEST(InputItemFacade, ReadsTheTreeAndRefusesWrites) {
  SampleTree tree;
  InputItemFacade root = tree.Root();
  EXPECT_EQ(ItemIds(*root.EnumSubitems()), (std::vector<uint64_t>{1, 3}));
  ASSERT_NE(tree.At({1, 2}), nullptr);
  EXPECT_EQ(tree.At({1, 2})->GetId(), 2u);
  // Lookup covers direct children only: item 2 exists, but under slice 1, so the root does not
  // find it.
  EXPECT_EQ(root.FindSubitem(2), nullptr);
  // Item 4 links straight to item 2, so its root link and its link 1 give the same item, while
  // item 5 has no link and gives null.
  EXPECT_EQ(tree.At({3, 4})->GetRootLinkedItem()->GetId(), 2u);
  EXPECT_EQ(tree.At({3, 4})->GetLinkedItem(1)->GetId(), 2u);
  EXPECT_EQ(tree.At({3, 5})->GetLinkedItem(1), nullptr);
  std::unique_ptr<Item> clone = root.Clone();
  EXPECT_EQ(clone->GetId(), 0u);
  // Closing does not end the facade's use: its children can still be listed afterwards.
  root.Close();
  EXPECT_EQ(ItemIds(*root.EnumSubitems()), (std::vector<uint64_t>{1, 3}));

  // Each entry pairs a writing call with the name that `SCOPED_TRACE` prints, so a failure tells
  // which method let a write through.
  const std::vector<std::pair<const char*, std::function<void(Item&)>>> writes = {
      {"CreateSubitem", [](Item& item) { item.CreateSubitem(); }},
      {"CreateLinkedSubitem", [](Item& item) { item.CreateLinkedSubitem(2, 1); }},
      {"WriteAttribute", [](Item& item) { item.WriteAttribute(7, 0, "x", 1); }},
      {"DeriveNonresidentAttributes", [](Item& item) { item.DeriveNonresidentAttributes(item); }},
      {"ResetAttribute", [](Item& item) { item.ResetAttribute(7, 0); }},
      {"AppendAttribute", [](Item& item) { item.AppendAttribute(2, 1); }},
      {"SetKeyPoint", [](Item& item) { item.SetKeyPoint(0); }},
  };
  std::unique_ptr<Item> item = tree.At({1, 2});
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    // `write` is a structured binding, which older C++ rules do not let a lambda capture directly;
    // the init capture gives it a proper variable.
    EXPECT_EQ(ThrownCode([&, &write = write] { write(*item); }), kInvalidApiUsageError);
  }

  // An invalidated child is left out of the walk but not out of the raw one.
  tree.invalidated.InvalidateItem(1);
  // Invalidation hides an item from the filtered walk, not from lookup by id, so item 1 can still
  // be reached and asked about its state.
  EXPECT_TRUE(tree.At({1})->IsItemInvalidated());
  EXPECT_EQ(ItemIds(*root.EnumSubitems()), (std::vector<uint64_t>{3}));
  EXPECT_EQ(ItemIds(*root.EnumAllSubitems()), (std::vector<uint64_t>{1, 3}));
}

TEST(InputItemFacade, LinkedItemsComeFromTheArchivesWalks) {
  SampleTree tree;
  std::unique_ptr<Item> two = tree.At({1, 2});
  // Nobody holds 4 open yet: it is opened by id and keeps the walk going.
  std::unique_ptr<ItemEnumerator> from = two->EnumLinkedFromItems(1, true);
  std::unique_ptr<Item> first = from->Next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetId(), 4u);
  EXPECT_EQ(from->Next(), nullptr);
  // An item held open is handed out as it is.
  std::shared_ptr<InputItemImpl> four = tree.Input({3, 4});
  std::unique_ptr<Item> again = two->EnumLinkedFromItems(1, false)->Next();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(static_cast<InputItemFacade&>(*again).GetInputItem(), four);

  // Nothing links to item 4, and item 5 takes no part in any link, so both backward walks are
  // empty.
  EXPECT_TRUE(ItemIds(*tree.At({3, 4})->EnumLinkedFromItems(1, false)).empty());
  EXPECT_TRUE(ItemIds(*tree.At({3, 5})->EnumLinkedFromItems(1, false)).empty());
  // Only the root's own links count for the walk the other way, and it has none here.
  EXPECT_TRUE(ItemIds(*two->EnumLinkedToItems(1, false)).empty());
  EXPECT_TRUE(ItemIds(*two->EnumLinkedToItems(2, false)).empty());

  tree.invalidated.InvalidateItem(4);
  // The second argument decides whether invalidated items are left out: with true the walk loses
  // item 4, with false it still gives it.
  EXPECT_TRUE(ItemIds(*two->EnumLinkedFromItems(1, true)).empty());
  EXPECT_EQ(ItemIds(*two->EnumLinkedFromItems(1, false)), (std::vector<uint64_t>{4}));
}

TEST(InputItemFacade, AttributeEnumeratorsReadValuesAndData) {
  SampleTree tree;
  std::unique_ptr<Item> item = tree.At({1, 2});
  std::unique_ptr<AttributeEnumerator> all = item->EnumAttributes();
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  for (uint32_t id = 0, kind = 0; all->Next(id, kind);) seen.emplace_back(id, kind);
  // Resident attributes come first and the nonresident one last, without sorting by id. The second
  // number is 0 for a plain resident value, the deduplicated bit for attribute 5 and 1 for the
  // nonresident attribute.
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{
                      {7, 0}, {5, kDeduplicatedAttributeBit}, {9, 0}, {2, 1}}));

  // Resident: the read offset, not the bytes skipped, is what `Skip` answers.
  auto& facade = static_cast<InputItemFacade&>(*item);
  std::unique_ptr<InputAttributeEnumerator> resident = facade.EnumAttributes(0x800000);
  // An enumerator starts before its first attribute, so nothing is current until `MoveNext` has
  // answered true. The same error comes back once the walk has run out.
  EXPECT_EQ(ThrownCode([&] { resident->GetId(); }), kInvalidApiUsageError);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(resident->MoveNext());
  EXPECT_EQ(resident->GetId(), 5u);
  EXPECT_EQ(resident->Size(), 6u);
  char buffer[10];
  EXPECT_EQ(resident->Read(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "shar");
  // Four bytes read and one skipped put the offset at 5, which leaves only the final "d": a read
  // of 10 then gives 1 byte.
  EXPECT_EQ(resident->Skip(1), 5u);
  EXPECT_EQ(resident->Read(buffer, 10), 1u);
  EXPECT_EQ(buffer[0], 'd');
  // A position past a resident value is cut to its end, so asking for 100 in six bytes answers 6.
  EXPECT_EQ(resident->SetStreamToKeyPoint(100), 6u);
  EXPECT_EQ(ThrownCode([&] { resident->Check(0, buffer, 1); }), kInvalidApiUsageError);
  // Attribute 9 holds an empty value. It still counts as a step of the walk, with size 0 and reads
  // that give 0 bytes.
  ASSERT_TRUE(resident->MoveNext());
  EXPECT_EQ(resident->Size(), 0u);
  EXPECT_EQ(resident->Read(buffer, 10), 0u);
  EXPECT_FALSE(resident->MoveNext());
  EXPECT_EQ(ThrownCode([&] { resident->Size(); }), kInvalidApiUsageError);

  // Nonresident: reads, key points, data and hash blocks, checks against the stored digests.
  std::unique_ptr<InputAttributeEnumerator> data = facade.EnumAttributes(1);
  ASSERT_TRUE(data->MoveNext());
  EXPECT_EQ(data->GetId(), 2u);
  EXPECT_EQ(data->Size(), tree.data.size());
  std::string head(1000, '\0');
  EXPECT_EQ(data->Read(head.data(), 1000), 1000u);
  EXPECT_EQ(head, tree.data.substr(0, 1000));
  // The stream lands on the key point at or before the wanted position, not on the position
  // itself. For 270,000 that is 262,144, so a caller still has 7,856 bytes to pass; for 100 it is
  // the start.
  EXPECT_EQ(data->SetStreamToKeyPoint(270000), 262144u);
  EXPECT_EQ(data->Read(head.data(), 1000), 1000u);
  EXPECT_EQ(head, tree.data.substr(262144, 1000));
  EXPECT_EQ(data->SetStreamToKeyPoint(100), 0u);
  EXPECT_EQ(data->Skip(5000), 5000u);
  EXPECT_EQ(data->Read(head.data(), 1000), 1000u);
  EXPECT_EQ(head, tree.data.substr(5000, 1000));
  // The vector starts with a stale entry. Counts of 2 and then 1 show that each call replaces the
  // content; adding to it would give 3 and 4.
  std::vector<BlockLocation> blocks{{1, 2, 3}};
  data->GetDataBlocks(blocks);
  EXPECT_EQ(blocks.size(), 2u);
  data->GetHashBlocks(blocks);
  EXPECT_EQ(blocks.size(), 1u);

  const uint32_t block = 65536;
  // The answer depends on where the position lies: a full block at a block's start, 10 at ten
  // bytes into the second block, and 0 at the end of the data.
  EXPECT_EQ(data->GetCheckDataSize(0), block);
  EXPECT_EQ(data->GetCheckDataSize(block + 10), 10u);
  EXPECT_EQ(data->GetCheckDataSize(tree.data.size()), 0u);
  EXPECT_EQ(data->Check(block, tree.data.data() + block, 2 * block), 2 * block);
  // A position off the block boundary gives 0, even though the bytes handed over are the right
  // ones.
  EXPECT_EQ(data->Check(block + 1, tree.data.data() + block + 1, block), 0u);
  // One bit is changed at byte 65,543 of the copy, inside its second block. The intact first block
  // still counts, so the answer is 65,536 and not 0.
  std::string flipped = tree.data.substr(block, 2 * block);
  flipped[block + 7] ^= 1;
  EXPECT_EQ(data->Check(block, flipped.data(), 2 * block), block);
  EXPECT_FALSE(data->MoveNext());
  EXPECT_FALSE(data->MoveNext());

  // An item without attributes answers false from the start, and again later.
  std::unique_ptr<InputAttributeEnumerator> none =
      static_cast<InputItemFacade&>(*tree.At({3, 5})).EnumAttributes(1);
  EXPECT_FALSE(none->MoveNext());
  EXPECT_FALSE(none->MoveNext());
}

// The reader and the walker describe the same tree: items in pre-order with their parents, stored
// resident entries, parts with their positions and stream sizes, key points.
TEST(InputItemFacade, ReaderAgreesWithTheWalkersDump) {
  SampleTree tree;
  std::vector<std::string> read;
  // The walk emits an item's own line, then its resident, part and key point lines, then its
  // children. The lists are compared as a whole, so both this order and the spelling of each field
  // must match the dump. It is a `std::function` because the lambda calls itself by name.
  std::function<void(Item&, uint64_t)> visit = [&](Item& item, uint64_t parent) {
    const std::shared_ptr<InputItemImpl>& input =
        static_cast<InputItemFacade&>(item).GetInputItem();
    const std::string at = "item=" + std::to_string(item.GetId());
    read.push_back("item id=" + std::to_string(item.GetId()) + " parent=" + std::to_string(parent));
    std::unique_ptr<InputAttributeEnumerator> resident =
        static_cast<InputItemFacade&>(item).EnumAttributes(0);
    while (resident->MoveNext()) {
      // The string is cut to what the read returned, so a short read shows as a different value
      // and not as trailing zero bytes.
      std::string value(resident->Size(), '\0');
      value.resize(resident->Read(value.data(), static_cast<uint32_t>(value.size())));
      // The dump shows a deduplicated value by its MD5 digest, so the value read is hashed before
      // it is compared; a plain value is compared as it is.
      const bool keyed = resident->GetKind() != 0;
      read.push_back("resident " + at + " attribute=" +
                     std::to_string(resident->GetId() | resident->GetKind()) + " value=" +
                     archive_testing::Hex(keyed ? archive_testing::Md5Digest(value) : value));
    }
    for (const NonresidentAttribute& attribute : input->GetNonresidentAttributes()) {
      const std::string of = at + " attribute=" + std::to_string(attribute.id);
      for (const NonresidentPart& part : attribute.parts) {
        read.push_back("part " + of + " unit=" + std::to_string(part.begin->GetUnitOffset()) +
                       " offset=" + std::to_string(part.begin->GetOffsetInUnit()) +
                       " data=" + std::to_string(part.data_size) + " stream=" +
                       std::to_string(GetMarkDistance(part.begin.get(), part.end.get())));
      }
      for (const auto& [key, mark] : attribute.key_points) {
        read.push_back("keypoint " + of + " key=" + std::to_string(key) +
                       " unit=" + std::to_string(mark->GetUnitOffset()) +
                       " offset=" + std::to_string(mark->GetOffsetInUnit()));
      }
    }
    std::unique_ptr<ItemEnumerator> children =
        static_cast<InputItemFacade&>(item).EnumAllSubitems();
    while (std::unique_ptr<Item> child = children->Next()) visit(*child, item.GetId());
  };
  InputItemFacade root = tree.Root();
  // The root gets no line of its own: the dump begins with the slices, whose parent is 0.
  std::unique_ptr<ItemEnumerator> slices = root.EnumAllSubitems();
  while (std::unique_ptr<Item> slice = slices->Next()) visit(*slice, 0);

  std::vector<std::string> dumped;
  for (const std::string& line :
       archive_testing::WalkLines(tree.metadata->content(), "--padding 128 --tree")) {
    for (const char* kind : {"item ", "resident ", "part ", "keypoint "}) {
      if (line.rfind(kind, 0) == 0) dumped.push_back(line);
    }
  }
  // Two lists that both lacked the parts would compare equal, so the number of part lines is
  // pinned first.
  EXPECT_EQ(std::count_if(dumped.begin(), dumped.end(),
                          [](const std::string& line) { return line.rfind("part ", 0) == 0; }),
            3);  // item 2's two parts and item 4's one
  EXPECT_EQ(read, dumped);
}

}  // namespace
}  // namespace ArchiveApi
