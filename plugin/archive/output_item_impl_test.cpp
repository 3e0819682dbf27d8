/*
 * Drives faces over a fresh archive and then looks past them at the archive itself: the item
 * records, the use and change flags and the set of invalidated ids. The routing cases write
 * through a face, let it go, flush and compare what the record holds. The other tests destroy
 * faces in a chosen order to see who still holds an item, and check that invalidation reaches the
 * archive and that read-back calls throw.
 */
#include "plugin/archive/output_item_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plugin/archive/archive_errors.h"
#include "plugin/archive/testing/archive_testing.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

using archive_testing::NewArchive;
using archive_testing::U16;
using archive_testing::U32;
using error_testing::ThrownCode;

// A public face over a new slice, holding the root as its parent.
std::unique_ptr<Item> NewSliceFace(NewArchive& archive, ItemHandle& root) {
  // `Share` gives the face a handle of its own, so the caller keeps `root` and can share it again.
  return std::make_unique<OutputItemImpl>(archive_testing::NewSlice(*archive, *root), root.Share());
}

void Write(Item& item, uint32_t id, uint32_t kind, const std::string& bytes) {
  // The length comes from the string, so no terminator is written.
  item.WriteAttribute(id, kind, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// What lands in the item record: the resident table and the ids of the nonresident attributes.
struct Written {
  std::string resident;
  std::vector<uint32_t> nonresident;
};

// Takes the face by value because it must destroy it: the attributes are looked at only after the
// face has let go and the data streams are flushed. The id is read first, being all that is left
// to find the item by.
Written Settle(NewArchive& archive, std::unique_ptr<Item> face) {
  const uint64_t id = face->GetId();
  face.reset();
  EXPECT_FALSE(archive->GetDataStreamManager().Flush(false).HasError());
  OutputItem& item = *archive->FindItem(id);
  Written written;
  // Puts the record count before the joined records, so an item without resident attributes gives
  // `U32(0)` and not an empty string.
  written.resident = U32(static_cast<uint32_t>(item.GetResidentAttributes().size()));
  for (const ResidentRecord& record : item.GetResidentAttributes()) {
    written.resident.append(record.begin(), record.end());
  }
  for (const NonresidentAttribute& attribute : item.GetNonresidentAttributes()) {
    written.nonresident.push_back(attribute.id);
  }
  return written;
}

TEST(OutputItemImpl, KindsRouteAttributes) {
  struct Case {
    const char* name;
    std::function<void(Item&)> write;
    std::string resident;
    std::vector<uint32_t> nonresident;
  };
  // An expected record is the id, the value length and the value. In the first case "ab" and "cd"
  // go to id 7 and make one record of length 4, so the count is 1 and not 2.
  const Case cases[] = {
      {"kind 0 appends to the resident value",
       [](Item& item) {
         Write(item, 7, 0, "ab");
         Write(item, 7, 0, "cd");
       },
       U32(1) + U32(7) + U16(4) + "abcd",
       {}},
      {"bit 23 of the kind moves into the id and the value is stored once",
       [](Item& item) { Write(item, 5, kDeduplicatedResident, "shared"); },
       U32(1) + U32(0x800005) + U16(6) + "shared",
       {}},
      {"any other kind is nonresident data",
       [](Item& item) { Write(item, 2, 1, "data"); },
       U32(0),
       {2}},
      {"bit 23 with a non-zero kind is still nonresident",
       [](Item& item) { Write(item, 4, kDeduplicatedResident | 1, "data"); },
       U32(0),
       {0x800004}},
      {"a reset of a resident value writes it anew, last",
       [](Item& item) {
         // Id 7 is written first, yet after its reset it stands behind id 9, and only the one byte
         // "e" is left of it.
         Write(item, 7, 0, "ab");
         Write(item, 9, 0, "x");
         item.ResetAttribute(7, 0);
         Write(item, 7, 0, "e");
       },
       U32(2) + U32(9) + U16(1) + "x" + U32(7) + U16(1) + "e",
       {}},
      {"a deduplicated reset keeps bit 23 on the id",
       [](Item& item) {
         // All three calls carry the same kind, so they all address id 0x800005. The reset drops
         // "old", and the length is 3 for "new" instead of 6 for both.
         Write(item, 5, kDeduplicatedResident, "old");
         item.ResetAttribute(5, kDeduplicatedResident);
         Write(item, 5, kDeduplicatedResident, "new");
       },
       U32(1) + U32(0x800005) + U16(3) + "new",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new archive for each case keeps the attributes of one case out of the next.
    NewArchive archive;
    ItemHandle root = archive->GetRootItem();
    std::unique_ptr<Item> face = NewSliceFace(archive, root);
    c.write(*face);
    const Written written = Settle(archive, std::move(face));
    EXPECT_EQ(written.resident, c.resident);
    EXPECT_EQ(written.nonresident, c.nonresident);
    archive->GetKeyValueStorage().Save(archive.metadata);  // keeps the destructor's check quiet
  }
}

// A child face holds its parent: the parent is handed back only after its last child lets go.
TEST(OutputItemImpl, SubitemsHoldTheirParent) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  std::unique_ptr<Item> slice = NewSliceFace(archive, root);
  const uint64_t slice_id = slice->GetId();
  std::unique_ptr<Item> child = slice->CreateSubitem();
  // The new item is a child of the slice like the first one; its link to `child` is stored under
  // policy 1.
  std::unique_ptr<Item> linked = slice->CreateLinkedSubitem(child->GetId(), 1);
  EXPECT_EQ(child->GetId(), slice_id + 1);
  EXPECT_EQ(linked->GetId(), slice_id + 2);
  EXPECT_EQ(archive->FindItem(linked->GetId())->GetLinks(),
            (std::map<uint16_t, uint64_t>{{1, child->GetId()}}));
  // Children are listed in creation order. The literals 2 and 3 agree with the two checks above
  // only if the slice has id 1.
  EXPECT_EQ(archive->FindItem(slice_id)->Children(), (std::deque<uint64_t>{2, 3}));
  std::unique_ptr<Item> copy = child->Clone();
  EXPECT_EQ(copy->GetId(), child->GetId());

  // The slice now stays in use through `child`, `copy` and `linked`, each of which holds it as
  // parent.
  slice.reset();
  EXPECT_TRUE(archive->IsUsed(slice_id));
  child.reset();
  EXPECT_TRUE(archive->IsUsed(slice_id + 1)) << "the clone still holds it";
  // With the clone gone nothing holds the first child, but `linked` still holds the slice until
  // the next line.
  copy.reset();
  linked.reset();
  for (uint64_t id : {slice_id, slice_id + 1, slice_id + 2}) {
    EXPECT_FALSE(archive->IsUsed(id)) << id;
    // Letting go ends the use of an item but not its change mark, as nothing has been saved here.
    EXPECT_TRUE(archive->IsChanged(id)) << id;
  }
}

TEST(OutputItemImpl, InvalidationGoesToTheArchive) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  std::unique_ptr<Item> slice = NewSliceFace(archive, root);
  EXPECT_FALSE(slice->IsItemInvalidated());
  slice->InvalidateItem();
  EXPECT_TRUE(slice->IsItemInvalidated());
  // Looks at the archive's own set, which shows that the answer above does not come from state
  // kept in the face.
  EXPECT_EQ(archive->GetInvalidateSupp().GetInvalidated(), (std::set<uint64_t>{slice->GetId()}));
}

// What only a stored item can answer is refused while it is written.
TEST(OutputItemImpl, ReadingOperationsAreRefused) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  std::unique_ptr<Item> slice = NewSliceFace(archive, root);
  // `GetRootLinkedItemOf` is a free function, listed so that this way to the root link is seen to
  // end in the same refusal as the method.
  const std::function<void()> calls[] = {
      [&] { slice->GetLinkedItem(1); },
      [&] { slice->GetRootLinkedItem(); },
      [&] { GetRootLinkedItemOf(*slice); },
      [&] { slice->FindSubitem(2); },
      [&] { slice->EnumLinkedFromItems(1, false); },
      [&] { slice->EnumLinkedToItems(1, false); },
      [&] { slice->EnumSubitems(); },
      [&] { slice->EnumAttributes(); },
      [&] { slice->IsItemPartiallyBroken(); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    EXPECT_EQ(ThrownCode(calls[i]), kInvalidApiUsageError) << i;
  }
  // An empty item handle is refused by the constructor itself, even with a valid parent.
  EXPECT_EQ(ThrownCode([&] { OutputItemImpl(ItemHandle(), root.Share()); }), kInvalidApiUsageError);
}

}  // namespace
}  // namespace ArchiveApi
