/*
 * Writes real archives into in-memory files, reopens them and checks the slices they list.
 * `WriteSlices` runs two append sessions, one creating the slices and one invalidating a chosen
 * slice, and leaves the resulting bytes in `Files`. The tests open those bytes through
 * `OpenInputArchive` and walk `EnumSlices`, comparing each description with the attributes
 * written. The last test checks the state mapping alone, without an archive.
 */
#include "plugin/archive/internal/facade/slice_enumerator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/archive/internal/append/append_archive.h"
#include "plugin/archive/open_archive.h"
#include "plugin/archive/testing/assertion_recorder.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

using archive_testing::kSliceGuidBytes;
using archive_testing::PutResident;
using archive_testing::U16;
using archive_testing::U32;
using archive_testing::U64;
using archive_testing::Utf16Bytes;
using file_testing::FakeFile;

constexpr uint32_t kItemEssenceError = 0x170813;

// Attribute id and raw value pairs, written to the slice in the order given.
struct SliceValues {
  std::vector<std::pair<uint32_t, std::string>> resident;
};

// An archive's two files.
struct Files {
  std::string metadata;
  std::string data;
};

// `file` is a borrowed pointer to the fake that the stream takes over, so it may be used only
// while the stream lives. Empty content starts a new stream; anything else is opened for update,
// which is how the second session continues the first.
std::unique_ptr<Stream> StreamOver(const std::string& content, FakeFile*& file) {
  auto owned = std::make_unique<FakeFile>(content);
  file = owned.get();
  if (content.empty()) return CreateNewStream(std::move(owned));
  return OpenUpdateStream(std::move(owned));
}

// Slices under the root with the given resident values, written in one session; the one at index
// `invalidated` is invalidated in a second session. Answers the slice ids.
std::vector<uint64_t> WriteSlices(Files& files, const std::vector<SliceValues>& slices,
                                  size_t invalidated) {
  std::vector<uint64_t> ids;
  // The second session works on the bytes the first one left in `files`, so the invalidation
  // applies to slices already saved.
  for (int session = 0; session < 2; ++session) {
    FakeFile* metadata_file = nullptr;
    FakeFile* data_file = nullptr;
    std::unique_ptr<Stream> metadata = StreamOver(files.metadata, metadata_file);
    std::unique_ptr<Stream> data = StreamOver(files.data, data_file);
    AppendArchive archive(metadata.get(), data.get(), std::make_shared<ArchiveOptionsImpl>(), {},
                          archive_testing::FixedEnvironment());
    OutputArchive& output = archive.GetOutput();
    if (session == 0) {
      ItemHandle root = output.GetRootItem();
      for (const SliceValues& values : slices) {
        ItemHandle slice = archive_testing::NewSlice(output, *root);
        for (const auto& [id, value] : values.resident) PutResident(*slice, id, value);
        ids.push_back(slice->GetId());
        slice.Release();
      }
      archive_testing::ReleaseRoot(output, root);
    } else {
      // `ids` was filled by session 0, and `invalidated` must be below its size: the index is not
      // checked.
      output.GetInvalidateSupp().InvalidateItem(ids[invalidated]);
    }
    archive.Save();
    // The contents are taken after `Save` and before the end of the loop body, where the streams
    // and the fakes they own are destroyed.
    files = {metadata_file->content(), data_file->content()};
  }
  return ids;
}

TEST(SliceEnumerator, DescribesEachValidSliceFromItsSpecialAttributes) {
  // Slice record form 2 with a 2-unit text, flag 1; extra value; attribute-144 text of 7 bytes.
  const std::string full_record =
      kSliceGuidBytes + U64(77) + std::string(1, '\x01') + U32(2) + U16(2) + Utf16Bytes("rt");
  // Four slices: a fully described one, one to be invalidated, one with a short statistic record
  // and no time zone, and one whose time zone cannot be read. The first has a 35-byte slice
  // record: 25 bytes of head, 4 of form, 2 of length and 4 of text.
  const std::vector<SliceValues> slices = {
      {{{128, full_record},
        {80, U64(5)},
        {144, Utf16Bytes("abc") + "x"},
        {96, U32(static_cast<uint32_t>(-180))},
        {17, std::string(1, '\0')},
        {32, U32(10) + U32(4) + std::string(24, '\0')}}},
      {{{128, kSliceGuidBytes + U64(1) + std::string(1, '\0')}}},
      // Form 0, flag 2, a short statistic record, backup state 3.
      {{{128, kSliceGuidBytes + U64(9) + std::string(1, '\x02')},
        {32, std::string(20, '\0')},
        {17, std::string(1, '\x03')}}},
      // A time zone too short to read.
      {{{96, "\x01\x02"}}},
  };
  Files files;
  const std::vector<uint64_t> ids = WriteSlices(files, slices, 1);

  std::unique_ptr<Archive> archive =
      OpenInputArchive(OpenReadStream(std::make_unique<FakeFile>(files.metadata)),
                       OpenReadStream(std::make_unique<FakeFile>(files.data)));
  std::unique_ptr<ItemEnumerator> items = archive->EnumSlices();
  // `EnumSlices` answers the general item enumerator; the cast reaches the interface that can also
  // describe a slice.
  auto* enumerator = dynamic_cast<SliceEnumerator*>(items.get());
  ASSERT_NE(enumerator, nullptr);
  EXPECT_EQ(enumerator->GetCurrent(), nullptr);
  EXPECT_EQ(enumerator->GetCurrentItem(), nullptr);

  ASSERT_TRUE(enumerator->MoveNext());
  std::unique_ptr<Slice> first = enumerator->GetCurrent();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->index, 1u);
  EXPECT_EQ(first->item_id, ids[0]);
  EXPECT_EQ(GuidToString(first->guid), "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(first->record_value, 77u);
  EXPECT_EQ(first->kind, 3u);
  EXPECT_EQ(first->extra_value, 5u);
  // The 7 bytes of attribute 144 make 3 whole units, and the odd last byte is dropped. The "rt"
  // inside the slice record does not reach the `Slice`.
  EXPECT_EQ(first->second_text, u"abc");
  EXPECT_TRUE(first->first_text.empty());
  EXPECT_EQ(first->time_zone, -180);
  EXPECT_EQ(first->state, 2u);
  EXPECT_EQ(first->child_count, 10u);
  EXPECT_EQ(first->directory_count, 4u);
  EXPECT_EQ(first->non_directory_count, 6u);
  EXPECT_EQ(first->added_data_size, first->archive_data_size);
  EXPECT_EQ(enumerator->GetCurrentItem()->GetId(), ids[0]);

  // The invalidated second slice is left out and not counted.
  ASSERT_TRUE(enumerator->MoveNext());
  std::unique_ptr<Slice> third = enumerator->GetCurrent();
  EXPECT_EQ(third->index, 2u);
  EXPECT_EQ(third->item_id, ids[2]);
  // Flag 2 is not 1, so the kind is 1. No attribute 96 gives the 0x7FFFFFFF below, and the 20-byte
  // statistic record, short of 32, gives the all-ones counts.
  EXPECT_EQ(third->kind, 1u);
  EXPECT_EQ(third->record_value, 9u);
  EXPECT_EQ(third->time_zone, 0x7FFFFFFF);
  EXPECT_EQ(third->state, 0u);
  EXPECT_EQ(third->child_count, ~uint64_t{0});
  EXPECT_EQ(third->directory_count, ~uint64_t{0});
  EXPECT_EQ(third->non_directory_count, ~uint64_t{0});

  ASSERT_TRUE(enumerator->MoveNext());
  // `MoveNext` had already advanced, so the failed description does not disturb the walk: the next
  // call simply finds the end.
  EXPECT_EQ(error_testing::ThrownCode([&] { enumerator->GetCurrent(); }), kItemEssenceError);
  EXPECT_FALSE(enumerator->MoveNext());
  EXPECT_EQ(enumerator->GetCurrent(), nullptr);
}

// A state of a backup still being written, read back from an archive: the slice is listed as not
// usable, and the damage is traced naming it rather than asserted.
TEST(SliceEnumerator, AnUnfinishedBackupStateIsTracedAsDamage) {
  for (const uint8_t state : {1, 4, 5}) {
    SCOPED_TRACE(static_cast<int>(state));
    Files files;
    // `WriteSlices` invalidates one slice in every run, so a second, empty one is added to take
    // that role and the slice under test stays listed.
    const std::vector<uint64_t> ids =
        WriteSlices(files, {{{{17, std::string(1, static_cast<char>(state))}}}, {{}}}, 1);
    std::unique_ptr<Archive> archive =
        OpenInputArchive(OpenReadStream(std::make_unique<FakeFile>(files.metadata)),
                         OpenReadStream(std::make_unique<FakeFile>(files.data)));
    std::unique_ptr<ItemEnumerator> items = archive->EnumSlices();
    auto* enumerator = dynamic_cast<SliceEnumerator*>(items.get());
    ASSERT_NE(enumerator, nullptr);
    ASSERT_TRUE(enumerator->MoveNext());
    archive_testing::AssertionRecorder assertions;
    // Drops the records gathered while writing and opening, so that only those of `GetCurrent` are
    // examined.
    skrivo::TakeTraceRecords();
    const std::unique_ptr<Slice> slice = enumerator->GetCurrent();
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->state, 0u);
    EXPECT_EQ(assertions.Take(), std::vector<std::string>());
    std::vector<uint32_t> warnings;
    for (const skrivo::TraceRecord& record : skrivo::TakeTraceRecords()) {
      if (!record.codes.empty() && record.level == 3) warnings.push_back(record.codes[0]);
    }
    // Comparing the whole list also shows that the damage is traced once per call, with no other
    // coded record at that level.
    EXPECT_EQ(warnings, std::vector<uint32_t>{0x1703EE});
  }
}

TEST(SliceEnumerator, BackupStatesMapToSliceStates) {
  // Pairs of backup state and expected slice state; 6 and 255 stand for values that have no case
  // of their own.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 2}, {2, 1}, {3, 0}, {1, 0},
                                                 {4, 0}, {5, 0}, {6, 0}, {255, 0}};
  for (const auto& [backup, slice] : cases) EXPECT_EQ(SliceStateOf(backup), slice) << backup;
}

}  // namespace
}  // namespace ArchiveApi
