/*
 * Checks that the sparse pass frees the data of invalidated items while keeping what valid,
 * derived or linked items still use. Most tests write a first session with `WriteFirstSession`,
 * reopen its files through `Append`, invalidate an item by its id and run the pass. The pass runs
 * either inside `Save`, through the `FileBlockSparser` given to the output archive, or directly on
 * a `DataBlockSparser` whose sizes the test then reads. Real files serve where holes or the data
 * after a save matter; fake files, which cannot punch holes, serve where the computed sizes, the
 * error or the trace are enough.
 */
#include "plugin/archive/internal/append/block_sparser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/testing/input_tree.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/session_fixtures.h"
#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/trace.h"

namespace ArchiveApi {
namespace {

using archive_testing::Md5Digest;
using archive_testing::NewSlice;
using archive_testing::PutData;
using archive_testing::ReleaseRoot;

constexpr uint32_t kMiB = 1 << 20;

// Text lines and errors traced while it lives, at the trace level it sets.
class TraceRecorder : public Common::TraceLogic {
 public:
  // The old level is read in the initializer list, before the body changes it, so the destructor
  // can put it back for the tests that follow.
  explicit TraceRecorder(int32_t level) : saved_level_(GetTraceLevel()) {
    SetTraceLevel(level);
    RegisterTraceLogic(this);
  }
  ~TraceRecorder() override {
    UnregisterTraceLogic(this);
    SetTraceLevel(saved_level_);
  }
  // Narrows each UTF-16 unit to one char, which is enough for the ASCII lines the tests look for.
  void Trace(int32_t level, uint16_t, uint16_t, const char16_t* text) override {
    std::string line;
    for (; *text != 0; ++text) line += static_cast<char>(*text);
    lines.emplace_back(level, line);
  }
  // This and the extended overloads drop their extra arguments and end in the first `Trace`, so
  // `lines` gets a text whichever way it was traced.
  void Trace(const void*, int32_t level, uint16_t facility, uint16_t number,
             const char16_t* text) override {
    Trace(level, facility, number, text);
  }
  void TraceExtended(int32_t level, uint16_t facility, uint16_t number, const char16_t* text,
                     uint32_t, uint32_t) override {
    Trace(level, facility, number, text);
  }
  void TraceExtended(const void*, int32_t level, uint16_t facility, uint16_t number,
                     const char16_t* text, uint32_t, uint32_t) override {
    Trace(level, facility, number, text);
  }
  void TraceError(int32_t level, const Common::Error& error) override {
    errors.emplace_back(level, error);
  }
  void TraceError(const void*, int32_t level, const Common::Error& error) override {
    TraceError(level, error);
  }
  bool WantsAllRecords() override { return true; }

  // `rfind` from position 0 can match only at the start of a line, so a prefix found further
  // inside does not count.
  size_t CountLines(const std::string& prefix) const {
    size_t count = 0;
    for (const auto& [level, line] : lines) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  std::vector<std::pair<int32_t, std::string>> lines;
  std::vector<std::pair<int32_t, Common::Error>> errors;

 private:
  int32_t saved_level_;
};

// Item `id` of slice `slice`.
std::shared_ptr<InputItemImpl> FoundItem(RiFilesInputArchive& archive, uint64_t id,
                                         uint64_t slice) {
  return archive_testing::FindItem(archive, {slice, id});
}

// The first session: slice 1 holding item 2 (attribute 2 in two parts of `first`) and item 3
// (attribute 2 of `second`).
struct SampleData {
  // Random bytes do not shrink under compression, so the size bounds in the tests can be taken
  // from the raw lengths. 37856 is 9 * 4096 + 992, so the second part's length is not a whole
  // number of 4 KiB.
  const std::string first = archive_testing::RandomBytes(4 * kMiB + 37856, 11);
  const std::string second = archive_testing::RandomBytes(kMiB, 12);
};

// The tests name items by fixed ids that follow the order of creation here: 1 for the slice, 2 for
// `two_parts`, 3 for `other`. Another item created before or between them would shift those ids.
// Handles are released child before parent, and the root last, ahead of `Save`.
void WriteFirstSession(OutputArchive& archive, const SampleData& sample) {
  ItemHandle root = archive.GetRootItem();
  ItemHandle slice = NewSlice(archive, *root);
  ItemHandle two_parts = slice->CreateSubitem();
  PutData(*two_parts, 2, sample.first.substr(0, 2 * kMiB));
  // The key point lies at the number of bytes put so far. The on-disk test depends on the split:
  // it expects exactly two part ranges for this item.
  two_parts->SetKeyPoint(2 * kMiB);
  PutData(*two_parts, 2, sample.first.substr(2 * kMiB));
  two_parts.Release();
  ItemHandle other = slice->CreateSubitem();
  PutData(*other, 2, sample.second);
  other.Release();
  slice.Release();
  ReleaseRoot(archive, root);
  archive.Save(true);
}

// The two archive files as real files in a fresh directory below `base`.
class RealFiles {
 public:
  explicit RealFiles(const std::string& base) {
    // `mkdtemp` replaces the X characters in place, so it needs a writable buffer rather than a
    // literal.
    std::string pattern = base + "/tarvo_sparse_XXXXXX";
    path_ = mkdtemp(pattern.data());
    file_testing::WriteFileBytes(path_ + "/metadata", "");
    file_testing::WriteFileBytes(path_ + "/data", "");
  }
  // `rmdir` removes only an empty directory, so both files go first. The tests declare their open
  // files after this object, so those are closed by then.
  ~RealFiles() {
    unlink((path_ + "/metadata").c_str());
    unlink((path_ + "/data").c_str());
    rmdir(path_.c_str());
  }
  RealFiles(const RealFiles&) = delete;
  RealFiles& operator=(const RealFiles&) = delete;

  std::unique_ptr<rio_file> Open(const char16_t* name) {
    posix_dir directory(path_);
    return std::unique_ptr<rio_file>(directory.OpenIO(name, true));
  }
  std::string DataPath() const { return path_ + "/data"; }
  // Counts allocated space, not file length: `st_blocks` is in units of 512 bytes, and punching a
  // hole lowers it while the file size stays. If `stat` fails, the zeroed struct makes the result
  // 0.
  uint64_t DataBytesOnDisk() const {
    struct stat status {};
    EXPECT_EQ(stat(DataPath().c_str(), &status), 0);
    return static_cast<uint64_t>(status.st_blocks) * 512;
  }

 private:
  std::string path_;
};

// A second session over the files of the first, with the sparse pass.
struct Append {
  // The input gets the output's invalidation list, so an item invalidated on the output is seen by
  // the pass, which asks the input. The output in turn holds the sparser that its `Save` runs.
  Append(rio_file& metadata, rio_file& data)
      : input(&metadata, &data, options),
        output(std::make_unique<OutputArchive>(options, input, metadata, 0, data, 0, std::nullopt,
                                               archive_testing::FixedEnvironment(), &sparser)) {
    input.SetExternalInvalidateSupp(&output->GetInvalidateSupp());
    options->SetSaveMode(1);
  }
  // Runs before the members are destroyed, so the input lets go of the invalidation list while the
  // output that owns it still exists.
  ~Append() { input.SetExternalInvalidateSupp(nullptr); }

  // The order of the members matters: `options` must exist before `input` and `output` are built
  // from it, and `output`, which refers to the other three, is declared last so that it is
  // destroyed first.
  std::shared_ptr<ArchiveOptionsImpl> options = std::make_shared<ArchiveOptionsImpl>();
  RiFilesInputArchive input;
  FileBlockSparser sparser;
  std::unique_ptr<OutputArchive> output;
};

struct Range {
  uint64_t begin;
  uint64_t size;
};

// Lists the same offsets and sizes that `DataBlockSparser::HandleItem` would exclude for the parts
// of a valid item, so the tests can look for holes exactly there.
std::vector<Range> PartRanges(InputItem& item) {
  std::vector<Range> ranges;
  for (const NonresidentAttribute& attribute : item.GetNonresidentAttributes()) {
    for (const NonresidentPart& part : attribute.parts) {
      ranges.push_back({part.begin->GetUnitOffset(), GetPartSize(part)});
    }
  }
  return ranges;
}

TEST(BlockSparser, InvalidatedItemsPartsBecomeHolesOnDiskAndTmpfs) {
  const SampleData sample;
  for (const char* base : {"/tmp", "/dev/shm"}) {
    SCOPED_TRACE(base);
    RealFiles files(base);
    std::unique_ptr<rio_file> metadata = files.Open(u"metadata");
    std::unique_ptr<rio_file> data = files.Open(u"data");
    ASSERT_TRUE(metadata && data);
    {
      auto options = std::make_shared<ArchiveOptionsImpl>();
      archive_testing::EmptyInputArchive empty;
      OutputArchive archive(options, empty, *metadata, 0, *data, 0, std::nullopt,
                            archive_testing::FixedEnvironment());
      WriteFirstSession(archive, sample);
    }
    // Measured after the first archive has gone out of scope, so it covers the complete first
    // session and nothing of the second.
    const uint64_t before = files.DataBytesOnDisk();
    std::vector<Range> freed;
    {
      // `HandleItem` writes its line per dropped item only when the trace level is exactly 1. The
      // recorder outlives `append`, so it hears the whole save.
      TraceRecorder traces(1);
      Append append(*metadata, *data);
      // The ranges are taken from the old archive before the save, while item 2 is still valid.
      freed = PartRanges(*FoundItem(append.input, 2, 1));
      ASSERT_EQ(freed.size(), 2u);
      append.output->GetInvalidateSupp().InvalidateItem(2);
      append.output->Save(true);
      EXPECT_EQ(traces.CountLines("Item is sparsed: id="), 1u);
      // The comma after the id keeps ids such as 20 from matching. Together with the count above,
      // this shows that item 2 was dropped and no other item was.
      EXPECT_EQ(traces.CountLines("Item is sparsed: id=2, itemState=1"), 1u);
    }
    data->Flush();
    // Item 2 holds 4 MiB + 37856 bytes. Asking for only 3 MiB leaves a little over 1 MiB for what
    // the second session appends and for partly used units that are kept.
    EXPECT_LE(files.DataBytesOnDisk(), before - 3 * kMiB);
    const int descriptor = open(files.DataPath().c_str(), O_RDONLY);
    for (const Range& range : freed) {
      // `SEEK_HOLE` gives the first hole at or after the offset, so a result below the range's end
      // means that a hole lies within it. A failed call returns -1, which becomes the largest
      // `uint64_t` and fails the check too.
      const off_t hole = lseek(descriptor, static_cast<off_t>(range.begin), SEEK_HOLE);
      EXPECT_LT(static_cast<uint64_t>(hole), range.begin + range.size) << range.begin;
    }
    close(descriptor);

    RiFilesInputArchive reopened(metadata.get(), data.get(),
                                 std::make_shared<ArchiveOptionsImpl>());
    EXPECT_NE(reopened.IsItemInvalidated(2), 0);
    // Item 3 was written right after item 2, so an exclusion that is too narrow would show here as
    // zeroed bytes.
    EXPECT_EQ(Md5Digest(archive_testing::ReadNonresident(*FoundItem(reopened, 3, 1), 0)),
              Md5Digest(sample.second));
  }
}

// An item of the session being written that took its data from an item it replaces: the old
// item's ranges are the new one's, and stay.
TEST(BlockSparser, DataDerivedInTheCurrentSessionStays) {
  const SampleData sample;
  RealFiles files("/dev/shm");
  std::unique_ptr<rio_file> metadata = files.Open(u"metadata");
  std::unique_ptr<rio_file> data = files.Open(u"data");
  ASSERT_TRUE(metadata && data);
  {
    auto options = std::make_shared<ArchiveOptionsImpl>();
    archive_testing::EmptyInputArchive empty;
    OutputArchive archive(options, empty, *metadata, 0, *data, 0, std::nullopt,
                          archive_testing::FixedEnvironment());
    WriteFirstSession(archive, sample);
  }
  uint64_t derived_id = 0;
  uint64_t slice_id = 0;
  {
    Append append(*metadata, *data);
    std::shared_ptr<InputItemImpl> original = FoundItem(append.input, 2, 1);
    ItemHandle root = append.output->GetRootItem();
    ItemHandle slice = NewSlice(*append.output, *root);
    // Ids are noted while the handles are alive, since the reopened archive is searched by slice
    // id and item id.
    slice_id = slice->GetId();
    ItemHandle derived = slice->CreateSubitem();
    derived->DeriveNonresidentAttributes(2);
    derived_id = derived->GetId();
    derived.Release();
    slice.Release();
    ReleaseRoot(*append.output, root);
    // From here on `HandleItem` excludes nothing for item 2. Its ranges survive only because the
    // pass also excludes the output's `GetOldDataInUse`, which covers the parts the derived item
    // took over.
    append.output->GetInvalidateSupp().InvalidateItem(2);
    append.output->Save(true);
  }
  RiFilesInputArchive reopened(metadata.get(), data.get(), std::make_shared<ArchiveOptionsImpl>());
  std::shared_ptr<InputItemImpl> derived = FoundItem(reopened, derived_id, slice_id);
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(Md5Digest(archive_testing::ReadNonresident(*derived, 0)), Md5Digest(sample.first));
  EXPECT_EQ(Md5Digest(archive_testing::ReadNonresident(*FoundItem(reopened, 3, 1), 0)),
            Md5Digest(sample.second));
}

// A slice and one item linking to item 2 of the first session.
void WriteLinkingSlice(OutputArchive& archive) {
  // Does not save, so the caller decides whether the link is stored or still belongs to the
  // session being written. `IsLinkTarget` has a separate lookup for each case.
  ItemHandle root = archive.GetRootItem();
  ItemHandle slice = NewSlice(archive, *root);
  slice->CreateLinkedSubitem(2, 1).Release();
  slice.Release();
  ReleaseRoot(archive, root);
}

// Removing a backup invalidates its slice alone: the items below it go with it at the same pass,
// but for an item that a later version links to (stored, or in the session being written), which
// keeps its data.
TEST(BlockSparser, ItemsBelowAnInvalidatedSliceGoWithIt) {
  const SampleData sample;
  archive_testing::NewArchive written;
  WriteFirstSession(*written, sample);
  enum class Link { kNone, kStored, kWritten };
  for (const Link link : {Link::kNone, Link::kStored, Link::kWritten}) {
    SCOPED_TRACE(static_cast<int>(link));
    // Each round starts from its own files with the first session's bytes, so a link stored in one
    // round is absent from the next.
    file_testing::FakeFile metadata(written.metadata.content());
    file_testing::FakeFile data(written.data.content());
    if (link == Link::kStored) {
      Append append(metadata, data);
      WriteLinkingSlice(*append.output);
      append.output->Save(true);
    }
    Append append(metadata, data);
    if (link == Link::kWritten) WriteLinkingSlice(*append.output);
    // Only the slice is marked. Items 2 and 3 have state 0 of their own and take the slice's state
    // in the walk, unless `IsLinkTarget` holds for them.
    append.output->GetInvalidateSupp().InvalidateItem(1);
    DataBlockSparser sparser(*append.output, append.input);
    EXPECT_FALSE(sparser.SparseBlocks().HasError());
    const uint64_t in_use = sparser.GetSparserSizes()[0];
    if (link == Link::kNone) {
      // Both data items are dropped, so less than 256 KiB of the old data may still count as used.
      EXPECT_LT(in_use, kMiB / 4);
    } else {
      // Item 2 must be kept whole. The upper bound of 256 KiB more rules out item 3, whose 1 MiB
      // has no link to save it.
      EXPECT_GE(in_use, sample.first.size());
      EXPECT_LT(in_use, sample.first.size() + kMiB / 4);
    }
  }
}

// Children lists that close a cycle end the pass with an error; nothing is freed.
TEST(BlockSparser, CyclicTreeIsAnError) {
  for (const archive_testing::TreeCycle cycle :
       {archive_testing::TreeCycle::kAncestor, archive_testing::TreeCycle::kItself,
        archive_testing::TreeCycle::kRoot}) {
    SCOPED_TRACE(static_cast<int>(cycle));
    file_testing::FakeFile metadata(archive_testing::CyclicTreeMetadata(cycle));
    file_testing::FakeFile data(std::string(4096, 'd'));
    Append append(metadata, data);
    DataBlockSparser sparser(*append.output, append.input);
    EXPECT_EQ(sparser.SparseBlocks().GetCode(), kMetadataCorruptedError);
    // The walk throws before `ExecuteSparseAllocation` is reached. A punched range would read as
    // zeros, which differ from the fill byte.
    EXPECT_EQ(data.content(), std::string(4096, 'd'));
  }
}

// Files that cannot free space: the pass is traced and the save goes on.
TEST(BlockSparser, FileWithoutHolePunchingIsTracedAndSucceeds) {
  const SampleData sample;
  archive_testing::NewArchive written;
  WriteFirstSession(*written, sample);
  file_testing::FakeFile metadata(written.metadata.content());
  file_testing::FakeFile data(written.data.content());
  Append append(metadata, data);
  append.output->GetInvalidateSupp().InvalidateItem(2);
  DataBlockSparser sparser(*append.output, append.input);
  // Level 2 keeps `HandleItem` from writing item lines, and creating the recorder this late leaves
  // out whatever the setup traced.
  TraceRecorder traces(2);
  EXPECT_FALSE(sparser.SparseBlocks().HasError());
  size_t traced = 0;
  for (const auto& [level, error] : traces.errors) {
    // Other errors may be traced as well; the count is for the write error that `SparseBlocks`
    // wraps around the file's refusal.
    if (error.GetCode() != kFileWriteError) continue;
    ++traced;
    EXPECT_EQ(level, 1);
    EXPECT_TRUE(ErrorChainHasCode(error, kFileNotSupported));
  }
  EXPECT_EQ(traced, 1u);
  // The pass did find ranges to free; the file just could not release them.
  EXPECT_FALSE(sparser.IsNothingToSparse());
  // Item 2's four MiB are no longer in use; item 3's data and the hash records are.
  const uint64_t in_use = sparser.GetSparserSizes()[0];
  // The lower bound is item 3's 1 MiB. The upper bound takes 3 MiB off the whole file, though item
  // 2 frees over 4 MiB, to leave room for partly used units.
  EXPECT_GE(in_use, kMiB);
  EXPECT_LT(in_use, written.data.content().size() - 3 * kMiB);
  EXPECT_EQ(data.content(), written.data.content());
}

}  // namespace
}  // namespace ArchiveApi
