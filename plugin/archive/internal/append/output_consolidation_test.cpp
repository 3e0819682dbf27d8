/*
 * Runs Consolidate over small archives held in memory and reads the outcome back through a second
 * reader. The source archives are written with NewArchive, then TakeAndInvalidate appends a
 * session that invalidates chosen ids. ConsolidationRun sets a reading archive and an output
 * archive over such a source: the output's metadata goes to a fresh file, while both share the
 * source's data file. Where a result is read back, the output archive is destroyed first and the
 * new metadata is opened together with the old data file.
 */
#include "plugin/archive/internal/append/output_consolidation.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/crypt/auto_rewinding_file.h"
#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/internal/write/output_archive.h"
#include "plugin/archive/testing/input_tree.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/session_fixtures.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/testing/fake_file.h"

namespace ArchiveApi {
namespace {

using archive_testing::ChildIds;
using archive_testing::FindChild;
using archive_testing::Md5Digest;
using archive_testing::NewSlice;
using archive_testing::PutData;
using archive_testing::PutResident;
using archive_testing::ReadNonresident;
using archive_testing::ReleaseRoot;
using archive_testing::ResidentValue;
using file_testing::FakeFile;

// Takes the files of `written` and appends a session that invalidates `ids`.
void TakeAndInvalidate(archive_testing::NewArchive& written, std::unique_ptr<FakeFile>& metadata,
                       std::unique_ptr<FakeFile>& data, const std::vector<uint64_t>& ids) {
  // The session is appended to new files made from the content of `written`, so the caller still
  // has them after its NewArchive is gone.
  metadata = std::make_unique<FakeFile>(written.metadata.content());
  data = std::make_unique<FakeFile>(written.data.content());
  AutoRewindingRioFileWrapper metadata_file(metadata.get());
  AutoRewindingRioFileWrapper data_file(data.get());
  auto options = std::make_shared<ArchiveOptionsImpl>();
  RiFilesInputArchive input(&metadata_file, &data_file, options);
  OutputArchive next(options, input, metadata_file, 0, data_file, 0, std::nullopt,
                     archive_testing::FixedEnvironment());
  // The reader has to see the invalidations of the session being written. The pointer is taken
  // back after Save because `next` is destroyed before `input`, which would otherwise be left
  // pointing into a destroyed object.
  input.SetExternalInvalidateSupp(&next.GetInvalidateSupp());
  // Must come before Save, so that the ids belong to the session that is saved.
  for (const uint64_t id : ids) next.GetInvalidateSupp().InvalidateItem(id);
  next.Save(true);
  input.SetExternalInvalidateSupp(nullptr);
}

// Two sessions: the first writes slice 1 {2 "two" with data, 3 "three" {4 "four" with data}} and
// slice 5 {6 "six"}; the second invalidates item 2.
struct TwoSessions {
  // Tag for the constructor that writes nothing: both files stay null until the owner, such as
  // LinkedVersions, fills them.
  enum Empty { kEmpty };
  explicit TwoSessions(Empty) {}
  TwoSessions() {
    archive_testing::NewArchive first;
    {
      // Ids follow the order of creation: slice 1, two 2, three 3, four 4, other 5, six 6.
      // Children are released before their parents, and the block ends the handles before the
      // archive's files are taken.
      ItemHandle root = first->GetRootItem();
      ItemHandle slice = NewSlice(*first, *root);
      ItemHandle two = slice->CreateSubitem();
      PutResident(*two, 7, "two");
      PutData(*two, 2, data_two);
      two.Release();
      ItemHandle three = slice->CreateSubitem();
      PutResident(*three, 7, "three");
      ItemHandle four = three->CreateSubitem();
      PutResident(*four, 7, "four");
      PutData(*four, 2, data_four);
      four.Release();
      three.Release();
      slice.Release();
      ItemHandle other = NewSlice(*first, *root);
      ItemHandle six = other->CreateSubitem();
      PutResident(*six, 7, "six");
      six.Release();
      other.Release();
      ReleaseRoot(*first, root);
      first->Save(true);
    }
    TakeAndInvalidate(first, metadata, data, {2});
  }

  // Default member initializers run before the constructor body, so the body can already write
  // these bytes, and a test can later compare against them.
  const std::string data_two = archive_testing::RandomBytes(200000, 21);
  const std::string data_four = archive_testing::RandomBytes(150000, 22);
  std::unique_ptr<FakeFile> metadata;
  std::unique_ptr<FakeFile> data;
};

// A consolidation run into a new metadata file, over the archive's data file.
struct ConsolidationRun {
  // Keeps raw pointers to the files of `archive`, which therefore has to outlive the run.
  explicit ConsolidationRun(TwoSessions& archive, uint16_t schema = 0)
      : data_file(archive.data.get()) {
    // Set before the two archives are made, since both are handed these options.
    options->SetSchemaNumber(schema);
    input = std::make_unique<RiFilesInputArchive>(archive.metadata.get(), &data_file, options);
    // Made after `input`, because it takes the reading archive by reference as the one it
    // continues.
    output = std::make_unique<OutputArchive>(options, *input, metadata, 0, data_file, 0,
                                             std::nullopt, archive_testing::FixedEnvironment());
  }
  // The qualified name is needed: inside the struct a plain Consolidate would find this member,
  // which takes no arguments.
  Common::Error Consolidate() { return ArchiveApi::Consolidate(*output, *input); }

  // The order of the members matters: they are destroyed in reverse, so the output archive goes
  // before the reading archive it refers to, and both go before the files and the options.
  std::shared_ptr<ArchiveOptionsImpl> options = std::make_shared<ArchiveOptionsImpl>();
  AutoRewindingRioFileWrapper data_file;
  FakeFile metadata;
  std::unique_ptr<RiFilesInputArchive> input;
  std::unique_ptr<OutputArchive> output;
};

// Of the ids 1 to 6 only 2 is invalidated, so the old ids 1, 3, 4, 5, 6 come out as 1, 2, 3, 4, 5.
// Depth first means that 4, the child of 3, is numbered before the next slice.
TEST(OutputConsolidation, ValidItemsGetDenseIdsDepthFirstAndKeepTheirData) {
  TwoSessions archive;
  // The data file is shared with the output archive, so it must be byte for byte the same
  // afterwards.
  const std::string data_before = archive.data->content();
  ConsolidationRun run(archive);
  const Common::Error error = run.Consolidate();
  ASSERT_FALSE(error.HasError()) << std::hex << error.GetCode();
  run.output.reset();
  EXPECT_EQ(archive.data->content(), data_before);

  RiFilesInputArchive read(&run.metadata, archive.data.get(),
                           std::make_shared<ArchiveOptionsImpl>());
  EXPECT_EQ(read.GetPreloadSessionResult(), SessionLoad::kComplete);
  // Six items were stored and one was dropped. With dense ids the last id equals the number of
  // copied items.
  EXPECT_EQ(read.GetLastItemId(), 5u);
  std::shared_ptr<InputItem> root = read.GetItem(kItemIdRoot, kNoItemId);
  ASSERT_EQ(ChildIds(*root), (std::vector<uint64_t>{1, 4}));
  std::shared_ptr<InputItemImpl> slice = FindChild(read, *root, 1);
  ASSERT_EQ(ChildIds(*slice), (std::vector<uint64_t>{2}));
  std::shared_ptr<InputItemImpl> three = FindChild(read, *slice, 2);
  EXPECT_EQ(ResidentValue(*three, 7), "three");
  ASSERT_EQ(ChildIds(*three), (std::vector<uint64_t>{3}));
  std::shared_ptr<InputItemImpl> four = FindChild(read, *three, 3);
  EXPECT_EQ(ResidentValue(*four, 7), "four");
  // Shows that the copied metadata still finds its data at the old place: the new metadata is read
  // against the old data file.
  EXPECT_EQ(Md5Digest(ReadNonresident(*four, 0)), Md5Digest(archive.data_four));
  std::shared_ptr<InputItemImpl> other = FindChild(read, *root, 4);
  ASSERT_EQ(ChildIds(*other), (std::vector<uint64_t>{5}));
  EXPECT_EQ(ResidentValue(*FindChild(read, *other, 5), 7), "six");
}

// The source slices 1 and 5 are 1 and 4 after the copy, and the link looked up is the one with
// policy 1.
TEST(OutputConsolidation, SlicesLinkToThePreviousOneOnlyUnderSchemaZero) {
  for (const uint16_t schema : {0, 1}) {
    SCOPED_TRACE(schema);
    TwoSessions archive;
    ConsolidationRun run(archive, schema);
    ASSERT_FALSE(run.Consolidate().HasError());
    run.output.reset();
    RiFilesInputArchive read(&run.metadata, archive.data.get(),
                             std::make_shared<ArchiveOptionsImpl>());
    std::shared_ptr<InputItem> root = read.GetItem(kItemIdRoot, kNoItemId);
    // The first slice has no earlier one to link to, whatever the schema.
    EXPECT_EQ(FindChild(read, *root, 1)->GetLinkedItem(1), nullptr);
    std::shared_ptr<InputItem> linked = FindChild(read, *root, 4)->GetLinkedItem(1);
    if (schema == 0) {
      ASSERT_NE(linked, nullptr);
      EXPECT_EQ(linked->GetId(), 1u);
    } else {
      EXPECT_EQ(linked, nullptr);
    }
  }
}

// Slice 1 {folder 2 {3, 4, 5}}, slice 6 {7 linked to 3}, slice 8 {9 linked to 4}; a second
// session invalidates `invalidated`.
struct LinkedVersions {
  // Creation order gives the ids: slice 1, folder 2, its children 3, 4 and 5, then a slice and its
  // linked item for each target.
  explicit LinkedVersions(const std::vector<uint64_t>& invalidated) {
    archive_testing::NewArchive first;
    {
      ItemHandle root = first->GetRootItem();
      ItemHandle slice = NewSlice(*first, *root);
      ItemHandle folder = slice->CreateSubitem();
      for (const char* name : {"three", "four", "five"}) {
        ItemHandle child = folder->CreateSubitem();
        PutResident(*child, 7, name);
      }
      folder.Release();
      slice.Release();
      // The slice is released and flushed before a later one is made, so the links below point at
      // items that have already been flushed.
      first->IntermediateFlush(false);
      // Target 3 gives slice 6 with item 7, and target 4 gives slice 8 with item 9.
      for (const uint64_t target : {3, 4}) {
        ItemHandle later = NewSlice(*first, *root);
        later->CreateLinkedSubitem(target, 1).Release();
        later.Release();
        first->IntermediateFlush(false);
      }
      ReleaseRoot(*first, root);
      first->Save(true);
    }
    TakeAndInvalidate(first, files.metadata, files.data, invalidated);
  }

  TwoSessions files{TwoSessions::kEmpty};
};

// Below an invalidated folder, a child is invalidated in the reading archive's session when an
// item up to the slice after the next valid one links to it: 3 (linked from 7 <= 8) is, 4 (only
// linked from 9) and 5 (not linked) are not. Consolidation itself copies none of them.
TEST(OutputConsolidation, InvalidationReachesChildrenLinkedFromTheNextSlices) {
  LinkedVersions archive({2});
  ConsolidationRun run(archive.files);
  // Only the folder is invalidated, so slice 1 is still the first valid one. The next is 6 and the
  // one after it 8, which puts item 7 inside the bound and item 9 outside it.
  ASSERT_EQ(run.input->GetNextSliceId(kItemIdRoot), 1u);
  // Checked before the run, so that the nonzero answer afterwards can only come from the
  // consolidation.
  EXPECT_EQ(run.input->IsItemInvalidated(3), 0);
  ASSERT_FALSE(run.Consolidate().HasError());
  EXPECT_NE(run.input->IsItemInvalidated(3), 0);
  EXPECT_EQ(run.input->IsItemInvalidated(4), 0);
  EXPECT_EQ(run.input->IsItemInvalidated(5), 0);
  EXPECT_EQ(run.input->IsItemInvalidated(7), 0);
  run.output.reset();

  RiFilesInputArchive read(&run.metadata, archive.files.data.get(),
                           std::make_shared<ArchiveOptionsImpl>());
  // The old ids 1, 6, 7, 8, 9 become 1, 2, 3, 4, 5. The old 2 to 5, the folder and its children,
  // are not copied.
  EXPECT_EQ(read.GetPreloadSessionResult(), SessionLoad::kComplete);
  std::shared_ptr<InputItem> root = read.GetItem(kItemIdRoot, kNoItemId);
  // Slices 1 {}, 2 {3}, 4 {5}: the invalidated folder's subtree is gone.
  ASSERT_EQ(ChildIds(*root), (std::vector<uint64_t>{1, 2, 4}));
  EXPECT_TRUE(ChildIds(*FindChild(read, *root, 1)).empty());
  EXPECT_EQ(ChildIds(*FindChild(read, *root, 2)), (std::vector<uint64_t>{3}));
  EXPECT_EQ(ChildIds(*FindChild(read, *root, 4)), (std::vector<uint64_t>{5}));
}

// No valid slice: propagation stops before its first slice, so 3 stays valid in the reading
// archive although 7 links to it; the copy still runs over every item left valid, which is only
// the root, since invalidated slices are never copied.
TEST(OutputConsolidation, EverySliceInvalidatedStopsPropagationAndStillCopies) {
  // The three slices 1, 6 and 8 are invalidated, and the folder 2 with them. Items 7 and 9 are not
  // invalidated themselves but hang below invalidated slices, so the copy does not reach them.
  LinkedVersions archive({1, 2, 6, 8});
  ConsolidationRun run(archive.files);
  ASSERT_FALSE(run.Consolidate().HasError());
  EXPECT_EQ(run.input->IsItemInvalidated(3), 0);
  EXPECT_EQ(run.input->IsItemInvalidated(4), 0);
  run.output.reset();
  RiFilesInputArchive read(&run.metadata, archive.files.data.get(),
                           std::make_shared<ArchiveOptionsImpl>());
  EXPECT_EQ(read.GetPreloadSessionResult(), SessionLoad::kComplete);
  // The last id is the root's own 0: a complete session with a root and nothing else.
  EXPECT_EQ(read.GetLastItemId(), 0u);
  EXPECT_TRUE(ChildIds(*read.GetItem(kItemIdRoot, kNoItemId)).empty());
}

TEST(OutputConsolidation, FailureMidwayIsReturnedAndLeavesNoFinishRecord) {
  TwoSessions archive;
  ConsolidationRun run(archive);
  // The session start goes through; the first slice's flush does not.
  run.metadata.FailWrite(2, kFileDiskFull);
  Common::Error error;
  // The assignment sits inside the macro, so one call shows both that nothing is thrown and which
  // error is returned.
  EXPECT_NO_THROW(error = run.Consolidate());
  EXPECT_TRUE(error.HasError());
  // Searches the whole chain, as the disk error may be wrapped in errors of the layers above it.
  EXPECT_TRUE(ErrorChainHasCode(error, kFileDiskFull)) << std::hex << error.GetCode();
  // Destroying the output archive must not finish the failed session either, or the reader below
  // would find it complete.
  run.output.reset();
  RiFilesInputArchive read(&run.metadata, archive.data.get(),
                           std::make_shared<ArchiveOptionsImpl>());
  EXPECT_NE(read.GetPreloadSessionResult(), SessionLoad::kComplete);
}

// Children lists that close a cycle end the copy with an error naming the item met again.
TEST(OutputConsolidation, CyclicTreeIsReturnedAsAnError) {
  // The cycle may lead back to an ancestor, to the item itself or to the root. A copy that missed
  // one of them would descend without end, so a break here may show as a hang or an exhausted
  // stack instead of a failed expectation.
  for (const archive_testing::TreeCycle cycle :
       {archive_testing::TreeCycle::kAncestor, archive_testing::TreeCycle::kItself,
        archive_testing::TreeCycle::kRoot}) {
    SCOPED_TRACE(static_cast<int>(cycle));
    FakeFile metadata(archive_testing::CyclicTreeMetadata(cycle));
    FakeFile data;
    auto options = std::make_shared<ArchiveOptionsImpl>();
    RiFilesInputArchive input(&metadata, &data, options);
    FakeFile target;
    OutputArchive output(options, input, target, 0, data, 0, std::nullopt,
                         archive_testing::FixedEnvironment());
    // Compares the code of the outermost error, which has to be the same for each shape of cycle.
    EXPECT_EQ(Consolidate(output, input).GetCode(), kMetadataCorruptedError);
  }
}

// An empty metadata file holds no session. Making the output archive must not write anything to
// the target either, or its content would not stay empty.
TEST(OutputConsolidation, ArchiveWithoutSessionsWritesNothing) {
  FakeFile metadata;
  FakeFile data;
  auto options = std::make_shared<ArchiveOptionsImpl>();
  RiFilesInputArchive input(&metadata, &data, options);
  FakeFile target;
  OutputArchive output(options, input, target, 0, data, 0, std::nullopt,
                       archive_testing::FixedEnvironment());
  EXPECT_FALSE(Consolidate(output, input).HasError());
  EXPECT_EQ(target.content(), "");
}

}  // namespace
}  // namespace ArchiveApi
