/*
 * Checks how one rank database is read back, using tables filled by hand-written SQL instead of
 * the writing classes, so odd and damaged rows can be stored too. `ReadingFixture` builds an
 * in-memory database, runs the given rows and puts a reader on top. Many tests share the small
 * tree in `kTree`; those on value decoding and child ranks bring their own rows. Failures are
 * compared by error code, and by text where it names the missing id, rank or tag. The last test
 * leaves the single database and checks the provider that hands out readers by rank.
 */
#include "plugin/storage/ranked/internal/item_reading_database.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/link_resolver.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/sqlite/connection.h"
#include "plugin/sqlite/testing/default_vfs.h"
#include "plugin/storage/ranked/schema_statements.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace {

using AppBackup::ChildItemLists;
using AppBackup::ChildItemRecord;
using AppBackup::ItemUid;
using AppBackup::PropertyValueType;
using error_testing::ExpectThrown;
using error_testing::ThrownCode;

// One rank database in memory with the tables of `archive_version` and the rows given as SQL.
class ReadingFixture {
 public:
  explicit ReadingFixture(std::uint32_t archive_version, const std::vector<const char16_t*>& rows)
      : database_(
            Data::OpenSqliteDatabaseForWriting(u":memory:", sqlite_testing::MakeDefaultVfs())) {
    AppBackup::RankedSchema::CreateItemTables(*database_);
    AppBackup::RankedSchema::CreateAttributeTables(*database_, archive_version);
    // The rows run in the order given, which matters to tests that store two rows under one name.
    for (const char16_t* row : rows) Data::ExecuteSqlNonQuery(database_->GetConnection(), row);
    reading_ = AppBackup::CreatePrecompiledQueryItemReadingDatabase(database_);
  }
  AppBackup::ItemReadingDatabase& operator*() { return *reading_; }
  AppBackup::ItemReadingDatabase* operator->() { return reading_.get(); }
  // Lets a test change the tables beneath the reader after it was created.
  std::shared_ptr<Data::Database> database() const { return database_; }

 private:
  std::shared_ptr<Data::Database> database_;
  // Declared after `database_`, so the reader is destroyed before the fixture's hold on the
  // database goes.
  std::unique_ptr<AppBackup::ItemReadingDatabase> reading_;
};

// A resolver whose root is gone: resolving anything fails with 0x165000c.
std::shared_ptr<AppBackup::LinkResolver> RootlessResolver() {
  return std::make_shared<AppBackup::LinkResolver>(std::make_shared<AppBackup::ItemByUidFinder>(),
                                                   std::weak_ptr<AppBackup::ItemReader>());
}

// Item 1 is both a parent and a child: under key (1, 0) it has items 2, 3 and 4, and it hangs
// itself under (9, 3), a parent with no item row here. Two children share a name and differ in
// backup time. The rank rows are inserted in descending order, while the tests expect them
// ascending.
const std::vector<const char16_t*> kTree = {
    u"INSERT INTO items VALUES(1, 2, 7, 300, 'parent')",
    u"INSERT INTO items VALUES(2, 0, 1, 300, 'child')",
    u"INSERT INTO items VALUES(3, 5, 1, 400, 'child')",
    u"INSERT INTO items VALUES(4, 1, 1, 300, 'other')",
    u"INSERT INTO children VALUES(2, 1, 0)",
    u"INSERT INTO children VALUES(3, 1, 0)",
    u"INSERT INTO children VALUES(4, 1, 0)",
    u"INSERT INTO children VALUES(1, 9, 3)",
    u"INSERT INTO childrenRanks VALUES(1, 3)",
    u"INSERT INTO childrenRanks VALUES(1, 1)",
    u"INSERT INTO attributesRanks VALUES(1, 2)",
    u"INSERT INTO attributesRanks VALUES(1, 0)",
    u"INSERT INTO blobs VALUES(1, 9, 3, 100, 20)",
    u"INSERT INTO blobs VALUES(1, 255, 1, 0, 5)",
    u"INSERT INTO childrenRefs VALUES(1, 'linked', 'a/linked', 300)",
};

TEST(ItemReadingDatabase, ReadsItemsChildrenAndTheirLists) {
  ReadingFixture db(8, kTree);

  ItemUid uid;
  std::uint32_t rank = 0;
  db->ReadItemUidAndRank(1, uid, rank);
  EXPECT_EQ(uid, (ItemUid{u"parent", 7, 300}));
  EXPECT_EQ(rank, 2u);

  // These lists are present but empty, which differs from a record without lists: the listing did
  // read them and found nothing.
  const ChildItemLists no_lists;
  EXPECT_EQ(db->ReadChildItems(1, 0),
            (std::vector<ChildItemRecord>{{2, 0, {u"child", 1, 300}, no_lists},
                                          {3, 5, {u"child", 1, 400}, no_lists},
                                          {4, 1, {u"other", 1, 300}, no_lists}}));
  EXPECT_TRUE(db->ReadChildItems(1, 1).empty()) << "the parent's rank is part of the key";
  EXPECT_EQ(
      db->ReadChildItems(9, 3),
      (std::vector<ChildItemRecord>{{1, 2, {u"parent", 7, 300}, ChildItemLists{{1, 3}, true}}}))
      << "a listing also reads each child's child ranks and whether it refers to anything";
  EXPECT_EQ(db->ReadChildrenRanks(1), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(db->ReadAttributeRanks(1), (std::vector<std::uint32_t>{0, 2}));
  // Item 2 has no such rows, and that gives an empty result rather than an error.
  EXPECT_TRUE(db->ReadAttributeRanks(2).empty());
  // Each entry is the tag and the first number of the blob's location; 255 is the largest tag a
  // byte can hold.
  EXPECT_EQ(db->ReadBlobInfos(1), (std::vector<AppBackup::BlockInfo>{{9, 3}, {255, 1}}));
  EXPECT_EQ(db->ReadItemBlobInfo(1, 9), (AppBackup::BlobLocation{3, 100, 20}));
}

// A listing reads a child's child ranks as the child's own query does, or leaves them to it.
TEST(ItemReadingDatabase, ListedChildRanksMatchTheChildsOwnQuery) {
  // The values include text, a negative number and 2^32 + 3, which exceeds 32 bits. Where the
  // listing gives ranks they must equal those of the child's own query; for 2.5 and 'x' it gives
  // none.
  const struct {
    const char16_t* stored;
    bool listed;
  } cases[] = {{u"2", true},          {u"'7'", true},  {u"-1", true},
               {u"4294967299", true}, {u"2.5", false}, {u"'x'", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ranked_testing::Narrow(c.stored));
    // Held in a named string, so the pointer from `c_str()` stays valid while the fixture runs the
    // rows.
    const std::u16string rank_row =
        std::u16string(u"INSERT INTO childrenRanks VALUES(1, ") + c.stored + u")";
    // The child also has the ordinary rank 1. One unsuitable value beside it is enough to leave
    // out the lists as a whole.
    ReadingFixture db(8, {u"INSERT INTO items VALUES(1, 0, 1, 300, 'parent')",
                          u"INSERT INTO children VALUES(1, 9, 3)",
                          u"INSERT INTO childrenRanks VALUES(1, 1)", rank_row.c_str()});
    const std::vector<ChildItemRecord> records = db->ReadChildItems(9, 3);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].lists.has_value(), c.listed);
    if (c.listed) {
      EXPECT_EQ(records[0].lists->children_ranks, db->ReadChildrenRanks(1));
      EXPECT_FALSE(records[0].lists->has_references);
    }
  }
}

// The type plays no part in the match: 0 and 99 both find items of type 1. Backup time 0 finds
// item 2 although its time is 300, time 400 picks item 3 of the same name, and 500 finds nothing.
TEST(ItemReadingDatabase, FindsChildrenByNameAndBackupTime) {
  ReadingFixture db(8, kTree);
  const struct {
    ItemUid uid;
    std::optional<std::uint64_t> found;
  } cases[] = {{{u"child", 0, 0}, 2},
               {{u"child", 99, 400}, 3},
               {{u"child", 0, 500}, std::nullopt},
               {{u"nobody", 0, 0}, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ranked_testing::Narrow(c.uid.name) + "@" + std::to_string(c.uid.backup_time));
    const auto record = db->FindChildItem(1, 0, c.uid);
    ASSERT_EQ(record.has_value(), c.found.has_value());
    // Both sides may be empty here, since the assertion above only checks that they agree.
    if (record) {
      EXPECT_EQ(record->item_id, *c.found);
    }
  }
}

TEST(ItemReadingDatabase, MissingRowsRaiseTheirErrors) {
  ReadingFixture db(8, kTree);
  ItemUid uid;
  std::uint32_t rank = 0;
  const Common::Error missing_item = ExpectThrown([&] { db->ReadItemUidAndRank(77, uid, rank); });
  EXPECT_EQ(missing_item.GetCode(), AppBackup::kItemNotInDatabaseErrorCode);
  EXPECT_EQ(missing_item.GetText(), u"Failed to get the item with ID '77' from the database.");

  const auto encoder = AppBackup::CreatePropertyNameEncoder();
  // Item 1 has no attribute rows at all, so the error concerns the rank asked for and does not
  // depend on other ranks being there.
  const Common::Error missing_rank =
      ExpectThrown([&] { db->ReadAttributes(1, 0, 6, 8u, *encoder); });
  EXPECT_EQ(missing_rank.GetCode(), 0x15E001Cu);
  EXPECT_EQ(missing_rank.GetText(), u"Cannot find the item properties with rank '6'.");

  const Common::Error missing_tag = ExpectThrown([&] { db->ReadItemBlobInfo(1, 200); });
  EXPECT_EQ(missing_tag.GetCode(), 0x15E001Du);
  EXPECT_EQ(missing_tag.GetText(), u"Cannot find the item blob with tag '200'.");

  // A children row whose item is gone fails the whole listing; the object stays usable.
  Data::ExecuteSqlNonQuery(db.database()->GetConnection(), u"PRAGMA foreign_keys=OFF");
  // Item 50 has no row in `items`. The checks were switched off just before so that no foreign key
  // can refuse this row.
  Data::ExecuteSqlNonQuery(db.database()->GetConnection(),
                           u"INSERT INTO children VALUES(50, 1, 0)");
  EXPECT_EQ(ThrownCode([&] { db->ReadChildItems(1, 0); }), AppBackup::kItemNotInDatabaseErrorCode);
  // Lists another parent through the same reader, which shows that the failed listing left its
  // query ready for use.
  EXPECT_EQ(db->ReadChildItems(9, 3).size(), 1u);
}

TEST(ItemReadingDatabase, DecodesValuesByTheirStoredType) {
  // The columns are item id, item rank, attribute rank, name, type code and value. Stored -1 must
  // come back as the largest unsigned 64-bit number, and any non-zero flag, here 7, as true. The
  // unknown codes 0 and -3 are read as text. Of the two rows named `text` the first one counts,
  // and the row of item rank 1 must not appear.
  const std::vector<const char16_t*> rows = {
      u"INSERT INTO attributes VALUES(1, 0, 4, 'one', 1, 5)",
      u"INSERT INTO attributes VALUES(1, 0, 4, 'two', 2, -1)",
      u"INSERT INTO attributes VALUES(1, 0, 4, 'flag', 4, 7)",
      u"INSERT INTO attributes VALUES(1, 0, 4, 'off', 4, 0)",
      u"INSERT INTO attributes VALUES(1, 0, 4, 'bytes', 5, x'00ff10')",
      u"INSERT INTO attributes VALUES(1, 0, 4, 'text', 3, 'h\u00e9')",
      u"INSERT INTO attributes VALUES(1, 0, 4, 'zero', 0, 'z')",
      u"INSERT INTO attributes VALUES(1, 0, 4, 'odd', -3, 'q')",
      u"INSERT INTO attributes VALUES(1, 0, 4, 'text', 3, 'second')",
      u"INSERT INTO attributes VALUES(1, 1, 4, 'other', 3, 'item rank 1')",
  };
  const auto encoder = AppBackup::CreatePropertyNameEncoder();
  // A missing version, 1 and 2 must all treat the name column as plain text. The tables are the
  // same in each pass; only the version given to the reader changes.
  for (const Core::Optional<std::uint32_t>& version :
       {Core::Optional<std::uint32_t>(), Core::Optional<std::uint32_t>(1u),
        Core::Optional<std::uint32_t>(2u)}) {
    ReadingFixture db(2, rows);
    const auto properties = db->ReadAttributes(1, 0, 4, version, *encoder);
    const AppBackup::PropertyMap expected = {
        {"one", std::uint64_t{5}},
        {"two", ~std::uint64_t{0}},
        {"flag", true},
        {"off", false},
        {"bytes", AppBackup::PropertyBytes{0x00, 0xff, 0x10}},
        {"text", std::u16string(u"h\u00e9")},
        {"zero", std::u16string(u"z")},
        {"odd", std::u16string(u"q")},
    };
    EXPECT_EQ(*properties, expected);
  }
}

TEST(ItemReadingDatabase, EncodedNamesGoThroughTheEncoder) {
  // 65537 is 0x10001, so its low 16 bits are 1, the id registered for `size` below. The second row
  // has id 9, which is never registered, and sits in a rank of its own so that the first read does
  // not meet it.
  ReadingFixture db(8, {u"INSERT INTO attributes VALUES(1, 0, 1, 65537, 3, 'x')",
                        u"INSERT INTO attributes VALUES(1, 0, 2, 9, 3, 'y')"});
  const auto encoder = AppBackup::CreatePropertyNameEncoder();
  encoder->Register("size", 1);
  EXPECT_EQ(*db->ReadAttributes(1, 0, 1, 3u, *encoder),
            (AppBackup::PropertyMap{{"size", std::u16string(u"x")}}))
      << "the low 16 bits are the id";
  EXPECT_EQ(ThrownCode([&] { db->ReadAttributes(1, 0, 2, 8u, *encoder); }), 0x15D000Bu)
      << "an id the encoder does not know";
}

// The resolver fails whenever it is asked, so a null result proves that it was not asked, and its
// error proves that a reference matched.
TEST(ItemReadingDatabase, ReferencesResolveOnlyWhenRead) {
  ReadingFixture db(8, kTree);
  const auto resolver = RootlessResolver();

  EXPECT_EQ(db->FindReferencedChild(1, 300, {u"missing", 0, 0}, resolver, {}), nullptr)
      << "no reference: the resolver is not asked";
  // The stored reference has backup time 300, so asking for 301 matches nothing, while time 0 in
  // the next call does match.
  EXPECT_EQ(db->FindReferencedChild(1, 300, {u"linked", 0, 301}, resolver, {}), nullptr);
  EXPECT_EQ(ThrownCode([&] {
              db->FindReferencedChild(1, 300, {u"linked", 0, 0}, resolver, {});
            }),
            AppBackup::kItemReferenceNotResolvedErrorCode);

  // Creating the iterator and testing it resolve nothing; the error comes only with `GetValue`.
  // Moving on still works afterwards, so one reference that cannot be resolved does not block the
  // rest.
  auto references = db->GetReferencedChildren(1, 300, resolver, {});
  ASSERT_TRUE(references->IsValid());
  EXPECT_EQ(ThrownCode([&] { references->GetValue(); }),
            AppBackup::kItemReferenceNotResolvedErrorCode);
  references->MoveNext();
  EXPECT_FALSE(references->IsValid());

  // Item 2 has no references, so the iterator starts at its end. Reading there raises an error of
  // its own instead of the resolver's.
  auto none = db->GetReferencedChildren(2, 300, resolver, {});
  EXPECT_FALSE(none->IsValid());
  EXPECT_EQ(ThrownCode([&] { none->GetValue(); }), 0x15D000Au);
}

class ItemReadingDatabaseProviderTest : public ranked_testing::RankedStorageTest {};

TEST_F(ItemReadingDatabaseProviderTest, BuildsEachRankOnceAndRetriesAFailure) {
  auto databases = AppBackup::CreateItemReadingDatabaseProvider(provider_);
  const auto first = databases->GetValue(0);
  // The second request must return the very same object, not an equal one.
  EXPECT_EQ(databases->GetValue(0), first);

  // Rank 1 is not in the place yet: the request fails and nothing is kept.
  EXPECT_NE(ThrownCode([&] { databases->GetValue(1); }), 0u);
  // Adds the missing tables through the storage provider beneath, while `databases` stays the same
  // object.
  AppBackup::RankedSchema::CreateItemTables(*provider_->GetReadWriteRankDatabase(1));
  AppBackup::RankedSchema::CreateAttributeTables(*provider_->GetReadWriteRankDatabase(1), 8);
  // The same rank is asked for again, so this succeeds only if the earlier failure was not
  // remembered.
  EXPECT_NE(databases->GetValue(1), nullptr);
}

}  // namespace
