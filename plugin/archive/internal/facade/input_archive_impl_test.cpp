/*
 * Checks the read-only archive face against a small sample tree written in memory. Sample writes
 * the tree once and opens it through fresh streams, with stand-alone makers for options,
 * attributes and slices. The tests then cover the answers for the root, the refusal of changes,
 * and the behaviour when the data stream, the makers or the root's children are absent.
 */
#include "plugin/archive/internal/facade/input_archive_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

using archive_testing::ItemIds;
using error_testing::ThrownCode;

// The stream owns its file, which is made from `content`, so archives opened from one sample do
// not share a file.
std::unique_ptr<Stream> ReadStream(const std::string& content) {
  return OpenReadStream(std::make_unique<file_testing::FakeFile>(content), nullptr);
}

// What the stored session information gives a sample archive.
std::shared_ptr<ArchiveOptions> PlainOptions(Stream&) {
  auto options = std::make_shared<ArchiveOptionsImpl>();
  options->SetFormatNumber(517);
  return options;
}

class NoAttributes : public AttributeEnumerator {
 public:
  // Leaves both arguments untouched and ends at once, as there is no attribute to report.
  bool Next(uint32_t&, uint32_t&) override { return false; }
};

// Slices over the root's sub-items, as the facades layer makes them: here the sub-items as they
// are, with the engine's slice ids checked on the way.
std::unique_ptr<ItemEnumerator> PassSlices(std::unique_ptr<ItemEnumerator> subitems,
                                           RiFilesInputArchive& engine) {
  // Id 0 is the root, so this asks for the first slice; the sample has two, so there must be one.
  EXPECT_NE(engine.GetNextSliceId(0), kNoItemId);
  return subitems;
}

// The round-trip sample tree: slices 1 and 3 under the root, item 2 under 1, items 4 (linked to
// 2) and 5 (empty) under 3.
struct Sample {
  Sample() {
    archive_testing::WriteSampleTree(written, archive_testing::RandomBytes(300000, 7), false);
  }
  std::unique_ptr<InputArchiveImpl> Open(bool with_data = true,
                                         SliceEnumeratorMaker slices = PassSlices) {
    // Without data a null stream is passed, which the constructor accepts and which also skips its
    // check of the last session.
    return std::make_unique<InputArchiveImpl>(
        ReadStream(written.metadata.content()),
        with_data ? ReadStream(written.data.content()) : nullptr, PlainOptions,
        [] { return std::make_unique<NoAttributes>(); }, std::move(slices));
  }
  archive_testing::NewArchive written;
};

TEST(InputArchiveImpl, AnswersForTheRootAndRefusesChanges) {
  Sample sample;
  std::unique_ptr<InputArchiveImpl> archive = sample.Open();
  EXPECT_EQ(archive->GetId(), 0u);
  EXPECT_FALSE(archive->IsItemInvalidated());
  // Closing does nothing, so it may be repeated and the reads below still work.
  archive->Close();
  archive->Close();
  EXPECT_EQ(ItemIds(*archive->EnumSubitems()), (std::vector<uint64_t>{1, 3}));
  // Goes through PassSlices, which hands the sub-items on unchanged, hence the same ids as above.
  EXPECT_EQ(ItemIds(*archive->EnumSlices()), (std::vector<uint64_t>{1, 3}));
  // The complete session is not checked: the empty item 5 stays.
  EXPECT_EQ(ItemIds(*archive->FindSubitem(3)->EnumSubitems()), (std::vector<uint64_t>{4, 5}));
  // The root item of the public interface is the root's first child, slice 1, and not the root
  // with id 0.
  EXPECT_EQ(archive->GetRootItem()->GetId(), 1u);
  // Item 2 exists but lies under slice 1, and the search covers direct children only.
  EXPECT_EQ(archive->FindSubitem(2), nullptr);
  uint32_t id = 0;
  uint32_t kind = 0;
  EXPECT_FALSE(archive->EnumAttributes()->Next(id, kind));
  EXPECT_EQ(archive->GetLinkedItem(1), nullptr);
  EXPECT_EQ(archive->EnumLinkedFromItems(1, true)->Next(), nullptr);
  EXPECT_EQ(archive->GetMutex(), archive->GetEngine().GetMutex());

  // The calls capture by reference and run in the loop below, while `archive` is still alive.
  // MemorizeItem is given the archive itself, as an archive is also an item.
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"CreateSubitem", [&] { archive->CreateSubitem(); }},
      {"CreateLinkedSubitem", [&] { archive->CreateLinkedSubitem(1, 1); }},
      {"WriteAttribute", [&] { archive->WriteAttribute(7, 0, "x", 1); }},
      {"SetKeyPoint", [&] { archive->SetKeyPoint(0); }},
      {"InvalidateItem", [&] { archive->InvalidateItem(); }},
      {"IsItemPartiallyBroken", [&] { archive->IsItemPartiallyBroken(); }},
      {"Clone", [&] { archive->Clone(); }},
      {"Save", [&] { archive->Save(); }},
      {"MemorizeItem", [&] { archive->MemorizeItem(*archive); }},
      {"GetMemorizedItem", [&] { archive->GetMemorizedItem(1); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    // Some of these calls report an unexpected use before they throw; the code is the same either
    // way.
    EXPECT_EQ(ThrownCode(call), kInvalidApiUsageError);
  }

  EXPECT_EQ(archive->GetFormatNumber(), 517u);
  archive->RaiseFormatNumber(600);
  EXPECT_EQ(archive->GetFormatNumber(), 600u);
  // The larger number wins: 600 replaces 517, but 300 does not replace 600.
  archive->RaiseFormatNumber(300);
  EXPECT_EQ(archive->GetFormatNumber(), 600u);
  EXPECT_EQ(archive->GetDataSize(), archive->GetEngine().GetDataSize(0));
  // The sample's item data alone is 300000 bytes, and the stream has to hold more than that.
  EXPECT_GT(archive->GetDataSize(), 300000u);
}

TEST(InputArchiveImpl, WithoutDataOrMakers) {
  Sample sample;
  // The empty braces give an empty slice maker, while Open still supplies the one for attributes.
  std::unique_ptr<InputArchiveImpl> archive = sample.Open(false, {});
  EXPECT_EQ(archive->GetEngine().GetInputDataStreamManager(), nullptr);
  EXPECT_EQ(archive->GetDataSize(), archive->GetEngine().GetDataSize(0));
  // A missing maker is reported as not supported, unlike the refused changes, which are an invalid
  // use of the interface.
  EXPECT_EQ(ThrownCode([&] { archive->EnumSlices(); }), kFileNotSupported);

  // A root without children has no root item.
  archive_testing::NewArchive empty;
  // Saves an archive in which only the root was ever created.
  ItemHandle root = empty->GetRootItem();
  archive_testing::ReleaseRoot(*empty, root);
  empty->Save(true);
  InputArchiveImpl no_child(ReadStream(empty.metadata.content()), ReadStream(empty.data.content()),
                            PlainOptions);
  EXPECT_EQ(no_child.GetRootItem(), nullptr);
  // The enumerator is still made for a root without children; it just gives nothing.
  EXPECT_TRUE(ItemIds(*no_child.EnumSubitems()).empty());
}

}  // namespace
}  // namespace ArchiveApi
