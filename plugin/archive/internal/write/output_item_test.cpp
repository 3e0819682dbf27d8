/*
 * Drives the writing side of the archive through item handles and compares the results with exact
 * bytes, part sizes and hash lines. The item tests make an archive, take its root and add slices
 * below it. Resident values are checked as the table an item writes into a recording stream. Where
 * parts or key points must be final, the item is released and the data stream flushed first; hash
 * lines are read only after the root is released and the archive saved. Refused calls are told
 * apart by the error code they throw.
 */
#include "plugin/archive/internal/write/output_item.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/internal/write/output_archive.h"
#include "plugin/archive/testing/metadata_walk.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

using archive_testing::NewArchive;
using archive_testing::NewSlice;
using archive_testing::U16;
using archive_testing::U32;
using error_testing::ThrownCode;

constexpr uint32_t kHashBlock = 65536;

// Collects what a writer appends, as a metadata sub-stream would hold it.
class RecordingRandomStream : public RandomOutputStream {
 public:
  // Overwrites from `position` and grows the string when `size` reaches past its end, but a
  // position beyond the end makes replace throw. With 10 bytes held, 4 bytes at 8 leave 12.
  uint32_t WriteTo(uint32_t position, const void* bytes, uint32_t size) override {
    bytes_.replace(position, size, static_cast<const char*>(bytes), size);
    return size;
  }
  // Returns where the zeroed room starts, so that WriteTo can fill it later. With 6 bytes held,
  // Reserve(4) returns 6 and leaves 10.
  uint32_t Reserve(uint32_t size) override {
    bytes_.append(size, '\0');
    return static_cast<uint32_t>(bytes_.size() - size);
  }
  uint32_t Write(const void* bytes, uint32_t size) override {
    bytes_.append(static_cast<const char*>(bytes), size);
    return size;
  }
  uint32_t GetPosition() override { return static_cast<uint32_t>(bytes_.size()); }
  std::shared_ptr<FlushOffsetHolder> Flush() override { return nullptr; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Gives the bytes of the item's resident table: a u32 count of records, then for each a u32 id, a
// u16 size and the value. An item without values gives just the zero count.
std::string ResidentTable(OutputItem& item) {
  RecordingRandomStream stream;
  // Room left from an earlier item: none of it may reach the table.
  std::vector<uint8_t> table(64, 0xAB);
  item.WriteResidentAttributes(stream, table);
  return stream.bytes();
}

void WriteResident(OutputItem& item, uint32_t id, const std::string& bytes) {
  item.WriteResidentAttribute(id, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void WriteNonresident(OutputItem& item, uint32_t id, const std::string& bytes) {
  item.WriteNonResidentAttribute(id, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Old ids come in any order: ascending, in ascending runs (slices newest first), or descending
// one by one past the number of runs kept apart.
TEST(Bounds, RenumberedIdsAreFoundInAnyOrder) {
  // Even ids from 400 down to 2, so no two neighbours form an ascending run and the odd ids looked
  // up below stay absent.
  std::vector<uint64_t> descending;
  for (uint64_t id = 400; id > 0; id -= 2) descending.push_back(id);
  const struct {
    const char* name;
    std::vector<uint64_t> old_ids;
  } kCases[] = {
      {"ascending", {2, 4, 6, 8, 10, 12}},
      {"runs", {20, 22, 24, 10, 12, 14, 2, 4, 30, 32}},
      {"descending", descending},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bounds bounds;
    // The new id is the place in the adding order counted from 1: in the runs case old id 10,
    // added fourth, must be found as 4.
    for (size_t i = 0; i < c.old_ids.size(); ++i) bounds.AddRenumbered(c.old_ids[i], i + 1);
    for (size_t i = 0; i < c.old_ids.size(); ++i) {
      uint64_t new_id = 0;
      ASSERT_TRUE(bounds.FindRenumbered(c.old_ids[i], new_id)) << c.old_ids[i];
      EXPECT_EQ(new_id, i + 1) << c.old_ids[i];
    }
    // Ids between, before and after those added.
    uint64_t unused = 0;
    for (uint64_t id : {uint64_t{0}, uint64_t{3}, uint64_t{13}, uint64_t{401}, kNoItemId}) {
      EXPECT_FALSE(bounds.FindRenumbered(id, unused)) << id;
    }
    // A second entry of an old id replaces the first, wherever the first went.
    for (uint64_t old_id : {c.old_ids.front(), c.old_ids.back()}) {
      bounds.AddRenumbered(old_id, 999);
      ASSERT_TRUE(bounds.FindRenumbered(old_id, unused));
      EXPECT_EQ(unused, 999u);
    }
  }
}

TEST(OutputItem, ResidentValuesGrowInPlaceAndResetMovesThemLast) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  ItemHandle item = NewSlice(*archive, *root);
  EXPECT_EQ(item->GetId(), 1u);
  EXPECT_EQ(item->GetParentId(), 0u);
  EXPECT_EQ(ResidentTable(*item), U32(0));
  WriteResident(*item, 7, "\x61\x62");
  WriteResident(*item, 9, "x");
  WriteResident(*item, 7, "\x63\x64");
  // Appending to a value still being written must change nothing: the bytes written before and
  // after id 9 stay together, and 7 keeps the first place.
  item->AppendAttribute(7, 0);
  EXPECT_EQ(ResidentTable(*item), U32(2) + U32(7) + U16(4) + "abcd" + U32(9) + U16(1) + "x");
  item->ResetAttribute(7, 0);
  WriteResident(*item, 7, "e");
  EXPECT_EQ(ResidentTable(*item), U32(2) + U32(9) + U16(1) + "x" + U32(7) + U16(1) + "e");
}

// A value outgrowing the room inside its record keeps what it held; one appended from its own bytes
// is read before the record moves.
TEST(OutputItem, ResidentValueOutgrowsItsRecordWithItsBytes) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  ItemHandle item = NewSlice(*archive, *root);
  WriteResident(*item, 7, std::string(kResidentInlineBytes - kResidentHeaderBytes, 'a'));
  WriteResident(*item, 7, "bc");
  // `record` refers to the item's own storage while `held` is a copy. The append below passes a
  // pointer into that storage, and the expected table needs the bytes as they were before it.
  const ResidentRecord& record = item->GetResidentAttributes().at(0);
  const std::string held(record.begin() + kResidentHeaderBytes, record.end());
  EXPECT_EQ(held, std::string(kResidentInlineBytes - kResidentHeaderBytes, 'a') + "bc");
  item->WriteResidentAttribute(7, record.data() + kResidentHeaderBytes,
                               static_cast<uint32_t>(held.size()));
  EXPECT_EQ(ResidentTable(*item),
            U32(1) + U32(7) + U16(static_cast<uint16_t>(2 * held.size())) + held + held);
}

// The u16 size of a record cannot hold more: such a value is refused, never stored cut.
TEST(OutputItem, ResidentValuePast65535BytesIsRefused) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  ItemHandle item = NewSlice(*archive, *root);
  // The limit counts the bytes written, not those stored: 0x800005 leaves just a 16-byte digest in
  // the table, yet is refused at 65536 bytes like 7. The largest value that passes is 65534 + 1
  // bytes.
  for (uint32_t id : {7u, 0x800005u}) {
    SCOPED_TRACE(id);
    WriteResident(*item, id, std::string(65534, 'v'));
    WriteResident(*item, id, "w");
    EXPECT_EQ(ThrownCode([&] { WriteResident(*item, id, "x"); }), kBlockTooBigError);
  }
  const std::string table = ResidentTable(*item);
  // The count takes 4 bytes and a record header 6, so the first value starts at 10, the second
  // header at 10 + 65535 and its digest at 16 + 65535. A digest without the "x" shows that the
  // refused write left the value as it was.
  EXPECT_EQ(table.substr(4, 6), U32(7) + U16(65535));
  EXPECT_EQ(table.substr(10 + 65535, 6), U32(0x800005) + U16(16));
  EXPECT_EQ(table.substr(16 + 65535), archive_testing::Md5Digest(std::string(65534, 'v') + "w"));
}

TEST(OutputItem, DeduplicatedValueIsStoredOnceUnderItsDigest) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  ItemHandle first = NewSlice(*archive, *root);
  ItemHandle second = NewSlice(*archive, *root);
  WriteResident(*first, 0x800005, "shared value");
  WriteResident(*second, 0x800005, "shared value");
  const std::string expected =
      U32(1) + U32(0x800005) + U16(16) + archive_testing::Md5Digest("shared value");
  EXPECT_EQ(ResidentTable(*first), expected);
  EXPECT_EQ(ResidentTable(*second), expected);
  // 12 is the length of "shared value", so the two items left one pending copy between them; two
  // would make 24.
  EXPECT_EQ(archive->GetKeyValueStorage().GetPendingSize(), 12u);
  // A changed value gets the key of its new bytes.
  WriteResident(*second, 0x800005, "!");
  EXPECT_EQ(ResidentTable(*second).substr(10), archive_testing::Md5Digest("shared value!"));
}

TEST(OutputItem, WrongCallsAreRefused) {
  // Puts the input's last id three below the largest u64. The slice made below then gets the
  // largest minus 2 and its subitem the largest minus 1, which uses up the ids an item may have.
  // Declared before the archive, `spent` is destroyed after it.
  struct LastIdsSpent : archive_testing::EmptyInputArchive {
    uint64_t GetLastItemId() override { return ~uint64_t{0} - 3; }
  } spent;
  NewArchive archive(std::make_shared<ArchiveOptionsImpl>(), &spent);
  ItemHandle root = archive->GetRootItem();
  EXPECT_EQ(root->GetId(), 0u);
  EXPECT_EQ(root->GetParentId(), ~uint64_t{0});
  // An item continued from the input writes nothing of its own.
  EXPECT_EQ(ThrownCode([&] { WriteResident(*root, 7, "a"); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { WriteNonresident(*root, 2, "a"); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { root->SetKeyPoint(1); }), kInvalidApiUsageError);
  EXPECT_TRUE(root->GetResidentAttributes().empty());
  root->FlushNonresident();
  root->Close();
  EXPECT_EQ(ThrownCode([&] { root->CreateSubitem(); }), kInvalidApiUsageError);
  ItemHandle slice = NewSlice(*archive, *root);
  ItemHandle last = slice->CreateSubitem();
  EXPECT_EQ(last->GetId(), ~uint64_t{0} - 1);
  EXPECT_EQ(last->GetParentId(), slice->GetId());
  // The next id would be the one that means no item, and after it the root.
  EXPECT_EQ(ThrownCode([&] { slice->CreateSubitem(); }), kInvalidApiUsageError);
  EXPECT_EQ(slice->GetChildCount(), 1u);
  // The item id comes first and the link number second, and GetLinks is keyed by that number.
  // Number 1 can be taken once, and the root is refused as a target even under a free number.
  last->AddLink(5, 1);
  EXPECT_EQ(ThrownCode([&] { last->AddLink(6, 1); }), kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { last->AddLink(kItemIdRoot, 2); }), kInvalidApiUsageError);
  EXPECT_EQ(last->GetLinks(), (std::map<uint16_t, uint64_t>{{1, 5}}));
}

// Data written, its item handed back and the data stream flushed: the marks are known.
OutputItem& Settled(NewArchive& archive, ItemHandle& item) {
  // The id is read first because the handle gives up the item on release. The item must still be
  // known to the archive afterwards, as the lookup result is dereferenced unchecked.
  const uint64_t id = item->GetId();
  item.Release();
  EXPECT_FALSE(archive->GetDataStreamManager().Flush(false).HasError());
  return *archive->FindItem(id);
}

// `attribute` is a position in the item's list, not an attribute id: an item whose only data is
// attribute 5 is asked for position 0.
std::vector<uint32_t> PartSizes(OutputItem& item, size_t attribute = 0) {
  std::vector<uint32_t> sizes;
  for (const NonresidentPart& part : item.GetNonresidentAttributes().at(attribute).parts) {
    sizes.push_back(part.data_size);
  }
  return sizes;
}

// "hash item=.. block=.. size=S md5=M" of every hash block the archive stored.
std::vector<std::string> HashBlocks(NewArchive& archive) {
  std::vector<std::string> blocks;
  for (const std::string& line : archive_testing::WalkLines(archive.data.content(), "--hashes")) {
    const size_t size = line.find(" size=");
    if (line.rfind("hash ", 0) == 0) blocks.push_back(line.substr(size + 1));
  }
  return blocks;
}

std::string HashLine(const std::string& block) {
  return "size=" + std::to_string(block.size()) +
         " md5=" + archive_testing::Hex(archive_testing::Md5Digest(block));
}

TEST(OutputItem, DataIsCutIntoHashedBlocks) {
  const std::string block = archive_testing::RandomBytes(kHashBlock, 1);
  struct Case {
    const char* name;
    uint32_t attribute;
    size_t tail;
    std::vector<uint32_t> parts;
    size_t hashed;
  };
  const Case cases[] = {
      {"one whole block", 2, 0, {kHashBlock}, 1},
      {"a short last block stays unhashed", 2, 8191, {kHashBlock, 8191}, 1},
      {"a last block at the flush limit is hashed", 2, 8192, {kHashBlock, 8192}, 2},
      {"attribute 1 is never hashed", 1, 10, {kHashBlock, 10}, 0},
      {"attribute 5 is never hashed", 5, 8192, {kHashBlock, 8192}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewArchive archive;
    ItemHandle root = archive->GetRootItem();
    ItemHandle item = NewSlice(*archive, *root);
    const std::string tail = block.substr(0, c.tail);
    // The writes are split at 1000 bytes, away from the cut at 65536, so the parts must follow the
    // total length and not the calls. With a tail of 8191 the second write carries 64536 + 8191
    // bytes across the cut.
    WriteNonresident(*item, c.attribute, block.substr(0, 1000));
    WriteNonresident(*item, c.attribute, block.substr(1000) + tail);
    OutputItem& settled = Settled(archive, item);
    EXPECT_EQ(PartSizes(settled), c.parts);
    archive_testing::ReleaseRoot(*archive, root);
    archive->Save(true);
    std::vector<std::string> expected;
    if (c.hashed > 0) expected.push_back(HashLine(block));
    if (c.hashed > 1) expected.push_back(HashLine(tail));
    EXPECT_EQ(HashBlocks(archive), expected);
  }
}

TEST(OutputItem, KeyPointsCloserThan256KiBAreDropped) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  ItemHandle item = NewSlice(*archive, *root);
  const std::string block = archive_testing::RandomBytes(kHashBlock, 2);
  // 100000 lies less than 262144 from the start and is dropped, 262144 is exactly far enough and
  // is kept, and 300000 is only 37856 past that one and is dropped. Points need not match the
  // write position: the three blocks end at 196608.
  item->SetKeyPoint(100000);
  WriteNonresident(*item, 2, block);
  item->SetKeyPoint(262144);
  WriteNonresident(*item, 2, block);
  item->SetKeyPoint(300000);
  WriteNonresident(*item, 2, block);
  OutputItem& settled = Settled(archive, item);
  std::vector<uint64_t> keys;
  for (const auto& entry : settled.GetNonresidentAttributes().at(0).key_points) {
    keys.push_back(entry.first);
  }
  EXPECT_EQ(keys, (std::vector<uint64_t>{262144}));
}

TEST(OutputItem, DeduplicationStoresARepeatedBlockOnce) {
  auto options = std::make_shared<ArchiveOptionsImpl>();
  options->SetDeduplication(true);
  NewArchive archive(options);
  ItemHandle root = archive->GetRootItem();
  const std::string block = archive_testing::RandomBytes(kHashBlock, 3);
  ItemHandle first = NewSlice(*archive, *root);
  WriteNonresident(*first, 2, block);
  OutputItem& one = Settled(archive, first);
  // Taken after the flush in Settled, so it already counts the first block and any growth must
  // come from the second item.
  const uint64_t size_after_first = archive->GetDataSize(0);
  ItemHandle second = NewSlice(*archive, *root);
  WriteNonresident(*second, 2, block);
  OutputItem& two = Settled(archive, second);
  // The second copy stores nothing: its sub-stream is left empty and writes no piece.
  EXPECT_EQ(archive->GetDataSize(0), size_after_first);
  const NonresidentPart& original = one.GetNonresidentAttributes().at(0).parts.at(0);
  const NonresidentPart& reused = two.GetNonresidentAttributes().at(0).parts.at(0);
  EXPECT_EQ(reused.data_size, kHashBlock);
  EXPECT_EQ(reused.begin->GetUnitOffset(), original.begin->GetUnitOffset());
  EXPECT_EQ(reused.begin->GetOffsetInUnit(), original.begin->GetOffsetInUnit());
  // The part still ends at a written unit and covers the block it reuses.
  ASSERT_TRUE(reused.end->IsValid());
  EXPECT_EQ(reused.end->GetUnitOffset(), original.end->GetUnitOffset());
  EXPECT_EQ(GetPartSize(reused), GetPartSize(original));
  const uint64_t second_id = two.GetId();
  archive_testing::ReleaseRoot(*archive, root);
  archive->Save(true);
  // Storing the bytes once does not save a hash line: both items have their own for the same
  // block.
  EXPECT_EQ(HashBlocks(archive), (std::vector<std::string>{HashLine(block), HashLine(block)}));

  file_testing::FakeFile metadata(archive.metadata.content());
  file_testing::FakeFile data(archive.data.content());
  RiFilesInputArchive input(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
  std::shared_ptr<InputItem> input_root = input.GetItem(kItemIdRoot, kNoItemId);
  ChildPosition position;
  input_root->ResetChildPosition(position);
  std::shared_ptr<InputItemImpl> read;
  while (!read && input_root->MoveNextChild(position)) {
    if (input_root->GetChildId(position) != second_id) continue;
    read = std::static_pointer_cast<InputItemImpl>(input.OpenChild(*input_root, position));
  }
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->GetNonresidentAttributes().size(), 1u);
  std::unique_ptr<NonresidentInputStream> stream = read->GetNonresidentStream(0);
  // One byte more than the block is asked for, so data running past its end would make the lengths
  // differ.
  std::string back(kHashBlock + 1, '\0');
  back.resize(stream->Read(back.data(), kHashBlock + 1));
  EXPECT_EQ(back, block);
}

TEST(OutputItem, QuotaOfAllOnesIsNone) {
  const std::string block = archive_testing::RandomBytes(kHashBlock, 4);
  // All ones means no limit, one less is a limit far out of reach, and 0 is a limit the first
  // block already passes.
  for (uint64_t quota : {~uint64_t{0}, ~uint64_t{0} - 1, uint64_t{0}}) {
    SCOPED_TRACE(quota);
    auto options = std::make_shared<ArchiveOptionsImpl>();
    options->SetQuota(quota);
    NewArchive archive(options);
    ItemHandle root = archive->GetRootItem();
    ItemHandle item = NewSlice(*archive, *root);
    WriteNonresident(*item, 2, block);
    // The first write passes even with quota 0; it is the next item's write, after this block was
    // flushed, that is refused. For the other quotas ThrownCode gives 0, as nothing is thrown.
    Settled(archive, item);
    ItemHandle next = NewSlice(*archive, *root);
    EXPECT_EQ(ThrownCode([&] { WriteNonresident(*next, 2, block); }),
              quota == 0 ? kQuotaExceededError : 0u);
  }
}

// An item listing itself or the root as its child would close a cycle in the written tree.
TEST(OutputItem, ItselfOrTheRootIsNoChild) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  ItemHandle slice = NewSlice(*archive, *root);
  for (const uint64_t id : {slice->GetId(), kItemIdRoot}) {
    EXPECT_EQ(ThrownCode([&] { slice->AddChild(id); }), kInvalidApiUsageError) << id;
  }
  EXPECT_EQ(ThrownCode([&] { root->AddChild(kItemIdRoot); }), kInvalidApiUsageError);
  EXPECT_EQ(slice->GetChildCount(), 0u);
}

TEST(OutputItem, DerivedAttributesShareTheData) {
  NewArchive archive;
  ItemHandle root = archive->GetRootItem();
  ItemHandle source = NewSlice(*archive, *root);
  WriteNonresident(*source, 2, archive_testing::RandomBytes(70000, 5));
  ItemHandle copy = NewSlice(*archive, *root);
  // Deriving finishes the source's attribute at its present end: 70000 bytes give parts of 65536
  // and 4464 although the source is still held. That is why a plain write to it is refused below.
  copy->DeriveNonresidentAttributes(source->GetId());
  EXPECT_EQ(ThrownCode([&] { copy->DeriveNonresidentAttributes(source->GetId()); }),
            kInvalidApiUsageError);
  EXPECT_EQ(ThrownCode([&] { NewSlice(*archive, *root)->DeriveNonresidentAttributes(999); }),
            kInvalidApiUsageError);
  const NonresidentAttributes& from = source->GetNonresidentAttributes();
  const NonresidentAttributes& to = copy->GetNonresidentAttributes();
  ASSERT_EQ(to.size(), 1u);
  ASSERT_EQ(to[0].parts.size(), from[0].parts.size());
  // Compares the pointers, not the offsets behind them: both items must hold the same begin mark.
  EXPECT_EQ(to[0].parts[0].begin, from[0].parts[0].begin);
  EXPECT_EQ(PartSizes(*copy), (std::vector<uint32_t>{kHashBlock, 70000 - kHashBlock}));
  // A finished attribute goes on only when appended to.
  EXPECT_EQ(ThrownCode([&] { WriteNonresident(*source, 2, "more"); }), kInvalidApiUsageError);
  source->AppendAttribute(2, 1);
  WriteNonresident(*source, 2, "more");
}

}  // namespace
}  // namespace ArchiveApi
