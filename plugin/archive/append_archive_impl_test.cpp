/*
 * Runs the append archive over fake files whose contents are carried from one opening to the next
 * as strings. `ArchiveFiles` opens them for appending, `Keep` takes over what was written, and
 * `Read` opens the result with the separate reading archive, so that sessions are not judged by
 * the code that wrote them. `WriteSlice` supplies the usual content, and tests derive the slice's
 * id from the item id it returns. Besides whole sessions, the tests cover the data size, memorized
 * items, links at the root and the refused operations.
 */
#include "plugin/archive/append_archive_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/testing/archive_testing.h"
#include "plugin/archive/crypt/encryption_parameters.h"
#include "plugin/archive/internal/facade/input_archive_impl.h"
#include "plugin/archive/open_archive.h"
#include "plugin/archive/testing/input_tree.h"
#include "plugin/archive/testing/new_archive.h"
#include "plugin/archive/testing/session_streams.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/errors/trace.h"

namespace ArchiveApi {
namespace {

using archive_testing::FindItem;
using archive_testing::ItemIds;
using archive_testing::Md5Digest;
using archive_testing::PasswordProtection;
using archive_testing::ReadNonresident;
using archive_testing::ResidentValue;
using error_testing::Thrown;
using file_testing::FakeFile;

// An archive's two files, opened for appending; the files outlive the archive.
struct ArchiveFiles {
  // Opens the contents last kept; both strings are empty at first, which opens as an archive to be
  // filled. The raw pointers watch the files behind the streams, and the strings stay as they were
  // until `Keep`.
  std::unique_ptr<AppendArchiveImpl> Open(const Crypto::KeyProtectionSettings* protection) {
    archive_testing::SessionStreams streams({metadata_content, data_content}, protection);
    metadata = streams.metadata_raw;
    data = streams.data_raw;
    return OpenAppendArchive(std::move(streams.metadata), std::move(streams.data), 1);
  }
  // What was kept, opened for reading.
  std::unique_ptr<Archive> Read(const Crypto::KeyProtectionSettings* protection) const {
    std::unique_ptr<Stream> metadata_stream =
        OpenReadStream(std::make_unique<FakeFile>(metadata_content));
    std::unique_ptr<Stream> data_stream = OpenReadStream(std::make_unique<FakeFile>(data_content));
    // Each stream has its key recovered separately, and before the archive is opened, since
    // opening already reads from them.
    if (protection != nullptr) {
      archive_testing::RecoverStreamKey(*metadata_stream, *protection);
      archive_testing::RecoverStreamKey(*data_stream, *protection);
    }
    return OpenInputArchive(std::move(metadata_stream), std::move(data_stream));
  }
  // What the archive wrote so far, for the next opening.
  void Keep() {
    // The tests call this after a save and while the archive is still alive, as the pointers lead
    // to files that its streams work on.
    metadata_content = metadata->content();
    data_content = data->content();
  }

  std::string metadata_content;
  std::string data_content;
  FakeFile* metadata = nullptr;
  FakeFile* data = nullptr;
};

// The same argument gives the same bytes again, so a test can recompute what it wrote instead of
// storing it. Session 2, for example, uses 62 as the second argument.
std::string ItemData(int session) { return archive_testing::RandomBytes(70000, 60 + session); }

// A slice under the root with one item holding resident value `name` (7) and data (2); the
// item's id.
uint64_t WriteSlice(Archive& archive, const std::string& name, const std::string& data) {
  // The slice takes its id just before the item does, so the slice's id is the item's less one: if
  // the item is 6, the slice is 5. Tests rely on this, so nothing may be created between the two.
  // On return the item's face goes before the slice's, and neither is in use when the caller
  // saves.
  std::unique_ptr<Item> slice = archive.CreateSubitem();
  std::unique_ptr<Item> item = slice->CreateSubitem();
  item->WriteAttribute(7, 0, name.data(), static_cast<uint32_t>(name.size()));
  item->WriteAttribute(2, 1, data.data(), static_cast<uint32_t>(data.size()));
  return item->GetId();
}

// Two sessions come from a single opening and the third from a new one, so both ways of continuing
// an archive are covered.
TEST(AppendArchiveImpl, SessionsSavedOneAfterAnotherReadBackWhole) {
  const Crypto::KeyProtectionSettings protection = PasswordProtection();
  for (const Crypto::KeyProtectionSettings* used :
       {static_cast<decltype(&protection)>(nullptr), &protection}) {
    SCOPED_TRACE(used != nullptr ? "encrypted" : "plain");
    ArchiveFiles files;
    std::vector<uint64_t> items;
    {
      std::unique_ptr<AppendArchiveImpl> archive = files.Open(used);
      EXPECT_EQ(archive->GetOptions().GetSaveMode(), 1u);
      items.push_back(WriteSlice(*archive, "first", ItemData(0)));
      archive->Save();
      // Saved and reopened by the next operation: a second session in the same files.
      items.push_back(WriteSlice(*archive, "second", ItemData(1)));
      archive->Close();
      files.Keep();
    }
    {
      std::unique_ptr<AppendArchiveImpl> archive = files.Open(used);
      // Only the slices are listed, each as its item's id less one; the items inside them are not
      // children of the root.
      EXPECT_EQ(ItemIds(*archive->EnumSubitems()),
                (std::vector<uint64_t>{items[0] - 1, items[1] - 1}));
      EXPECT_EQ(ItemIds(*archive->EnumSlices()),
                (std::vector<uint64_t>{items[0] - 1, items[1] - 1}));
      EXPECT_EQ(archive->GetRootItem()->GetId(), items[0] - 1);
      EXPECT_EQ(archive->FindSubitem(items[1] - 1)->GetId(), items[1] - 1);
      // This id is stored, but one level further down, so the root does not find it.
      EXPECT_EQ(archive->FindSubitem(items[1]), nullptr);
      items.push_back(WriteSlice(*archive, "third", ItemData(2)));
      archive->Save();
      files.Keep();
    }
    if (used != nullptr) {
      // The first 64 bytes of the first session's data must not appear in the data file as they
      // were written. The plain run would not pass this, so it is skipped there.
      EXPECT_EQ(files.data_content.find(ItemData(0).substr(0, 64)), std::string::npos);
    }
    std::unique_ptr<Archive> read = files.Read(used);
    auto& engine = static_cast<InputArchiveImpl&>(*read).GetEngine();
    const char* names[] = {"first", "second", "third"};
    for (int session = 0; session < 3; ++session) {
      SCOPED_TRACE(session);
      // The path runs from the root down: the slice, then its item.
      std::shared_ptr<InputItemImpl> item = FindItem(engine, {items[session] - 1, items[session]});
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(ResidentValue(*item, 7), names[session]);
      // Comparing digests keeps a failure message short, where the data itself is 70000 bytes.
      EXPECT_EQ(Md5Digest(ReadNonresident(*item, 0)), Md5Digest(ItemData(session)));
    }
  }
}

TEST(AppendArchiveImpl, DataSizeOpensTheArchiveAndSaveKeepsIt) {
  ArchiveFiles files;
  std::unique_ptr<AppendArchiveImpl> archive = files.Open(nullptr);
  // Asked first, the size opens the archive and leaves it open: the save writes a session.
  EXPECT_EQ(archive->GetOptions().GetUsedSize(), 0u);
  WriteSlice(*archive, "one", ItemData(0));
  archive->Save();
  // This must answer from the size kept by the save. If it opened the archive again, the second
  // save below would have a session to commit and the metadata would change.
  const uint64_t saved = archive->GetDataSize();
  EXPECT_GE(saved, ItemData(0).size());
  const std::string written = files.metadata->content();
  // With no session open, this save must leave the files untouched.
  archive->Save();
  EXPECT_EQ(files.metadata->content(), written);
  EXPECT_EQ(archive->GetDataSize(), saved);
}

TEST(AppendArchiveImpl, MemorizedItemsComeBackFromEitherSide) {
  ArchiveFiles files;
  uint64_t stored = 0;
  {
    std::unique_ptr<AppendArchiveImpl> archive = files.Open(nullptr);
    stored = WriteSlice(*archive, "one", "1");
    archive->Save();
    files.Keep();
  }
  std::unique_ptr<AppendArchiveImpl> archive = files.Open(nullptr);
  // The item is stored, but nobody has memorized it in this session, and neither engine holds it
  // yet.
  EXPECT_EQ(archive->GetMemorizedItem(stored), nullptr);
  {
    // The item's face is held until after `MemorizeItem`, so the reading engine still has it
    // loaded and its stored position can be noted.
    std::unique_ptr<Item> item = archive->FindSubitem(stored - 1)->EnumSubitems()->Next();
    ASSERT_EQ(item->GetId(), stored);
    archive->MemorizeItem(*item);
  }
  // The reading side has let the item go: it is read again from its stored position, as a
  // read-only item, not one taken into the new session.
  std::unique_ptr<Item> again = archive->GetMemorizedItem(stored);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetId(), stored);
  // The refusal shows which side the item came from: an item of the writing side would accept the
  // attribute, as `back` does below.
  EXPECT_EQ(Thrown([&] { again->WriteAttribute(7, 0, "x", 1); }).GetCode(), kInvalidApiUsageError);

  // An item being written comes back as itself while in use.
  std::unique_ptr<Item> slice = archive->CreateSubitem();
  std::unique_ptr<Item> fresh = slice->CreateSubitem();
  // Nothing has been written for this item yet, so there is no stored position; it is found
  // because `fresh` keeps it in use.
  archive->MemorizeItem(*fresh);
  std::unique_ptr<Item> back = archive->GetMemorizedItem(fresh->GetId());
  ASSERT_NE(back, nullptr);
  back->WriteAttribute(7, 0, "y", 1);
}

// A root-level link to a stored item nobody read this session: the link saves, the target's data
// written again is shared rather than stored twice, and both read back.
TEST(AppendArchiveImpl, RootLinkToAStoredItemSharesItsData) {
  const Crypto::KeyProtectionSettings protection = PasswordProtection();
  for (const Crypto::KeyProtectionSettings* used :
       {static_cast<decltype(&protection)>(nullptr), &protection}) {
    SCOPED_TRACE(used != nullptr ? "encrypted" : "plain");
    ArchiveFiles files;
    const std::string data = ItemData(0);
    uint64_t target = 0;
    {
      std::unique_ptr<AppendArchiveImpl> archive = files.Open(used);
      target = WriteSlice(*archive, "target", data);
      archive->Save();
      files.Keep();
    }
    // Taken before the second opening, as the baseline for how much the link adds.
    const size_t data_before = files.data_content.size();
    uint64_t link = 0;
    {
      std::unique_ptr<AppendArchiveImpl> archive = files.Open(used);
      std::unique_ptr<Item> linked = archive->CreateLinkedSubitem(target, 1);
      link = linked->GetId();
      // The same attribute id, kind and bytes as the target's, which gives the archive the chance
      // to share them.
      linked->WriteAttribute(2, 1, data.data(), static_cast<uint32_t>(data.size()));
      // The link's face is let go before the save, as `WriteSlice` does for its items.
      linked.reset();
      archive->Save();
      files.Keep();
    }
    // The file may grow by less than 35000 bytes, half the data. A second full copy of the 70000
    // random bytes would go well past that.
    EXPECT_LT(files.data_content.size(), data_before + data.size() / 2);

    std::unique_ptr<Archive> read = files.Read(used);
    auto& engine = static_cast<InputArchiveImpl&>(*read).GetEngine();
    // The link lies directly under the root, so the path is its id alone.
    std::shared_ptr<InputItemImpl> item = FindItem(engine, {link});
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(Md5Digest(ReadNonresident(*item, 0)), Md5Digest(data));
    std::shared_ptr<InputItem> linked_to = item->GetLinkedItem(1);
    ASSERT_NE(linked_to, nullptr);
    EXPECT_EQ(linked_to->GetId(), target);
    // Reading the name through the link shows that it leads to the target's own content, not just
    // to a matching id.
    EXPECT_EQ(ResidentValue(static_cast<InputItemImpl&>(*linked_to), 7), "target");
  }
}

// A global, because the hook is a plain function and cannot capture anything.
std::vector<std::string> g_assertions;
void RecordAssertion(int32_t, uint16_t, uint16_t, const char* text) {
  g_assertions.push_back(text);
}

TEST(AppendArchiveImpl, RootChangesAreRefusedUnderTheirNames) {
  ArchiveFiles files;
  std::unique_ptr<AppendArchiveImpl> archive = files.Open(nullptr);
  std::unique_ptr<Item> other = archive->CreateSubitem();
  // The lambdas refer to `archive` and `other`, so both must outlive the loop. Each name is
  // compared with the function recorded in the error, so it has to match the text passed to
  // `Refuse` exactly.
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"GetLinkedItem", [&] { archive->GetLinkedItem(1); }},
      {"GetRootLinkedItem", [&] { archive->GetRootLinkedItem(); }},
      {"EnumLinkedFromItems", [&] { archive->EnumLinkedFromItems(1, true); }},
      {"EnumLinkedToItems", [&] { archive->EnumLinkedToItems(1, true); }},
      {"WriteAttribute", [&] { archive->WriteAttribute(1, 0, "x", 1); }},
      {"DeriveNonresidentAttributes", [&] { archive->DeriveNonresidentAttributes(*other); }},
      {"ResetAttribute", [&] { archive->ResetAttribute(1, 0); }},
      {"AppendAttribute", [&] { archive->AppendAttribute(1, 0); }},
      {"SetKeyPoint", [&] { archive->SetKeyPoint(0); }},
      {"EnumAttributes", [&] { archive->EnumAttributes(); }},
      {"IsItemPartiallyBroken", [&] { archive->IsItemPartiallyBroken(); }},
  };
  SetSafeAssertTraceHook(RecordAssertion);
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    // Cleared for each call, so that a report left by the one before cannot satisfy the check.
    g_assertions.clear();
    const Common::Error error = Thrown(call);
    EXPECT_EQ(error.GetCode(), kInvalidApiUsageError);
    EXPECT_STREQ(error.GetRecord()->function, name);
    // Stops the test here if nothing was reported, as the next line reads the first entry.
    ASSERT_FALSE(g_assertions.empty());
    EXPECT_NE(g_assertions[0].find("Are you sure that mean that?"), std::string::npos);
  }
  // The last refusal in the loop left its report behind; `Clone` must add none.
  g_assertions.clear();
  EXPECT_EQ(Thrown([&] { archive->Clone(); }).GetCode(), kInvalidApiUsageError);
  EXPECT_TRUE(g_assertions.empty());
  // Puts the ordinary trace function back, so that assertions in later tests do not end up in
  // `g_assertions`.
  SetSafeAssertTraceHook(TraceAnsiText);
  EXPECT_EQ(archive->GetId(), 0u);
  EXPECT_FALSE(archive->IsItemInvalidated());
}

TEST(AppendArchiveImpl, StreamsWithoutASessionAreRefused) {
  // The metadata here has content but no session in it, unlike the empty files other tests start
  // from. The error must come from the opening itself, before any operation is asked for.
  EXPECT_EQ(Thrown([&] {
              OpenAppendArchive(
                  OpenUpdateStream(std::make_unique<FakeFile>(std::string(128, '\x55'))),
                  OpenUpdateStream(std::make_unique<FakeFile>()), 1);
            }).GetCode(),
            kNoSessionError);
}

}  // namespace
}  // namespace ArchiveApi
