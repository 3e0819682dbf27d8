/*
 * Checks the special-item views against hand-built attribute bytes on slice items that are still
 * being written, so no archive has to be saved and reopened. `Slices` owns a new archive and makes
 * items from id and value pairs; `SliceFace` lets a test choose whether the item counts as broken.
 * The tests cover the record forms, values that are too short, defaults for absent attributes,
 * statistics that are invalid or negative, and items the views refuse.
 */
#include "plugin/archive/internal/facade/special_items.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/facade/output_item_impl.h"
#include "plugin/archive/testing/assertion_recorder.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

using archive_testing::kSliceGuidBytes;
using archive_testing::U16;
using archive_testing::U32;
using archive_testing::U64;
using archive_testing::Utf16Bytes;
using error_testing::Thrown;

constexpr uint32_t kItemEssenceError = 0x170813;

using Values = std::vector<std::pair<uint32_t, std::string>>;

// A slice item being written, with a break state the views can ask for.
class SliceFace : public OutputItemImpl {
 public:
  SliceFace(ItemHandle item, ItemHandle parent, bool broken)
      : OutputItemImpl(std::move(item), std::move(parent)), broken_(broken) {}
  // The base class refuses this question for an item being written, as the last test shows, so
  // `CreateBackupStateItem` needs the override to work here.
  bool IsItemPartiallyBroken() override { return broken_; }

 private:
  bool broken_;
};

// Slice items with given resident values in one new archive.
struct Slices {
  // Each call adds another slice under the same root. The values are written in the given order,
  // which matters to tests where the first matching attribute counts.
  std::unique_ptr<Item> Make(const Values& values, bool broken = false) {
    auto face = std::make_unique<SliceFace>(archive_testing::NewSlice(*archive, *root),
                                            root.Share(), broken);
    for (const auto& [id, value] : values) {
      face->WriteAttribute(id, 0, value.data(), static_cast<uint32_t>(value.size()));
    }
    return face;
  }

  archive_testing::NewArchive archive;
  // Must stay declared after `archive`: it is initialised from it, and members are destroyed in
  // reverse order, so the handle goes first.
  ItemHandle root = archive->GetRootItem();
};

TEST(SpecialItems, SliceRecordForms) {
  struct Case {
    const char* name;
    Values values;
    bool kind_three;
    std::u16string record_text;
    std::u16string text;
    uint64_t extra;
  };
  // 16 GUID bytes and 8 of record value, 24 in all. One flag byte more makes the 25 bytes of form
  // 0; the cases with a form and a length reach at least 31.
  const std::string head = kSliceGuidBytes + U64(77);
  const Case cases[] = {
      {"form 0: 25 bytes, flag 1", {{128, head + '\x01'}}, true, u"", u"", 0},
      {"flag 2 is not set", {{128, head + '\x02'}}, false, u"", u"", 0},
      {"form 2 without text", {{128, head + '\x01' + U32(2) + U16(0)}}, true, u"", u"", 0},
      {"form 2 with 3 units",
       {{128, head + '\0' + U32(2) + U16(3) + Utf16Bytes("abc")}},
       false,
       u"abc",
       u"",
       0},
      {"another form leaves the text unread",
       {{128, head + '\0' + U32(3) + U16(3) + Utf16Bytes("abc")}},
       false,
       u"",
       u"",
       0},
      {"the extra value and an odd-sized text of 3 units",
       {{80, U64(0x1122334455667788)}, {144, Utf16Bytes("xyz") + "!"}, {128, head + '\x01'}},
       true,
       u"",
       u"xyz",
       0x1122334455667788},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh archive for each case, so no slice of an earlier case is around.
    Slices slices;
    std::unique_ptr<Item> item = slices.Make(c.values);
    const SliceItem slice = CreateSliceItem(*item);
    EXPECT_EQ(slice.id, item->GetId());
    // The GUID starts with the bytes 00 to 77, so the first three fields show the big-endian
    // reading; a little-endian one would give 0x33221100 for the first.
    EXPECT_EQ(slice.guid.data1, 0x00112233u);
    EXPECT_EQ(slice.guid.data2, 0x4455u);
    EXPECT_EQ(slice.guid.data3, 0x6677u);
    // The last 8 bytes are no integers and keep their stored order.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slice.guid.data4), 8),
              kSliceGuidBytes.substr(8));
    EXPECT_EQ(slice.record_value, 77u);
    EXPECT_EQ(slice.kind_three, c.kind_three);
    EXPECT_EQ(slice.record_text, c.record_text);
    EXPECT_EQ(slice.text, c.text);
    EXPECT_EQ(slice.extra_value, c.extra);
  }

  Slices slices;
  // The temporary item is gone after this statement, while the view is still read below: it holds
  // its own values. With no known attribute present, those are the defaults.
  const SliceItem empty = CreateSliceItem(*slices.Make({{7, "other"}}));
  EXPECT_EQ(empty.guid, Common::Guid{});
  EXPECT_EQ(empty.record_value, 0u);
  EXPECT_FALSE(empty.kind_three);
}

// A value too short for its field fails the view at the reading site, named as the format names it.
TEST(SpecialItems, ShortValuesAreCorrupt) {
  // `make` selects the view to build, and `site` is the function name its error record must carry.
  struct Case {
    const char* name;
    Values values;
    std::function<void(Item&)> make;
    const char* site;
  };
  // Each value stops short of what its field needs: 4 of 6 text bytes, 7 of 8, 2 of 4 and 0 of 1.
  const Case cases[] = {
      {"record text shorter than its length",
       {{128, kSliceGuidBytes + U64(1) + '\0' + U32(2) + U16(3) + Utf16Bytes("ab")}},
       [](Item& item) { CreateSliceItem(item); },
       "PreloadAttributes"},
      {"extra value of 7 bytes",
       {{80, std::string(7, '\x01')}},
       [](Item& item) { CreateSliceItem(item); },
       "PreloadAttributes"},
      {"time zone of 2 bytes",
       {{96, "\x01\x02"}},
       [](Item& item) { CreateTimeZoneItem(item); },
       "PreloadAttributeTimeZone"},
      {"empty backup state",
       {{17, ""}},
       [](Item& item) { CreateBackupStateItem(item); },
       "Preload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slices slices;
    std::unique_ptr<Item> item = slices.Make(c.values);
    const Common::Error error = Thrown([&] { c.make(*item); });
    EXPECT_EQ(error.GetCode(), kItemEssenceError);
    // Fatal on purpose, because the next line dereferences the record.
    ASSERT_NE(error.GetRecord(), nullptr);
    EXPECT_STREQ(error.GetRecord()->function, c.site);
  }
}

TEST(SpecialItems, TimeZoneAndBackupState) {
  Slices slices;
  EXPECT_EQ(CreateTimeZoneItem(*slices.Make({})).time_zone, 0x7FFFFFFF);
  // -180 goes in as its two's complement bits, 0xFFFFFF4C, and must come back signed.
  std::unique_ptr<Item> east = slices.Make({{96, U32(static_cast<uint32_t>(-180))}});
  const TimeZoneItem zone = CreateTimeZoneItem(*east);
  EXPECT_EQ(zone.time_zone, -180);
  EXPECT_EQ(zone.id, east->GetId());

  EXPECT_EQ(CreateBackupStateItem(*slices.Make({})).state, 0u);
  EXPECT_EQ(CreateBackupStateItem(*slices.Make({{17, "\x03"}})).state, 3u);
  // The same stored 3 as above, now overruled by the item's break state.
  EXPECT_EQ(CreateBackupStateItem(*slices.Make({{17, "\x03"}}, /*broken=*/true)).state, 2u);
  // The first value counts, and only its first byte.
  EXPECT_EQ(CreateBackupStateItem(*slices.Make({{9, "\x07"}, {17, "\x05\x01"}})).state, 5u);

  // `IsUsable` is a different question from the slice state: backup states 1 and 5 pass here,
  // though `SliceStateOf` gives 0 for them.
  for (uint32_t state : {0u, 1u, 2u, 5u}) EXPECT_TRUE(BackupStateItem{state}.IsUsable()) << state;
  for (uint32_t state : {3u, 4u, 6u, 255u})
    EXPECT_FALSE(BackupStateItem{state}.IsUsable()) << state;
}

TEST(SpecialItems, StatisticRecords) {
  // The three 8-byte sizes shared by both forms; two 4-byte counts in front complete the 32-byte
  // short record.
  const std::string sizes = U64(1000) + U64(800) + U64(200);
  Slices slices;
  const StatisticItem short_form =
      CreateStatisticItem(*slices.Make({{32, U32(10) + U32(4) + sizes}}));
  EXPECT_TRUE(short_form.valid);
  EXPECT_EQ(short_form.child_counts, 10u);
  EXPECT_EQ(short_form.directories_counts, 4u);
  EXPECT_EQ(short_form.total_size, 1000u);
  EXPECT_EQ(short_form.total_size_on_disk, 800u);
  EXPECT_EQ(short_form.shared_size_on_disk, 200u);
  EXPECT_EQ(short_form.extra_size, ~uint64_t{0});

  // The long record comes first and is complete at 4 + 8 + 24 + 8 = 44 bytes. The short one after
  // it has only 28 bytes, so choosing it by mistake would give an invalid view.
  const StatisticItem long_form = CreateStatisticItem(
      *slices.Make({{33, U32(0xDEAD) + U32(7) + U32(2) + sizes + U64(99)}, {32, U32(1) + sizes}}));
  EXPECT_TRUE(long_form.valid) << "the first record counts, whatever its lead word";
  EXPECT_EQ(long_form.child_counts, 7u);
  EXPECT_EQ(long_form.directories_counts, 2u);
  EXPECT_EQ(long_form.shared_size_on_disk, 200u);
  EXPECT_EQ(long_form.extra_size, 99u);

  // No record at all, 20 bytes of the 32, and 40 of the 44. The bytes are not zero, so the zero
  // fields below show that nothing was decoded from a partial record.
  for (const Values& invalid :
       {Values{}, Values{{32, std::string(20, '\x01')}}, Values{{33, std::string(40, '\x01')}}}) {
    const StatisticItem statistic = CreateStatisticItem(*slices.Make(invalid));
    EXPECT_FALSE(statistic.valid);
    EXPECT_EQ(statistic.child_counts, 0u);
    EXPECT_EQ(statistic.total_size, 0u);
  }

  // Set up before the view is made, since the report comes while the record is being decoded.
  archive_testing::AssertionRecorder assertions;
  const StatisticItem negative = CreateStatisticItem(
      *slices.Make({{32, U32(3) + U32(1) + U64(static_cast<uint64_t>(-5)) + U64(0) + U64(0)}}));
  EXPECT_TRUE(assertions.Saw("Statistic incorrect"));
  EXPECT_TRUE(negative.valid);
  // The negative size is reported, yet the view stays valid and holds the wrapped value 2^64 - 5.
  EXPECT_EQ(negative.total_size, static_cast<uint64_t>(-5)) << "kept as computed";
}

// Items that cannot read their values back are refused; errors of the item pass through.
TEST(SpecialItems, OnlyFacesThatReadValuesBack) {
  Slices slices;
  std::unique_ptr<Item> slice = slices.Make({});
  slice->CreateSubitem();
  // The item the parent enumerates is neither of the two faces `ResidentAttributes` accepts, so
  // the view is refused before any value is read.
  std::unique_ptr<Item> restricted = slice->EnumSubitems()->Next();
  ASSERT_NE(restricted, nullptr);
  EXPECT_EQ(Thrown([&] { CreateSliceItem(*restricted); }).GetCode(), kInvalidApiUsageError);
  // This face could enumerate its attributes; the refusal comes from the break-state question,
  // which `CreateBackupStateItem` asks first.
  OutputItemImpl plain(archive_testing::NewSlice(*slices.archive, *slices.root), ItemHandle());
  EXPECT_EQ(Thrown([&] { CreateBackupStateItem(plain); }).GetCode(), kInvalidApiUsageError)
      << "an item being written has no break state to give";
}

}  // namespace
}  // namespace ArchiveApi
