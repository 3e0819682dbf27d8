#include "plugin/archive/internal/read/last_session_check.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/input_stream_manager.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/archive/internal/write/output_archive.h"
#include "plugin/archive/testing/assertion_recorder.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/record_builder.h"
#include "plugin/file/model/testing/fake_file.h"

namespace ArchiveApi {
namespace {

using archive_testing::NewArchive;
using archive_testing::NewSlice;
using archive_testing::PutData;
using archive_testing::RandomBytes;

constexpr uint32_t kBigAttribute = 2500000;
constexpr uint32_t kSmallAttribute = 1000;

uint64_t FirstPartBegin(RiFilesInputArchive& archive, uint64_t id, size_t attribute) {
  std::shared_ptr<InputItem> root = archive.GetItem(kItemIdRoot, kNoItemId);
  ChildPosition position;
  root->ResetChildPosition(position);
  while (root->MoveNextChild(position)) {
    if (root->GetChildId(position) != id) continue;
    std::shared_ptr<InputItem> item = archive.OpenChild(*root, position);
    return item->GetNonresidentAttributes().at(attribute).parts.at(0).begin->GetUnitOffset();
  }
  ADD_FAILURE() << "no slice " << id;
  return 0;
}

// Slices A and C, each with one unit of data; B, whose stream is cut into units b1 and b2 (its
// attribute 2 begins in b1, its attribute 3 in b2); D, empty. Ids 1 to 4 in walk order A, C, B, D.
struct FourSlices {
  FourSlices() {
    ItemHandle root = archive->GetRootItem();
    for (const char* name : {"A", "C"}) {
      ItemHandle slice = NewSlice(*archive, *root);
      PutData(*slice, 2, RandomBytes(300000, name[0]));
      slice.Release();
      // Metadata units of their own, so that a cut can end the session inside its metadata.
      archive->IntermediateFlush(true);
    }
    ItemHandle b = NewSlice(*archive, *root);
    PutData(*b, 2, RandomBytes(kBigAttribute, 'B'));
    PutData(*b, 3, RandomBytes(kSmallAttribute, 'b'));
    b.Release();
    NewSlice(*archive, *root).Release();
    archive_testing::ReleaseRoot(*archive, root);
    archive->Save(true);
    metadata = archive.metadata.content();
    data = archive.data.content();
    file_testing::FakeFile metadata_file(metadata);
    file_testing::FakeFile data_file(data);
    RiFilesInputArchive intact(&metadata_file, &data_file, std::make_shared<ArchiveOptionsImpl>());
    c = FirstPartBegin(intact, 2, 0);
    b1 = FirstPartBegin(intact, 3, 0);
    b2 = FirstPartBegin(intact, 3, 1);
    end = intact.GetInputDataStreamManager()->GetDataEnd();
    size = intact.GetDataSize(0);
  }
  NewArchive archive;
  std::string metadata;
  std::string data;
  // Where the units of C and B begin, the data end and the stored data size.
  uint64_t c = 0;
  uint64_t b1 = 0;
  uint64_t b2 = 0;
  uint64_t end = 0;
  uint64_t size = 0;
};

struct Outcome {
  std::set<uint64_t> invalidated;
  OutputInvalidateSuppImpl::AttributeCounts counts;
  uint64_t data_size = 0;
  std::vector<std::u16string> warnings;  // texts of the traced 0x170406
  std::vector<skrivo::TraceRecord> traced;
};

// Opens the files, runs `check` with an external support that records what it is told.
template <typename Check>
Outcome RunCheck(const std::string& metadata_bytes, const std::string& data_bytes, Check check) {
  file_testing::FakeFile metadata(metadata_bytes);
  file_testing::FakeFile data(data_bytes);
  RiFilesInputArchive archive(&metadata, &data, std::make_shared<ArchiveOptionsImpl>());
  OutputInvalidateSuppImpl support;
  archive.SetExternalInvalidateSupp(&support);
  skrivo::TakeTraceRecords();
  check(archive);
  Outcome outcome;
  outcome.invalidated = support.GetInvalidated();
  outcome.counts = support.GetAttributesCounts();
  outcome.data_size = archive.GetDataSize(0);
  outcome.traced = skrivo::TakeTraceRecords();
  for (const skrivo::TraceRecord& record : outcome.traced) {
    if (!record.codes.empty() && record.codes[0] == kRecoveredPartiallyWarning) {
      EXPECT_EQ(record.level, 3);
      outcome.warnings.push_back(record.texts.empty() ? u"" : record.texts[0]);
    }
  }
  return outcome;
}

std::u16string Warning(uint64_t recovered, uint64_t original) {
  std::string text = "After a failure only " + std::to_string(recovered) + " of " +
                     std::to_string(original) +
                     " of metadata and data were successfully recovered. We attempted to restore "
                     "the backup integrity. To check your data, please repeat the recovery.";
  return std::u16string(text.begin(), text.end());
}

std::string Flipped(std::string bytes, std::initializer_list<uint64_t> offsets) {
  for (uint64_t at : offsets) bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  return bytes;
}

TEST(LastSessionCheck, DataUnitsFailingTheirCheckTrimOrInvalidate) {
  const FourSlices written;
  const auto [c, b1, b2, end, size] =
      std::tuple(written.c, written.b1, written.b2, written.end, written.size);
  ASSERT_LT(c, b1);
  ASSERT_LT(b1, b2);
  ASSERT_LT(b2, end);

  struct Case {
    const char* name;
    std::string data;
    std::set<uint64_t> invalidated;
    OutputInvalidateSuppImpl::AttributeCounts counts;
    uint64_t size_lost;
    std::vector<std::u16string> warnings;
  };
  const Case cases[] = {
      {"intact: only the empty slice goes", written.data, {4}, {}, 0, {}},
      {"b2 bad: B's attributes are cut from their first part",
       Flipped(written.data, {b2 + 1}),
       {4},
       {{3, {{0, 0}, {1, 0}}}},
       kBigAttribute + kSmallAttribute,
       {Warning(b2, end)}},
      {"b1 and b2 bad: B begins past the good data",
       Flipped(written.data, {b1 + 2, b2 + 1}),
       {3, 4},
       {},
       0,
       {Warning(b1, end)}},
      {"the greatest begin passes: nothing more is checked",
       Flipped(written.data, {c + 1}),
       {4},
       {},
       0,
       {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Outcome outcome = RunCheck(written.metadata, test.data, [](RiFilesInputArchive& archive) {
      CheckLastSession(archive);
    });
    EXPECT_EQ(outcome.invalidated, test.invalidated);
    EXPECT_EQ(outcome.counts, test.counts);
    EXPECT_EQ(outcome.data_size, size - test.size_lost);
    EXPECT_EQ(outcome.warnings, test.warnings);
  }
}

TEST(LastSessionCheck, PreloadResultDecidesWhetherAndHowTheCheckRuns) {
  const FourSlices written;
  const auto if_needed = [](bool force) {
    return [force](RiFilesInputArchive& archive) { CheckLastSessionIfNeeded(archive, force); };
  };
  // A complete session: checked when asked, without its data only when forced (and then not
  // at all while the data stream holds all of the session's data).
  EXPECT_TRUE(RunCheck(written.metadata, written.data, if_needed(false)).invalidated.empty());
  EXPECT_TRUE(RunCheck(written.metadata, written.data, if_needed(true)).invalidated.empty());
  const std::string cut_data = written.data.substr(0, written.data.size() / 2);
  EXPECT_EQ(RunCheck(written.metadata, cut_data, if_needed(true)).invalidated,
            (std::set<uint64_t>{4}));
}

// A write stopped at any padding unit of the last data or metadata units leaves files that open;
// the check the preload result asks for runs through.
TEST(LastSessionCheck, CutCopiesOpenAndAreChecked) {
  const FourSlices written;
  const size_t padding = 4096;  // the data units' padding unit as written
  for (uint64_t cut = written.b2; cut < written.data.size(); cut += padding) {
    SCOPED_TRACE(cut);
    // The parts running into the lost tail are not among the positions checked.
    const Outcome outcome =
        RunCheck(written.metadata, written.data.substr(0, cut),
                 [](RiFilesInputArchive& archive) { CheckLastSession(archive); });
    EXPECT_EQ(outcome.invalidated, (std::set<uint64_t>{4}));
    EXPECT_TRUE(outcome.warnings.empty());
  }
  // With C's unit damaged as well: once the cut session holds C, C begins past the good data.
  const std::string damaged = Flipped(written.data, {written.c + 1});
  std::set<SessionLoad> results;
  for (size_t cut = 0; cut < written.metadata.size(); cut += kMetadataDefaultPaddingUnit) {
    SCOPED_TRACE(cut);
    SessionLoad result = SessionLoad::kComplete;
    uint64_t last_item = 0;
    const Outcome outcome =
        RunCheck(written.metadata.substr(0, cut), damaged, [&](RiFilesInputArchive& archive) {
          result = archive.GetPreloadSessionResult();
          last_item = archive.GetLastItemId();
          CheckLastSessionIfNeeded(archive, false);
        });
    results.insert(result);
    const bool holds_c = result == SessionLoad::kBroken && last_item >= 2;
    EXPECT_EQ(outcome.invalidated, holds_c ? std::set<uint64_t>{2} : std::set<uint64_t>{});
    EXPECT_EQ(outcome.warnings, holds_c ? std::vector{Warning(written.c, written.end)}
                                        : std::vector<std::u16string>{});
  }
  EXPECT_EQ(results, (std::set<SessionLoad>{SessionLoad::kNoSession, SessionLoad::kBroken}));
}

// A data file cut to nothing is damaged input, not a broken invariant: the check runs without
// an assertion, the first item with data goes (the pass ends there) and the loss is traced.
TEST(LastSessionCheck, AnEmptyDataFileHoldsNoPart) {
  const FourSlices written;
  archive_testing::AssertionRecorder assertions;
  const Outcome outcome = RunCheck(written.metadata, "",
                                   [](RiFilesInputArchive& archive) { CheckLastSession(archive); });
  EXPECT_TRUE(assertions.Take().empty());
  EXPECT_EQ(outcome.invalidated, (std::set<uint64_t>{1}));
  EXPECT_EQ(outcome.warnings.size(), 1u);
}

// A session tree root -> {A -> {A1, A2}, B}, ids 1 -> {2, 3}, 4.
TEST(LastSessionCheck, SessionWalkLeavesOutInvalidatedSubtrees) {
  NewArchive written;
  {
    ItemHandle root = written->GetRootItem();
    ItemHandle a = NewSlice(*written, *root);
    archive_testing::PutResident(*a, 16, "A");
    for (const char* name : {"A1", "A2"})
      archive_testing::PutResident(*a->CreateSubitem(), 7, name);
    a.Release();
    ItemHandle b = NewSlice(*written, *root);
    archive_testing::PutResident(*b, 16, "B");
    b.Release();
    archive_testing::ReleaseRoot(*written, root);
    written->Save(true);
  }
  file_testing::FakeFile metadata(written.metadata.content());
  RiFilesInputArchive archive(&metadata, nullptr, std::make_shared<ArchiveOptionsImpl>());
  OutputInvalidateSuppImpl invalidated;
  archive.SetExternalInvalidateSupp(&invalidated);
  InputSession& session = *archive.GetSessionList().GetLastInputSession();
  const auto walk = [&](uint64_t invalidate_when_met) {
    std::vector<uint64_t> ids;
    TreeSpecialSessionEnumerator items(archive, session);
    while (std::shared_ptr<InputItemImpl> item = items.NextItem()) {
      ids.push_back(item->GetId());
      if (item->GetId() == invalidate_when_met) invalidated.InvalidateItem(item->GetId());
    }
    return ids;
  };
  EXPECT_EQ(walk(kNoItemId), (std::vector<uint64_t>{1, 2, 3, 4}));
  // Invalidated once handed out, as the check does: its children are not visited.
  EXPECT_EQ(walk(1), (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(walk(kNoItemId), (std::vector<uint64_t>{4}));
}

// Items 1 (its nonresident record cut short), 2 and 3 (both empty) under the root.
TEST(LastSessionCheck, UnreadableItemIsTracedAndAnEmptyOneEndsThePass) {
  using archive_testing::Framed;
  using archive_testing::U32;
  using archive_testing::U64;
  const std::string empty = U32(0) + U32(0) + U32(0xFFFFFFFF);
  const std::string unreadable = U32(0) + Framed(U32(1) + U32(2)) + U32(0xFFFFFFFF);
  const std::string children =
      Framed(U64(1) + U64(2) + U64(3)) + Framed(unreadable) + Framed(empty) + Framed(empty);
  archive_testing::RecordBuilder records;
  records.Start().Record(64, archive_testing::ItemTreeBody(0, {}, children)).Finish(3);
  skrivo::TakeTraceRecords();
  const Outcome outcome =
      RunCheck(archive_testing::MetadataUnit(records.bytes()), std::string(4096, '\0'),
               [](RiFilesInputArchive& archive) { CheckLastSession(archive); });
  EXPECT_EQ(outcome.invalidated, (std::set<uint64_t>{1, 2}));
  EXPECT_TRUE(outcome.warnings.empty());
  std::vector<std::u16string> traced;
  for (const skrivo::TraceRecord& record : outcome.traced) {
    if (record.codes.size() >= 2 && record.codes[0] == kReadError && record.level == 2) {
      traced.push_back(record.texts.empty() ? u"" : record.texts[0]);
    }
  }
  EXPECT_EQ(traced, (std::vector<std::u16string>{u"Item is invalidated: id=1"}));
}

}  // namespace
}  // namespace ArchiveApi
