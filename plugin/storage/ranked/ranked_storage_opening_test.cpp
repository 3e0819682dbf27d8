/*
 * Backs up small item trees through the storage opener into files of a scratch directory, then
 * opens the storage again and compares what a reader, or the sqlite3 tool, finds there. The
 * fixture holds the place and the session options, and its helpers act on whatever these are at
 * the time, so a test sets both before it calls them. Writing follows a fixed order: open for
 * modifying, give the writer a coordinator that names the bunch, open the root, close items from
 * the innermost outwards, then `Save` and `Close(0)`. Reading needs a coordinator on the reader
 * before its root is opened. Failures are provoked by changing storage properties, injecting
 * integrity errors, cutting files or editing rows from outside.
 */
#include "plugin/storage/ranked/ranked_storage_opening.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/link_resolver.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/places/testing/test_places.h"
#include "plugin/storage/chains/chain_map_property.h"
#include "plugin/storage/ranked/testing/fixed_chain_coordinator.h"
#include "plugin/storage/ranked/testing/tree_dump.h"

namespace {

using AppBackup::ItemUid;
using AppBackup::StorageCandidate;
using Lines = std::vector<std::string>;
using ranked_testing::Blob;
using ranked_testing::kAppendMode;
using ranked_testing::kNewChainMode;
using ranked_testing::kReadMode;
using ranked_testing::Props;
using ranked_testing::Wide;

constexpr std::uint32_t kPasswordRequired = 0x15E001F;
// Handed to the place's integrity check as the failure to report for a chosen file; the file's
// bytes stay as they are.
constexpr std::uint32_t kDamaged = 0x40004;
constexpr std::int64_t kFirstTime = 1000;
constexpr std::int64_t kSecondTime = 2000;
// Sets the size of the written tree: an account brings 3 groups of 2 members, so 3 + 6 = 9 items
// of rank 3. One backup has 60 * 9 = 540 of them, which the row counts below rely on.
constexpr int kAccounts = 60;

// The writing side gets a resolver whose root stays empty, since recording a reference stores its
// path without looking the target up. A reader that must follow references needs `OpenedRoot`
// instead.
std::shared_ptr<AppBackup::LinkResolver> NewResolver() {
  return std::make_shared<AppBackup::LinkResolver>(std::make_shared<AppBackup::ItemByUidFinder>(),
                                                   std::weak_ptr<AppBackup::ItemReader>());
}

// The root of a reader with a resolver that walks from it.
struct OpenedRoot {
  // Must stay declared before `root`: members are initialised in declaration order, and the
  // initialiser of `root` already uses this resolver. Destruction runs the other way, so the root
  // reader goes first.
  ranked_testing::TestResolver resolution;
  std::shared_ptr<AppBackup::ItemReader> root;

  // Ties a knot in two steps: the root reader needs the resolver when it is opened, and the
  // resolver needs that root to walk from, so it is set afterwards. The storage reader must have
  // its coordinator by then.
  explicit OpenedRoot(AppBackup::ItemStorageReader& reader)
      : root(reader.OpenRootReader(resolution.resolver)) {
    resolution.resolver->SetRoot(root);
  }
};

// What a written item should read back as, its children in any order.
struct Expected {
  // The whole dumped line including its indentation: name, the uid's number, "@" and time, rank,
  // then the property sets and the blob. For example "  session 1@1000 r0 [0: BackupId=t'b']
  // [65536: Chain=n1]".
  std::string line;
  std::vector<Expected> children;

  // Sorts whole subtrees rather than single lines, so an item stays directly above its own
  // children. Vectors compare by their first line first, and as text: "user10" comes before
  // "user2". The order has to agree with that of `DumpSorted`, whose result is compared with this
  // one.
  Lines Flatten() const {
    std::vector<Lines> subtrees;
    for (const Expected& child : children) subtrees.push_back(child.Flatten());
    std::sort(subtrees.begin(), subtrees.end());
    Lines lines{line};
    for (const Lines& subtree : subtrees) lines.insert(lines.end(), subtree.begin(), subtree.end());
    return lines;
  }
};

// Two spaces a level, so an account at depth 3 starts after six. The root is depth 0 and has an
// empty name, which is why its expected line " 0@0 r0" begins with a space.
std::string Indent(int depth) { return std::string(depth * 2, ' '); }
using ranked_testing::Narrow;

// The panel's road: the session item, "cPanel" with its metadata, and per account three groups of
// two members; each account has a blob, each mailbox group refers to the first account (but the
// first account's own, for which it is an ancestor).
Expected WritePanelBackup(AppBackup::ItemWriter& root, std::int64_t time, std::uint64_t bunch) {
  // Builds the expected tree next to the writes, so a change to a written name, property or blob
  // needs the same change in the text beside it. The caller closes `root`, as only the session and
  // what is below it are closed here.
  const std::string at = "@" + std::to_string(time);
  auto session = root.CreateChild(0, ItemUid{u"session", 1, time});
  session->WriteProperties(0, Props({{"BackupId", std::string("b")}}));
  // Property set 65536 is not written here: the storage adds it on reading, with the bunch the
  // session belongs to. For bunch 1 it reads "[65536: Chain=n1]".
  Expected expected_session{Indent(1) + "session 1" + at +
                                " r0 [0: BackupId=t'b'] [65536: Chain=n" + std::to_string(bunch) +
                                "]",
                            {}};
  auto panel = session->CreateChild(1, ItemUid{u"cPanel", 2, time});
  // Narrow and UTF-16 texts both show as t'...' in the dump, integers as n..., booleans bare and
  // bytes as b with their count. The properties are listed by name, so the expected text keeps
  // that order.
  panel->WriteProperties(0, Props({{"BackupMetadata", std::string("{}")},
                                   {"Instance", std::string("host")},
                                   {"JSON", std::string("[]")}}));
  Expected expected_panel{
      Indent(2) + "cPanel 2" + at + " r1 [0: BackupMetadata=t'{}' Instance=t'host' JSON=t'[]']",
      {}};
  // Kept beyond the first pass of the loop because the references in the later accounts show this
  // account's line again.
  std::string first_account;
  for (int a = 0; a < kAccounts; ++a) {
    const std::u16string name = u"user" + Wide(a);
    auto account = panel->CreateChild(2, ItemUid{name, 3, time});
    account->WriteProperties(0, Props({{"index", std::uint64_t(a)}, {"name", name}}));
    auto blob = Blob(1, 2, "data of " + Narrow(name));
    account->WriteBlob(blob);
    // Built without indentation, as the same text stands at depth 3 for the account itself and at
    // depth 5 where a mailbox group refers to it.
    const std::string account_line = Narrow(name) + " 3" + at + " r2 [0: index=n" +
                                     std::to_string(a) + " name=t'" + Narrow(name) + "']";
    const std::string blob_text = " {1/2:data of " + Narrow(name) + "}";
    if (a == 0) first_account = account_line;
    Expected expected_account{Indent(3) + account_line + blob_text, {}};
    for (const char16_t* group : {u"domains", u"databases", u"mailboxes"}) {
      // Groups and their members are both created with rank 3, so parent and child share one rank
      // database here; a rank is not the same thing as a depth.
      auto members = account->CreateChild(3, ItemUid{group, 4, time});
      members->WriteProperties(0, Props({{"enabled", true}, {"size", std::uint64_t{2}}}));
      Expected expected_group{
          Indent(4) + Narrow(group) + " 4" + at + " r3 [0: enabled=true size=n2]", {}};
      if (std::u16string(group) == u"mailboxes" && a > 0) {
        // The path runs from the root by item names, without a leading slash. The reference takes
        // its name from the last part, so it appears as a child "user0" of the group.
        members->AddChildReference(u"session/cPanel/user0");
        // A reference reads as its target, with the target's uid, properties and blob, plus a set
        // 65536 that marks it. It gets no children here although the account has three groups,
        // because the dump does not descend into references.
        expected_group.children.push_back({Indent(5) + first_account +
                                               " [65536: ActualUid=b79 IsReference=true]" +
                                               " {1/2:data of user0}",
                                           {}});
      }
      for (int m = 0; m < 2; ++m) {
        auto member = members->CreateChild(3, ItemUid{Wide(m), 5, time});
        member->WriteProperties(0, Props({{"size", std::uint64_t(m)}}));
        // A second property set on the same item. It must read back apart from set 0, as "[1:
        // raw=b3]" for its three bytes.
        member->WriteProperties(1, Props({{"raw", AppBackup::PropertyBytes{1, 2, 3}}}));
        // Children are closed before their parent throughout: member, group, account, panel,
        // session.
        member->Close();
        expected_group.children.push_back({Indent(5) + std::to_string(m) + " 5" + at +
                                               " r3 [0: size=n" + std::to_string(m) +
                                               "] [1: raw=b3]",
                                           {}});
      }
      members->Close();
      expected_account.children.push_back(std::move(expected_group));
    }
    account->Close();
    expected_panel.children.push_back(std::move(expected_account));
  }
  panel->Close();
  session->Close();
  expected_session.children.push_back(std::move(expected_panel));
  return expected_session;
}

// Adds the place under test and the session options to the base's scratch directory. Each test
// body runs once on a fresh fixture, so a test that loops over cases has to clear the directory
// and replace the place itself.
class RankedStorageOpeningTest : public session_testing::PlaceTest {
 protected:
  void TearDown() override {
    // The place is built over `host_`, which belongs to the base, so it is let go before the base
    // tears down.
    place_.reset();
    PlaceTest::TearDown();
  }

  // Both of these build a new place over the same directory: files written through an earlier
  // place remain and can be opened through the new one.
  void UseLayout2Place() { place_ = std::make_shared<session_testing::Layout2TestPlace>(host_); }
  void UseHostLikePlace() { place_ = session_testing::CreateHostLikeTestPlace(host_); }

  // Goes to the file by its path, past the place and its encryption, so it shows what is really
  // stored. One test also changes rows this way, which needs the storage to be closed first.
  Lines Sql(const std::string& file, const std::string& sql) {
    return ranked_testing::Sqlite3Lines(host_.PathOf(file), sql);
  }
  bool InPlace(const std::string& file) { return access(host_.PathOf(file).c_str(), F_OK) == 0; }

  // One small backup into `bunch`, through the modifying opener.
  void Backup(std::int32_t mode, std::uint64_t bunch, std::int64_t time) {
    // Uses `place_` and `options_` as they are, so an earlier `RequestEncryption` makes this an
    // encrypted backup.
    StorageCandidate candidate = AppBackup::OpenSqliteRankedStorage(place_, mode, options_);
    ASSERT_NE(candidate.Writer, nullptr);
    candidate.Writer->SetCoordinator(
        std::make_shared<ranked_testing::FixedChainCoordinator>(bunch));
    auto root = candidate.Writer->OpenRoot(Props({{"DesiredArchiveVersion", std::uint64_t{2}}}),
                                           NewResolver());
    // The time serves as name, backup time and property value at once. Time 100 gives session
    // "s100" whose "item" holds 100, which `Sessions` reports as "s100:n100".
    auto session = root->CreateChild(0, ItemUid{u"s" + Wide(time), 1, time});
    auto item = session->CreateChild(1, ItemUid{u"item", 2, time});
    item->WriteProperties(0, Props({{"time", std::uint64_t(time)}}));
    item->Close();
    session->Close();
    root->Close();
    // The root is closed before the save, and the save comes before the close, which reports
    // success with true.
    candidate.Writer->Save();
    EXPECT_TRUE(candidate.Writer->Close(0));
  }

  // The session items a reader of `candidate` lists, and each one's item property.
  Lines Sessions(const StorageCandidate& candidate) {
    // The candidate must have a reader; it is used unchecked. Reading the item's property goes to
    // the rank 1 database, so for an encrypted storage without a password the error comes from
    // here rather than from the opening.
    candidate.Reader->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(0));
    OpenedRoot opened(*candidate.Reader);
    Lines names;
    for (auto children = opened.root->GetChildren(); children->IsValid(); children->MoveNext()) {
      // Zeros in the uid leave its number and time open: the item was written with number 2 and
      // the backup's time, and is found by name alone.
      const auto item = children->GetValue()->FindChild({u"item", 0, 0});
      AppBackup::PropertyMapHolder properties;
      item->ReadProperties(0, properties);
      names.push_back(Narrow(children->GetValue()->GetUid().name) + ":" +
                      ranked_testing::Describe(properties->at("time")));
    }
    // Sorted so that the comparisons do not depend on the order in which the reader lists the
    // sessions.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Replaces the access options and leaves the rest of `options_` alone. The request stays for
  // later openings until a test resets `options_`; reading back needs just `options_.Password`.
  void RequestEncryption(const std::u16string& password, std::uint32_t algorithm = 1) {
    AppBackup::StorageAccessOptions access;
    access.Encryption = AppBackup::EncryptionSetting{true, password, algorithm};
    options_.StorageAccess = access;
  }

  std::shared_ptr<AppBackup::ArchivePlace> place_;
  AppBackup::ArchiveSessionOptions options_;
};

// Runs two backups into one bunch and compares the complete tree, for both layouts and for two
// archive versions. In the host-like case the rank 0 rows lie in "metadata.sqlite", while the
// higher ranks use the same file names as in layout 2.
TEST_F(RankedStorageOpeningTest, APanelBackupReadsBackWhole) {
  const struct {
    const char* label;
    bool host_like;
    std::uint64_t archive_version;
    std::string writer_database;
  } cases[] = {
      {"layout 2, the backup road's version", false, 2, "bunch_1_rank_0_meta.sqlite"},
      {"host-like layout 1", true, 2, "metadata.sqlite"},
      {"layout 2, encoded names", false, 8, "bunch_1_rank_0_meta.sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts the case on an empty directory; otherwise the second case would find the first one's
    // bunch 1 and its rows.
    session_testing::RemoveTree(host_.directory());
    mkdir(host_.directory().c_str(), 0700);
    c.host_like ? UseHostLikePlace() : UseLayout2Place();
    // Grows by one session per pass of the loop below and is compared once, after both backups, so
    // the second backup is also shown to leave the first one's items intact.
    Expected expected{" 0@0 r0", {}};
    for (const std::int64_t time : {kFirstTime, kSecondTime}) {
      SCOPED_TRACE(time);
      // Declared before `held`, and therefore destroyed after it: the root reader is gone before
      // the storage it reads from.
      StorageCandidate modifying =
          AppBackup::OpenSqliteRankedStorage(place_, kAppendMode, options_);
      EXPECT_EQ(modifying.Name, u"SqliteRanked");
      // On the first pass the storage is still empty, yet there is a reader: opening for modifying
      // creates the writer database, which can then be read. Opening an empty storage in read mode
      // gives none.
      ASSERT_NE(modifying.Reader, nullptr);
      ASSERT_NE(modifying.Writer, nullptr);
      modifying.Writer->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(1));
      modifying.Reader->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(0));
      // The second backup goes into the bunch a storage root reads meanwhile: its reading
      // databases stay open on the bunch's rank connection while the backup is saved.
      std::unique_ptr<OpenedRoot> held;
      if (time == kSecondTime) {
        held = std::make_unique<OpenedRoot>(*modifying.Reader);
        // The panel has rank 1 and the account looked up below has rank 2, so these lookups make
        // the reader work in both databases before the writer adds rows to them.
        const auto panel =
            held->root->FindChild({u"session", 0, kFirstTime})->FindChild({u"cPanel", 0, 0});
        AppBackup::PropertyMapHolder properties;
        panel->ReadProperties(0, properties);
        ASSERT_EQ(properties->size(), 3u);
        ASSERT_NE(panel->FindChild({u"user7", 0, 0}), nullptr);
      }
      {
        // The block releases the writing root before the save, while `held` deliberately lives on
        // until the end of the pass.
        auto root = modifying.Writer->OpenRoot(
            Props({{"DesiredArchiveVersion", c.archive_version}}), NewResolver());
        expected.children.push_back(WritePanelBackup(*root, time, 1));
        root->Close();
      }
      modifying.Writer->Save();
      EXPECT_TRUE(modifying.Writer->Close(0));
    }
    // The sqlite3 tool reads the place's files, both backups in them.
    EXPECT_EQ(Sql(c.writer_database, "SELECT name, backupTime FROM items ORDER BY backupTime"),
              (Lines{"session|1000", "session|2000"}));
    // One panel per backup is the sole item of rank 1, so two backups leave two rows.
    EXPECT_EQ(Sql("bunch_1_rank_1_meta.sqlite", "SELECT count(*) FROM items"), Lines{"2"});
    // 2 * 60 * 9 = 1080 rows. The 59 references of each backup are not among them, as a reference
    // is not stored as an item.
    EXPECT_EQ(Sql("bunch_1_rank_3_meta.sqlite", "SELECT count(*) FROM items"),
              Lines{std::to_string(2 * kAccounts * 9)});

    StorageCandidate reading = AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_);
    ASSERT_NE(reading.Reader, nullptr);
    EXPECT_EQ(reading.Writer, nullptr);
    reading.Reader->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(0));
    OpenedRoot opened(*reading.Reader);
    EXPECT_EQ(ranked_testing::DumpSorted(*opened.root), expected.Flatten());
    // The version asked for in "DesiredArchiveVersion" when the root was opened for writing has to
    // come back from the stored data.
    const auto version = reading.Reader->GetArchiveVersion(nullptr);
    ASSERT_TRUE(version.HasValue());
    EXPECT_EQ(version.Get(), c.archive_version);
  }
}

TEST_F(RankedStorageOpeningTest, AnEmptyOrNewerStorageYieldsNoReader) {
  UseLayout2Place();
  StorageCandidate reading = AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_);
  EXPECT_EQ(reading.Name, u"SqliteRanked");
  EXPECT_EQ(reading.Reader, nullptr);
  EXPECT_EQ(reading.Writer, nullptr);

  // One above layout 2. Both modes must leave such a storage alone, since writing to an unknown
  // layout could ruin it.
  place_->SetStorageProperty(u"SqliteRanked.version", u"3");
  // Drops the records left by earlier calls, so that the count of one below belongs to a single
  // opening.
  skrivo::TakeTraceRecords();
  for (const std::int32_t mode : {kReadMode, kAppendMode}) {
    SCOPED_TRACE(mode);
    StorageCandidate candidate = AppBackup::OpenSqliteRankedStorage(place_, mode, options_);
    EXPECT_EQ(candidate.Reader, nullptr);
    EXPECT_EQ(candidate.Writer, nullptr);
    const auto records = skrivo::TakeTraceRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 3);
    EXPECT_EQ(records[0].codes, std::vector<std::uint32_t>{0x1650017});
  }
  // The modifying opening would normally create a writer database; here it has to give up before
  // that.
  EXPECT_TRUE(session_testing::ListDirectory(host_.directory()).empty()) << "nothing written";
}

// Follows the choice of the bunch to open as the newest ones fall away: damaged, missing, then
// none left.
TEST_F(RankedStorageOpeningTest, OpensTheLastIntactBunch) {
  UseLayout2Place();
  Backup(kAppendMode, 1, 100);
  Backup(kNewChainMode, 2, 200);
  Backup(kNewChainMode, 3, 300);
  // One reader lists the sessions of all three bunches, not just those of the newest.
  EXPECT_EQ(Sessions(AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_)),
            (Lines{"s100:n100", "s200:n200", "s300:n300"}));

  // Bunch 3's writer database fails the check: bunch 2's is read, and modified.
  auto& layout2 = dynamic_cast<session_testing::Layout2TestPlace&>(*place_);
  layout2.FailIntegrity("bunch_3_rank_0_meta.sqlite", kDamaged);
  EXPECT_EQ(Sessions(AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_)),
            (Lines{"s100:n100", "s200:n200"}));
  // Noted by the opening just above, which was in read mode: a reading session also records which
  // bunch failed its check.
  EXPECT_EQ(AppBackup::ReadChainMapProperty(*place_, u"SqliteRanked.chains.corrupted"),
            AppBackup::ChainIds{3});
  StorageCandidate modifying = AppBackup::OpenSqliteRankedStorage(place_, kNewChainMode, options_);
  EXPECT_EQ(Sessions(modifying), (Lines{"s100:n100", "s200:n200"}));
  // `SetCoordinator` returns the id of the storage's last bunch. It must count the corrupted bunch
  // 3 although bunch 2 is the one opened, or a new bunch could be given an id already in use.
  const auto last =
      modifying.Writer->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(4));
  ASSERT_TRUE(last.HasValue());
  EXPECT_EQ(last.Get(), 3u) << "the corrupted bunch is still the last one";
  // Lets go of the storage before a file is deleted beneath it.
  modifying = {};

  // Missing instead of damaged: the same.
  layout2.FailIntegrity("bunch_3_rank_0_meta.sqlite", 0);
  // The injected failure has just been withdrawn with code 0, so the opener now meets nothing but
  // the missing file.
  place_->Delete(u"bunch_3_rank_0_meta.sqlite");
  EXPECT_EQ(Sessions(AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_)),
            (Lines{"s100:n100", "s200:n200"}));

  // All damaged: nothing to read; a modifying open starts the bunch after the highest.
  layout2.FailIntegrity("bunch_1_rank_0_meta.sqlite", kDamaged);
  layout2.FailIntegrity("bunch_2_rank_0_meta.sqlite", kDamaged);
  // Bunches 1 and 2 fail their check and 3 is gone. Reading creates nothing, so there is no
  // reader; the modifying opening below gets a fresh database.
  EXPECT_EQ(AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_).Reader, nullptr);
  modifying = AppBackup::OpenSqliteRankedStorage(place_, kNewChainMode, options_);
  ASSERT_NE(modifying.Writer, nullptr);
  EXPECT_EQ(Sessions(modifying), Lines{}) << "a new writer database";
}

TEST_F(RankedStorageOpeningTest, OddModesAndLayouts) {
  UseLayout2Place();
  Backup(kAppendMode, 1, 100);

  // Bit 31 is not looked at.
  StorageCandidate reading =
      AppBackup::OpenSqliteRankedStorage(place_, std::int32_t(0x80000000u), options_);
  EXPECT_NE(reading.Reader, nullptr);
  EXPECT_EQ(reading.Writer, nullptr);

  // Mode 2 opens, but its writer begins no backup.
  StorageCandidate mode2 = AppBackup::OpenSqliteRankedStorage(place_, 2, options_);
  ASSERT_NE(mode2.Writer, nullptr);
  mode2.Writer->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(1));
  // The opener distinguishes just zero from non-zero, so an unsupported mode shows up when the
  // writer is asked to begin a backup.
  EXPECT_EQ(error_testing::ThrownCode([&] { mode2.Writer->OpenRoot(Props({}), NewResolver()); }),
            kOperationNotSupportedErrorCode);
  mode2 = {};

  // Layout 1 by its version property, without the name of its writer database.
  place_->SetStorageProperty(u"SqliteRanked.version", u"1");
  // The same gap is treated differently by mode: reading reports that there is nothing to open,
  // while modifying throws, because without the name it cannot tell which database to write.
  EXPECT_EQ(AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_).Reader, nullptr);
  EXPECT_EQ(error_testing::ThrownCode(
                [&] { AppBackup::OpenSqliteRankedStorage(place_, kAppendMode, options_); }),
            0xAC0001u);
}

// Checks where the password is demanded: reading gets as far as the plain writer database and
// fails at the first rank database, modifying fails at the opening itself.
TEST_F(RankedStorageOpeningTest, ProtectedStoragesNeedTheirPassword) {
  UseLayout2Place();
  RequestEncryption(u"secret");
  Backup(kAppendMode, 1, 100);
  EXPECT_TRUE(place_->FindStorageProperty(u"SqliteRanked.encryption").HasValue());
  // The tool has no password, so a count can come back just because rank 0 is not encrypted.
  EXPECT_NE(Sql("bunch_1_rank_0_meta.sqlite", "SELECT count(*) FROM items"), Lines{})
      << "the writer database stays plain";

  options_ = {};
  // No encryption is requested here, only a password given: the storage itself knows that it is
  // encrypted.
  options_.Password = std::u16string(u"secret");
  EXPECT_EQ(Sessions(AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_)),
            Lines{"s100:n100"});
  options_ = {};
  StorageCandidate without = AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_);
  ASSERT_NE(without.Reader, nullptr) << "the writer database opens without a password";
  // The password error may be wrapped by the layers that were reading at the time, so the whole
  // chain of codes is searched.
  const auto codes = error_testing::ChainCodes(error_testing::Thrown([&] { Sessions(without); }));
  EXPECT_NE(std::find(codes.begin(), codes.end(), kPasswordRequired), codes.end())
      << "the rank databases do not";
  EXPECT_EQ(error_testing::ThrownCode(
                [&] { AppBackup::OpenSqliteRankedStorage(place_, kAppendMode, options_); }),
            kPasswordRequired);
}

TEST_F(RankedStorageOpeningTest, AnEmptyPasswordIsRefusedBeforeTheStorageIsMarked) {
  const struct {
    const char* label;
    std::u16string password;
    std::uint32_t algorithm;
    // 0 stands for an opening that throws nothing.
    std::uint32_t code;
    bool marked;
  } cases[] = {
      {"empty password", u"", 1, kPasswordRequired, false},
      {"algorithm 0 asks for nothing", u"", 0, 0, false},
      {"a password", u"p", 2, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UseLayout2Place();
    // Takes away a mark left by an earlier case, so that the check at the end sees the work of
    // this opening alone.
    place_->RemoveStorageProperty(u"SqliteRanked.encryption");
    RequestEncryption(c.password, c.algorithm);
    EXPECT_EQ(error_testing::ThrownCode(
                  [&] { AppBackup::OpenSqliteRankedStorage(place_, kAppendMode, options_); }),
              c.code);
    // A mark left by a refused opening would be harmful: the storage would count as protected, and
    // later plain backups would be refused with the password error.
    EXPECT_EQ(place_->FindStorageProperty(u"SqliteRanked.encryption").HasValue(), c.marked);
  }
}

// Names and texts come back with every character: a leading byte-order mark is a character like
// any other, so "\uFEFFbom" and "bom" stay two siblings. A name that cannot be kept is refused.
TEST_F(RankedStorageOpeningTest, NamesAndTextsReadBackAsWritten) {
  // The mark U+FEFF in UTF-8, here in front of a property name. A hex escape runs on as long as
  // hex digits follow; it ends here because "n" is none, but a text starting with a to f would be
  // drawn into it.
  const std::string bom_name = "\xEF\xBB\xBFname";
  const std::u16string bom_value = u"\uFEFFvalue";
  // Two marks in a row, to tell a conversion that drops one of them from one that keeps both.
  const std::u16string reversed = u"\uFEFF\uFEFFx";
  for (const std::uint64_t version : {2, 8}) {
    SCOPED_TRACE(version);
    session_testing::RemoveTree(host_.directory());
    mkdir(host_.directory().c_str(), 0700);
    UseLayout2Place();
    {
      StorageCandidate modifying =
          AppBackup::OpenSqliteRankedStorage(place_, kAppendMode, options_);
      ASSERT_NE(modifying.Writer, nullptr);
      modifying.Writer->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(1));
      auto root =
          modifying.Writer->OpenRoot(Props({{"DesiredArchiveVersion", version}}), NewResolver());
      auto session = root->CreateChild(0, ItemUid{u"s", 1, kFirstTime});
      for (const std::u16string& name :
           {std::u16string(u"\uFEFFbom"), std::u16string(u"bom"), reversed}) {
        auto item = session->CreateChild(1, ItemUid{name, 2, kFirstTime});
        // The mark is tried in a property's name, in a UTF-16 value and in a narrow UTF-8 value.
        // The narrow one is expected back as UTF-16 below.
        item->WriteProperties(0, Props({{bom_name, bom_value},
                                        {"utf8", std::string("\xEF\xBB\xBFutf8")},
                                        {"self", name}}));
        item->Close();
      }
      session->Close();
      root->Close();
      modifying.Writer->Save();
      EXPECT_TRUE(modifying.Writer->Close(0));
    }
    // EFBBBF is one mark: the names are mark + "bom" (626F6D), plain "bom", and two marks + "x"
    // (78). Ordering by item id gives them as they were written, for both archive versions.
    EXPECT_EQ(Sql("bunch_1_rank_1_meta.sqlite", "SELECT hex(name) FROM items ORDER BY itemId"),
              (Lines{"EFBBBF626F6D", "626F6D", "EFBBBFEFBBBF78"}))
        << "the sqlite3 tool sees the marks too";

    StorageCandidate reading = AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_);
    ASSERT_NE(reading.Reader, nullptr);
    reading.Reader->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(0));
    OpenedRoot opened(*reading.Reader);
    const auto session = opened.root->FindChild({u"s", 0, 0});
    ASSERT_NE(session, nullptr);
    std::vector<std::u16string> names;
    for (auto children = session->GetChildren(); children->IsValid(); children->MoveNext()) {
      names.push_back(children->GetValue()->GetUid().name);
    }
    // Compared unsorted: the children come back in the order they were written.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"\uFEFFbom", u"bom", reversed}));
    for (const std::u16string& name : names) {
      const auto item = session->FindChild({name, 0, 0});
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->GetUid().name, name);
      AppBackup::PropertyMapHolder properties;
      item->ReadProperties(0, properties);
      EXPECT_EQ(*properties, (AppBackup::PropertyMap{{bom_name, bom_value},
                                                     {"self", name},
                                                     {"utf8", std::u16string(u"\uFEFFutf8")}}));
    }
  }

  // A lone surrogate has no stored form: the backup fails with the conversion's error.
  UseLayout2Place();
  StorageCandidate modifying = AppBackup::OpenSqliteRankedStorage(place_, kNewChainMode, options_);
  modifying.Writer->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(2));
  const Common::Error error = error_testing::Thrown([&] {
    auto root = modifying.Writer->OpenRoot(Props({}), NewResolver());
    auto session = root->CreateChild(0, ItemUid{u"s", 1, kSecondTime});
    // 0xD800 is the first half of a surrogate pair with no second half after it, so it has no
    // valid UTF-8 form.
    session->CreateChild(1, ItemUid{std::u16string{u'a', 0xD800}, 2, kSecondTime})->Close();
    session->Close();
    root->Close();
  });
  const auto codes = error_testing::ChainCodes(error);
  EXPECT_NE(std::find(codes.begin(), codes.end(), 0x15D000Fu), codes.end());
}

// A blob file cut by a crash or a full disk: the item's data ends before its recorded size, which
// is an error naming the item, never fewer bytes read as if they were all.
TEST_F(RankedStorageOpeningTest, ABlobCutShortIsAnErrorNamingItsItem) {
  // The undamaged blob is read first, so that the later error can be put down to the cut alone.
  UseLayout2Place();
  const std::string data(100000, 'x');
  {
    StorageCandidate modifying = AppBackup::OpenSqliteRankedStorage(place_, kAppendMode, options_);
    ASSERT_NE(modifying.Writer, nullptr);
    modifying.Writer->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(1));
    auto root = modifying.Writer->OpenRoot(Props({}), NewResolver());
    auto session = root->CreateChild(0, ItemUid{u"s", 1, kFirstTime});
    auto item = session->CreateChild(1, ItemUid{u"dump.sql", 2, kFirstTime});
    item->WriteProperties(0, Props({{"size", std::uint64_t{data.size()}}}));
    auto blob = Blob(1, 2, data);
    item->WriteBlob(blob);
    item->Close();
    session->Close();
    root->Close();
    modifying.Writer->Save();
    EXPECT_TRUE(modifying.Writer->Close(0));
  }
  // Opens the storage anew on each call, so the second call works on the shortened file rather
  // than on anything a reader kept from the first.
  const auto read_back = [&] {
    StorageCandidate reading = AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_);
    reading.Reader->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(0));
    OpenedRoot opened(*reading.Reader);
    const auto item = opened.root->FindChild({u"s", 0, 0})->FindChild({u"dump.sql", 0, 0});
    // 1 is the first number given to `Blob` when the item was written.
    return ranked_testing::ReadAll(*item->ReadBlob(1));
  };
  EXPECT_EQ(read_back(), data);

  // The item has rank 1, yet its data lies in the blob file of rank 2. Leaving 40000 of the 100000
  // bytes makes the data begin normally and then end early.
  ASSERT_EQ(truncate(host_.PathOf("bunch_1_rank_2_blob").c_str(), 40000), 0);
  const Common::Error error = error_testing::ExpectThrown([&] { read_back(); });
  EXPECT_EQ(error.GetCode(), 0x4000Du);
  std::u16string text;
  // The text is produced through the record's own table of operations, which takes the record as
  // an argument.
  error.GetRecord()->operations->GetRecordText(text, error.GetRecord());
  EXPECT_NE(text.find(u"'dump.sql'"), std::u16string::npos);
  EXPECT_NE(text.find(u"of its 100000 bytes"), std::u16string::npos);
}

// The host archive's place keeps storage properties for its session only: a later session must
// still find out that the rank databases are encrypted, ask for the password and read them.
TEST_F(RankedStorageOpeningTest, AnEncryptedStorageIsKnownAsSuchInALaterSession) {
  for (const bool host_like : {true, false}) {
    SCOPED_TRACE(host_like ? "host-like layout 1" : "layout 2");
    session_testing::RemoveTree(host_.directory());
    mkdir(host_.directory().c_str(), 0700);
    // Each opening of the host-like place gets a place of its own, as each session of the host
    // does; the layout-2 place just loses the property.
    const auto new_session = [&] {
      if (host_like) return UseHostLikePlace();
      // There is no place just after the reset below; later calls keep the same layout 2 place and
      // merely remove its property.
      if (place_ == nullptr) UseLayout2Place();
      place_->RemoveStorageProperty(u"SqliteRanked.encryption");
    };
    // The directory has just been emptied, so the place of the previous pass must not be carried
    // over.
    place_.reset();
    new_session();
    RequestEncryption(u"secret");
    Backup(kAppendMode, 1, 100);

    // With the property gone, the mark inside the writer database is what tells the reader that
    // the rank databases are encrypted.
    new_session();
    options_ = {};
    options_.Password = std::u16string(u"secret");
    EXPECT_EQ(Sessions(AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_)),
              Lines{"s100:n100"});

    new_session();
    options_ = {};
    StorageCandidate without = AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_);
    ASSERT_NE(without.Reader, nullptr);
    const auto codes = error_testing::ChainCodes(error_testing::Thrown([&] { Sessions(without); }));
    EXPECT_NE(std::find(codes.begin(), codes.end(), kPasswordRequired), codes.end())
        << "the password is asked for";
    // Releases the reading storage before the same place is opened for modifying.
    without = {};
    EXPECT_EQ(error_testing::ThrownCode(
                  [&] { AppBackup::OpenSqliteRankedStorage(place_, kAppendMode, options_); }),
              kPasswordRequired)
        << "no plain backup joins an encrypted storage";

    // A second encrypted backup keeps the mark on, and both read back.
    new_session();
    RequestEncryption(u"secret");
    // Layout 1 has one writer database, so the second backup is appended to bunch 1; layout 2
    // starts bunch 2 and so has to carry the mark into a new writer database.
    Backup(host_like ? kAppendMode : kNewChainMode, host_like ? 1 : 2, 200);
    new_session();
    options_ = {};
    options_.Password = std::u16string(u"secret");
    EXPECT_EQ(Sessions(AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_)),
              (Lines{"s100:n100", "s200:n200"}));
  }
}

// A host saves a protected storage through the archive's writing place, which judges each rank
// database before it switches it in: under the encryption, so that both saves land and read back.
TEST_F(RankedStorageOpeningTest, AnEncryptedStorageSavesThroughTheArchivesWriter) {
  for (const std::int64_t time : {100, 200}) {
    SCOPED_TRACE(time);
    // A new place for each backup, as it is committed and closed at the end of the pass. The
    // second pass therefore opens an encrypted storage that an earlier place has saved.
    place_ = session_testing::CreateHostLikeWritingTestPlace(host_);
    RequestEncryption(u"secret");
    Backup(kAppendMode, 1, time);
    // Saving the storage is not enough with this place: its files take effect with the commit,
    // which has to accept the encrypted rank databases.
    EXPECT_NO_THROW(place_->Commit({}, true));
    place_->Close();
  }
  // A plain SQLite database begins with this text, so its absence shows that the bytes on disk are
  // encrypted.
  EXPECT_FALSE(file_testing::ReadFileBytes(host_.PathOf("bunch_1_rank_1_meta.sqlite"))
                   .starts_with("SQLite format 3"))
      << "stored encrypted";
  UseHostLikePlace();
  options_ = {};
  options_.Password = std::u16string(u"secret");
  EXPECT_EQ(Sessions(AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_)),
            (Lines{"s100:n100", "s200:n200"}));
}

// One backup of session "s" in bunch 1: each item a child of the session, with its references.
struct LinkedItem {
  std::u16string name;
  // Paths from the root. The last part becomes the name of the reference, and the target need not
  // exist when it is written.
  std::vector<std::u16string> references;
};

// Gives each item a real child "inner" beside its references, so that a test can check that
// ordinary children still read when a reference fails. The caller closes the root.
void WriteLinkedItems(AppBackup::ItemWriter& root, const std::vector<LinkedItem>& items) {
  auto session = root.CreateChild(0, ItemUid{u"s", 1, kFirstTime});
  for (const LinkedItem& linked : items) {
    auto item = session->CreateChild(1, ItemUid{linked.name, 2, kFirstTime});
    item->WriteProperties(0, Props({{"name", linked.name}}));
    for (const std::u16string& reference : linked.references) item->AddChildReference(reference);
    auto inner = item->CreateChild(2, ItemUid{u"inner", 3, kFirstTime});
    inner->WriteProperties(0, Props({{"size", std::uint64_t{1}}}));
    inner->Close();
    item->Close();
  }
  session->Close();
}

// A reference back to itself, its item or an ancestor makes every walk through it endless: the
// writer refuses it, and keeps every other one.
TEST_F(RankedStorageOpeningTest, AReferenceThatLeadsBackIsRefusedWhenWritten) {
  // The references are added to "s/a/inner". A path is refused when it is that item, an ancestor,
  // or the new reference's own place. Whole names count, not characters: "s/a/inner2/x" is
  // accepted although "s/a/inner" is the beginning of its text.
  const struct {
    std::u16string path;
    std::uint32_t code;
  } cases[] = {
      {u"s/a/inner/x", 0x1650030},                                           // the reference itself
      {u"s/a/inner", 0x1650030},                                             // its item
      {u"s/a", 0x1650030},         {u"s", 0x1650030},     {u"", 0x1650030},  // the root
      {u"s/a/other", 0},           {u"s/a/inner2/x", 0},  {u"s/b/inner/x", 0},
      {u"t/a/inner", 0},           {u"s/a/inner/x/y", 0},  // below the reference: found through it,
                                                           // but not endless
  };
  UseLayout2Place();
  StorageCandidate modifying = AppBackup::OpenSqliteRankedStorage(place_, kAppendMode, options_);
  modifying.Writer->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(1));
  // Nothing is closed or saved in this test: the answer is given at once by `AddChildReference`.
  auto root = modifying.Writer->OpenRoot(Props({}), NewResolver());
  auto session = root->CreateChild(0, ItemUid{u"s", 1, kFirstTime});
  auto a = session->CreateChild(1, ItemUid{u"a", 2, kFirstTime});
  auto inner = a->CreateChild(2, ItemUid{u"inner", 3, kFirstTime});
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(error_testing::ThrownCode([&] { inner->AddChildReference(c.path); }), c.code);
  }
}

// What a damaged or hostile storage may hold: references in a loop, or nested without end. Each
// is a clear error when reached, never a walk or a recursion that does not end; the item's other
// children still read.
TEST_F(RankedStorageOpeningTest, AReferenceLoopIsAnErrorOnRead) {
  // The writer refuses direct loops, so two of them are made by editing the saved rows. The loop
  // of two and the long chain pass the writer as they are, because it judges a path by itself and
  // does not follow it.
  UseLayout2Place();
  std::vector<LinkedItem> items = {
      {u"self", {u"s/elsewhere/x"}},  // made to point at itself below
      {u"up", {u"s/elsewhere/y"}},    // made to point at its session below
      {u"ping", {u"s/pong/x"}},       // a loop of two
      {u"pong", {u"s/ping/x"}},
  };
  // A chain of references, each target reached through the next one's reference.
  constexpr int kChain = 70;
  // Item c0 refers to c1's "x", c1 to c2's, and so on up to c69, whose target c70 does not exist.
  // From c0 that is 70 references in a row, beyond the limit of 64.
  for (int i = 0; i < kChain; ++i) {
    items.push_back({u"c" + Wide(i), {u"s/c" + Wide(i + 1) + u"/x"}});
  }
  {
    StorageCandidate modifying = AppBackup::OpenSqliteRankedStorage(place_, kAppendMode, options_);
    modifying.Writer->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(1));
    auto root = modifying.Writer->OpenRoot(Props({}), NewResolver());
    WriteLinkedItems(*root, items);
    root->Close();
    modifying.Writer->Save();
    EXPECT_TRUE(modifying.Writer->Close(0));
  }
  // Done after the writer has closed, on the rank 1 database, where the referring items are. Just
  // the target path changes: the second reference still goes by the name "y" although it now
  // points at "s".
  Sql("bunch_1_rank_1_meta.sqlite",
      "UPDATE childrenRefs SET fullPath='s/self/x' WHERE fullPath='s/elsewhere/x';"
      "UPDATE childrenRefs SET fullPath='s' WHERE fullPath='s/elsewhere/y'");

  StorageCandidate reading = AppBackup::OpenSqliteRankedStorage(place_, kReadMode, options_);
  reading.Reader->SetCoordinator(std::make_shared<ranked_testing::FixedChainCoordinator>(0));
  OpenedRoot opened(*reading.Reader);
  const auto session = opened.root->FindChild({u"s", 0, 0});
  ASSERT_NE(session, nullptr);
  // Each is an unresolved reference, as callers that go on without one expect; the text tells why.
  const struct {
    const char* label;
    std::u16string item;
    std::u16string child;
    std::u16string text;
  } cases[] = {
      {"a reference to itself", u"self", u"x", u"leads back to the referring item"},
      {"a reference to the session", u"up", u"y", u"leads back to the referring item"},
      {"a loop of two", u"ping", u"x", u"leads back to the referring item"},
      {"a chain too deep", u"c0", u"x", u"nest deeper than 64 levels"},
      // Ten deep, it ends at an item that does not exist.
      {"a chain short enough", u"c" + Wide(kChain - 10), u"x", u"Failed to resolve item"},
  };
  // The error code is the same for a loop, a chain too deep and a missing target, so the text is
  // what shows that the right check stopped the walk.
  const auto expect_unresolved = [](const std::function<void()>& call, const std::u16string& why) {
    const Common::Error error = error_testing::ExpectThrown(call);
    EXPECT_EQ(error.GetCode(), AppBackup::kItemReferenceNotResolvedErrorCode);
    std::u16string text;
    error.GetRecord()->operations->GetRecordText(text, error.GetRecord());
    EXPECT_NE(text.find(why), std::u16string::npos) << Narrow(text);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto item = session->FindChild({c.item, 0, 0});
    ASSERT_NE(item, nullptr);
    expect_unresolved([&] { item->FindChild({c.child, 0, 0}); }, c.text);
    // Asked after the failure on purpose: the error must not spoil the item's reader.
    EXPECT_NE(item->FindChild({u"inner", 0, 0}), nullptr) << "the item's own child still reads";
    // Listed: the item's own child comes first, the reference fails when it is reached.
    auto children = item->GetChildren();
    ASSERT_TRUE(children->IsValid());
    EXPECT_EQ(children->GetValue()->GetUid().name, u"inner");
    // Moving on to the reference succeeds and the position counts as valid; the target is
    // resolved, and the error thrown, when the value is asked for.
    children->MoveNext();
    ASSERT_TRUE(children->IsValid());
    expect_unresolved([&] { children->GetValue(); }, c.text);
  }
}

}  // namespace
