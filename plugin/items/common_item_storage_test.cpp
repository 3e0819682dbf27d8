/*
 * Checks the common wrappers against fake storages that record what reaches them. A small fixture
 * builds a storage with a tree, a reader and a writer, and `CreateCommonItemStorage` wraps it with
 * different flags, modes and masks. The tests then look at what the wrapped reader shows and at
 * the root properties, removals and saves the fake writer saw.
 */
#include "plugin/items/common_item_storage.h"

#include <gtest/gtest.h>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/session_constants.h"
#include "plugin/items/session_info.h"
#include "plugin/items/testing/fake_storages.h"

namespace AppBackup {
namespace {

using error_testing::Thrown;
using testing::FakeItem;
using testing::FakeStorageReader;
using testing::FakeStorageWriter;
using testing::FakeTreeStorage;

const PropertyValue kSize = std::uint64_t{1};

// Has three children, one for each outcome of the masks: "item" (time 10) lacks the total size and
// counts as dirty, "Session" (20) counts as incomplete, and "clean" (30) is neither. The different
// times tell in the removal test which child was selected.
FakeItem TwoChildRoot() {
  return {.name = u"root",
          .children = {{.name = u"item", .backup_time = 10, .properties = {{0, {}}}},
                       {.name = u"Session",
                        .type = kSessionItemType,
                        .backup_time = 20,
                        .properties = {{0, {{kTotalSizeProperty, kSize}}}}},
                       {.name = u"clean",
                        .backup_time = 30,
                        .properties = {{0, {{kTotalSizeProperty, kSize}}}}}}};
}

// `tree` is declared before `reader` and `writer` because both are built from it, and members are
// initialized in the order of declaration.
struct Storage {
  explicit Storage(Core::Optional<std::uint32_t> version = 8u, FakeItem root = TwoChildRoot())
      : tree(std::move(root)),
        reader(std::make_shared<FakeStorageReader>(tree, version)),
        writer(std::make_shared<FakeStorageWriter>(tree)) {}
  StorageCandidate Candidate(bool honours_dirty_state, bool with_reader = true,
                             bool with_writer = true) {
    StorageCandidate candidate{
        u"store", with_reader ? reader : nullptr, with_writer ? writer : nullptr, {}};
    candidate.Properties.HonoursDirtyState = honours_dirty_state;
    // Has no part in the wrapping; it is set so that a test can see that the candidate's
    // properties are carried over.
    candidate.Properties.CanReplicateItems = 1;
    return candidate;
  }
  FakeTreeStorage tree;
  std::shared_ptr<FakeStorageReader> reader;
  std::shared_ptr<FakeStorageWriter> writer;
};

// Leaves the reader and writer options empty, so the masks come from the defaults unless a test
// sets them.
ArchiveSessionOptions Options(std::uint32_t archive_version = 8) {
  ArchiveSessionOptions options;
  options.ArchiveVersion = archive_version;
  return options;
}

TEST(CreateCommonItemStorage, WrapsWhatIsPresent) {
  Storage storage;
  const StorageCandidate both =
      CreateCommonItemStorage(storage.Candidate(false), {}, 0, Options(), nullptr);
  EXPECT_EQ(both.Name, u"store");
  EXPECT_EQ(both.Properties.CanReplicateItems, 1);
  EXPECT_NE(dynamic_cast<CommonItemStorageReader*>(both.Reader.get()), nullptr);
  EXPECT_NE(dynamic_cast<CommonItemStorageWriter*>(both.Writer.get()), nullptr);

  const StorageCandidate reader_only =
      CreateCommonItemStorage(storage.Candidate(false, true, false), {}, 0, Options(), nullptr);
  EXPECT_EQ(reader_only.Writer, nullptr);

  // The dirty state flag is set here, so the default writer mask would ask for a removal. Only the
  // missing reader prevents it.
  const StorageCandidate writer_only =
      CreateCommonItemStorage(storage.Candidate(true, false, true), {}, 0, Options(), nullptr);
  EXPECT_EQ(writer_only.Reader, nullptr);
  writer_only.Writer->OpenRoot(std::make_shared<PropertyMap>(), nullptr)->Close();
  // Without a reader there is no archive version to record, so the property must not appear.
  EXPECT_FALSE(storage.writer->root_properties->contains(kDesiredArchiveVersionProperty));
  writer_only.Writer->Save();
  // Nothing may be removed, yet the save itself must still reach the storage once.
  EXPECT_TRUE(storage.writer->removed.empty());
  EXPECT_EQ(storage.writer->saves, 1);
}

TEST(CommonItemStorageReader, ChecksTheArchiveVersion) {
  // The session has version 8, so the two rounds lie on either side of the limit: equal is
  // accepted, one higher is refused.
  for (const std::uint32_t version : {8u, 9u}) {
    Storage storage(version);
    const StorageCandidate common =
        CreateCommonItemStorage(storage.Candidate(false), {}, 0, Options(8), nullptr);
    const Common::Error error = Thrown([&] { common.Reader->OpenRootReader(nullptr); });
    if (version == 8) {
      EXPECT_FALSE(error.HasError());
    } else {
      EXPECT_EQ(error.GetCode(), kArchiveVersionNotSupportedErrorCode);
      EXPECT_NE(error.GetText().find(u"The archive of version 9 is not supported."),
                std::u16string::npos);
      // Ties the error to the function that raises it, so renaming `CheckArchiveVersion` means
      // changing this line as well.
      EXPECT_STREQ(error.GetRecord()->function, "CheckArchiveVersion");
    }
  }
  // A missing version counts as 0, so even a session of version 0 may open the storage.
  Storage unversioned(Core::Optional<std::uint32_t>{});
  const StorageCandidate common =
      CreateCommonItemStorage(unversioned.Candidate(false), {}, 0, Options(0), nullptr);
  EXPECT_NE(common.Reader->OpenRootReader(nullptr), nullptr);
}

TEST(CommonItemStorageReader, MasksFollowTheDirtyStateFlag) {
  // Flag clear: no filtering, dirty items shown as clean. Flag set: the reader default 0 hides.
  for (const bool honours : {false, true}) {
    Storage storage;
    const StorageCandidate common =
        CreateCommonItemStorage(storage.Candidate(honours), {}, 0, Options(), nullptr);
    const auto root = common.Reader->OpenRootReader(nullptr);
    // "item" is the dirty child: it is found when the flag is clear and hidden when it is set.
    EXPECT_EQ(root->FindChild({u"item", 0, 0}) != nullptr, !honours);
  }
}

TEST(CommonItemStorageWriter, DesiredArchiveVersionOnlyWhenAbsent) {
  Storage storage(7u);
  const StorageCandidate common =
      CreateCommonItemStorage(storage.Candidate(false), {}, 0, Options(), nullptr);
  const auto given = std::make_shared<PropertyMap>();
  // The map is empty, so the version 7 reported by the storage must be filled in.
  common.Writer->OpenRoot(given, nullptr);
  EXPECT_EQ(storage.writer->root_properties->at(kDesiredArchiveVersionProperty),
            PropertyValue(std::uint64_t{7}));
  // The caller's own 3 must survive although the storage still reports 7.
  common.Writer->OpenRoot(std::make_shared<PropertyMap>(
                              PropertyMap{{kDesiredArchiveVersionProperty, std::uint64_t{3}}}),
                          nullptr);
  EXPECT_EQ(storage.writer->root_properties->at(kDesiredArchiveVersionProperty),
            PropertyValue(std::uint64_t{3}));

  // With no reported version there is nothing to fill in, and the property stays absent rather
  // than becoming 0.
  Storage unversioned(Core::Optional<std::uint32_t>{});
  const StorageCandidate plain =
      CreateCommonItemStorage(unversioned.Candidate(false), {}, 0, Options(), nullptr);
  plain.Writer->OpenRoot(std::make_shared<PropertyMap>(), nullptr);
  EXPECT_FALSE(unversioned.writer->root_properties->contains(kDesiredArchiveVersionProperty));
}

TEST(CommonItemStorageWriter, SessionItemsGetThePresetBackupIdForArchiveVersion1) {
  Common::Guid session;
  session.data1 = 5;
  // Mode 2 is the one that gets no preset id. The last value is mode 4 with the marker bit set and
  // must behave like 4.
  for (const std::uint32_t mode : {1u, 2u, 3u, 0x80000004u}) {
    // The root starts without children, so the session item created below is the one that
    // `front()` returns.
    Storage storage(1u, {.name = u"root"});
    auto backups = std::make_shared<testing::RecordingBackupsAccessor>();
    const StorageCandidate common =
        CreateCommonItemStorage(storage.Candidate(false), session, mode, Options(1), backups);
    common.Writer->OpenRoot(std::make_shared<PropertyMap>(), nullptr)
        ->CreateChild(0, {u"Session", kSessionItemType, 1})
        ->Close();
    const PropertyMap& written = storage.tree.Root().children.front().properties.at(0);
    // The session id is written in all four modes; only the backup id and its registration depend
    // on the mode.
    EXPECT_EQ(written.at(kSessionIdProperty), PropertyValue(session));
    EXPECT_EQ(written.contains(kBackupIdProperty), mode != 2) << mode;
    EXPECT_EQ(backups->registered.size(), mode != 2 ? 1u : 0u);
  }
}

TEST(CommonItemStorageWriter, SaveRemovesDirtySessionsByMask) {
  // `removed` holds one map for each removal call, so an empty list means that no call was made.
  // The first row asks for mask 3 but has the dirty state flag clear, which forces the mask to 0.
  const struct {
    bool honours;
    Core::Optional<std::uint32_t> writer_mask;
    std::vector<ChainMap> removed;
  } cases[] = {
      {false, 3u, {}},                         // SQLite-ranked: mask 0
      {true, {}, {{{10, {10}}}}},              // default 1: dirty only
      {true, 3u, {{{10, {10}}, {20, {20}}}}},  // dirty and incomplete
      {true, 2u, {{{20, {20}}}}},
  };
  for (const auto& c : cases) {
    Storage storage;
    ArchiveSessionOptions options = Options();
    // A row without a mask leaves the writer options empty, which is how the default comes into
    // play.
    if (c.writer_mask.HasValue()) options.WriterOptions = StorageWriterOptions{c.writer_mask.Get()};
    const StorageCandidate common =
        CreateCommonItemStorage(storage.Candidate(c.honours), {}, 0, options, nullptr);
    // Needed although nothing is written: `Save` looks for dirty sessions only once a root has
    // been opened.
    common.Writer->OpenRoot(std::make_shared<PropertyMap>(), nullptr);
    common.Writer->Save();
    EXPECT_EQ(storage.writer->removed, c.removed);
    // The storage must be saved exactly once, whether or not something was removed before.
    EXPECT_EQ(storage.writer->saves, 1);
  }
}

TEST(CommonItemStorageWriter, NothingSelectedQueriesNoChains) {
  Storage storage(
      8u, {.name = u"root",
           .children = {{.name = u"clean", .properties = {{0, {{kTotalSizeProperty, kSize}}}}}}});
  ArchiveSessionOptions options = Options();
  // Mask 3 turns both tests on, so the removal is skipped because of the clean child and not
  // because of the mask.
  options.WriterOptions = StorageWriterOptions{3};
  const StorageCandidate common =
      CreateCommonItemStorage(storage.Candidate(true), {}, 0, options, nullptr);
  common.Writer->OpenRoot(std::make_shared<PropertyMap>(), nullptr);
  common.Writer->Save();
  // The early return has to come before the first chain query, not just before the removal.
  EXPECT_EQ(storage.reader->Calls("GetChainsOfVersions"), 0);
  EXPECT_TRUE(storage.writer->removed.empty());
}

}  // namespace
}  // namespace AppBackup
