#include "plugin/archive/internal/read/slice_record_pin.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "plugin/archive/internal/model/input_children.h"
#include "plugin/archive/internal/read/session_list.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

using archive_testing::NewArchive;
using archive_testing::NewSlice;
using archive_testing::PutResident;

TEST(PinnedBytes, CopiesOnlyWhatOneRangeHolds) {
  PinnedBytes pinned;
  const std::string bytes = "abcdefwxyz";
  pinned.Add(10, reinterpret_cast<const uint8_t*>(bytes.data()), 4);      // [10, 14) abcd
  pinned.Add(14, reinterpret_cast<const uint8_t*>(bytes.data() + 4), 2);  // joins: [10, 16)
  pinned.Add(20, reinterpret_cast<const uint8_t*>(bytes.data() + 6), 4);  // [20, 24) wxyz
  pinned.Add(22, reinterpret_cast<const uint8_t*>(bytes.data()), 4);      // overlaps: left out
  EXPECT_EQ(pinned.size(), 10u);
  struct Case {
    uint32_t offset;
    uint32_t count;
    const char* expected;  // null: not copied
  };
  for (const Case& c : std::vector<Case>{{10, 6, "abcdef"},
                                         {12, 3, "cde"},
                                         {20, 4, "wxyz"},
                                         {23, 1, "z"},
                                         {9, 2, nullptr},
                                         {15, 2, nullptr},
                                         {16, 1, nullptr},
                                         {22, 4, nullptr}}) {
    SCOPED_TRACE(c.offset);
    std::string out(c.count, '\0');
    ASSERT_EQ(pinned.CopyOut(c.offset, out.data(), c.count), c.expected != nullptr);
    if (c.expected != nullptr) {
      EXPECT_EQ(out, c.expected);
    }
  }
}

// Two slices flushed apart, each with values and an item below it; the second value of the first
// slice outgrows the first read of a record head.
struct TwoSliceMetadata {
  TwoSliceMetadata() {
    NewArchive archive;
    ItemHandle root = archive->GetRootItem();
    for (const char* name : {"slice a", "slice b"}) {
      ItemHandle slice = NewSlice(*archive, *root);
      PutResident(*slice, 16, name);
      if (std::string(name) == "slice a") PutResident(*slice, 17, std::string(3000, 'x'));
      ItemHandle below = slice->CreateSubitem();
      PutResident(*below, 7, std::string(name) + " below");
      below.Release();
      slice.Release();
      archive->IntermediateFlush(false);
    }
    archive_testing::ReleaseRoot(*archive, root);
    archive->Save(true);
    bytes = archive.metadata.content();
  }
  std::string bytes;
};

const std::string& SampleMetadata() {
  static const TwoSliceMetadata metadata;
  return metadata.bytes;
}

// The metadata loaded with a cache that keeps only the unit used last, so that reading an older
// unit's bytes again goes to the file.
struct LoadedSlices {
  explicit LoadedSlices(uint64_t pin_budget = kSlicePinBudgetBytes)
      : file(SampleMetadata()), manager(file, true, 0, nullptr), list(manager) {
    manager.UpdateFormatVersion(517);
    list.pin_budget() = pin_budget;
    EXPECT_EQ(PreloadSessions(list, links, nullptr), SessionLoad::kComplete);
  }
  // The children parts filed under the root, oldest first.
  const std::deque<std::unique_ptr<InputStream>>& RootParts() {
    return list.sessions().front()->item_tree().child_lists().at(kItemIdRoot);
  }

  file_testing::FakeFile file;
  InputStreamManager manager;
  InputSessionList list;
  std::vector<LinkRecord> links;
};

template <typename T>
T Field(InputStream& stream) {
  uint8_t bytes[sizeof(T)] = {};
  EXPECT_EQ(stream.Read(bytes, sizeof bytes), sizeof bytes);
  return GetLittleEndian<T>(bytes);
}

// The resident values at the head of an item record.
std::map<uint32_t, std::string> ResidentValues(InputStream& record) {
  std::map<uint32_t, std::string> values;
  for (uint32_t count = Field<uint32_t>(record); count > 0; --count) {
    const auto id = Field<uint32_t>(record);
    std::string value(Field<uint16_t>(record), '\0');
    EXPECT_EQ(record.Read(value.data(), static_cast<uint32_t>(value.size())), value.size());
    values[id] = value;
  }
  return values;
}

// The values of the first slice of the oldest root part, and whether reading them (not the items
// below) went to the file.
struct FirstSlice {
  std::map<uint32_t, std::string> values;
  bool read_file;
};

FirstSlice ReadFirstSlice(LoadedSlices& loaded) {
  const uint32_t reads = loaded.file.reads();
  SingleInputChildren children(*loaded.RootParts().front());
  ChildPosition position;
  EXPECT_TRUE(children.MoveNext(position));
  std::unique_ptr<InputStream> record = children.GetChildItem(position);
  FirstSlice slice{ResidentValues(*record), false};
  slice.read_file = loaded.file.reads() != reads;
  return slice;
}

TEST(SliceRecordPin, SliceHeadsReadWithoutTheirUnit) {
  LoadedSlices loaded;
  ASSERT_EQ(loaded.RootParts().size(), 2u);
  ASSERT_NE(loaded.RootParts().front()->GetPosition().unit_offset,
            loaded.RootParts().back()->GetPosition().unit_offset);
  const FirstSlice slice = ReadFirstSlice(loaded);
  EXPECT_EQ(slice.values,
            (std::map<uint32_t, std::string>{{16, "slice a"}, {17, std::string(3000, 'x')}}));
  EXPECT_FALSE(slice.read_file);

  // What lies below a slice's head is not pinned: it is read from its unit.
  SingleInputChildren children(*loaded.RootParts().front());
  ChildPosition position;
  ASSERT_TRUE(children.MoveNext(position));
  std::unique_ptr<InputStream> record = children.GetChildItem(position);
  ResidentValues(*record);
  record->SliceFromCurrent();                                    // nonresident list
  if (Field<uint32_t>(*record) != 0xFFFFFFFF) record->Skip(12);  // hash location
  const uint32_t reads = loaded.file.reads();
  SingleInputChildren below(*record);
  ChildPosition below_position;
  ASSERT_TRUE(below.MoveNext(below_position));
  EXPECT_EQ(ResidentValues(*below.GetChildItem(below_position)),
            (std::map<uint32_t, std::string>{{7, "slice a below"}}));
  EXPECT_NE(loaded.file.reads(), reads);
}

TEST(SliceRecordPin, SpentBudgetPinsNothing) {
  LoadedSlices loaded(0);
  const FirstSlice slice = ReadFirstSlice(loaded);
  EXPECT_EQ(slice.values.at(16), "slice a");
  EXPECT_TRUE(slice.read_file);
  EXPECT_EQ(loaded.list.pin_budget(), 0u);
}

}  // namespace
}  // namespace ArchiveApi
