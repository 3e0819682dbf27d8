/*
 * Drives the ranked storage's writer through whole backups on a test place and then checks the
 * results from outside, with SQL on the database files, the place's properties and the storage's
 * own reader. A run opens the storage, gives the writer a coordinator that fixes the chain, writes
 * items below a root, then calls Save and Close. The session item lands in the bunch's rank 0
 * database and the items below it in ranks 1 to 3. Tests drop their writer and the opened storage
 * before starting on the next bunch, unless the overlap is what they examine.
 */
#include "plugin/storage/ranked/internal/storage_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin/items/link_resolver.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/testing/test_places.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/storage/chains/chain_map_property.h"
#include "plugin/storage/ranked/ranked_storage_opening.h"
#include "plugin/storage/ranked/storage_version.h"
#include "plugin/storage/ranked/testing/fixed_chain_coordinator.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace {

using AppBackup::ItemUid;
using Lines = std::vector<std::string>;
using ranked_testing::kAppendMode;
using ranked_testing::kNewChainMode;
using ranked_testing::Props;

std::shared_ptr<AppBackup::LinkResolver> NewResolverWithoutFinder() {
  return std::make_shared<AppBackup::LinkResolver>(nullptr, std::weak_ptr<AppBackup::ItemReader>());
}

// Returns 0 when the operation throws nothing, so a table of cases can list success as a code;
// exceptions other than Common::Error pass through.
std::uint32_t CodeOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const Common::Error& error) {
    return error.GetCode();
  }
  return 0;
}

std::string Meta(std::uint64_t bunch) {
  return "bunch_" + std::to_string(bunch) + "_rank_0_meta.sqlite";
}
// Rank 0 gives the same name as Meta, so a loop from 0 covers the writer database too, while one
// from 1 covers just the rank databases.
std::string Rank(std::uint64_t bunch, int rank) {
  return "bunch_" + std::to_string(bunch) + "_rank_" + std::to_string(rank) + "_meta.sqlite";
}

class StorageWriterTest : public session_testing::PlaceTest {
 protected:
  void SetUp() override {
    PlaceTest::SetUp();
    layout2_ = std::make_shared<session_testing::Layout2TestPlace>(host_);
    // Both pointers share one place: tests open storages through place_ and use layout2_ for the
    // switches that the general interface lacks.
    place_ = layout2_;
  }
  void TearDown() override {
    // The opened storage goes first, then both references to the place, so neither is still held
    // by the fixture when the base class tears down.
    storage_ = {};
    layout2_.reset();
    place_.reset();
    PlaceTest::TearDown();
  }

  // The writer of a modifying open of the place, given the session's chain; `last_` keeps the
  // last bunch it answers with.
  std::shared_ptr<AppBackup::ItemStorageWriter> Writer(std::uint32_t mode, std::uint64_t chain) {
    // The new storage is opened before the assignment releases the old one, so a test that needs
    // the old one gone must clear storage_ beforehand.
    storage_ = Open(mode);
    last_ = storage_.Writer->SetCoordinator(
        std::make_shared<ranked_testing::FixedChainCoordinator>(chain));
    return storage_.Writer;
  }
  AppBackup::StorageCandidate Open(std::uint32_t mode) {
    AppBackup::StorageCandidate storage =
        AppBackup::OpenSqliteRankedStorage(place_, static_cast<std::int32_t>(mode), {});
    EXPECT_NE(storage.Writer, nullptr);
    return storage;
  }

  // The backup times of the session items that the open storage's reader lists: what the writer
  // database it opened holds.
  std::vector<std::int64_t> SessionTimes() {
    storage_.Reader->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(0));
    ranked_testing::TestResolver resolution;
    const auto root = storage_.Reader->OpenRootReader(resolution.resolver);
    std::vector<std::int64_t> times;
    for (auto children = root->GetChildren(); children->IsValid(); children->MoveNext()) {
      times.push_back(children->GetValue()->GetUid().backup_time);
    }
    // Sorted so that expectations do not depend on the order in which the reader lists the
    // sessions.
    std::sort(times.begin(), times.end());
    return times;
  }

  // A backup of the panel: the session item, "cPanel", and per account three groups of two.
  void WriteBackup(AppBackup::ItemStorageWriter& writer, std::int64_t time, int accounts,
                   AppBackup::PropertyMap root_properties = {}) {
    // All items carry the same backup time. One account makes 10 items, itself plus three groups
    // of one group item and two members, so a backup with one account has 11 items below the
    // session.
    auto root = writer.OpenRoot(Props(std::move(root_properties)), resolver_);
    auto session = root->CreateChild(0, ItemUid{u"session", 1, time});
    session->WriteProperties(0, Props({{"BackupId", std::string("b")}}));
    auto panel = session->CreateChild(1, ItemUid{u"cPanel", 2, time});
    panel->WriteProperties(0, Props({{"BackupMetadata", std::string("{}")},
                                     {"Instance", std::string("host")},
                                     {"JSON", std::string("[]")}}));
    for (int a = 0; a < accounts; ++a) {
      auto account = panel->CreateChild(2, ItemUid{u"user" + ranked_testing::Wide(a), 3, time});
      account->WriteProperties(0, Props({{"name", std::string("user")}}));
      for (const char16_t* group : {u"domains", u"databases", u"mailboxes"}) {
        auto members = account->CreateChild(3, ItemUid{group, 4, time});
        members->WriteProperties(0, Props({{"size", std::uint64_t{2}}}));
        for (int m = 0; m < 2; ++m) {
          auto member = members->CreateChild(3, ItemUid{ranked_testing::Wide(m), 5, time});
          member->WriteProperties(0, Props({{"size", std::uint64_t(m)}}));
          // Items are closed from the innermost outwards, each before its parent.
          member->Close();
        }
        members->Close();
      }
      account->Close();
    }
    panel->Close();
    session->Close();
    root->Close();
  }

  // Runs one complete backup cycle in a storage of its own. The value in last_ outlives it, so a
  // test can still ask which bunch the writer reported as the last one before this backup.
  void Backup(std::uint32_t mode, std::uint64_t chain, std::int64_t time, int accounts = 1) {
    auto writer = Writer(mode, chain);
    WriteBackup(*writer, time, accounts);
    writer->Save();
    EXPECT_TRUE(writer->Close(0));
    storage_ = {};
  }

  // Reads the file at its path on the host, past the storage code; each row comes back as one
  // string with its columns joined by a bar, such as "1|300|300".
  Lines Sql(const std::string& file, const std::string& sql) {
    return ranked_testing::Sqlite3Lines(host_.PathOf(file), sql);
  }
  // Rows of `table` in the bunch's rank databases, read from the place.
  int CountInRanks(std::uint64_t bunch, const std::string& table) {
    int count = 0;
    for (int rank = 1; rank <= 3; ++rank) {
      // A count query yields one row; if the file or table cannot be read and no row comes back,
      // at(0) throws instead of counting it as zero.
      count += std::stoi(Sql(Rank(bunch, rank), "SELECT count(*) FROM " + table).at(0));
    }
    return count;
  }
  bool InPlace(const std::string& name) { return access(host_.PathOf(name).c_str(), F_OK) == 0; }
  std::string Property(const std::u16string& name) {
    const auto value = place_->FindStorageProperty(name);
    // The marker keeps a missing property distinguishable from one that holds an empty text.
    return value.HasValue() ? ranked_testing::Narrow(value.Get()) : "<absent>";
  }
  AppBackup::ChainIds Chains() {
    return AppBackup::ReadChainMapProperty(*place_, u"SqliteRanked.chains");
  }

  std::shared_ptr<session_testing::Layout2TestPlace> layout2_;
  std::shared_ptr<AppBackup::ArchivePlace> place_;
  // One resolver serves all writers of a test; it also hands out the property name encoder that
  // some tests use directly.
  std::shared_ptr<AppBackup::LinkResolver> resolver_ = NewResolverWithoutFinder();
  AppBackup::StorageCandidate storage_;
  Core::Optional<std::uint64_t> last_;
};

TEST_F(StorageWriterTest, BackupsBecomeBunchesOfThePlace) {
  constexpr int kAccounts = 60;  // over a hundred items, so the buffer's worker writes them
  // The panel plus 60 accounts of 10 items each: 1 + 60 * 10 = 601.
  constexpr int kItemsBelowSession = 1 + kAccounts * (1 + 3 * 3);
  // The session has 1 property, the panel 3, and each of the 600 items below the panel 1, which
  // makes 604.
  constexpr int kProperties = 1 + 3 + kAccounts * (1 + 3 * 3);
  auto first = Writer(kAppendMode, 1);
  EXPECT_FALSE(last_.HasValue()) << "a new storage has no bunch yet";
  WriteBackup(*first, 300, kAccounts);
  first->Save();
  EXPECT_TRUE(first->Close(0));
  // Both this pointer and storage_ hold the writer, so both are released before the files are
  // queried.
  first.reset();
  storage_ = {};

  // The writer database opened as bunch 1's came back under the same name.
  EXPECT_EQ(Sql(Meta(1), "SELECT bunchId, firstTime, lastTime FROM bunches"), Lines{"1|300|300"});
  EXPECT_EQ(Sql(Meta(1), "SELECT name, backupTime FROM items"), Lines{"session|300"});
  EXPECT_EQ(CountInRanks(1, "items"), kItemsBelowSession);
  // The session's single property sits in the rank 0 database, so its count is added to the 603
  // found in the ranks.
  int attributes = std::stoi(Sql(Meta(1), "SELECT count(*) FROM attributes").at(0));
  attributes += CountInRanks(1, "attributes");
  EXPECT_EQ(attributes, kProperties);
  // Archive version 8: names are ids, each saved once.
  EXPECT_EQ(Sql(Meta(1), "SELECT name FROM propertyEncoding ORDER BY name"),
            (Lines{"BackupId", "BackupMetadata", "Instance", "JSON", "name", "size"}));
  EXPECT_EQ(Property(u"SqliteRanked.version"), "2");
  EXPECT_EQ(Property(u"SqliteRanked.chains"), "pXb+qAMBAaMBAoMBAAAAAAAAAA==");

  Backup(kNewChainMode, 2, 400);
  ASSERT_TRUE(last_.HasValue());
  EXPECT_EQ(last_.Get(), 1u);
  EXPECT_EQ(Sql(Meta(2), "SELECT bunchId, firstTime, lastTime FROM bunches"),
            (Lines{"1|300|300", "2|400|400"}));
  // A new chain gets its own writer database that lists the earlier bunches as well; the database
  // of bunch 1 keeps just its own row.
  EXPECT_EQ(Sql(Meta(1), "SELECT bunchId FROM bunches"), Lines{"1"});
  EXPECT_EQ(CountInRanks(1, "items"), kItemsBelowSession);
  EXPECT_EQ(CountInRanks(2, "items"), 1 + 10);
  EXPECT_EQ(Chains(), (AppBackup::ChainIds{1, 2}));
}

TEST_F(StorageWriterTest, AHostLikePlaceKeepsItsOneWriterDatabase) {
  // Replacing place_ is enough, because opening, property reads and the chain map all go through
  // it.
  place_ = session_testing::CreateHostLikeTestPlace(host_);
  Backup(kAppendMode, 1, 300);
  Backup(kNewChainMode, 2, 400);
  ASSERT_TRUE(last_.HasValue()) << "the highest bunch of the one writer database";
  EXPECT_EQ(last_.Get(), 1u);

  EXPECT_EQ(Sql("metadata.sqlite", "SELECT bunchId, firstTime, lastTime FROM bunches"),
            (Lines{"1|300|300", "2|400|400"}));
  EXPECT_EQ(Sql("metadata.sqlite", "SELECT name, backupTime FROM items ORDER BY backupTime"),
            (Lines{"session|300", "session|400"}));
  EXPECT_FALSE(InPlace(Meta(1)));
  EXPECT_FALSE(InPlace(Meta(2)));
  EXPECT_EQ(Property(u"SqliteRanked.meta"), "metadata.sqlite");
  // The meta property is present, so this answers 1 whatever the version property holds.
  EXPECT_EQ(AppBackup::SqliteRankedStorageVersion(place_).GetStoredVersion(), 1);
  EXPECT_EQ(Chains(), (AppBackup::ChainIds{1, 2}));
}

TEST_F(StorageWriterTest, AnAppendToACorruptedNewestBunchIsRefused) {
  Backup(kAppendMode, 4, 100);
  const auto read = [this](std::uint64_t bunch) {
    std::ifstream file(host_.PathOf(Meta(bunch)), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
  };
  // The bytes of the intact bunch are kept to prove at the end that neither the refused append nor
  // the later backup changed them.
  const std::string bunch4 = read(4);
  // Bunch 5 never comes from a backup: a damaged file, an entry in the chain map and a failing
  // integrity check together make it the newest bunch of the place.
  std::ofstream(host_.PathOf(Meta(5)), std::ios::binary) << "damaged";
  AppBackup::WriteChainMapProperty(*place_, u"SqliteRanked.chains", {4, 5});
  layout2_->FailIntegrity(Meta(5), 0x40004);

  auto append = Writer(kAppendMode, 5);
  // Two answers differ here on purpose: the data comes from bunch 4, the newest readable one,
  // while the last bunch reported is still 5, the one that the append would have to extend.
  EXPECT_EQ(SessionTimes(), std::vector<std::int64_t>{100}) << "bunch 4's writer database";
  ASSERT_TRUE(last_.HasValue());
  EXPECT_EQ(last_.Get(), 5u);
  EXPECT_EQ(CodeOf([&] { WriteBackup(*append, 200, 1); }), AppBackup::kLastBunchCorruptedErrorCode);
  // Nothing was recorded, and the corrupted bunch's file is left for whoever may repair it.
  EXPECT_FALSE(append->Close(0));
  append.reset();
  storage_ = {};
  // The chain map has lost 5 by now, although its file is still in the place.
  EXPECT_EQ(Chains(), (AppBackup::ChainIds{4}));
  EXPECT_TRUE(read(5) == "damaged");  // a database dump would drown the report

  // The corrupted list still names 5, so 4 stays the last intact bunch.
  Backup(kNewChainMode, 6, 300);
  // Bunch 6 builds on the rows of bunch 4, and the damaged bunch gets no row.
  EXPECT_EQ(Sql(Meta(6), "SELECT bunchId FROM bunches"), (Lines{"4", "6"}));
  EXPECT_TRUE(read(4) == bunch4);
}

TEST_F(StorageWriterTest, TheDesiredArchiveVersionDecidesHowNamesAreStored) {
  struct Case {
    const char* label;
    AppBackup::PropertyMap root;
    std::uint32_t code;
    Lines encodings;  // propertyEncoding rows, or whether the table exists
    Lines name_types;
  };
  const std::vector<Case> cases = {
      {"version 2", {{"DesiredArchiveVersion", std::uint64_t{2}}}, 0, {"0"}, {"text"}},
      {"no key", {}, 0, {"1"}, {"integer"}},
      {"beyond 32 bits", {{"DesiredArchiveVersion", std::uint64_t{1} << 32}}, 0x15D0034, {}, {}},
  };
  std::uint64_t chain = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts its own chain, so its files carry a new bunch number and its rank database
    // holds no rows of an earlier case.
    ++chain;
    auto writer = Writer(kNewChainMode, chain);
    EXPECT_EQ(CodeOf([&] { WriteBackup(*writer, 100, 1, c.root); }), c.code);
    // Save and Close also run after the case that fails, to show that neither throws then; that
    // case has no rows to check and stops at the test below.
    writer->Save();
    writer->Close(0);
    writer.reset();
    storage_ = {};
    if (c.code != 0) continue;
    EXPECT_EQ(Sql(Meta(chain), "SELECT count(*) FROM sqlite_master WHERE name='propertyEncoding'"),
              c.encodings);
    // The column type shows the storage form: text when names are written out, integer when they
    // are ids into propertyEncoding.
    EXPECT_EQ(Sql(Rank(chain, 1), "SELECT DISTINCT typeof(name) FROM attributes"), c.name_types);
  }
}

TEST_F(StorageWriterTest, NamesEnteredOnFourThreadsAreSavedOnceEach) {
  constexpr int kThreads = 4;
  constexpr int kNames = 200;
  auto writer = Writer(kAppendMode, 1);
  auto root = writer->OpenRoot(Props({}), resolver_);
  // Taken from the resolver that was given to OpenRoot, so the names entered here reach the
  // database of this writer.
  const std::shared_ptr<AppBackup::PropertyNameEncoder> encoder =
      resolver_->GetPropertyNameEncoder();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&encoder, t] {
      // Every thread enters every name, starting at a different one.
      for (int i = 0; i < kNames; ++i) {
        // The threads start at names 0, 50, 100 and 150 and wrap around at 200, so the same name
        // arrives from different threads at different steps.
        encoder->Encode("name" + std::to_string((i + t * kNames / kThreads) % kNames));
      }
    });
  }
  // All threads must be done before Save, or names entered later could be absent from the saved
  // table.
  for (std::thread& thread : threads) thread.join();
  root->Close();
  writer->Save();
  writer->Close(0);
  writer.reset();
  storage_ = {};

  // Equal counts of rows and distinct names, 200|200, rule out both a lost name and a duplicate.
  EXPECT_EQ(Sql(Meta(1), "SELECT count(*), count(DISTINCT name) FROM propertyEncoding"),
            Lines{std::to_string(kNames) + "|" + std::to_string(kNames)});
  // All saved rows are read, and each id is translated back by the encoder, which must give the
  // name stored beside it.
  const Lines mismatched = Sql(Meta(1), "SELECT id, name FROM propertyEncoding");
  for (const std::string& row : mismatched) {
    const std::string id = row.substr(0, row.find('|'));
    EXPECT_EQ(row.substr(row.find('|') + 1),
              encoder->GetPropertyName(static_cast<std::uint16_t>(std::stoi(id))));
  }
}

TEST_F(StorageWriterTest, SaveStoresTheRankFilesWhileAStorageRootHoldsTheBunch) {
  // Two accounts, so that "user1" exists; the second backup then appends to the same chain and so
  // to the same bunch.
  Backup(kAppendMode, 1, 300, 2);
  auto writer = Writer(kAppendMode, 1);
  WriteBackup(*writer, 400, 2);
  // A storage root of the same storage reads the bunch being written: its reading databases and
  // the caches of its item readers hold the bunch's rank connection.
  storage_.Reader->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(0));
  ranked_testing::TestResolver resolution;
  const auto root = storage_.Reader->OpenRootReader(resolution.resolver);
  // The session is picked by its time 300, which is the backup already stored and not the one
  // still being written.
  const auto account = root->FindChild({u"session", 0, 300})
                           ->FindChild({u"cPanel", 0, 0})
                           ->FindChild({u"user1", 0, 0});
  ASSERT_NE(account, nullptr);
  AppBackup::PropertyMapHolder properties;
  account->ReadProperties(0, properties);
  EXPECT_EQ(properties->size(), 1u);

  // The root and the account reader are still alive here; Save has to store the rank files in
  // spite of them.
  writer->Save();
  for (int rank = 1; rank <= 3; ++rank) EXPECT_TRUE(InPlace(Rank(1, rank))) << rank;
  // Each backup has 1 + 2 * 10 = 21 items below its session, so both together make 42.
  EXPECT_EQ(CountInRanks(1, "items"), 2 * (1 + 2 * 10)) << "both backups reached the place";
  writer->Close(0);
}

TEST_F(StorageWriterTest, CloseForgetsBunchesWhoseWriterDatabaseLeftThePlace) {
  Backup(kAppendMode, 1, 100);
  Backup(kNewChainMode, 2, 200);
  Backup(kNewChainMode, 3, 300);
  auto writer = Writer(kNewChainMode, 4);
  EXPECT_EQ(SessionTimes(), (std::vector<std::int64_t>{100, 200, 300}))
      << "bunch 3's writer database";
  WriteBackup(*writer, 400, 1);
  writer->Save();
  // Deleted after Save and before Close, so it is left to Close to notice that the bunch is gone.
  place_->Delete(u"bunch_3_rank_0_meta.sqlite");
  EXPECT_TRUE(writer->Close(0));
  writer.reset();
  storage_ = {};

  // Bunch 3 disappears from the bunch rows, the session items and the chain map alike.
  EXPECT_EQ(Sql(Meta(4), "SELECT bunchId FROM bunches"), (Lines{"1", "2", "4"}));
  EXPECT_EQ(Sql(Meta(4), "SELECT backupTime FROM items"), (Lines{"100", "200", "400"}));
  EXPECT_EQ(Chains(), (AppBackup::ChainIds{1, 2, 4}));
  // Without a coordinated deletion only the rows go.
  EXPECT_TRUE(InPlace(Rank(3, 1)));
}

TEST_F(StorageWriterTest, SaveDeletesOrphanedBunchesWhileDeletionIsCoordinated) {
  Backup(kAppendMode, 1, 100);
  Backup(kNewChainMode, 2, 200);
  // This switch separates the test from the previous one: with it, the rank files of a bunch
  // without a writer database are deleted too.
  layout2_->SetDeletionCoordinated(true);
  auto writer = Writer(kNewChainMode, 3);
  WriteBackup(*writer, 300, 1);
  // Deleted before Save this time, and the files are checked before Close, so the clean-up is
  // shown to be the work of Save.
  place_->Delete(u"bunch_1_rank_0_meta.sqlite");
  writer->Save();
  // Starts at rank 1 because the test itself deleted the rank 0 file of bunch 1.
  for (int rank = 1; rank <= 3; ++rank) {
    EXPECT_FALSE(InPlace(Rank(1, rank))) << rank;
    EXPECT_TRUE(InPlace(Rank(2, rank))) << rank;
    EXPECT_TRUE(InPlace(Rank(3, rank))) << rank;
  }
  EXPECT_TRUE(writer->Close(0));
  EXPECT_EQ(Sql(Meta(3), "SELECT bunchId FROM bunches"), (Lines{"2", "3"}));
  EXPECT_EQ(Chains(), (AppBackup::ChainIds{2, 3}));
}

TEST_F(StorageWriterTest, RemoveItemsDeletesOnlyRecordedBunches) {
  Backup(kAppendMode, 1, 100);
  Backup(kNewChainMode, 2, 200);
  auto writer = Writer(kNewChainMode, 3);
  // Bunch 2 is recorded and bunch 7 is not; the unknown one is passed over without an error.
  writer->RemoveItems({{2, {200}}, {7, {700}}}, resolver_->GetPropertyNameEncoder());
  // Starts at rank 0, since removing a bunch takes its writer database along with its rank
  // databases.
  for (int rank = 0; rank <= 3; ++rank) {
    EXPECT_FALSE(InPlace(Rank(2, rank))) << rank;
    EXPECT_TRUE(InPlace(Rank(1, rank))) << rank;
  }
  // No backup was written here and Close answers false, yet the removal reaches the chain map: 2
  // is gone and 3 was never added.
  EXPECT_FALSE(writer->Close(0));
  EXPECT_EQ(Chains(), (AppBackup::ChainIds{1}));
}

TEST_F(StorageWriterTest, MisuseIsReported) {
  auto writer = Writer(2, 1);
  EXPECT_EQ(CodeOf([&] { writer->OpenRoot(Props({}), resolver_); }), 0x15D0016u);
  writer->Close(0);

  // Opened directly and not through Writer, which would set the coordinator whose absence is
  // tested here.
  storage_ = Open(kAppendMode);
  EXPECT_EQ(CodeOf([&] { storage_.Writer->OpenRoot(Props({}), resolver_); }),
            AppBackup::kStorageCoordinatorMissingErrorCode);
  // Close needs the coordinator only after it wrote the version.
  EXPECT_EQ(CodeOf([&] { storage_.Writer->Close(0); }),
            AppBackup::kStorageCoordinatorMissingErrorCode);
  EXPECT_EQ(Property(u"SqliteRanked.version"), "2");
}

}  // namespace
