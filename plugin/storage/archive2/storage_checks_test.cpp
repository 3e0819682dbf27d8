// The storage's opening checks, its writer's states, its reader over an empty and a written place,
// and removal, over a directory place (and a fake engine for the items it cannot make).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/archive/append_archive_impl.h"
#include "plugin/archive/block/archive_stream.h"
#include "plugin/archive/block/stream_writer.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/testing/test_places.h"
#include "plugin/storage/archive2/archive_accessor.h"
#include "plugin/storage/archive2/storage_opening.h"
#include "plugin/storage/archive2/storage_reader.h"
#include "plugin/storage/archive2/storage_writer.h"
#include "plugin/storage/archive2/testing/fake_engine.h"
#include "plugin/storage/archive2/testing/storage_testing.h"

namespace AppBackup::Archive2::storage_checks {

using archive2_testing::DirectoryPlace;
using archive2_testing::OpenedStorage;

// Raised by a storage writer when a call after its Close still needs the accessor.
constexpr std::uint32_t kExpressionFailed = 0x15d001f;
constexpr std::uint32_t kEngineSchemaMismatch = 0x1703f6;

// Gives each test a storage place over the directory behind `host_`, so the files the storage
// makes can be listed, planted and read directly.
class Archive2StorageChecksTest : public session_testing::PlaceTest {
 protected:
  std::shared_ptr<ArchivePlace> place_ = std::make_shared<DirectoryPlace>(host_);

  std::vector<std::string> Files() { return session_testing::ListDirectory(host_.directory()); }
  void MakeFile(const std::string& name, const std::string& bytes = "") {
    std::ofstream(host_.PathOf(name), std::ios::binary) << bytes;
  }
  // "store.zrk" with metadata of `schema` holding one item.
  void WriteEngineArchive(std::uint16_t schema) {
    // Goes to the engine directly, past the storage, because the storage itself makes archives of
    // schema 1.
    auto archive = ArchiveApi::OpenAppendArchive(
        ArchiveApi::CreateNewStream(place_->OpenForWrite(u"store.zrk.meta", 12)),
        ArchiveApi::CreateNewStream(place_->OpenForWrite(u"store.zrk", 8)), 1);
    archive->GetOptions().SetSchemaNumber(schema);
    archive->CreateSubitem()->Close();
    archive->Save();
  }
  // A storage with one backup, written through the candidate.
  void WriteBackup(const ArchiveSessionOptions& options = {}) {
    // The order matters: the item is closed first, which marks it clean, then the root writer lets
    // go of the archive, and only then does the storage save. Closing the root alone saves
    // nothing.
    OpenedStorage storage(place_, 1, options);
    std::unique_ptr<ItemWriter> root = storage.OpenRoot(nullptr);
    root->CreateChild(0, {u"site", 1, 1000})->Close();
    root->Close();
    storage.Save();
    storage.Close();
  }
};

// Each case plants files, opens an archive that must exist and compares the error code, 0 meaning
// success. The file list shows that a refused opening neither makes nor removes anything.
TEST_F(Archive2StorageChecksTest, OpeningRaisesWhatThePlaceHolds) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::uint32_t mode;
    std::uint32_t code;
    std::vector<std::string> files_after;
  };
  const Case cases[] = {
      {"empty place, must exist", [] {}, 1, kFileNotFoundErrorCode, {}},
      {"data file without metadata",
       [&] { MakeFile("store.zrk"); },
       1,
       kMetadataStreamMissingErrorCode,
       {"store.zrk"}},
      {"upper-case data file",
       [&] { MakeFile("store.ZRK"); },
       1,
       kMetadataStreamMissingErrorCode,
       {"store.ZRK"}},
      {"read-only, data file without metadata",
       [&] { MakeFile("store.zrk"); },
       0,
       kMetadataStreamMissingErrorCode,
       {"store.zrk"}},
      {"schema 0",
       [&] { WriteEngineArchive(0); },
       0,
       kEngineSchemaMismatch,
       {"store.zrk", "store.zrk.meta"}},
      {"schema 2",
       [&] { WriteEngineArchive(2); },
       1,
       kArchiveFromNewerVersionErrorCode,
       {"store.zrk", "store.zrk.meta"}},
      {"schema 1", [&] { WriteEngineArchive(1); }, 1, 0, {"store.zrk", "store.zrk.meta"}},
      {"empty metadata",
       [&] { MakeFile("store.zrk"), MakeFile("store.zrk.meta"); },
       0,
       0,
       {"store.zrk", "store.zrk.meta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases use one directory, so the files of the case before have to go first.
    for (const std::string& name : Files()) std::remove(host_.PathOf(name).c_str());
    c.prepare();
    const Common::Error error = error_testing::Thrown([&] {
      CreateArchivePlaceBasedAccessor(std::make_shared<Mutex>(), u"store", place_, c.mode, {})
          ->GetArchive(true);
    });
    EXPECT_EQ(error.GetCode(), c.code);
    // The error for missing metadata carries a file-not-found error in its chain. A caller that
    // searches the chain for that code alone would take a data file without metadata for an empty
    // place, so the outer code has to be looked at as well.
    if (c.code == kMetadataStreamMissingErrorCode) {
      EXPECT_TRUE(ErrorChainHasCode(error, kFileNotFoundErrorCode));
    }
    std::vector<std::string> files = Files();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files_after);
  }
}

TEST_F(Archive2StorageChecksTest, ANewArchiveIsMadeMetadataFirstWithSchemaOne) {
  auto accessor =
      CreateArchivePlaceBasedAccessor(std::make_shared<Mutex>(), u"store", place_, 1, {});
  // False lets the accessor make the archive; the later call with true then gets the same object,
  // though nothing was saved in between.
  std::shared_ptr<ArchiveApi::Archive> archive = accessor->GetArchive(false);
  EXPECT_EQ(archive->GetOptions().GetSchemaNumber(), 1u);
  EXPECT_EQ(accessor->GetArchive(true), archive);
  const auto opens = host_.TakeOpens();
  ASSERT_GE(opens.size(), 2u);
  // The order matters if making the archive breaks off: a data file without metadata is refused at
  // the next opening, as the cases above show.
  EXPECT_EQ(opens[0].name, "store.zrk.meta");
  EXPECT_EQ(opens[1].name, "store.zrk");
}

TEST_F(Archive2StorageChecksTest, TheCandidateFollowsTheOpenMode) {
  // The top bit does not decide about writing: 0x80000000 gives no writer, as 0 does, while
  // 0x80000002 gives one, as 2 does.
  const std::pair<std::uint32_t, bool> modes[] = {
      {0, false}, {0x80000000u, false}, {1, true}, {2, true}, {0x80000002u, true}};
  for (const auto& [mode, writes] : modes) {
    SCOPED_TRACE(mode);
    StorageCandidate candidate = OpenArchive2Storage(u"store", place_, mode, {});
    EXPECT_EQ(candidate.Name, u"Archive2");
    EXPECT_NE(candidate.Reader, nullptr);
    EXPECT_EQ(candidate.Writer != nullptr, writes);
    EXPECT_EQ(candidate.Properties, (StorageProperties{1, 1, 0, 0, 0, 1, 0, 0}));
  }
  EXPECT_TRUE(Files().empty()) << "opening opens nothing";
}

TEST_F(Archive2StorageChecksTest, KeysThatCannotProtectAreRefused) {
  ArchiveSessionOptions empty_password;
  empty_password.StorageAccess = StorageAccessOptions{};
  empty_password.StorageAccess.Get().Encryption = {true, u"", 1};
  // Raised by the opening call itself, since a writable mode was asked for, and before a file is
  // made.
  EXPECT_EQ(
      error_testing::ThrownCode([&] { OpenArchive2Storage(u"store", place_, 1, empty_password); }),
      kArchivePasswordRequiredErrorCode);
  EXPECT_TRUE(Files().empty());
  // Reading an unprotected storage needs no password.
  EXPECT_NE(OpenArchive2Storage(u"store", place_, 0, empty_password).Reader, nullptr);

  // A password key would leave the data behind its block in clear: the engine refuses it, and so
  // does the storage rather than write the stream unprotected.
  ArchiveSessionOptions password_key;
  password_key.StorageAccess = StorageAccessOptions{};
  password_key.StorageAccess.Get().Encryption = {true, u"s3cret", 0};
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // Opening succeeds here and the refusal comes only with the root. The second attempt must fail
    // in the same way, which it would not if the first had left an archive it could open.
    OpenedStorage storage(place_, 1, password_key);
    EXPECT_EQ(error_testing::ThrownCode([&] { storage.OpenRoot(nullptr); }), 0x4000eu);
    EXPECT_TRUE(Files().empty()) << "no stream left to open in clear next time";
  }
}

TEST_F(Archive2StorageChecksTest, ModifyingIgnoresTheArchivePassword) {
  ArchiveSessionOptions encrypted;
  encrypted.StorageAccess = StorageAccessOptions{};
  encrypted.StorageAccess.Get().Encryption = {true, u"s3cret", 1};
  WriteBackup(encrypted);
  // The same password as before, but given as the archive password and not in the storage access
  // options. That is not enough for mode 1, and opening reports that a password is required.
  ArchiveSessionOptions password_only;
  password_only.Password = std::u16string(u"s3cret");
  OpenedStorage modifying(place_, 1, password_only);
  EXPECT_EQ(modifying.OpenError(), kArchivePasswordRequiredErrorCode);
  OpenedStorage switched(place_, 1, encrypted);
  EXPECT_EQ(switched.OpenError(), 0u);
  EXPECT_NE(switched.Root(), nullptr);
}

TEST_F(Archive2StorageChecksTest, TheStreamWriterStopsAfterTheLastArchiveOfAnyStorage) {
  // Held by pointer so that each storage can be destroyed at a chosen point, while the saved
  // archives are still open.
  auto first = std::make_unique<OpenedStorage>(place_, 1);
  auto second = std::make_unique<OpenedStorage>(place_, 1, ArchiveSessionOptions{}, u"other");
  for (OpenedStorage* storage : {first.get(), second.get()}) {
    std::unique_ptr<ItemWriter> root = storage->OpenRoot(nullptr);
    root->CreateChild(0, {u"site", 1, 1000})->Close();
    root->Close();
    storage->Save();
  }
  // Without this the last check would pass even if the stream writer had never run.
  ASSERT_TRUE(ArchiveApi::IsStreamWriterStarted());
  // The stream writer is shared by both archives: it has to go on while the second storage still
  // has its archive open, and stop with the last one.
  first.reset();
  EXPECT_TRUE(ArchiveApi::IsStreamWriterStarted());
  second.reset();
  EXPECT_FALSE(ArchiveApi::IsStreamWriterStarted());
}

TEST_F(Archive2StorageChecksTest, TheReaderOfAnEmptyPlaceReadsNothingAndMakesNothing) {
  // Mode 1 allows writing, so an empty file list at the end shows that the reader's calls do not
  // create the archive.
  OpenedStorage storage(place_, 1);
  ItemStorageReader& reader = *storage.candidate.Reader;
  EXPECT_FALSE(reader.GetArchiveVersion(storage.links).HasValue());
  EXPECT_EQ(reader.OpenRootReader(storage.links), nullptr);
  EXPECT_TRUE(reader.GetChainsOfVersions({5, 7}).empty());
  // Without an archive no versions are assigned to chains, but chains given with their versions
  // come back as they were.
  EXPECT_EQ(reader.GetVersionsOfChains({{3, {9}}}), (ChainMap{{3, {9}}}));
  EXPECT_FALSE(reader.ContainsChain(1));
  EXPECT_TRUE(Files().empty());
}

TEST_F(Archive2StorageChecksTest, TheVersionIsLearntOnceUntilANewRootShowsTheArchive) {
  auto mutex = std::make_shared<Mutex>();
  auto accessor = CreateArchivePlaceBasedAccessor(mutex, u"store", place_, 1, {});
  auto reader = CreateArchive2ItemStorageReader(accessor, mutex);
  auto writer = CreateArchive2ItemStorageWriter(accessor, mutex);
  auto links = std::make_shared<LinkResolver>(std::make_shared<ItemByUidFinder>(),
                                              std::weak_ptr<ItemReader>());
  // The reader remembers this answer, which is why the same call below still finds nothing after
  // the writer has made an archive.
  EXPECT_FALSE(reader->GetArchiveVersion(links).HasValue());
  writer->OpenRoot(nullptr, links)->Close();
  EXPECT_FALSE(reader->GetArchiveVersion(links).HasValue());
  // Reader and writer share one accessor, so the new archive is seen without a save. Opening the
  // root is what makes the reader drop its earlier answer.
  EXPECT_NE(reader->OpenRootReader(links), nullptr);
  EXPECT_TRUE(reader->GetArchiveVersion(links).HasValue());
}

TEST_F(Archive2StorageChecksTest, TheReaderOfAWrittenStorageHasOneChain) {
  WriteBackup();
  OpenedStorage storage(place_, 0);
  ItemStorageReader& reader = *storage.candidate.Reader;
  // A storage that exists is one chain with id 1. The versions asked for are put into it
  // unchecked: the backup was written at time 1000, yet 5 and 7 come back.
  EXPECT_EQ(reader.GetChainsOfVersions({5, 7}), (ChainMap{{1, {5, 7}}}));
  EXPECT_EQ(reader.GetChainsOfVersions({}), (ChainMap{{1, {}}}));
  EXPECT_TRUE(reader.GetArchiveVersion(storage.links).HasValue());
}

// Counts the accessor's calls; hands out a fake archive.
struct CountingAccessor : ArchiveAccessor {
  std::shared_ptr<ArchiveApi::Archive> GetArchive(bool) override {
    ++opens;
    if (open_error.HasError()) throw open_error;
    return archive;
  }
  void Save() override { ++saves; }
  void ConsolidateMetadata() override { ++consolidations; }
  void DeleteArchive() override { ++deletions; }

  std::shared_ptr<archive2_testing::FakeArchive> archive =
      std::make_shared<archive2_testing::FakeArchive>();
  Common::Error open_error;
  int opens = 0, saves = 0, consolidations = 0, deletions = 0;
};

TEST(Archive2StorageWriterTest, SavesAndConsolidatesOnlyWhatWasDone) {
  auto links = std::make_shared<LinkResolver>(std::make_shared<ItemByUidFinder>(),
                                              std::weak_ptr<ItemReader>());
  {
    auto accessor = std::make_shared<CountingAccessor>();
    auto writer = CreateArchive2ItemStorageWriter(accessor, std::make_shared<Mutex>());
    writer->Save();
    EXPECT_FALSE(writer->Close(1));
    // Nothing was opened, so nothing may reach the accessor. The counters only grow, so a sum of 0
    // means each is 0.
    EXPECT_EQ(accessor->opens + accessor->saves + accessor->consolidations, 0);
    EXPECT_EQ(error_testing::ThrownCode([&] { writer->DeleteArchive(); }), kExpressionFailed);
    writer->Save();  // no flag: nothing to save, no accessor needed
  }
  {
    auto accessor = std::make_shared<CountingAccessor>();
    auto writer = CreateArchive2ItemStorageWriter(accessor, std::make_shared<Mutex>());
    writer->OpenRoot(nullptr, links)->Close();
    writer->Save();
    EXPECT_EQ(accessor->saves, 1);
    // True after a root was opened; the writers in this test that opened none return false.
    EXPECT_TRUE(writer->Close(0));
    EXPECT_EQ(accessor->consolidations, 0);
    EXPECT_EQ(error_testing::ThrownCode([&] { writer->Save(); }), kExpressionFailed);
  }
  {
    auto accessor = std::make_shared<CountingAccessor>();
    auto writer = CreateArchive2ItemStorageWriter(accessor, std::make_shared<Mutex>());
    // An empty selection still counts as something to save and, with Close(1), to consolidate.
    writer->RemoveItems({}, links->GetPropertyNameEncoder());
    writer->Save();
    EXPECT_EQ(accessor->saves, 1);
    EXPECT_FALSE(writer->Close(1));
    EXPECT_EQ(accessor->consolidations, 1);
    EXPECT_EQ(error_testing::ThrownCode([&] { writer->Close(0); }), kExpressionFailed);
  }
}

TEST(Archive2StorageWriterTest, ExpandReferencesIsReadFromTheRootProperties) {
  EXPECT_FALSE(GetExpandReferencesFlag(nullptr));
  EXPECT_FALSE(GetExpandReferencesFlag(&*std::make_shared<PropertyMap>()));
  PropertyMap expand{{"ExpandReferences", true}};
  EXPECT_TRUE(GetExpandReferencesFlag(&expand));
  // Text that is no truth value raises instead of passing for false, unlike a missing property or
  // a null map.
  PropertyMap garbled{{"ExpandReferences", std::string("perhaps")}};
  EXPECT_NE(error_testing::ThrownCode([&] { GetExpandReferencesFlag(&garbled); }), 0u);
}

TEST(Archive2RemovalTest, WholeBackupsGoBrokenItemsIncluded) {
  auto accessor = std::make_shared<CountingAccessor>();
  archive2_testing::FakeNode& root = *accessor->archive->root;
  auto kept = archive2_testing::AddItem(root, {u"site", 1, 1000}, 0);
  auto removed = archive2_testing::AddItem(root, {u"site", 1, 2000}, 0);
  auto broken = archive2_testing::AddItem(root, {u"mail", 2, 2000}, 0);
  broken->broken = true;
  auto twin = archive2_testing::AddItem(root, {u"db", 3, 3000}, 0);
  auto writer = CreateArchive2ItemStorageWriter(accessor, std::make_shared<Mutex>());
  // Items go by backup time, whatever their names: those of 2000 and 3000 are invalidated, the one
  // of 1000 stays. The broken item shares its time with a sound one and must not be left behind.
  writer->RemoveItems({{1, {2000}}, {2, {3000, 2000}}}, CreatePropertyNameEncoder());
  EXPECT_FALSE(kept->invalidated);
  EXPECT_TRUE(removed->invalidated);
  EXPECT_TRUE(broken->invalidated);
  EXPECT_TRUE(twin->invalidated);
}

TEST(Archive2RemovalTest, OnlyAMissingArchiveIsNothingToRemove) {
  const auto not_found = [] {
    return InitError(Common::LineTag{1, "test", "open", 1}, kFileNotFoundErrorCode);
  };
  struct Case {
    const char* what;
    Common::Error error;
    std::uint32_t raised;
  };
  // Both this error and `wrapped` have not-found as their cause, but only this one may reach the
  // caller: the data file exists, so there may be something to remove. The outer code therefore
  // has to take precedence over what the chain holds.
  Common::Error missing_metadata =
      InitError(Common::LineTag{1, "test", "open", 2}, kMetadataStreamMissingErrorCode);
  SetErrorCause(missing_metadata, not_found());
  Common::Error wrapped = InitError(Common::LineTag{1, "test", "open", 3}, 0x1234);
  SetErrorCause(wrapped, not_found());
  const Case cases[] = {
      {"not found", not_found(), 0},
      {"not found further down", wrapped, 0},
      {"metadata missing beside the data file", missing_metadata, kMetadataStreamMissingErrorCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto accessor = std::make_shared<CountingAccessor>();
    accessor->open_error = c.error;
    auto writer = CreateArchive2ItemStorageWriter(accessor, std::make_shared<Mutex>());
    EXPECT_EQ(error_testing::ThrownCode([&] {
                writer->RemoveItems({{1, {5}}}, CreatePropertyNameEncoder());
              }),
              c.raised);
    writer->Save();
    EXPECT_EQ(accessor->saves, 0) << "nothing removed, nothing saved";
  }
}

TEST_F(Archive2StorageChecksTest, DeletingAnOpenArchiveRemovesItsFiles) {
  OpenedStorage storage(place_, 1);
  std::unique_ptr<ItemWriter> root = storage.OpenRoot(nullptr);
  root->CreateChild(0, {u"site", 1, 1000})->Close();
  root->Close();
  storage.Save();
  ASSERT_NE(storage.Root(), nullptr);
  // The reader opened in the check above is given up before the files are deleted; the writer
  // itself is still open.
  storage.DropReaders();
  storage.candidate.Writer->DeleteArchive();
  EXPECT_TRUE(Files().empty());
}

TEST_F(Archive2StorageChecksTest, AFailedConsolidationKeepsTheMetadataAndRaisesNothing) {
  WriteBackup();
  const std::string before = [&] {
    std::ifstream file(host_.PathOf("store.zrk.meta"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }();
  // The layout-2 place cannot rename: the rewritten metadata cannot take the old one's place.
  auto no_rename = std::make_shared<session_testing::Layout2TestPlace>(host_);
  OpenedStorage storage(no_rename, 2);
  storage.candidate.Writer->RemoveItems({{1, {1000}}}, storage.links->GetPropertyNameEncoder());
  storage.Save();
  // False is also what Close returns after a removal that consolidated well, so the result does
  // not tell of the failure.
  EXPECT_FALSE(storage.Close());
  std::vector<std::string> files = Files();
  std::sort(files.begin(), files.end());
  // Exactly two names: the rewritten metadata that could not be moved into place is not left
  // behind.
  EXPECT_EQ(files, (std::vector<std::string>{"store.zrk", "store.zrk.meta"}));
}

}  // namespace AppBackup::Archive2::storage_checks
