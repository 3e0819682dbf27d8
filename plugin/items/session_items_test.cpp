/*
 * Runs the session item functions against an in-memory tree, whose stored properties, journal and
 * call counts show what was read and written. Planted records are made with
 * `WriteSessionInfoProperty`, the call that `SaveSessionInfo` itself uses, and are then stored at
 * chosen ranks, left out or cut short. Failures are compared through the code `ThrownCode`
 * returns, where 0 means that nothing was thrown. The metadata test compares whole byte strings,
 * so a change in the flat format shows up there.
 */
#include "plugin/items/session_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/session_constants.h"
#include "plugin/items/testing/fake_tree_storage.h"

namespace AppBackup {
namespace {

using error_testing::ThrownCode;
using testing::FakeItem;
using testing::FakeTreeStorage;

// Goes through a map because the property writer stores into one; `std::get` also fails the test
// if the record is stored as something other than bytes.
PropertyBytes InfoBytes(const ArchiveSessionInfo& info) {
  PropertyMap map;
  WriteSessionInfoProperty(info, map);
  return std::get<PropertyBytes>(map.at(kArchiveSessionInfoProperty));
}

// The tree must have a child, since `front` is called on its list. Type and time may be 0 here
// because the fake looks children up by name alone. The result shares ownership of the tree's
// data, so the temporary parent reader may go away.
std::shared_ptr<ItemReader> OnlyChild(FakeTreeStorage& tree) {
  return tree.OpenReader()->FindChild({tree.Root().children.front().name, 0, 0});
}

TEST(SaveSessionInfo, WritesTheRecordAtRankZero) {
  FakeTreeStorage tree({.name = u"root"});
  auto root = tree.OpenWriter();
  auto session = root->CreateChild(0, {kSessionItemName, kSessionItemType, 5});
  SaveSessionInfo(ArchiveSessionInfo(), *session);
  const FakeItem& item = tree.Root().children.front();
  ASSERT_EQ(item.properties.size(), 1u);
  const PropertyMap& written = item.properties.at(0);
  ASSERT_EQ(written.size(), 1u);
  const auto& bytes = std::get<PropertyBytes>(written.at(kArchiveSessionInfoProperty));
  // Pins the length of a default record; the truncation test below relies on 20 being shorter than
  // this.
  EXPECT_EQ(bytes.size(), 57u);
}

TEST(SaveSessionInfo, RefusesAnOlderArchiveVersionBeforeWriting) {
  FakeTreeStorage tree({.name = u"root"});
  auto root = tree.OpenWriter();
  auto session = root->CreateChild(0, {kSessionItemName, kSessionItemType, 5});
  // Taken after `CreateChild`, which adds a journal line of its own, so a later difference could
  // come only from the save.
  const std::size_t before = tree.Journal().size();
  ArchiveSessionInfo info;
  info.ArchiveVersion = 7;
  EXPECT_EQ(ThrownCode([&] { SaveSessionInfo(info, *session); }), 0x15d001fu);
  EXPECT_EQ(tree.Journal().size(), before);
}

TEST(SessionItems, RankChoiceOfTheReaders) {
  const PropertyBytes bytes = InfoBytes(ArchiveSessionInfo());
  const struct {
    const char* name;
    std::map<std::uint32_t, PropertyMap> properties;
    bool is_session;
    bool base_reads;  // ReadSessionInfo with base only
    // Both flags mean that the read ends without an error; the contents are not compared here.
    bool full_reads;  // ReadSessionInfo without
  } cases[] = {
      {"rank 0 only", {{0, {{kArchiveSessionInfoProperty, bytes}}}}, true, true, true},
      {"rank 0x102 only", {{0x102, {{kArchiveSessionInfoProperty, bytes}}}}, true, false, true},
      {"rank 0x102 without, rank 0 with",
       {{0x102, {{"x", std::uint64_t{1}}}}, {0, {{kArchiveSessionInfoProperty, bytes}}}},
       false,
       true,
       false},
      {"key in another case", {{0, {{"archiveSessionInfo", bytes}}}}, false, false, false},
      {"no attributes", {}, false, false, false},
  };
  // In the third case rank 0x102 exists but holds just "x": the item is not taken for a session
  // and the full read fails there, while the base read goes straight to rank 0 and succeeds. With
  // rank 0x102 alone it is the base read that fails, as rank 0 does not exist.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTreeStorage tree(
        {.name = u"root",
         .children = {
             {.name = kSessionItemName, .type = kSessionItemType, .properties = c.properties}}});
    auto session = OnlyChild(tree);
    const int reads_before = tree.Calls("ReadProperties");
    EXPECT_EQ(IsSessionItem(*session), c.is_session);
    // Without attributes the answer must come from the rank probes alone, with no property read.
    if (c.properties.empty()) {
      EXPECT_EQ(tree.Calls("ReadProperties"), reads_before);
    }
    EXPECT_EQ(ThrownCode([&] { ReadSessionInfo(*session, true); }) == 0, c.base_reads);
    EXPECT_EQ(ThrownCode([&] { ReadSessionInfo(*session, false); }) == 0, c.full_reads);
  }
}

TEST(ReadSessionInfo, CompletesArchiverNamesThroughTheBackupMethod) {
  ArchiveSessionInfo info;
  // The first two entries lack the archiver name and get it from the type; the third lacks the
  // type and gets it from the archiver name and the backup method.
  info.Archivers = {{u"", 1, nullptr, u"file"},
                    {u"", 2, nullptr, u"msex_db"},
                    {u"MsExchangeArchiver", 3, nullptr, u""}};
  for (const bool with_method : {true, false}) {
    PropertyMap properties{{kArchiveSessionInfoProperty, InfoBytes(info)}};
    // Left out in the second round, where the method falls back to 0 and the third entry becomes
    // "msex_doc" in place of "msex_db".
    if (with_method) properties[kBackupMethodProperty] = std::uint64_t{1};
    FakeTreeStorage tree(
        {.name = u"root", .children = {{.name = u"Session", .properties = {{0, properties}}}}});
    const ArchiveSessionInfo read = ReadSessionInfo(*OnlyChild(tree), false);
    ASSERT_EQ(read.Archivers.size(), 3u);
    EXPECT_EQ(read.Archivers[0].ArchiverName, u"FileArchiver");
    EXPECT_EQ(read.Archivers[1].ArchiverName, u"MsExchangeArchiver");
    EXPECT_EQ(read.Archivers[2].ArchiveTypeName, with_method ? u"msex_db" : u"msex_doc");
  }
}

TEST(ReadSessionInfo, Errors) {
  // Rank 0 exists with an empty map, so the failure is the missing property and not a missing
  // rank.
  FakeTreeStorage missing(
      {.name = u"root", .children = {{.name = u"Session", .properties = {{0, {}}}}}});
  EXPECT_EQ(ThrownCode([&] { ReadSessionInfo(*OnlyChild(missing), true); }),
            kRequiredPropertyMissingErrorCode);
  PropertyBytes truncated = InfoBytes(ArchiveSessionInfo());
  // Cuts the 57-byte record in its middle.
  truncated.resize(20);
  FakeTreeStorage bad(
      {.name = u"root",
       .children = {
           {.name = u"Session", .properties = {{0, {{kArchiveSessionInfoProperty, truncated}}}}}}});
  // Asks for some error without fixing its code, which belongs to the record parser.
  EXPECT_NE(ThrownCode([&] { ReadSessionInfo(*OnlyChild(bad), true); }), 0u);
}

TEST(FindSessionInfo, AbsentAndStoredVersions) {
  const PropertyMap empty;
  EXPECT_TRUE(FindSessionInfo(empty).IsEmpty());
  EXPECT_EQ(ThrownCode([&] { GetSessionArchiveVersion(empty); }), 0xac0001u);

  // Version 1 has to be stored with the property writer directly, because `SaveSessionInfo`
  // accepts version 8 alone.
  ArchiveSessionInfo old;
  old.ArchiveVersion = 1;
  old.ContentVersion = 1;
  old.Archivers = {{u"", 1, nullptr, u"file"}};
  PropertyMap properties;
  WriteSessionInfoProperty(old, properties);
  EXPECT_EQ(GetSessionArchiveVersion(properties), 1u);
  // No name completion here.
  EXPECT_EQ(FindSessionInfo(properties).Get().Archivers.at(0).ArchiverName, u"");
}

TEST(SetBackupMetadata, Goldens) {
  // The old value is a number, which shows that the setter replaces it whatever its type; "other"
  // must survive.
  PropertyMap properties{{kBackupMetadataProperty, std::uint64_t{3}}, {"other", true}};
  SetBackupMetadata(properties, {});
  // An empty map still produces a full record, ending in the entry count 0.
  EXPECT_EQ(properties.at(kBackupMetadataProperty),
            PropertyValue(PropertyBytes{0xA5, 0x76, 0xFE, 0xA8, 0x03, 0x01, 0x01, 0xA3, 0x00}));
  EXPECT_EQ(properties.at("other"), PropertyValue(true));

  SetBackupMetadata(properties, {{"FullPath", u"/home/metadata.json"}});
  // The count is now 1. The last byte, 0x08, is the length of "FullPath", whose characters follow.
  PropertyBytes expected = {0xA5, 0x76, 0xFE, 0xA8, 0x03, 0x01, 0x01, 0xA3,
                            0x01, 0x00, 0x81, 0x02, 0x01, 0xAA, 0x08};
  for (const char c : std::string("FullPath")) expected.push_back(static_cast<std::uint8_t>(c));
  // 0x13 is 19, the length of the path in UTF-8 bytes rather than in UTF-16 bytes.
  expected.insert(expected.end(), {0x02, 0xAA, 0x13});
  for (const char c : std::string("/home/metadata.json")) {
    expected.push_back(static_cast<std::uint8_t>(c));
  }
  // Checks the expectation itself: 15 + 8 + 3 + 19 = 45.
  ASSERT_EQ(expected.size(), 45u);
  EXPECT_EQ(properties.at(kBackupMetadataProperty), PropertyValue(expected));
}

}  // namespace
}  // namespace AppBackup
