/*
 * Writes sessions with the real item writers, closes everything, and reads the storage back from
 * the place, comparing the item tree, lookups, bunch mapping and version. WriteSession fills one
 * bunch; CloseWriting stores the property names and copies the mirrors; OpenReading builds a new
 * storage reader; OpenRoot adds the link resolver and root item. They have to run in that order.
 * Between CloseWriting and OpenReading the tests may edit the stored files, which is how older or
 * unusual storages are made.
 */
#include "plugin/storage/ranked/internal/storage_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/text/buffer.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/item_storage_coordinator.h"
#include "plugin/items/link_resolver.h"
#include "plugin/places/archive_place.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/sqlite/connection.h"
#include "plugin/storage/chains/chain_map_property.h"
#include "plugin/storage/ranked/backup_time_gathering_writer.h"
#include "plugin/storage/ranked/blob_ranks.h"
#include "plugin/storage/ranked/bunch_provider.h"
#include "plugin/storage/ranked/bunch_table.h"
#include "plugin/storage/ranked/item_header.h"
#include "plugin/storage/ranked/root_item_writer.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"
#include "plugin/storage/ranked/testing/tree_dump.h"
#include "plugin/streams/random_access_input_stream.h"

namespace {

using AppBackup::ItemReader;
using AppBackup::ItemReaderPtr;
using AppBackup::ItemUid;
using AppBackup::ItemWriter;
using error_testing::ExpectThrown;
using error_testing::ThrownCode;
using ranked_testing::Blob;
using ranked_testing::Dump;
using ranked_testing::Narrow;
using ranked_testing::Props;
using ranked_testing::ReadAll;

using AppBackup::kItemLayerRank;

// Turns a missing version into "none", so that case can stand in the same table of expected texts
// as the numbers.
std::string VersionText(const Core::Optional<std::uint32_t>& version) {
  return version.HasValue() ? std::to_string(version.Get()) : "none";
}

// Claims no chain at all, so the storage reader under test has to answer from its own bunches.
class NoOtherReaders final : public AppBackup::ItemStorageCoordinator {
 public:
  std::uint64_t GetChainNumber() const override { return 0; }
  bool ContainsChain(std::uint64_t) const override { return false; }
};

// Stores the pairs of the writing encoder in the writer database, as the storage writer does.
class EncodingPersister final : public AppBackup::PropertyNameEncodingCallback {
 public:
  explicit EncodingPersister(std::shared_ptr<Data::Connection> connection)
      : connection_(std::move(connection)) {}
  // The name is widened character by character and quoted as it is, so property names used in
  // these tests must be plain ASCII without an apostrophe.
  void OnPropertyRegistered(const std::string& name, std::uint16_t id) override {
    Data::ExecuteSqlNonQuery(connection_, u"INSERT INTO propertyEncoding VALUES(" +
                                              ranked_testing::Wide(id) + u",'" +
                                              std::u16string(name.begin(), name.end()) + u"')");
  }

 private:
  std::shared_ptr<Data::Connection> connection_;
};

// Sessions written with the landed item writers into bunches of the test place; then everything is
// closed, the mirrors are copied into the place, and the storage is opened for reading the way the
// opener does: the writer database read through a VFS over the place, a read-only bunch provider.
class StoredTreeTest : public ranked_testing::RankedStorageTest {
 protected:
  void SetUp() override {
    RankedStorageTest::SetUp();
    bunches_ = std::make_unique<AppBackup::ReadWriteBunchProvider>(place_, read_vfs_, writer_, 3,
                                                                   mirror_vfs_);
  }
  // Objects go in the reverse order of their making: the root and resolver before the storage
  // reader, that before its writer database, and the base fixture last. Members a test never
  // filled, or already reset, are simply null here.
  void TearDown() override {
    resolver_.reset();
    root_.reset();
    resolution_.reset();
    storage_.reset();
    reading_writer_.reset();
    bunches_.reset();
    RankedStorageTest::TearDown();
  }

  // Writes one bunch from start to end. The bunch's row and its rank tables are made before the
  // writers that need them, and `write` must close the sessions it creates, because the root is
  // closed right after it returns.
  void WriteSession(std::uint64_t bunch_id, const std::function<void(ItemWriter&)>& write) {
    AppBackup::ReadWriteBunch bunch = bunches_->GetReadWriteBunch(bunch_id);
    AppBackup::InsertBunch(*writer_, bunch_id);
    AppBackup::RankedSchema::CreateRankTables(*bunch.database_provider, kArchiveVersion);
    std::shared_ptr<AppBackup::BlobRankStatistics> statistics =
        AppBackup::CreateBlobRankStatistics(writer_, bunch_id);
    // The outer writer gathers the backup times of the bunch while the inner one stores the items,
    // so both must be given the same bunch. The times end up as the interval by which the root
    // later finds its sessions.
    std::unique_ptr<ItemWriter> root = AppBackup::CreateBackupTimeGatheringWriter(
        AppBackup::CreateSqliteRankedRootWriter(
            bunch.items_buffer, bunch.blob_writer, bunch.database_provider, statistics,
            std::make_shared<AppBackup::EncodingContext>(AppBackup::EncodingContext{encoder_}),
            kArchiveVersion),
        writer_, bunch_id);
    write(*root);
    root->Close();
  }

  // For tests that leave the stored files alone; those that edit them call the two halves
  // separately.
  void OpenForReading() {
    CloseWriting();
    OpenReading();
  }

  // Closes every writing object and copies the mirrors into the place.
  void CloseWriting() {
    {
      // The persister is registered only after all sessions are written, so this relies on
      // RegisterCallback also reporting names registered earlier. It must happen while writer_ is
      // open, and the block drops the persister's connection before the writer is closed.
      auto persister = std::make_shared<EncodingPersister>(writer_->GetConnection());
      auto registration = encoder_->RegisterCallback(persister);
    }
    bunches_->ReleaseAllBunches();
    bunches_.reset();
    CloseAndCopy();
  }

  // May be called repeatedly in a test. Each call replaces the place and the storage reader, so
  // edits made to the files since are seen and answers remembered by the old reader are gone. A
  // root opened earlier still belongs to the old reader, so OpenRoot has to follow.
  void OpenReading() {
    ReadThroughAFreshPlace();
    reading_writer_ = Data::OpenSqliteDatabaseForReading(u"metadata.sqlite", read_vfs_);
    storage_ = AppBackup::CreateSqliteRankedStorageReader(
        place_, reading_writer_,
        std::make_shared<AppBackup::ReadonlyBunchProvider>(place_, read_vfs_, reading_writer_, 3));
  }

  // Reader and resolver need each other: opening the root takes the resolver, and the resolver
  // needs the root to follow reference paths. The resolver is therefore made first and told its
  // root afterwards.
  void OpenRoot() {
    resolution_ = std::make_unique<ranked_testing::TestResolver>();
    resolver_ = resolution_->resolver;
    root_ = storage_->OpenRootReader(resolver_);
    resolver_->SetRoot(root_);
  }

  std::vector<std::string> DumpRoot() {
    std::vector<std::string> lines;
    Dump(*root_, 0, lines);
    return lines;
  }

  // Changes the stored writer database with the sqlite3 tool.
  void EditWriterDatabase(const std::string& sql) {
    // Works on the file in the place, not on the mirror, so CloseWriting must have run before and
    // OpenReading must follow.
    ranked_testing::Sqlite3Lines(host_.PathOf("metadata.sqlite"), sql);
  }

  // Gives "name@time" in the order the reader yields the children; callers sort when that order
  // doesn't matter to them.
  std::vector<std::string> RootChildren() {
    std::vector<std::string> names;
    for (auto children = root_->GetChildren(); children->IsValid(); children->MoveNext()) {
      const ItemUid uid = children->GetValue()->GetUid();
      names.push_back(Narrow(uid.name) + "@" + std::to_string(uid.backup_time));
    }
    return names;
  }

  // Shared by all sessions of a test, so a property name has the same number in every bunch and
  // its pair is stored once, on closing.
  std::shared_ptr<AppBackup::PropertyNameEncoder> encoder_ = AppBackup::CreatePropertyNameEncoder();
  std::unique_ptr<AppBackup::ReadWriteBunchProvider> bunches_;
  std::shared_ptr<Data::Database> reading_writer_;
  std::shared_ptr<AppBackup::ItemStorageReader> storage_;
  std::unique_ptr<ranked_testing::TestResolver> resolution_;
  std::shared_ptr<AppBackup::LinkResolver> resolver_;
  std::shared_ptr<ItemReader> root_;
};

// A session with items on every rank, blobs, and references (one to a sibling, one to an item of
// the same name as a direct child).
void WriteSampleSession(ItemWriter& root) {
  auto session = root.CreateChild(2, ItemUid{u"session", 1, 300});
  session->WriteProperties(0, Props({{"BackupId", std::string("b")}}));
  session->WriteProperties(1, Props({{"one", true}}));
  session->WriteProperties(7, Props({{"seven", std::uint64_t{7}}}));
  auto account = session->CreateChild(0, ItemUid{u"account", 2, 300});
  account->WriteProperties(0, Props({{"zero", std::u16string(u"z")}}));
  account->WriteProperties(2, Props({{"two", AppBackup::PropertyBytes{1, 2}}}));
  auto mailbox = account->CreateChild(7, ItemUid{u"mailbox", 3, 300});
  mailbox->WriteProperties(1, Props({{"size", std::uint64_t{5}}}));
  auto bytes = Blob(1, 4, "bytes");
  mailbox->WriteBlob(bytes);
  // The ten equal characters let a later test skip to position 6 and expect exactly four to be
  // left.
  auto more = Blob(2, 1, std::string(10, 'm'));
  mailbox->WriteBlob(more);
  // A reference is a path from the root, not a pointer to an item: "session/other" is added here
  // before that item exists, and is resolved only on reading.
  mailbox->AddChildReference(u"session/other");
  mailbox->Close();
  account->Close();
  auto other = session->CreateChild(3, ItemUid{u"other", 4, 300});
  other->WriteProperties(3, Props({{"x", std::string("narrow")}}));
  // Together with mailbox's reference this closes a circle: account holds mailbox, which refers to
  // other, which refers back to account.
  other->AddChildReference(u"session/account");
  auto inner = other->CreateChild(1, ItemUid{u"inner", 5, 300});
  inner->WriteProperties(1, Props({{"i", true}}));
  inner->Close();
  other->Close();
  session->Close();
}

// In the dump, t is text, n a number and b a byte value given by its length, so two=b2 is the two
// bytes 1 and 2. Layer 65536 was never written: the reader adds it, with the bunch number as Chain
// on session items and with IsReference and ActualUid on references. References are shown without
// children, which keeps the circle between account and other from running on for ever.
TEST_F(StoredTreeTest, TheWholeWrittenTreeReadsBack) {
  WriteSession(kBunch, WriteSampleSession);
  OpenForReading();
  storage_->SetCoordinator(std::make_shared<NoOtherReaders>());
  OpenRoot();

  // Direct children come before references; a referenced item shows where it really lies.
  EXPECT_EQ(DumpRoot(),
            (std::vector<std::string>{
                " 0@0 r0",
                "  session 1@300 r2 [0: BackupId=t'b'] [1: one=true] [7: seven=n7] [65536: "
                "Chain=n7]",
                "    account 2@300 r0 [0: zero=t'z'] [2: two=b2]",
                "      mailbox 3@300 r7 [1: size=n5] {1/4:bytes} {2/1:mmmmmmmmmm}",
                "        other 4@300 r3 [3: x=t'narrow'] [65536: ActualUid=b65 IsReference=true]",
                "    other 4@300 r3 [3: x=t'narrow']",
                "      inner 5@300 r1 [1: i=true]",
                "      account 2@300 r0 [0: zero=t'z'] [2: two=b2] [65536: ActualUid=b69 "
                "IsReference=true]",
            }));
}

// Item types from 0x80000000 on are stored as their unsigned value, which the sqlite3 tool shows;
// storages written before hold them as negative numbers and read back the same.
TEST_F(StoredTreeTest, HighItemTypesAreStoredUnsignedAndReadBackEitherWay) {
  // The types surround the sign boundary of 32 bits: 0x80000001 and 0xFFFFFFFF would be negative
  // as signed numbers, while 0x7FFFFFFF is the largest that reads the same either way.
  WriteSession(kBunch, [](ItemWriter& root) {
    auto session = root.CreateChild(0, ItemUid{u"Session", 0x80000001, 300});
    auto account = session->CreateChild(0, ItemUid{u"account", 0xFFFFFFFF, 300});
    auto site = account->CreateChild(0, ItemUid{u"site", 0x7FFFFFFF, 300});
    site->Close();
    account->Close();
    session->Close();
  });
  CloseWriting();
  // Session items lie in the writer database. The items below them go to the bunch's rank 1
  // database, even though they are created here with rank 0.
  const std::vector<std::string> files = {"metadata.sqlite", "bunch_7_rank_1_meta.sqlite"};
  const auto stored_types = [&] {
    std::vector<std::string> rows;
    for (const std::string& file : files) {
      for (const std::string& row : ranked_testing::Sqlite3Lines(
               host_.PathOf(file), "SELECT name, type FROM items ORDER BY name")) {
        rows.push_back(file + " " + row);
      }
    }
    return rows;
  };
  ASSERT_EQ(stored_types(), (std::vector<std::string>{
                                "metadata.sqlite Session|2147483649",
                                "bunch_7_rank_1_meta.sqlite account|4294967295",
                                "bunch_7_rank_1_meta.sqlite site|2147483647",
                            }));
  const std::vector<std::string> expected = {
      " 0@0 r0",
      "  Session 2147483649@300 r0 [65536: Chain=n7]",
      "    account 4294967295@300 r0",
      "      site 2147483647@300 r0",
  };
  OpenReading();
  OpenRoot();
  EXPECT_EQ(DumpRoot(), expected);

  for (const std::string& file : files) {
    // Subtracting 2^32 gives the signed form: 2147483649 becomes -2147483647 and 4294967295
    // becomes -1. The site's 2147483647 is not above the limit and stays.
    ranked_testing::Sqlite3Lines(
        host_.PathOf(file), "UPDATE items SET type = type - 4294967296 WHERE type > 2147483647");
  }
  ASSERT_EQ(stored_types(), (std::vector<std::string>{
                                "metadata.sqlite Session|-2147483647",
                                "bunch_7_rank_1_meta.sqlite account|-1",
                                "bunch_7_rank_1_meta.sqlite site|2147483647",
                            }));
  // Opens everything anew so that the edited rows are read; the expected dump is the one from
  // before the edit.
  OpenReading();
  OpenRoot();
  EXPECT_EQ(DumpRoot(), expected) << "the signed form is the same type";
}

TEST_F(StoredTreeTest, ItemReadersFindChildrenAndRefuseWhatTheItemLacks) {
  WriteSession(kBunch, WriteSampleSession);
  OpenForReading();
  OpenRoot();

  // The type in these lookups is 0 although the session was written with type 1, so a 0 there does
  // not prevent a match either.
  EXPECT_NE(root_->FindChild({u"session", 0, 0}), nullptr) << "backup time 0 matches any";
  EXPECT_EQ(root_->FindChild({u"session", 0, 301}), nullptr);
  const ItemReaderPtr session = root_->FindChild({u"session", 0, 300});
  ASSERT_NE(session, nullptr);
  const ItemReaderPtr account = session->FindChild({u"account", 0, 0});
  ASSERT_NE(account, nullptr);
  const ItemReaderPtr mailbox = account->FindChild({u"mailbox", 0, 300});
  ASSERT_NE(mailbox, nullptr);
  EXPECT_EQ(mailbox->GetRank(), 7u);
  EXPECT_EQ(mailbox->FindChild({u"nobody", 0, 0}), nullptr);
  // The item "other" is no child of mailbox but is reached through its reference, and the item
  // layer says so.
  const ItemReaderPtr referenced = mailbox->FindChild({u"other", 0, 0});
  ASSERT_NE(referenced, nullptr);
  AppBackup::PropertyMapHolder layer;
  referenced->ReadProperties(kItemLayerRank, layer);
  EXPECT_TRUE(AppBackup::IsReferenceItem(*layer));

  // Mailbox has properties in layer 1 only. Asking for another layer is an error of its own, not
  // an empty map, and a missing blob is likewise reported by its own code.
  const Common::Error no_rank = ExpectThrown([&] {
    AppBackup::PropertyMapHolder properties;
    mailbox->ReadProperties(5, properties);
  });
  EXPECT_EQ(no_rank.GetCode(), AppBackup::kItemPropertiesNotFoundErrorCode);
  EXPECT_EQ(ThrownCode([&] { mailbox->ReadBlob(9); }), AppBackup::kItemBlobNotFoundErrorCode);

  // A blob stream skips ahead but never goes back.
  std::unique_ptr<AppBackup::InputStream> blob = mailbox->ReadBlob(2);
  auto* positioned = dynamic_cast<AppBackup::RandomAccessInputStream*>(blob.get());
  ASSERT_NE(positioned, nullptr);
  // Of ten bytes, position 6 leaves four to read.
  positioned->SetPosition(6);
  EXPECT_EQ(ReadAll(*blob), "mmmm");
  positioned->SetPosition(0);
  // Setting an earlier position goes through without complaint; it is the next read that fails.
  EXPECT_EQ(ThrownCode([&] { blob->Read(1); }), kOperationNotSupportedErrorCode);
}

// Bunch 7 holds the sessions of times 300 and 310, bunch 8 that of 400.
class TwoBunchesTest : public StoredTreeTest {
 protected:
  // Writing is finished here, so each test starts from stored files and begins with OpenReading,
  // or with an edit before it.
  void SetUp() override {
    StoredTreeTest::SetUp();
    WriteSessions(7, {300, 310});
    WriteSessions(8, {400});
    CloseWriting();
  }

  // Each session is named after its time, such as "s300", and carries that time in "t", the only
  // property name these tests write.
  void WriteSessions(std::uint64_t bunch, const std::vector<std::int64_t>& times) {
    WriteSession(bunch, [&](ItemWriter& root) {
      for (const std::int64_t time : times) {
        auto session = root.CreateChild(0, ItemUid{u"s" + ranked_testing::Wide(time), 1, time});
        session->WriteProperties(0, Props({{"t", std::uint64_t(time)}}));
        session->Close();
      }
    });
  }
};

TEST_F(TwoBunchesTest, MapsVersionsToBunchesAndBack) {
  OpenReading();
  storage_->SetCoordinator(std::make_shared<NoOtherReaders>());

  EXPECT_EQ(storage_->GetChainsOfVersions({300, 305, 310, 400}),
            (AppBackup::ChainMap{{7, {300, 310}}, {8, {400}}}))
      << "305 is no session's backup time";
  // Bunch 7 also holds 310, so asking for 300 alone doesn't cover it and it drops out. Bunch 8 is
  // covered by its single time, and the unknown 9 is handed back as it came.
  EXPECT_EQ(storage_->GetVersionsOfChains({{7, {300}}, {8, {400}}, {9, {1}}}),
            (AppBackup::ChainMap{{8, {400}}, {9, {1}}}))
      << "7 is not whole; 9 may be another storage's";
  EXPECT_EQ(VersionText(storage_->GetArchiveVersion(nullptr)), "8");
}

TEST_F(TwoBunchesTest, KnownBunchesComeFromTheLayoutsRecord) {
  // Layout 1 (the place names its one writer database): the bunches table.
  OpenReading();
  EXPECT_TRUE(storage_->ContainsChain(7));
  EXPECT_TRUE(storage_->ContainsChain(8));
  EXPECT_FALSE(storage_->ContainsChain(9));

  // Layout 2: the chain list; a listed bunch with a writer database file of its own is not held.
  place_->RemoveStorageProperty(u"SqliteRanked.meta");
  // Without the property naming the one writer database, the reader goes by this list instead, so
  // both bunches start out as listed.
  AppBackup::WriteChainMapProperty(*place_, u"SqliteRanked.chains", {7, 8});
  // The content is no database at all, so it is the presence of a file with this name that takes
  // bunch 7 out.
  session_testing::WriteAll(*place_->OpenForWrite(u"bunch_7_rank_0_meta.sqlite", 1), "x");
  OpenReading();
  EXPECT_FALSE(storage_->ContainsChain(7));
  EXPECT_TRUE(storage_->ContainsChain(8));
  // The answer is kept for the reader's life.
  ASSERT_EQ(std::remove(host_.PathOf("bunch_7_rank_0_meta.sqlite").c_str()), 0);
  // The file is gone, yet the same reader repeats its first answer; only a new OpenReading would
  // look again.
  EXPECT_FALSE(storage_->ContainsChain(7));

  // Bunch 7 is now unlisted although its session items are still in the writer database. Both the
  // root's children and the version mapping have to leave them out.
  AppBackup::WriteChainMapProperty(*place_, u"SqliteRanked.chains", {8});
  OpenReading();
  OpenRoot();
  EXPECT_EQ(RootChildren(), std::vector<std::string>{"s400@400"}) << "only actual bunches";
  EXPECT_EQ(storage_->GetChainsOfVersions({300, 400}), (AppBackup::ChainMap{{8, {400}}}));
}

TEST_F(TwoBunchesTest, RootListsSessionItemsOncePerBunchInterval) {
  // Bunch 7 spans 300 to 310, and bunch 8 now 300 to 400 instead of 400 alone. Sessions are
  // matched to bunches by time, so 300 and 310 appear twice and 400 once, five in all. Bunch 9 has
  // NULL bounds, and a comparison with NULL is never true in SQL.
  EditWriterDatabase(
      "UPDATE bunches SET firstTime=300 WHERE bunchId=8;"
      "INSERT INTO bunches VALUES(9, NULL, NULL);"
      "INSERT INTO items VALUES(100, 0, 1, 500, 's500')");
  OpenReading();
  OpenRoot();
  std::vector<std::string> children = RootChildren();
  // The order in which the two bunches contribute is not part of what is checked.
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children,
            (std::vector<std::string>{"s300@300", "s300@300", "s310@310", "s310@310", "s400@400"}))
      << "300 and 310 lie in both intervals; 500 in none; NULL times match nothing";
  // With two matches for s300 the lookup returns a single item, the one seen through bunch 7.
  const ItemReaderPtr first = root_->FindChild({u"s300", 0, 0});
  AppBackup::PropertyMapHolder layer;
  first->ReadProperties(kItemLayerRank, layer);
  EXPECT_EQ(layer->at("Chain"), AppBackup::PropertyValueType(std::uint64_t{7}));
}

// A version table without its row gives no version, while a missing table means version 2, since
// archives up to that version have none.
TEST_F(TwoBunchesTest, ArchiveVersionAndPropertyNamesComeFromTheWriterDatabase) {
  const struct {
    const char* label;
    std::string edit;
    std::string version;
  } cases[] = {
      {"as written", "", "8"},
      {"no version row", "DELETE FROM archiveProperties", "none"},
      {"no table", "DROP TABLE archiveProperties", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The edits build on each other, as the file is not restored between cases: the row is deleted
    // first, then the whole table is dropped.
    if (!c.edit.empty()) EditWriterDatabase(c.edit);
    OpenReading();
    EXPECT_EQ(VersionText(storage_->GetArchiveVersion(nullptr)), c.version);
  }

  // Property numbers have 16 bits, so 65535 is the highest possible and 65536 the first that
  // doesn't fit.
  EditWriterDatabase("INSERT INTO propertyEncoding VALUES(65536, 'big')");
  OpenReading();
  // Built by hand instead of through OpenRoot: opening the root is expected to throw, so there is
  // no root to give it, and the resolver has to remain for a look at its names.
  resolver_ = std::make_shared<AppBackup::LinkResolver>(
      std::make_shared<AppBackup::ItemByUidFinder>(), std::weak_ptr<ItemReader>());
  const Common::Error error = ExpectThrown([&] { storage_->OpenRootReader(resolver_); });
  EXPECT_EQ(error.GetCode(), 0x15D0034u);
  EXPECT_EQ(error.GetText(),
            u"Value 65536 is out of range. Source type size: 4; Target type size: 2.");
  // "t" was the first name registered while writing and so has number 0. Its pair is read before
  // the oversized one stops the loading.
  EXPECT_EQ(resolver_->GetPropertyNameEncoder()->GetPropertyName(0), "t")
      << "pairs before the failing one stay registered";
}

}  // namespace
