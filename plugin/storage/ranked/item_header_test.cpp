/*
 * Closes item headers against real rank databases and checks the outcome by reading the rows back
 * with SQL. The fixture shares one set of databases and one encoding context among the headers of
 * a test; each test builds a session item as the root and hangs children under it. Rows of the
 * session item are read through the writer's connection, rows of the children through the rank
 * connection, where the schemas are named `bunch_7_1` to `bunch_7_3`. Since ids are counted per
 * database, the expected rows often show id 1 for different items. Two tests set up a provider of
 * their own to use another archive version.
 */
#include "plugin/storage/ranked/item_header.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/sqlite/connection.h"
#include "plugin/storage/ranked/internal/item_writing_database.h"
#include "plugin/storage/ranked/schema_statements.h"
#include "plugin/storage/ranked/testing/ranked_testing.h"

namespace {

using AppBackup::ItemHeader;
using AppBackup::ItemUid;
using ranked_testing::Rows;
using Lines = std::vector<std::string>;

using ranked_testing::Props;

class ItemHeaderTest : public ranked_testing::RankedStorageTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the tables and the databases are made from its
    // `provider_`.
    RankedStorageTest::SetUp();
    AppBackup::RankedSchema::CreateRankTables(*provider_, kArchiveVersion);
    databases_ = AppBackup::CreateItemWritingDatabaseProvider(provider_);
    context_ = std::make_shared<AppBackup::EncodingContext>(
        AppBackup::EncodingContext{AppBackup::CreatePropertyNameEncoder()});
  }
  void TearDown() override {
    // Lets go of the databases before the base class tears down what they were built on.
    databases_.reset();
    RankedStorageTest::TearDown();
  }

  std::shared_ptr<ItemHeader> SessionItem(const std::u16string& name) {
    // The item rank is 2, yet the header lies in database 0: a session item's database does not
    // follow from its rank.
    return ItemHeader::CreateSessionItemHeader(databases_, context_, kArchiveVersion, 2,
                                               ItemUid{name, 5, 100});
  }

  Lines RankRows(const std::u16string& sql) { return Rows(RankConnection(), sql); }
  Lines WriterRows(const std::u16string& sql) { return Rows(writer_->GetConnection(), sql); }

  std::shared_ptr<AppBackup::ItemWritingDatabases> databases_;
  std::shared_ptr<AppBackup::EncodingContext> context_;
};

// Covers both ends of the range. Rank 0 is the one input where the two mappings differ, and the
// largest 32-bit value must still come out as 3.
TEST(RankMappings, MapRequestedRanksToDatabases) {
  const struct {
    std::uint32_t rank;
    std::uint32_t regular;
    std::uint32_t session;
  } cases[] = {{0, 1, 0}, {1, 1, 1}, {2, 2, 2},         {3, 3, 3},
               {4, 3, 3}, {9, 3, 3}, {0xFFFFFFFF, 3, 3}};
  AppBackup::RegularItemRankMapping regular;
  AppBackup::SessionItemRankMapping session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rank);
    EXPECT_EQ(regular.GetValue(c.rank), c.regular);
    EXPECT_EQ(session.GetValue(c.rank), c.session);
  }
}

// The stored type code does not tell all kinds apart: a GUID shares code 5 with plain bytes, and
// narrow text shares code 3 with wide text. The names a to g make `ORDER BY name` return the rows
// in the order they are given.
TEST_F(ItemHeaderTest, ValueKindsKeepTheirTypeCodes) {
  Common::Guid guid{};
  // One non-zero byte at the start shows that a GUID is stored as its 16 raw bytes in memory
  // order: AB, then fifteen zeros.
  reinterpret_cast<unsigned char*>(&guid)[0] = 0xAB;
  auto item = SessionItem(u"kinds");
  auto child = item->CreateChildHeader(1, ItemUid{u"child", 1, 100});
  child->WriteProperties(1, Props({{"a", std::uint64_t{42}},
                                   {"b", std::u16string(u"wide")},
                                   {"c", true},
                                   {"d", false},
                                   {"e", AppBackup::PropertyBytes{1, 2, 3}},
                                   {"f", guid},
                                   {"g", std::string("narrow \xC3\xA9")}}));
  child->Close();
  EXPECT_EQ(
      RankRows(u"SELECT valueType, typeof(value), quote(value) FROM bunch_7_1.attributes "
               u"ORDER BY name"),
      (Lines{"2|integer|42", "3|text|'wide'", "4|integer|1", "4|integer|0", "5|blob|X'010203'",
             "5|blob|X'AB000000000000000000000000000000'", "3|text|'narrow \xC3\xA9'"}));
}

// Names and narrow texts keep the bytes of their UTF-16 conversion: cut at a zero byte, and an
// ill-formed one refused with the conversion's error.
TEST_F(ItemHeaderTest, NarrowNamesAndTextsKeepTheirConvertedBytes) {
  using namespace std::string_literals;
  // Names stay readable text at this version, so their bytes can be compared directly.
  constexpr std::uint32_t kTextNamesVersion = 2;  // also the bunch id
  auto provider = std::make_shared<AppBackup::RankedDatabaseProvider>(read_vfs_, mirror_vfs_,
                                                                      kTextNamesVersion, writer_);
  AppBackup::RankedSchema::CreateRankTables(*provider, kTextNamesVersion);
  auto item =
      ItemHeader::CreateSessionItemHeader(AppBackup::CreateItemWritingDatabaseProvider(provider),
                                          context_, kTextNamesVersion, 0, ItemUid{u"texts", 1, 1});
  auto child = item->CreateChildHeader(1, ItemUid{u"child", 1, 100});
  // The `s` suffix keeps the zero byte inside the string. Without it the literal would already end
  // there and the cut would not be tested. The rows then hold 7A for `z` and 637574 for `cut`.
  child->WriteProperties(
      1, Props({{"n\xC3\xA9", "\xF0\x9F\x98\x80 \xE2\x82\xAC"s}, {"z\0tail"s, "cut\0here"s}}));
  child->Close();
  EXPECT_EQ(Rows(provider->GetReadWriteConnection(),
                 u"SELECT hex(name), typeof(value), hex(value) FROM bunch_2_1.attributes "
                 u"ORDER BY rowid"),
            (Lines{"6EC3A9|text|F09F988020E282AC", "7A|text|637574"}));

  // The first pair has a broken value, a lead byte with nothing after it; the second a broken
  // name, as FF never occurs in UTF-8. Both must fail with the same code.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"ok", "\xC3"s}, {"\xFF", "fine"s}}) {
    SCOPED_TRACE(testing::PrintToString(name));
    // Each case gets a new header, because a failed `Close` keeps the content that made it fail.
    auto bad = item->CreateChildHeader(1, ItemUid{u"bad", 1, 100});
    bad->WriteProperties(1, Props({{name, value}}));
    EXPECT_EQ(error_testing::ExpectThrown([&] { bad->Close(); }).GetCode(), kUtf8ToUtf16ErrorCode);
  }
}

// The child asks for rank 0 and is placed in database 1, while its item row keeps the 0. Attribute
// ranks 0, 2 and 5 are spread over databases 1, 2 and 3, but the list of them stays complete in
// the item's own database.
TEST_F(ItemHeaderTest, AttributeRanksLandInTheirMappedDatabases) {
  auto item = SessionItem(u"s");
  auto child = item->CreateChildHeader(0, ItemUid{u"child", 1, 100});
  for (std::uint32_t rank : {0u, 2u, 5u}) {
    child->WriteProperties(rank, Props({{"p" + std::to_string(rank), std::uint64_t{rank}}}));
  }
  child->Close();
  EXPECT_EQ(child->GetRank(), 1u);
  for (const auto& [schema, expected] : std::vector<std::pair<std::u16string, Lines>>{
           {u"bunch_7_1", {"1|1|0"}}, {u"bunch_7_2", {"1|1|2"}}, {u"bunch_7_3", {"1|1|5"}}}) {
    // `itemRank` is the database rank of the item, here 1 in each schema; `rank` is the attribute
    // rank as requested, so 5 is still 5 in database 3.
    EXPECT_EQ(RankRows(u"SELECT itemId, itemRank, rank FROM " + schema + u".attributes"), expected);
  }
  EXPECT_EQ(RankRows(u"SELECT itemId, rank FROM bunch_7_1.attributesRanks ORDER BY rank"),
            (Lines{"1|0", "1|2", "1|5"}));
  EXPECT_EQ(RankRows(u"SELECT rank, type, backupTime, name FROM bunch_7_1.items"),
            (Lines{"0|1|100|child"}));
}

TEST_F(ItemHeaderTest, NamesAreTextUpToVersionTwoAndEncoderIdsAbove) {
  for (const std::uint32_t version : {2u, 3u}) {
    SCOPED_TRACE(version);
    auto provider = std::make_shared<AppBackup::RankedDatabaseProvider>(read_vfs_, mirror_vfs_,
                                                                        version, writer_);
    AppBackup::RankedSchema::CreateRankTables(*provider, version);
    auto databases = AppBackup::CreateItemWritingDatabaseProvider(provider);
    // Encoding this name first gives it id 0, so `new` has id 1 when the version 3 rows are
    // written. The encoder is shared by both passes.
    context_->encoder->Encode("known");
    auto item = ItemHeader::CreateSessionItemHeader(std::move(databases), context_, version, 0,
                                                    ItemUid{u"s", 1, 1});
    auto child = item->CreateChildHeader(1, ItemUid{u"c", 1, 1});
    child->WriteProperties(1, Props({{"known", true}, {"new", true}}));
    child->Close();
    // Adding the version to the digit zero yields a single character, which is enough for 2 and 3.
    const std::u16string sql = u"SELECT typeof(name), name FROM bunch_" +
                               std::u16string(1, u'0' + version) + u"_1.attributes ORDER BY rowid";
    const Lines expected =
        version == 2 ? Lines{"text|known", "text|new"} : Lines{"integer|0", "integer|1"};
    EXPECT_EQ(Rows(provider->GetReadWriteConnection(), sql), expected);
  }
  // Writing a name the encoder had not seen registers it, so the id can be turned back into the
  // name.
  EXPECT_EQ(context_->encoder->GetPropertyName(1), "new");
}

// The closing order covers both directions. `early` and `grandchild` are written before their
// parents and are linked by them; `late` and `same_rank` come after their parent and link
// themselves.
TEST_F(ItemHeaderTest, ChildrenAreLinkedWhicheverIsWrittenFirst) {
  auto parent = SessionItem(u"parent");
  auto early = parent->CreateChildHeader(2, ItemUid{u"early", 1, 100});
  auto late = parent->CreateChildHeader(3, ItemUid{u"late", 1, 100});
  auto same_rank = parent->CreateChildHeader(7, ItemUid{u"late too", 1, 100});
  auto grandchild = late->CreateChildHeader(3, ItemUid{u"grandchild", 1, 100});
  early->Close();
  parent->Close();
  grandchild->Close();
  late->Close();
  same_rank->Close();

  EXPECT_EQ(WriterRows(u"SELECT itemId, rank, name FROM items"), (Lines{"1|2|parent"}));
  EXPECT_EQ(RankRows(u"SELECT itemId, parentId, parentRank FROM bunch_7_2.children"),
            (Lines{"1|1|0"}));
  // In database 3 `grandchild` is written first and gets id 1, so `late` gets id 2. That is why
  // the grandchild's parent is 2 in rank 3. Requested rank 7 also ends in this database.
  EXPECT_EQ(RankRows(u"SELECT i.name, c.parentId, c.parentRank FROM bunch_7_3.children c JOIN "
                     u"bunch_7_3.items i USING (itemId) ORDER BY i.name"),
            (Lines{"grandchild|2|3", "late|1|0", "late too|1|0"}));
  // Rank 2 comes from the parent's own write, rank 3 from the children closed later. Two of them
  // add rank 3, and one row remains.
  EXPECT_EQ(WriterRows(u"SELECT itemId, rank FROM childrenRanks ORDER BY rank"),
            (Lines{"1|2", "1|3"}));
  EXPECT_EQ(RankRows(u"SELECT itemId, rank FROM bunch_7_3.childrenRanks"), (Lines{"2|3"}));
}

TEST_F(ItemHeaderTest, AnEmptyNameFailsAndWritesNothing) {
  auto item = SessionItem(u"s");
  auto child = item->CreateChildHeader(1, ItemUid{u"", 1, 100});
  // With a property present, the zero count of attribute rows below proves that nothing was
  // written, not merely that there was nothing to write.
  child->WriteProperties(0, Props({{"a", true}}));
  try {
    child->Close();
    FAIL() << "an empty name was written";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), AppBackup::kItemUidInvalidErrorCode);
    EXPECT_EQ(error.GetText(), u"The item unique identifier is invalid.");
  }
  EXPECT_FALSE(child->IsWritten());
  EXPECT_EQ(RankRows(u"SELECT count(*) FROM bunch_7_1.items"), Lines{"0"});
  EXPECT_EQ(RankRows(u"SELECT count(*) FROM bunch_7_1.attributes"), Lines{"0"});
}

TEST_F(ItemHeaderTest, PropertiesMergeIntoTheFirstMapOfARank) {
  auto item = SessionItem(u"s");
  auto child = item->CreateChildHeader(1, ItemUid{u"c", 1, 100});
  auto first = Props({{"a", std::uint64_t{1}}, {"b", std::uint64_t{2}}});
  child->WriteProperties(1, first);
  child->WriteProperties(1, Props({{"b", std::uint64_t{3}}, {"c", std::uint64_t{4}}}));
  child->WriteProperties(2, Props({{"a", std::uint64_t{9}}}));
  // The header keeps the caller's map itself rather than a copy, so the merge shows through
  // `first`. The map given for rank 2 leaves it alone.
  EXPECT_EQ(*first,
            (AppBackup::PropertyMap{
                {"a", std::uint64_t{1}}, {"b", std::uint64_t{3}}, {"c", std::uint64_t{4}}}));
  try {
    child->WriteProperties(1, Props({}));
    FAIL() << "an empty map was accepted";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), AppBackup::kItemPropertiesEmptyErrorCode);
  }
  // The refused empty map has not changed what was merged before.
  EXPECT_EQ(first->size(), 3u);
}

TEST_F(ItemHeaderTest, BlobsAndReferencesBecomeRows) {
  auto item = SessionItem(u"s");
  auto child = item->CreateChildHeader(1, ItemUid{u"c", 1, 100});
  child->SetBlob(4, {2, 10, 5});
  child->SetBlob(1, {1, 0, 3});
  // The backslash escapes the slash after it, so the last part of the path is `site\/a`. The row
  // holds it unescaped as `site/a`, next to the full path as given.
  child->AddChildReference(ItemUid{u"accounts/site\\/a", 0, 77});
  child->MarkHandedOver();
  try {
    child->SetBlob(5, {1, 3, 1});
    FAIL() << "a blob was recorded after hand-over";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x15D0015u);
  }
  child->Close();
  // A second close returns early and adds no rows, which the item count at the end confirms.
  child->Close();
  EXPECT_EQ(RankRows(u"SELECT * FROM bunch_7_1.blobs ORDER BY tag"),
            (Lines{"1|1|1|0|3", "1|4|2|10|5"}));
  EXPECT_EQ(RankRows(u"SELECT * FROM bunch_7_1.childrenRefs"),
            (Lines{"1|site/a|accounts/site\\/a|77"}));
  EXPECT_EQ(RankRows(u"SELECT count(*) FROM bunch_7_1.items"), Lines{"1"});
}

}  // namespace
