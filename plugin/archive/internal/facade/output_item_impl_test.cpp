/*
 * Checks how an item being written behaves through its public face, from attribute writes to link
 * lookups. Most tests open a new archive, wrap a new slice in a face and act on it, then look at
 * the item through the archive itself. A written item has to be let go and the data streams
 * flushed before its record is read, which `Settle` does in that order. Refused operations are
 * checked by error code and often by the operation name in the error record, while reported ones
 * are caught by an `AssertionRecorder`. The last test needs two sessions over the same files,
 * since a link target must already be stored when the second one opens.
 */
#include "plugin/archive/internal/facade/output_item_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plugin/archive/append_archive_impl.h"
#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/testing/assertion_recorder.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/archive/testing/session_streams.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

using archive_testing::AssertionRecorder;
using archive_testing::NewArchive;
using archive_testing::U16;
using archive_testing::U32;
using error_testing::Thrown;
using error_testing::ThrownCode;

// A public face over a new slice, holding the root as its parent.
std::unique_ptr<Item> NewSliceFace(NewArchive& archive, ItemHandle& root) {
  // The face gets its own share of the root, so the caller's `root` stays valid and can be shared
  // again.
  return std::make_unique<OutputItemImpl>(archive_testing::NewSlice(*archive, *root), root.Share());
}

// Passes the string's bytes with their exact size, with no terminator, so the expected sizes in
// the tests are plain character counts.
void Write(Item& item, uint32_t id, uint32_t kind, const std::string& bytes) {
  item.WriteAttribute(id, kind, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// What lands in the item record: the resident table and the ids of the nonresident attributes.
struct Written {
  // A u32 record count, then the records in stored order, each a u32 id, a u16 size and the value.
  // One value "ab" under id 3 gives 1, 3, 2, "ab".
  std::string resident;
  // The ids as the item keeps them, so bit 23 shows if it was merged in; the data itself is not
  // compared.
  std::vector<uint32_t> nonresident;
};

// Takes the face over and destroys it, so the item is let go before the flush. The id is read
// first because the face cannot be asked afterwards; the item is then found again by that id. It
// must still be kept by the archive at that point, as the result of `FindItem` is dereferenced
// unchecked.
Written Settle(NewArchive& archive, std::unique_ptr<Item> face) {
  const uint64_t id = face->GetId();
  face.reset();
  EXPECT_FALSE(archive->GetDataStreamManager().Flush(false).HasError());
  OutputItem& item = *archive->FindItem(id);
  Written written;
  written.resident = U32(static_cast<uint32_t>(item.GetResidentAttributes().size()));
  for (const ResidentRecord& record : item.GetResidentAttributes()) {
    written.resident.append(record.begin(), record.end());
  }
  for (const NonresidentAttribute& attribute : item.GetNonresidentAttributes()) {
    written.nonresident.push_back(attribute.id);
  }
  return written;
}

// Each case makes its calls on a slice of its own, then compares the whole resident table and the
// nonresident ids, so a value that lands on the wrong side fails both ways.
TEST(OutputItemImpl, KindsRouteAttributes) {
  struct Case {
    const char* name;
    std::function<void(Item&)> write;
    std::string resident;
    std::vector<uint32_t> nonresident;
  };
  const Case cases[] = {
      {"kind 0 appends to the resident value",
       [](Item& item) {
         // Two writes under one id without a reset join into one record: 2 + 2 bytes give size 4
         // and "abcd".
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
      {"kind 2 is nonresident data too",
       [](Item& item) { Write(item, 3, 2, "data"); },
       U32(0),
       {3}},
      {"a reset of kind 2 resets the resident value, not the data",
       [](Item& item) {
         // Id 3 holds a resident value and nonresident data at once; the two do not replace each
         // other.
         Write(item, 3, 0, "old");
         Write(item, 3, 1, "data");
         // Kind 2 writes go to nonresident data, yet a reset of kind 2 acts on the resident value.
         // "old" is dropped, so the next write leaves "new" instead of a joined "oldnew", and id 3
         // stays in the nonresident list.
         item.ResetAttribute(3, 2);
         Write(item, 3, 0, "new");
       },
       U32(1) + U32(3) + U16(3) + "new",
       {3}},
      {"an append of a resident kind changes nothing",
       [](Item& item) {
         Write(item, 3, 0, "ab");
         // Neither append may touch the value or create a nonresident entry for id 3, although a
         // write of kind 2 would.
         item.AppendAttribute(3, 0);
         item.AppendAttribute(3, 2);
       },
       U32(1) + U32(3) + U16(2) + "ab",
       {}},
      {"bit 23 with a non-zero kind is still nonresident",
       [](Item& item) { Write(item, 4, kDeduplicatedResident | 1, "data"); },
       U32(0),
       {0x800004}},
      {"a reset of a resident value writes it anew, last",
       [](Item& item) {
         Write(item, 7, 0, "ab");
         Write(item, 9, 0, "x");
         // The reset takes the record out of the table rather than emptying it in place, so the
         // next write of id 7 lands behind id 9.
         item.ResetAttribute(7, 0);
         Write(item, 7, 0, "e");
       },
       U32(2) + U32(9) + U16(1) + "x" + U32(7) + U16(1) + "e",
       {}},
      {"a deduplicated reset keeps bit 23 on the id",
       [](Item& item) {
         Write(item, 5, kDeduplicatedResident, "old");
         // The reset has to carry the same bit as the writes: the stored id is 5 | 0x800000 =
         // 0x800005, and a reset of plain id 5 would name another value.
         item.ResetAttribute(5, kDeduplicatedResident);
         Write(item, 5, kDeduplicatedResident, "new");
       },
       U32(1) + U32(0x800005) + U16(3) + "new",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new archive for each case keeps ids, record order and shared values of one case out of the
    // next.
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
  // Kept aside because the slice's face is destroyed below while its item is still being asked
  // about.
  const uint64_t slice_id = slice->GetId();
  std::unique_ptr<Item> child = slice->CreateSubitem();
  std::unique_ptr<Item> linked = slice->CreateLinkedSubitem(child->GetId(), 1);
  EXPECT_EQ(child->GetId(), slice_id + 1);
  EXPECT_EQ(linked->GetId(), slice_id + 2);
  EXPECT_EQ(archive->FindItem(linked->GetId())->GetLinks(),
            (std::map<uint16_t, uint64_t>{{1, child->GetId()}}));
  // The literals rely on the slice being item 1 in a new archive: the child is 1 + 1 = 2 and the
  // linked item 1 + 2 = 3.
  EXPECT_EQ(archive->FindItem(slice_id)->Children(), (SubitemIds{2, 3}));
  std::unique_ptr<Item> copy = child->Clone();
  EXPECT_EQ(copy->GetId(), child->GetId());

  // The slice loses its own face first, but `child`, `copy` and `linked` each hold it as their
  // parent, so it stays in use.
  slice.reset();
  EXPECT_TRUE(archive->IsUsed(slice_id));
  child.reset();
  EXPECT_TRUE(archive->IsUsed(slice_id + 1)) << "the clone still holds it";
  // With the clone gone the child is released; the slice follows once `linked`, its last holder,
  // lets go.
  copy.reset();
  linked.reset();
  // Being let go and being forgotten are different states: the items are out of use but still
  // marked as changed, which keeps them in the archive.
  for (uint64_t id : {slice_id, slice_id + 1, slice_id + 2}) {
    EXPECT_FALSE(archive->IsUsed(id)) << id;
    EXPECT_TRUE(archive->IsChanged(id)) << id;
  }
}

// The mark is kept by item id in a set owned by the archive, and the face's answer must agree with
// that set before and after.
TEST(OutputItemImpl, InvalidationGoesToTheArchive) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  std::unique_ptr<Item> slice = NewSliceFace(archive, root);
  EXPECT_FALSE(slice->IsItemInvalidated());
  slice->InvalidateItem();
  EXPECT_TRUE(slice->IsItemInvalidated());
  EXPECT_EQ(archive->GetInvalidateSupp().GetInvalidated(), (std::set<uint64_t>{slice->GetId()}));
}

// What only a stored item can answer is refused while it is written, under the operation's name;
// the questions that have no meaning here are reported and answered with none.
TEST(OutputItemImpl, StoredItemQuestionsAreRefusedOrAnswerNone) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  std::unique_ptr<Item> slice = NewSliceFace(archive, root);
  // Each name must equal the function name in the error record. `EnumAttributes` with a kind
  // exists on `OutputItemImpl` and not on `Item`, hence the casts, which hold because
  // `NewSliceFace` makes that type. 0x800001 loses bit 23 and becomes kind 1, so it is refused
  // just like 1.
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"EnumLinkedFromItems", [&] { slice->EnumLinkedFromItems(1, false); }},
      {"EnumLinkedToItems", [&] { slice->EnumLinkedToItems(1, false); }},
      {"IsItemPartiallyBroken", [&] { slice->IsItemPartiallyBroken(); }},
      {"EnumAttributes", [&] { static_cast<OutputItemImpl&>(*slice).EnumAttributes(1); }},
      {"EnumAttributes", [&] { static_cast<OutputItemImpl&>(*slice).EnumAttributes(0x800001); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    const Common::Error error = Thrown(call);
    EXPECT_EQ(error.GetCode(), kInvalidApiUsageError);
    // Stops the test here, as the next check reads through the record pointer.
    ASSERT_NE(error.GetRecord(), nullptr);
    EXPECT_STREQ(error.GetRecord()->function, name);
  }

  // Created after the refusals, so the count below covers just the three calls that follow: one
  // report each, with an empty answer instead of an error.
  AssertionRecorder assertions;
  EXPECT_EQ(slice->GetRootLinkedItem(), nullptr);
  EXPECT_EQ(GetRootLinkedItemOf(*slice), nullptr);
  EXPECT_EQ(slice->FindSubitem(2), nullptr);
  const std::vector<std::string> reports = assertions.Take();
  ASSERT_EQ(reports.size(), 3u);
  for (const std::string& report : reports) {
    EXPECT_NE(report.find("Are you sure that mean that?"), std::string::npos) << report;
  }
  // A link to the root is reported, and the item refuses it.
  EXPECT_EQ(ThrownCode([&] { slice->CreateLinkedSubitem(0, 1); }), kInvalidApiUsageError);
  EXPECT_TRUE(assertions.Saw("linkTo != ITEM_ID_ROOT"));
  // A face cannot be built without an item, even when the parent is valid.
  EXPECT_EQ(ThrownCode([&] { OutputItemImpl(ItemHandle(), root.Share()); }), kInvalidApiUsageError);
}

TEST(OutputItemImpl, SetKeyPointAnswersTheOffset) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  std::unique_ptr<Item> slice = NewSliceFace(archive, root);
  Write(*slice, 2, 1, std::string(300000, 'k'));
  // The key point sits at the end of the 300000 bytes written so far, and the same offset comes
  // back.
  EXPECT_EQ(slice->SetKeyPoint(300000), 300000u);
  Write(*slice, 2, 1, std::string(300000, 'l'));
  const Written written = Settle(archive, std::move(slice));
  // Data written before and after the key point belongs to one attribute, so id 2 is listed once.
  EXPECT_EQ(written.nonresident, std::vector<uint32_t>{2});
}

// The resident values of an item being written, read back as they stand: ids without bit 23, the
// kind word keeping it, reads, skips and positions clamped to the value.
TEST(OutputItemImpl, ResidentValuesEnumerate) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  // Ownership moves to a pointer of the concrete type, since the overload taking a kind, and the
  // richer enumerator it returns, are not reachable through `Item`.
  auto slice = std::unique_ptr<OutputItemImpl>(
      static_cast<OutputItemImpl*>(NewSliceFace(archive, root).release()));
  EXPECT_FALSE(slice->EnumAttributes(0)->MoveNext()) << "no resident values yet";

  Write(*slice, 7, kDeduplicatedResident, "shared");
  Write(*slice, 9, 0, "0123456789");
  Write(*slice, 4, 1, "nonresident data is not listed");
  // Bit 23 is ignored when choosing what to list, so this is the same as kind 0: id 9, which was
  // written without the bit, is listed too.
  std::unique_ptr<InputAttributeEnumerator> values = slice->EnumAttributes(kDeduplicatedResident);
  // The position check comes before any access to the record or buffer, so `Read` can be given a
  // null buffer here: it throws before copying.
  const std::pair<const char*, std::function<void()>> unpositioned[] = {
      {"GetId", [&] { values->GetId(); }},
      {"Read", [&] { values->Read(nullptr, 1); }},
      {"Size", [&] { values->Size(); }},
      {"Skip", [&] { values->Skip(1); }},
      {"SetStreamToKeyPoint", [&] { values->SetStreamToKeyPoint(0); }},
  };
  for (const auto& [name, call] : unpositioned) {
    EXPECT_STREQ(Thrown(call).GetRecord()->function, name) << "before the first move";
  }

  // The first move counts the records: with two, the index becomes 0 and one move remains.
  ASSERT_TRUE(values->MoveNext());
  EXPECT_EQ(values->GetId(), 7u);
  // The record stores 0x800007. `GetId` masks bit 23 off and gives 7; `GetKind` keeps nothing but
  // that bit.
  EXPECT_EQ(values->GetKind(), kDeduplicatedResident);
  EXPECT_EQ(values->Size(), 6u);
  ASSERT_TRUE(values->MoveNext());
  EXPECT_EQ(values->GetId(), 9u);
  EXPECT_EQ(values->GetKind(), 0u);
  char buffer[16] = {};
  // Moving to a new record set the offset back to 0, so this read takes bytes 0 to 3 and leaves
  // the offset at 4.
  EXPECT_EQ(values->Read(buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // `Skip` answers the new position, not the distance: 4 + 3 = 7.
  EXPECT_EQ(values->Skip(3), 7u);
  // Ten bytes are asked for but 10 - 7 = 3 are left, so the count is cut to 3 and the offset
  // reaches the end.
  EXPECT_EQ(values->Read(buffer, 10), 3u);
  EXPECT_EQ(std::string(buffer, 3), "789");
  // A position past the value is clamped to its size, 10. The next call shows that the position
  // can also move backwards.
  EXPECT_EQ(values->SetStreamToKeyPoint(100), 10u);
  EXPECT_EQ(values->SetStreamToKeyPoint(2), 2u);
  EXPECT_EQ(values->Read(buffer, 1), 1u);
  EXPECT_EQ(buffer[0], '2');

  // Starts with an entry so that clearing the list would show as well as adding to it; resident
  // values have no blocks of their own.
  std::vector<BlockLocation> blocks = {{1, 2, 3}};
  values->GetDataBlocks(blocks);
  values->GetHashBlocks(blocks);
  EXPECT_EQ(blocks, (std::vector<BlockLocation>{{1, 2, 3}})) << "the caller's list stays";
  {
    // Both calls report an assertion before they throw, even on a positioned enumerator, so two
    // reports are expected within this scope.
    AssertionRecorder assertions;
    EXPECT_EQ(ThrownCode([&] { values->Check(0, buffer, 1); }), kInvalidApiUsageError);
    EXPECT_EQ(ThrownCode([&] { values->GetCheckDataSize(0); }), kInvalidApiUsageError);
    EXPECT_EQ(assertions.Take().size(), 2u);
  }

  // With no moves remaining the enumerator gives up its position. The remaining count stays 0
  // rather than going back to its starting -1, so a later move answers false again instead of
  // restarting the list.
  EXPECT_FALSE(values->MoveNext());
  EXPECT_EQ(ThrownCode([&] { values->GetId(); }), kInvalidApiUsageError) << "past the end";
  EXPECT_FALSE(values->MoveNext());

  // The public walk gives the same values.
  std::unique_ptr<AttributeEnumerator> walk = slice->EnumAttributes();
  uint32_t id = 0;
  uint32_t kind = 0;
  ASSERT_TRUE(walk->Next(id, kind));
  EXPECT_EQ(std::make_pair(id, kind), std::make_pair(7u, kDeduplicatedResident));
  ASSERT_TRUE(walk->Next(id, kind));
  EXPECT_EQ(std::make_pair(id, kind), std::make_pair(9u, 0u));
  EXPECT_FALSE(walk->Next(id, kind));
  archive->GetKeyValueStorage().Save(archive.metadata);
}

// Sub-items come back in creation order as faces that answer their id, a clone and their link
// target, and refuse everything else under the operation's name.
TEST(OutputItemImpl, SubitemsEnumerateAsRestrictedFaces) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  std::unique_ptr<Item> slice = NewSliceFace(archive, root);
  std::vector<uint64_t> ids;
  // Every face is destroyed at the end of its statement; the sub-items are still listed because
  // the archive keeps changed items.
  for (int i = 0; i < 3; ++i) ids.push_back(slice->CreateSubitem()->GetId());

  std::unique_ptr<ItemEnumerator> subitems = slice->EnumSubitems();
  std::vector<std::unique_ptr<Item>> faces;
  for (int i = 0; i < 3; ++i) {
    faces.push_back(subitems->Next());
    ASSERT_NE(faces.back(), nullptr) << i;
    EXPECT_EQ(faces.back()->GetId(), ids[i]);
  }
  // Asked twice, as the end must be a lasting state and not wrap round or fail on the second call.
  EXPECT_EQ(subitems->Next(), nullptr);
  EXPECT_EQ(subitems->Next(), nullptr);

  Item& restricted = *faces[1];
  EXPECT_EQ(restricted.Clone()->GetId(), ids[1]);
  // The link lookup is one of the few operations this face answers, so a missing link gives none
  // rather than a refusal.
  EXPECT_EQ(restricted.GetLinkedItem(1), nullptr);
  // Arguments are ones the operation could otherwise accept, such as an existing id or the real
  // slice as source, so the refusal comes from the face itself and not from bad input.
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"CreateSubitem", [&] { restricted.CreateSubitem(); }},
      {"CreateLinkedSubitem", [&] { restricted.CreateLinkedSubitem(ids[0], 1); }},
      {"GetRootLinkedItem", [&] { restricted.GetRootLinkedItem(); }},
      {"FindSubitem", [&] { restricted.FindSubitem(ids[0]); }},
      {"EnumLinkedFromItems", [&] { restricted.EnumLinkedFromItems(1, false); }},
      {"EnumLinkedToItems", [&] { restricted.EnumLinkedToItems(1, false); }},
      {"WriteAttribute", [&] { restricted.WriteAttribute(1, 0, "x", 1); }},
      {"DeriveNonresidentAttributes", [&] { restricted.DeriveNonresidentAttributes(*slice); }},
      {"ResetAttribute", [&] { restricted.ResetAttribute(1, 0); }},
      {"AppendAttribute", [&] { restricted.AppendAttribute(1, 1); }},
      {"SetKeyPoint", [&] { restricted.SetKeyPoint(0); }},
      {"EnumSubitems", [&] { restricted.EnumSubitems(); }},
      {"EnumAttributes", [&] { restricted.EnumAttributes(); }},
      {"InvalidateItem", [&] { restricted.InvalidateItem(); }},
      {"IsItemInvalidated", [&] { restricted.IsItemInvalidated(); }},
      {"IsItemPartiallyBroken", [&] { restricted.IsItemPartiallyBroken(); }},
      {"Close", [&] { restricted.Close(); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    const Common::Error error = Thrown(call);
    EXPECT_EQ(error.GetCode(), kInvalidApiUsageError);
    ASSERT_NE(error.GetRecord(), nullptr);
    EXPECT_STREQ(error.GetRecord()->function, name);
  }
  EXPECT_TRUE(archive->IsChanged(ids[1])) << "a refused write changed nothing it holds";
  // The changed mark stems from the item's creation, so the empty table is the real proof: an
  // accepted write above would have left a record with id 1.
  EXPECT_TRUE(archive->FindItem(ids[1])->GetResidentAttributes().empty());
}

// A link target is found among the stored items of the archive being continued: an item of the
// same session, or any target in a new archive, answers none.
TEST(OutputItemImpl, LinkedItemsComeFromTheContinuedArchive) {
  {
    NewArchive archive;
    ItemHandle root = archive->GetRootItem();
    std::unique_ptr<Item> slice = NewSliceFace(archive, root);
    std::unique_ptr<Item> child = slice->CreateSubitem();
    // The target exists and the link is recorded, but lookup goes to the archive being continued,
    // not to items of this session.
    EXPECT_EQ(slice->CreateLinkedSubitem(child->GetId(), 1)->GetLinkedItem(1), nullptr)
        << "an item of this session";
    // Id 5 belongs to no item here: the slice, the child and the two linked items take 1 to 4.
    // Creating such a link is accepted, and the lookup answers none.
    EXPECT_EQ(slice->CreateLinkedSubitem(5, 1)->GetLinkedItem(1), nullptr) << "a new archive";
  }
  archive_testing::ArchiveFiles files;
  uint64_t stored = 0;
  {
    archive_testing::SessionStreams streams(files, nullptr);
    std::unique_ptr<AppendArchiveImpl> archive =
        OpenAppendArchive(std::move(streams.metadata), std::move(streams.data), 1);
    std::unique_ptr<Item> slice = archive->CreateSubitem();
    std::unique_ptr<Item> item = slice->CreateSubitem();
    // The id is what carries over to the second session; the face and its archive end with this
    // scope.
    stored = item->GetId();
    item->WriteAttribute(7, 0, "target", 6);
    // The child's face goes before the slice it holds, and both are gone before the save.
    item.reset();
    slice.reset();
    archive->Save();
    // The contents are copied while `archive`, which was given the streams, is still alive; the
    // raw pointers must not be used after this scope.
    files = {streams.metadata_raw->content(), streams.data_raw->content()};
  }
  // Opens a second session over the saved contents, which makes `stored` an item of the continued
  // archive.
  archive_testing::SessionStreams streams(files, nullptr);
  std::unique_ptr<AppendArchiveImpl> archive =
      OpenAppendArchive(std::move(streams.metadata), std::move(streams.data), 1);
  std::unique_ptr<Item> slice = archive->CreateSubitem();
  std::unique_ptr<Item> linked = slice->CreateLinkedSubitem(stored, 1);
  std::unique_ptr<Item> plain = slice->CreateSubitem();

  std::unique_ptr<Item> target = linked->GetLinkedItem(1);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->GetId(), stored);
  // The target is a face on a stored item, so it can be read but not written, unlike the faces of
  // this session's own items.
  EXPECT_EQ(ThrownCode([&] { target->WriteAttribute(1, 0, "x", 1); }), kInvalidApiUsageError)
      << "a read-only face";
  // Lookup goes by policy: the item has a link under 1, and asking for 2 must not fall back to it.
  EXPECT_EQ(linked->GetLinkedItem(2), nullptr) << "no link of that policy";
  EXPECT_EQ(plain->GetLinkedItem(1), nullptr);

  std::unique_ptr<ItemEnumerator> subitems = slice->EnumSubitems();
  // Sub-items come in creation order, so the first is `linked`, not `plain`, and its link must
  // lead to the same stored item through the restricted face.
  std::unique_ptr<Item> restricted = subitems->Next();
  ASSERT_NE(restricted, nullptr);
  std::unique_ptr<Item> through_restricted = restricted->GetLinkedItem(1);
  ASSERT_NE(through_restricted, nullptr);
  EXPECT_EQ(through_restricted->GetId(), stored);
}

}  // namespace
}  // namespace ArchiveApi
